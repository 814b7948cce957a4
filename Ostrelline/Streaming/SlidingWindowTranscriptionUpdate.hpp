#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/TokenTiming.hpp"

namespace ostrelline {

/// What a sliding-window stream publishes after every decoded window: its
/// text (after duplicate removal and any rescoring; not trimmed), whether
/// it was confirmed, its confidence, when it was made, its new token ids
/// and their timings on the stream's timeline (empty when the engine could
/// not pair tokens with times).
struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;

    /// The token texts of `tokenTimings`, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> texts;
        texts.reserve(tokenTimings.size());
        for (const auto& timing : tokenTimings) texts.push_back(timing.token);
        return texts;
    }
};

}  // namespace ostrelline
