#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/ASRPerformanceMetrics.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"

namespace ostrelline {

/// One transcription result.
struct ASRResult {
    std::string text{};
    float confidence = 0;
    double duration = 0;        // seconds of audio
    double processingTime = 0;  // seconds of wall time
    std::optional<std::vector<TokenTiming>> tokenTimings{};
    std::optional<ASRPerformanceMetrics> performanceMetrics{};
    std::optional<std::vector<std::string>> ctcDetectedTerms{};
    std::optional<std::vector<std::string>> ctcAppliedTerms{};

    bool operator==(const ASRResult&) const = default;

    /// float(duration) / float(processingTime), unguarded: a processing time
    /// of 0 gives infinity (NaN when both are 0).
    float rtfx() const;

    /// A copy with the given text and vocabulary terms (replacing the old
    /// terms, also by nothing); every other field is kept.
    ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    /// Keys in field order; absent optionals are left out; `rtfx` is not
    /// written. Encoding a non-finite number throws platform::json::JsonError,
    /// as does decoding a missing or mistyped key.
    std::string toJSON() const;
    static ASRResult fromJSON(std::string_view text);
};

}  // namespace ostrelline
