// The Mandarin user lexicon: its text format, token checks, longest-word match and merge.
#include "Ostrelline/Mandarin/MandarinCustomLexicon.hpp"

#include <algorithm>
#include <set>

#include "Ostrelline/Mandarin/MandarinBopomofoMap.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;

namespace {

// Builds and queries a table of user pronunciations. Text goes through parse, which splits lines
// into a word and its token texts; checked then turns each text into a Token, and the constructor
// stores the words in composed form with the length of the longest. longestMatch relies on that
// length to bound its search, so each way of filling the table ends in the constructor. Faults in
// the content leave through fail as one kind of error, and no partial lexicon is returned.
constexpr std::string_view prefix = "MandarinCustomLexicon: ";

[[noreturn]] void fail(const std::string& message) {
    throw KokoroAneError::inputProcessingFailed(std::string(prefix) + message);
}

/// The characters hand-written bopomofo may use: the output notation.
const std::set<std::string, std::less<>>& allowedBopomofoCharSet() {
    // Built once from the encoder's own tables, so a character added to a map there is accepted
    // here too. The Han characters standing for compound finals are therefore valid in
    // hand-written tokens.
    static const std::set<std::string, std::less<>> set = [] {
        std::set<std::string, std::less<>> characters;
        for (const auto* map : {&MandarinBopomofoMap::initialMap(), &MandarinBopomofoMap::finalMap()}) {
            for (const auto& entry : *map) {
                for (std::string& c : text::graphemes(entry.second)) characters.insert(std::move(c));
            }
        }
        for (char digit : std::string_view("12345")) characters.insert(std::string(1, digit));
        characters.insert(MandarinBopomofoMap::allowedPunctuation().begin(),
                          MandarinBopomofoMap::allowedPunctuation().end());
        return characters;
    }();
    return set;
}

// Tests each character for membership only; the order of initial, final and digit is not examined.
void validateBopomofo(std::string_view bopomofo, const std::string& word) {
    for (const std::string& c : text::graphemes(bopomofo)) {
        if (!allowedBopomofoCharSet().contains(c)) {
            fail("'" + word + "' bopomofo token contains char '" + c + "' that is not in the v1.1-zh vocab");
        }
    }
}

// A leading '@' marks hand-written bopomofo, and the rest is kept as text. Anything else must be
// pinyin with a tone digit.
MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) fail("'" + word + "' has an empty token");
    if (token[0] == '@') {
        const std::string bopomofo = token.substr(1);
        if (bopomofo.empty()) fail("'" + word + "' has a bare '@' token");
        validateBopomofo(bopomofo, word);
        return MandarinCustomLexicon::Token::makeBopomofo(bopomofo);
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable) fail("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    // A trial run whose result is dropped: it refuses a base outside the final table now, instead
    // of leaving the phonemizer to skip the syllable later. Tone and erhua never make encode fail,
    // so passing false for erhua loses nothing.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
        fail("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    }
    return MandarinCustomLexicon::Token::makeSyllable(*syllable);
}

/// Checks the words and parses their tokens in the order given; the first fault ends the build.
MandarinCustomLexicon checked(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    MandarinCustomLexicon::Entries parsed;
    for (const auto& [word, tokenTexts] : entries) {
        if (word.empty()) fail("empty word");
        if (tokenTexts.empty()) fail("'" + word + "' has no tokens");
        std::vector<MandarinCustomLexicon::Token> tokens;
        tokens.reserve(tokenTexts.size());
        for (const std::string& tokenText : tokenTexts) tokens.push_back(parseToken(tokenText, word));
        parsed[word] = std::move(tokens);
    }
    return MandarinCustomLexicon(std::move(parsed));
}

}  // namespace

// The field of the other kind stays at its default in both factories, so the defaulted comparison
// depends only on the kind and the value set.
MandarinCustomLexicon::Token MandarinCustomLexicon::Token::makeSyllable(MandarinPinyinNormalizer::Syllable syllable) {
    Token token;
    token.kind_ = Kind::syllable;
    token.syllable_ = std::move(syllable);
    return token;
}

MandarinCustomLexicon::Token MandarinCustomLexicon::Token::makeBopomofo(std::string text) {
    Token token;
    token.kind_ = Kind::bopomofo;
    token.bopomofo_ = std::move(text);
    return token;
}

MandarinCustomLexicon::MandarinCustomLexicon(Entries entries) {
    for (auto& [word, tokens] : entries) {
        // Counted in graphemes because longestMatch steps through a list of characters, not bytes.
        maxKeyCharCount_ = std::max(maxKeyCharCount_, text::graphemeCount(word));
        // Two keys that are equal once composed collapse into one here, and the one later in key
        // order wins.
        entries_[text::nfc(word)] = std::move(tokens);
    }
}

MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(const std::map<std::string, std::vector<std::string>>& entries) {
    return checked(std::vector<std::pair<std::string, std::vector<std::string>>>(entries.begin(), entries.end()));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view source) {
    // Words are collected first and their tokens checked after the loop, so a line without tokens
    // or a duplicate word is reported before a bad token on an earlier line.
    std::vector<std::pair<std::string, std::vector<std::string>>> recorded;
    std::set<std::string> seen;
    std::vector<std::string> lines = text::split(source, "\n");
    for (std::size_t index = 0; index < lines.size(); ++index) {
        std::string& line = lines[index];
        // CR LF line ends: the CR before each LF goes with the line end.
        if (index + 1 < lines.size() && !line.empty() && line.back() == '\r') line.pop_back();
        const std::string trimmed = text::trimmingWhitespace(line);
        // '#' opens a comment only as the first character of the trimmed line.
        if (trimmed.empty() || trimmed[0] == '#') continue;
        std::vector<std::string> fields = text::splitWhitespace(trimmed);
        // Skipped lines still count, so the number matches the one an editor shows.
        const std::string lineNumber = std::to_string(index + 1);
        if (fields.size() < 2) fail("line " + lineNumber + " has no tokens: '" + trimmed + "'");
        const std::string word = text::nfc(fields[0]);
        // Compared in composed form, since the constructor would otherwise silently merge two
        // spellings of one word.
        if (!seen.insert(word).second) fail("duplicate word '" + fields[0] + "' on line " + lineNumber);
        recorded.emplace_back(fields[0], std::vector<std::string>(fields.begin() + 1, fields.end()));
    }
    return checked(recorded);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string contents = platform::files::readContents(file);
    if (!text::isValidUTF8(contents)) fail("file is not valid UTF-8 at " + file.string());
    return parse(contents);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
    static const MandarinCustomLexicon lexicon;
    return lexicon;
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(const std::vector<std::string>& chars,
                                                                                std::size_t from) const {
    if (entries_.empty() || from >= chars.size()) return std::nullopt;
    // With 5 characters, from = 3 and a longest word of 3, the search starts at min(2, 3) = 2 and
    // then tries 1.
    const std::size_t longest = std::min(chars.size() - from, maxKeyCharCount_);
    for (std::size_t length = longest; length >= 1; --length) {
        std::string word;
        for (std::size_t k = from; k < from + length; ++k) word += chars[k];
        // The joined text is composed to agree with the stored keys. The match receives its own
        // copy of the tokens.
        const auto found = entries_.find(text::nfc(word));
        if (found != entries_.end()) return Match{.length = length, .tokens = found->second};
    }
    return std::nullopt;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    Entries entries = entries_;
    for (const auto& [word, tokens] : other.entries_) entries[word] = tokens;
    // Going through the constructor again recomputes the longest word length over both sets of
    // entries.
    return MandarinCustomLexicon(std::move(entries));
}

}  // namespace ostrelline
