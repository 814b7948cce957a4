#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Ostrelline/ModelHub/ModelNames.hpp"

namespace ostrelline {

/// One streaming Sortformer model and the streaming memory the diarizer keeps
/// for it: chunk and context sizes, FIFO and speaker-cache lengths, the
/// cache refresh period and the constants of the cache compression. A plain
/// aggregate: take a preset, or name the members and pass the result through
/// `normalized` (which the presets need not: they already satisfy it).
/// Lengths are in model frames of 80 ms unless called mel frames.
struct SortformerConfig {
    using Variant = ModelNames::Sortformer::Variant;
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    /// The model variant this configuration belongs to; absent for a hand-made one.
    std::optional<Variant> modelVariant;
    /// Which weight precision of the model files to load.
    ModelPrecision precision = ModelPrecision::fp16;

    // The model's fixed shape and audio front end.
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    static constexpr std::int64_t melFeatures = 128;
    /// The "no frame" index of the cache selection.
    static constexpr std::int64_t maxIndex = 99999;

    std::int64_t chunkLen = 6;           ///< core frames of one chunk
    std::int64_t chunkLeftContext = 1;   ///< left-context frames before the core
    std::int64_t chunkRightContext = 7;  ///< look-ahead frames after the core
    std::int64_t fifoLen = 40;           ///< capacity of the FIFO of recent frames
    std::int64_t spkcacheLen = 188;      ///< length of the compressed speaker cache
    /// Fewest frames moved from the FIFO to the cache when the FIFO overflows.
    std::int64_t spkcacheUpdatePeriod = 31;
    /// Frames per speaker of the compressed cache holding the mean silence embedding.
    std::int64_t spkcacheSilFramesPerSpk = 3;
    /// Progress lines on standard output from the streaming diarizer.
    bool debugMode = false;
    /// A frame is silence when its speaker probabilities sum below this.
    float silenceThreshold = 0.2f;
    /// Floor of the probabilities before their logarithms in cache scoring.
    float predScoreThreshold = 0.25f;
    /// Score bonus of frames that just entered the speaker cache.
    float scoresBoostLatest = 0.05f;
    /// Fractions of a speaker's cache share: strongly boosted, weakly boosted,
    /// and positive frames after which non-positive scores are discarded.
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;

    /// The given values normalised: a chunk of at least one frame, a cache
    /// holding at least one real frame besides every speaker's silence
    /// frames, and a refresh period between one chunk and FIFO + chunk.
    static SortformerConfig normalized(SortformerConfig given);

    static SortformerConfig defaults();  ///< `fastV2_1`
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
    static SortformerConfig efficientV2_1();

    /// 8 × 160 / 16000 in single precision: 0.08 s.
    float frameDurationSeconds() const {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    /// Mel frames of one whole model input chunk.
    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    /// Mel frames of one chunk core.
    std::int64_t coreFrames() const { return chunkLen * subsamplingFactor; }

    /// The same chunk mel frames, FIFO and cache lengths (nothing else is compared).
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    bool operator==(const SortformerConfig&) const = default;
};

namespace ModelNames::Sortformer {
/// The configuration's file; no value when it names no variant.
inline std::optional<std::string> bundle(const SortformerConfig& config) {
    return bundle(config.modelVariant, config.precision);
}
/// The preset of the same name.
SortformerConfig defaultConfiguration(Variant variant);
/// Whether the configuration can drive the variant's model.
bool isCompatible(Variant variant, const SortformerConfig& config);
}  // namespace ModelNames::Sortformer

}  // namespace ostrelline
