#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerStreamingState.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// What one streaming update yields: the predictions of the chunk's core
/// frames (confirmed) and of its right context (tentative), frame-major.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = SortformerConfig::numSpeakers;

    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, std::int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }
};

/// Maintains a `SortformerStreamingState` after every inference: appends the
/// chunk's core frames to the FIFO, moves the oldest frames into the speaker
/// cache when the FIFO overflows, keeps the silence profile, and compresses
/// the cache back to its length by keeping the best-scoring (speaker, frame)
/// pairs of all speakers plus a few silence slots per speaker. A plain value.
class SortformerStateUpdater {
public:
    /// Throws `SortformerError` configurationError, naming the field, for
    /// negative lengths, contexts or silence frames, a cache shorter than
    /// (silence frames + 1) × 4, a score threshold outside 0 ... 1 and rates
    /// that are not finite. Every preset passes.
    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const { return config_; }
    const AppLogger& logger() const { return logger_; }

    /// One update after an inference. `chunk` holds the chunk's embeddings
    /// (left context, core, right context; D values a frame); `preds` the
    /// model's probabilities for cache, FIFO and chunk frames in that order.
    /// Length failures are `SortformerError` insufficientPredsLength or
    /// insufficientChunkLength; only the FIFO refresh has happened then.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    /// 1 / (1 + e^−x) of every value.
    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of the cache compression, usable on their own.

    /// Averages the silent frames (probability sum below the threshold) into the silence mean.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    /// Compresses the cache to spkcacheLen frames; nothing without cache predictions.
    void compressSpkcache(SortformerStreamingState& state) const;
    /// High where one speaker alone is active: ln max(p, t) − ln(1 − min(p, 1 − t)) + Σ ln(1 − min(p', 1 − t)) + ln 2.
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    /// −∞ for probabilities ≤ 0.5, and for non-positive scores of a speaker
    /// with at least `minPosScores` positive frames.
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                        std::int64_t frameCount, std::int64_t minPosScores) const;
    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> isDisabled;
    };
    /// The k best (speaker, frame) pairs sorted speaker-major; a pair without
    /// a real frame (unselected, −∞, or a silence pad) is disabled with index 0.
    TopK getTopKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const;
    /// Adds scaleFactor × ln 2 to every speaker's k best finite scores (earlier frame first on ties).
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                         float scaleFactor) const;

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace ostrelline
