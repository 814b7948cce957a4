// The v2-family adaptation of the TDT decoder (1024-token vocabularies, blank 1024).
#include "Ostrelline/ASR/TDT/TdtDecoderV2.hpp"

namespace ostrelline {

namespace {

// Only the blank id can differ in the result: a configuration with blank 8192 comes back with 1024
// and its other TDT settings copied.
ASRConfig withV2Blank(const ASRConfig& config) {
    if (config.tdtConfig.blankId == TdtDecoderV2::kBlankId) return config;
    TdtConfig tdt = config.tdtConfig;
    tdt.blankId = TdtDecoderV2::kBlankId;
    // These settings go by position, so their order must match the ASRConfig constructor.
    return ASRConfig(config.sampleRate, tdt, config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContext,
                     config.dualDecodeArbitration, config.seamGapRepair, config.seamGapRepairMinGapSeconds);
}

}  // namespace

TdtDecoderV2::TdtDecoderV2(const ASRConfig& config) : config(withV2Blank(config)) {}

}  // namespace ostrelline
