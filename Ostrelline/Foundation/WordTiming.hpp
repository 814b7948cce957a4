#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/TokenTiming.hpp"

namespace ostrelline {

/// One word with its time span (seconds).
struct WordTiming {
    std::string word{};
    double startTime = 0;
    double endTime = 0;

    bool operator==(const WordTiming&) const = default;

    std::string toJSON() const;
    static WordTiming fromJSON(std::string_view text);
};

/// Groups token timings into words: a token starting with "▁" or a space
/// opens a word, any other token extends the open one ("▁Hello" "," gives
/// "Hello,"); "", "<blank>" and "<pad>" tokens are skipped; words are trimmed
/// of spaces and tabs and dropped when nothing is left.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

}  // namespace ostrelline
