#pragma once

#include <cstdint>

#include "Ostrelline/ModelHub/ModelNames.hpp"

namespace ostrelline {

/// The offline Sortformer model's window geometry: windows of 384 output
/// frames (3072 mel frames, 30.72 s) overlapping by `overlapOutputFrames`.
/// The overlap is stored as given; the diarizer clamps it to 0 ... 383.
struct OfflineSortformerConfig {
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
    std::int64_t overlapOutputFrames = 100;

    static constexpr std::int64_t windowOutputFrames = 384;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;

    /// fp16 weights, 100 frames of overlap.
    static OfflineSortformerConfig offlineV2_1() { return {}; }

    /// 0.08 s.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    /// 3072.
    std::int64_t windowMelFrames() const { return windowOutputFrames * subsamplingFactor; }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

}  // namespace ostrelline
