#pragma once

namespace ostrelline {

/// Wall-clock time of each stage's prediction, in milliseconds.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;

    /// The seven fields added in field order.
    double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }

    bool operator==(const KokoroAneStageTimings&) const = default;
};

}  // namespace ostrelline
