// The Sortformer streaming memory: speaker cache, FIFO and silence profile.
#include "Ostrelline/EndToEndDiarization/SortformerStreamingState.hpp"

#include <algorithm>

namespace ostrelline {

namespace {

/// Frames × D values to reserve; nothing for a negative or implausibly large count
/// (a hand-made configuration is checked by the updater, not here).
std::size_t reservation(std::int64_t frames) {
    constexpr std::int64_t limit = (std::int64_t{1} << 26) / SortformerConfig::preEncoderDims;
    if (frames <= 0 || frames > limit) return 0;
    return static_cast<std::size_t>(frames * SortformerConfig::preEncoderDims);
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? -1 : sum;
}

}  // namespace

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    spkcache.reserve(reservation(saturatingSum(config.spkcacheLen, config.spkcacheUpdatePeriod)));
    fifo.reserve(reservation(saturatingSum(config.fifoLen, config.chunkLen)));
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    spkcacheLength = 0;
    spkcachePreds.reset();
    fifo.clear();
    fifoLength = 0;
    fifoPreds.reset();
    meanSilenceEmbedding.clear();
    silenceFrameCount = 0;
}

}  // namespace ostrelline
