// The token vocabulary reader and token-id-to-text decoding.
#include "Ostrelline/ASR/Tokenizer.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

/// The whole file, or the platform's file-read error naming it.
std::string readWholeFile(const std::filesystem::path& path) {
    // Loads a JSON token vocabulary from disk into two maps and answers lookups from them. The
    // constructor reads the whole file, parses it and checks that it is an object of strings,
    // throwing at the first step that fails, so no partly filled tokenizer can exist. One map
    // keeps every member name as written; the other holds the names that parse as integer ids, and
    // decoding and piece lookups use only that one.
    std::error_code ec;
    const bool isDirectory = std::filesystem::is_directory(path, ec);
    std::ifstream in(path, std::ios::binary);
    // Opening a directory as a stream can succeed on some platforms, so directories are turned
    // away explicitly.
    if (!in || isDirectory) {
        // errno is saved before the calls below, which may overwrite it.
        const int savedErrno = errno;
        const std::string name = path.filename().string();
        long code = platform::PlatformError::fileReadUnknown;
        std::string reason = "couldn’t be opened.";
        if (!std::filesystem::exists(path, ec)) {
            code = platform::PlatformError::fileReadNoSuchFile;
            reason = "couldn’t be opened because there is no such file.";
        } else if (savedErrno == EACCES) {
            code = platform::PlatformError::fileReadNoPermission;
            reason = "couldn’t be opened because you don’t have permission to view it.";
        }
        throw platform::PlatformError(platform::PlatformError::cocoaDomain, code,
                                      "The file “" + name + "” " + reason,
                                      {{"NSFilePath", path.string()}});
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        throw platform::PlatformError(platform::PlatformError::cocoaDomain,
                                      platform::PlatformError::fileReadUnknown,
                                      "The file “" + path.filename().string() +
                                          "” couldn’t be opened.",
                                      {{"NSFilePath", path.string()}});
    }
    return std::move(contents).str();
}

}  // namespace

std::string TokenizerError::description() const {
    switch (kind_) {
        case Kind::notAnObject:
            return "Token vocabulary is not a JSON object of token ids to pieces" +
                   (detail_.empty() ? std::string() : ": " + detail_);
        case Kind::nonStringPiece:
            return "Token vocabulary entry is not a string: " + detail_;
    }
    return "Token vocabulary is invalid";
}

std::optional<int> Tokenizer::parseTokenId(const std::string& name) {
    // An optional sign and decimal digits only (no spaces, no fraction).
    const auto value = platform::numbers::parseInt(name);
    // The range is checked before the narrowing cast, so "2147483648" gives no id instead of
    // wrapping to a negative one.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
    const std::string text = readWholeFile(vocabPath);
    const platform::json::Json root = platform::json::parse(text);
    if (!root.is_object()) {
        throw TokenizerError(TokenizerError::Kind::notAnObject,
                             std::string("found ") + root.type_name());
    }
    vocab_.reserve(root.size());
    idToToken_.reserve(root.size());
    for (const auto& [name, value] : root.items()) {
        if (!value.is_string()) {
            throw TokenizerError(TokenizerError::Kind::nonStringPiece, "'" + name + "'");
        }
        std::string pieceText = value.get<std::string>();
        // Names denoting the same id ("7", "+7", "007"): the later member wins.
        if (!name.empty()) {
            // A name that is not an id, such as "abc", is left out here without an error but still
            // goes into vocab_. The piece is copied at this point because the line that fills
            // vocab_ moves it away.
            if (auto id = parseTokenId(name)) idToToken_[*id] = pieceText;
        }
        vocab_[name] = std::move(pieceText);
    }
}

// Unknown ids add nothing to the text. Marks are replaced after joining, and the space from a
// leading mark is trimmed, so "▁a" and "▁b" give "a b".
std::string Tokenizer::decode(const std::vector<int>& ids) const {
    std::string joined;
    for (int id : ids) {
        auto found = idToToken_.find(id);
        if (found != idToToken_.end()) joined += found->second;
    }
    return platform::text::trimmingSpacesAndTabs(
        platform::text::replacingOccurrences(joined, kWordBoundaryMark, " "));
}

// An empty result means the id is unknown, which differs from a known id whose piece is an empty
// string. Boundary marks are kept.
std::optional<std::string> Tokenizer::piece(int id) const {
    auto found = idToToken_.find(id);
    if (found == idToToken_.end()) return std::nullopt;
    return found->second;
}

}  // namespace ostrelline
