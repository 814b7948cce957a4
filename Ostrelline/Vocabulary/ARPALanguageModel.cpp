// The ARPA bigram language model reader and its scores.
#include "Ostrelline/Vocabulary/ARPALanguageModel.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Vocabulary/NumberText.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Reads an ARPA text file into unigram and bigram tables and scores a word from them, given an
// optional previous word. Loading pulls trimmed lines from a buffered reader, tracks the current
// section header, splits each entry into fields and stores its base-10 values converted to natural
// logarithms. Scoring only looks up these tables, preferring a bigram and otherwise adding the
// previous word's back-off to the unigram value.
const AppLogger& logger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

/// Lines of a file, read in chunks; a line is trimmed of white space and
/// line breaks, and bytes that are not UTF-8 end the reading.
class ARPALineReader {
public:
    // Returns null for a directory or a file that cannot be opened. The directory test comes first
    // because some platforms let fopen succeed on a directory and fail only on reading.
    static std::unique_ptr<ARPALineReader> open(const std::filesystem::path& path) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) return nullptr;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return nullptr;
        return std::unique_ptr<ARPALineReader>(new ARPALineReader(file));
    }

    ~ARPALineReader() { std::fclose(file_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // Returns nullopt at the end of the file and also after invalid UTF-8, so the caller cannot
    // tell the two apart. An empty string is a blank line, not the end.
    std::optional<std::string> nextLine() {
        if (stopped_) return std::nullopt;
        std::string raw;
        std::size_t searched = 0;  // bytes after offset_ known to hold no line feed
        for (;;) {
            const auto newline = buffer_.find('\n', offset_ + searched);
            if (newline != std::string::npos) {
                raw.assign(buffer_, offset_, newline - offset_);
                offset_ = newline + 1;
                break;
            }
            if (!endOfFile_) {
                // The count is relative to offset_, so it stays valid when fill() drops the
                // consumed front and resets offset_ to 0. Without it a line spanning several
                // chunks would be searched from its start after each read.
                searched = buffer_.size() - offset_;
                fill();
                continue;
            }
            if (offset_ >= buffer_.size()) return std::nullopt;
            // The last line may lack a line feed; the rest of the buffer is returned once and then
            // cleared so that the next call reports the end.
            raw.assign(buffer_, offset_, std::string::npos);
            buffer_.clear();
            offset_ = 0;
            break;
        }
        if (!platform::text::isValidUTF8(raw)) {
            stopped_ = true;
            return std::nullopt;
        }
        return platform::text::trimmingWhitespaceAndNewlines(raw);
    }

private:
    static constexpr std::size_t chunkSize = 65536;

    explicit ARPALineReader(std::FILE* file) : file_(file) {}

    void fill() {
        // Drop the consumed front before growing the buffer.
        buffer_.erase(0, offset_);
        offset_ = 0;
        const std::size_t kept = buffer_.size();
        buffer_.resize(kept + chunkSize);
        const std::size_t count = std::fread(buffer_.data() + kept, 1, chunkSize, file_);
        buffer_.resize(kept + count);
        // A short read is not taken as the end; only a read of zero bytes is, which also covers a
        // read error.
        if (count == 0) endOfFile_ = true;
    }

    std::FILE* file_;
    std::string buffer_;
    std::size_t offset_ = 0;
    bool endOfFile_ = false;
    bool stopped_ = false;
};

// Empty parts are dropped, so repeated separators count as one. The parts are views into the text
// and must not outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        const auto end = std::min(text.find(separator, begin), text.size());
        if (end > begin) parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

/// The fields of an n-gram line: probability, words, optional back-off.
/// Tab-separated lines keep blanks inside fields; lines without tabs are
/// separated by blanks. A bigram line that lacks the tab-separated second
/// word (the field after the words is missing or a number) wrote both words
/// in one field, as most writers do: that field is taken apart.
std::vector<std::string_view> ngramFields(std::string_view line, bool bigramSection) {
    if (line.find('\t') == std::string_view::npos) return splitOn(line, ' ');
    std::vector<std::string_view> fields = splitOn(line, '\t');
    // Three fields are ambiguous: in "-1.2, the cat, -0.3" the last is a back-off, in "-1.2, the,
    // cat" it is the second word. A numeric second word also matches here, but then the middle
    // field holds a single word and stays as it is.
    const bool wordsInOneField =
        fields.size() == 2 || (fields.size() == 3 && numbertext::parseCFloat(fields[2]).has_value());
    if (bigramSection && wordsInOneField) {
        const std::vector<std::string_view> words = splitOn(fields[1], ' ');
        if (words.size() == 2) {
            // The second word is written first and the first word inserted before it, which moves
            // a back-off from index 2 to index 3, where the bigram branch of load() reads it.
            fields[1] = words[1];
            fields.insert(fields.begin() + 1, words[0]);
        }
    }
    return fields;
}

// A missing or unreadable back-off counts as 0, which adds nothing to a score.
float naturalBackoff(const std::vector<std::string_view>& fields, std::size_t index) {
    if (fields.size() <= index) return 0.0f;
    const auto value = numbertext::parseCFloat(fields[index]);
    return value ? *value * ARPALanguageModel::log10ToNat : 0.0f;
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    auto reader = ARPALineReader::open(file);
    if (!reader) throw ARPAError::cannotOpen(file.string());

    ARPALanguageModel model;
    std::string section;
    while (const auto next = reader->nextLine()) {
        const std::string& line = *next;
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.front() == '\\') {
            // Any other backslash line becomes the section, so entries under a header such as
            // \3-grams: are parsed but stored nowhere.
            section = line;
            continue;
        }
        if (line.starts_with("ngram ")) continue;

        const bool unigramSection = section == "\\1-grams:";
        const bool bigramSection = section == "\\2-grams:";
        // The fields are views into the current line, which lasts for one pass of the loop; the
        // tables therefore copy the words into strings.
        const std::vector<std::string_view> fields = ngramFields(line, bigramSection);
        const auto probability = fields.empty() ? std::nullopt : numbertext::parseCFloat(fields[0]);
        if (!probability) {
            logger().warning("Skipping malformed ARPA line: " + line);
            continue;
        }
        const float logProb = *probability * log10ToNat;
        if (unigramSection && fields.size() >= 2) {
            // A repeated word replaces its earlier entry.
            model.unigrams[std::string(fields[1])] = Entry{logProb, naturalBackoff(fields, 2)};
        } else if (bigramSection && fields.size() >= 3) {
            model.bigrams[std::string(fields[1])][std::string(fields[2])] =
                Entry{logProb, naturalBackoff(fields, 3)};
        }
    }
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    float backoff = 0.0f;
    if (prev) {
        const auto history = bigrams.find(*prev);
        if (history != bigrams.end()) {
            const auto pair = history->second.find(word);
            // A stored bigram is the complete score, so no back-off is added to it.
            if (pair != history->second.end()) return pair->second.logProb;
        }
        const auto previous = unigrams.find(*prev);
        if (previous != unigrams.end()) backoff = previous->second.backoff;
    }
    const auto unigram = unigrams.find(word);
    // With a back-off of -0.5 and a unigram value of -2.0 the result is -2.5. The back-off stays 0
    // without a previous word or when that word has no unigram, and an unknown word takes
    // unkLogProb in place of its own value.
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace ostrelline
