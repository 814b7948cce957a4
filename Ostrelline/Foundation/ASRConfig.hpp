#pragma once

#include <cstdint>

#include "Ostrelline/Foundation/TdtConfig.hpp"

namespace ostrelline {

/// Configuration of the TDT recognizer and its chunking of long audio.
/// The constructor clamps `parallelChunkConcurrency` (below 2 gives 1) and
/// `seamGapRepairMinGapSeconds` (at least 0.5; NaN gives 0.5).
struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    std::int64_t encoderHiddenSize = 1024;
    std::int64_t parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    std::int64_t streamingThreshold = 480000;
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 1.5;

    ASRConfig() = default;
    ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
              std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
              bool melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
              double seamGapRepairMinGapSeconds);

    static const ASRConfig& defaults();

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace ostrelline
