#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrelline {

/// Timing and memory report of one transcription.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;  // stored, not derived
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization{};

    bool operator==(const ASRPerformanceMetrics&) const = default;

    /// "Performance Metrics:\n- Preprocessor: 0.100s\n…- GPU Utilization: N/A"
    /// (no newline at the end).
    std::string summary() const;

    std::string toJSON() const;
    static ASRPerformanceMetrics fromJSON(std::string_view text);
};

}  // namespace ostrelline
