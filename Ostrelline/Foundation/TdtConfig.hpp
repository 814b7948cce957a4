#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// Settings of token-and-duration-transducer decoding. Stored as given, with
/// no checks (an empty `durationBins` stays empty).
struct TdtConfig {
    bool includeTokenDuration = true;
    std::int64_t maxSymbolsPerStep = 10;
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    std::int64_t blankId = 8192;
    std::int64_t boundarySearchFrames = 20;
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;

    static const TdtConfig& defaults();

    bool operator==(const TdtConfig&) const = default;
};

}  // namespace ostrelline
