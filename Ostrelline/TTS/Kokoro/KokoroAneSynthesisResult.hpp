#pragma once

#include <cstdint>
#include <vector>

#include "Ostrelline/TTS/Kokoro/KokoroAneStageTimings.hpp"

namespace ostrelline {

/// One Kokoro synthesis: the tail stage's samples with what led to them.
struct KokoroAneSynthesisResult {
    /// Every value of the `audio` output, mono.
    std::vector<float> samples;
    /// Always 24000.
    int64_t sampleRate = 24000;
    /// The number of input token ids.
    int64_t encoderTokens = 0;
    /// The sum of the predicted durations (at most 2000).
    int64_t acousticFrames = 0;
    KokoroAneStageTimings timings;
    std::vector<int32_t> inputIds;
    /// The rounded and clamped duration of every token, as fed to the alignment stage.
    std::vector<int32_t> predictedDurations;

    /// The sample count over the sample rate.
    double durationSeconds() const {
        return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
    }
};

}  // namespace ostrelline
