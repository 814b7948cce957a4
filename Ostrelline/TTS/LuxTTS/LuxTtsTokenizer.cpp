// The LuxTTS phoneme tokenizer: "tokens.txt" parsing and phoneme-to-id conversion.
#include "Ostrelline/TTS/LuxTTS/LuxTtsTokenizer.hpp"

#include <limits>
#include <optional>
#include <set>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsLines.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Turns the text of a token table into a map from token to id, then looks phonemes up in it. The
// constructor reads the file, checks its encoding and replaces the whole object with the result of
// `parse`, so a failure throws before a table exists. `parse` is strict and stops at the first bad
// line, whereas both lookups leave out what they don't find, so an id list can be shorter than its
// input.
const AppLogger& logger() {
    static const AppLogger instance("LuxTtsTokenizer");
    return instance;
}

/// An optional sign and ASCII digits alone, fitting 64 bits.
std::optional<int64_t> decimalInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    uint64_t magnitude = 0;
    // A negative number may reach 2^63, one more than a positive one, so the limit depends on the
    // sign.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the magnitude can't wrap: with 922337203685477580 read so
        // far, a digit 7 still fits the positive limit, while for 8 the quotient is
        // 922337203685477579 and the text is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is returned directly.
    if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    std::string contents;
    try {
        contents = platform::files::readContents(tokensFileURL);
    } catch (const platform::Error& error) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + error.description());
    }
    if (!platform::text::isValidUTF8(contents)) {
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() +
                                           ": the file is not valid UTF-8 text");
    }
    *this = parse(contents);
}

LuxTtsTokenizer LuxTtsTokenizer::parse(std::string_view contents) {
    LuxTtsTokenizer tokenizer;
    for (std::string_view line : luxTtsLines(contents)) {
        const std::size_t tab = line.find('\t');
        // Everything after the first tab must be the number, so a space before the digits makes
        // the line malformed.
        const std::optional<int64_t> id =
            tab == std::string_view::npos ? std::nullopt : decimalInteger(line.substr(tab + 1));
        if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        const std::string token(line.substr(0, tab));
        if (!tokenizer.tokenToId_.emplace(token, *id).second) {
            throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        }
    }
    // Looked up after the loop, so the pad line may stand anywhere in the file.
    const auto pad = tokenizer.tokenToId_.find("_");
    if (pad == tokenizer.tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    tokenizer.padId_ = pad->second;
    return tokenizer;
}

std::vector<int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    const std::u32string scalars = platform::text::toUTF32(phonemes);
    std::vector<int64_t> ids;
    ids.reserve(scalars.size());
    std::set<char32_t> unknown;
    std::string key;
    for (char32_t scalar : scalars) {
        key.clear();
        platform::text::appendScalar(key, scalar);
        const auto it = tokenToId_.find(key);
        if (it != tokenToId_.end()) ids.push_back(it->second);
        else unknown.insert(scalar);
    }
    if (!unknown.empty()) {
        std::string list;
        for (char32_t scalar : unknown) {
            if (!list.empty()) list += " ";
            platform::text::appendScalar(list, scalar);
        }
        logger().warning("Skipped OOV phoneme tokens: " + list);
    }
    return ids;
}

// Matches each string whole, so a token of several scalars can be found here, which the overload
// above can't do because it looks up one scalar at a time.
std::vector<int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<int64_t> ids;
    ids.reserve(tokens.size());
    for (const std::string& token : tokens) {
        const auto it = tokenToId_.find(token);
        if (it != tokenToId_.end()) ids.push_back(it->second);
    }
    return ids;
}

}  // namespace ostrelline
