#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// Seconds × `sampleRate`, truncated toward zero and saturated at the 64-bit
/// limits; not a number gives 0.
std::int64_t samplesForSeconds(double seconds, std::int64_t sampleRate = 16000);

/// The configuration of the Silero voice activity engine.
struct VadConfig {
    /// Probability at or above which a chunk counts as voice; also the speech
    /// threshold of segmentation and streaming without a negative threshold.
    float defaultThreshold = 0.85f;
    /// Kept with the configuration; nothing reads it.
    bool debugMode = false;
    /// The compute units the model is loaded with.
    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;

    static const VadConfig& defaults();
    bool operator==(const VadConfig&) const = default;
};

/// The model's recurrent state between consecutive chunks.
struct VadState {
    static constexpr int contextLength = 64;
    static constexpr int stateSize = 128;

    std::vector<float> hiddenState;
    std::vector<float> cellState;
    /// The last 64 samples of the previous chunk.
    std::vector<float> context;

    /// 128, 128 and 64 zeros: the state of the first chunk of every recording.
    static VadState initial();
    bool operator==(const VadState&) const = default;
};

/// The outcome of one chunk.
struct VadResult {
    float probability = 0;
    /// `probability` >= the engine's `defaultThreshold`.
    bool isVoiceActive = false;
    /// Wall-clock seconds spent on the chunk.
    double processingTime = 0;
    /// The state to pass with the next chunk.
    VadState outputState;
};

/// One speech segment, in seconds from the start of the audio.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    /// The times as sample indexes (truncated toward zero, saturated).
    std::int64_t startSample(std::int64_t sampleRate) const { return samplesForSeconds(startTime, sampleRate); }
    std::int64_t endSample(std::int64_t sampleRate) const { return samplesForSeconds(endTime, sampleRate); }
    /// `endSample` − `startSample` (saturated).
    std::int64_t sampleCount(std::int64_t sampleRate) const;
    bool operator==(const VadSegment&) const = default;
};

/// The state of one stream between streaming steps.
struct VadStreamState {
    VadState modelState;
    /// Inside speech.
    bool triggered = false;
    /// Stream position of the end of the first silent chunk of a silence
    /// inside speech.
    std::optional<std::int64_t> tempEndSample;
    /// Samples consumed so far.
    std::int64_t processedSamples = 0;

    static VadStreamState initial();
    bool operator==(const VadStreamState&) const = default;
};

/// One boundary in a stream.
struct VadStreamEvent {
    enum class Kind { speechStart, speechEnd };

    Kind kind = Kind::speechStart;
    /// Stream position in samples.
    std::int64_t sampleIndex = 0;
    /// The position in seconds, when requested.
    std::optional<double> time;

    bool isStart() const { return kind == Kind::speechStart; }
    bool isEnd() const { return kind == Kind::speechEnd; }
    bool operator==(const VadStreamEvent&) const = default;
};

/// The outcome of one streaming step.
struct VadStreamResult {
    VadStreamState state;
    std::optional<VadStreamEvent> event;
    float probability = 0;
};

}  // namespace ostrelline
