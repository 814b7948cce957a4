// The TDT recognizer's configuration and its two clamps.
#include "Ostrelline/Foundation/ASRConfig.hpp"

#include <cmath>
#include <utility>

namespace ostrelline {

// Both clamps run only in this constructor. The fields are public, so a later assignment, or the
// defaulted constructor, stores values unchecked. A concurrency of 0 or -3 becomes 1 and 2 stays
// 2; a gap of 0.2 becomes 0.5 and 1.5 stays 1.5.
ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
                     bool melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
                     double seamGapRepairMinGapSeconds)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(parallelChunkConcurrency < 2 ? 1 : parallelChunkConcurrency),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContext(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      seamGapRepairMinGapSeconds(std::isnan(seamGapRepairMinGapSeconds) ? 0.5
                                                                         : std::fmax(seamGapRepairMinGapSeconds, 0.5)) {}

const ASRConfig& ASRConfig::defaults() {
    // Built once, on the first call, from the member initializers in the header rather than
    // through the clamping constructor, so concurrency is 4 and the gap 1.5.
    static const ASRConfig value{};
    return value;
}

}  // namespace ostrelline
