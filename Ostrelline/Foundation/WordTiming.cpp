// Word timings and their grouping from token timings.
#include "Ostrelline/Foundation/WordTiming.hpp"

#include "Ostrelline/Foundation/ASRJson.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace json = platform::json;

void to_json(json::Json& out, const WordTiming& value) {
    out = json::Json::object();
    out["word"] = value.word;
    out["startTime"] = value.startTime;
    out["endTime"] = value.endTime;
}

void from_json(const json::Json& in, WordTiming& value) {
    json::requireObject(in, "WordTiming");
    value.word = json::requireString(in, "word");
    value.startTime = json::requireDouble(in, "startTime");
    value.endTime = json::requireDouble(in, "endTime");
}

std::string WordTiming::toJSON() const { return json::dump(json::Json(*this)); }

WordTiming WordTiming::fromJSON(std::string_view text) { return json::parse(text).get<WordTiming>(); }

namespace {

constexpr std::string_view wordStartMark = "\xE2\x96\x81";

/// Byte length of the first character (grapheme cluster) when it is exactly
/// the word-start mark or a space, else 0. A mark followed by a combining
/// character is a different character and does not start a word.
std::size_t wordStartLength(const std::string& token) {
    std::size_t prefix = 0;
    if (token.starts_with(wordStartMark)) {
        prefix = wordStartMark.size();
    } else if (token.starts_with(' ')) {
        prefix = 1;
    } else {
        return 0;
    }
    if (token.size() == prefix || static_cast<unsigned char>(token[prefix]) < 0x80) {
        // An ASCII character after the prefix cannot extend it (CR LF aside,
        // which neither prefix is part of).
        return prefix;
    }
    auto boundaries = platform::text::graphemeBoundaries(token);
    return boundaries.size() > 1 && boundaries[1] == prefix ? prefix : 0;
}

}  // namespace

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    std::string current;
    double start = 0;
    double end = 0;
    auto close = [&] {
        if (current.empty()) return;
        std::string trimmed = platform::text::trimmingSpacesAndTabs(current);
        if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
    };
    for (const auto& timing : tokenTimings) {
        const std::string& token = timing.token;
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        std::size_t mark = wordStartLength(token);
        if (mark == 0 && !current.empty()) {
            current += token;
            end = timing.endTime;
            continue;
        }
        close();
        current = token.substr(mark);
        start = timing.startTime;
        end = timing.endTime;
    }
    close();
    return words;
}

}  // namespace ostrelline
