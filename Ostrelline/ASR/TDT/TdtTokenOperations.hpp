#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// Turning decoded TDT tokens into the parts of a result, and cleaning up
/// token streams. The engine's operations of the same names call these with
/// its vocabulary, logger and configuration.
namespace TdtTokenOperations {

/// The pieces of the known, non-empty ids joined, boundary marks turned into
/// spaces, spaces and tabs trimmed at both ends.
std::string convertTokensToText(const std::vector<int>& ids, const TokenVocabulary& vocabulary);

/// The emission delay in frames: `TDT_EMISSION_DELAY_FRAMES` when it is an
/// optional sign and decimal digits within 64 bits, else 1. Read on every call.
long long emissionDelayFrames();

/// One timing per token, sorted by timestamp (stable), in seconds of 80 ms
/// frames shifted back by the emission delay. Empty when the id, timestamp
/// and confidence counts differ.
std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations,
                                            const TokenVocabulary& vocabulary);

/// 0.1 for an empty text; 0.5 (with a warning) when the confidences do not
/// match the tokens; else their mean clamped to [0.1, 1].
float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger);

struct DedupResult {
    std::vector<int> deduped;
    int removedCount = 0;
};

/// Drops the tokens at the start of `current` that repeat the end of
/// `previous` (a carried punctuation token, an exact suffix-prefix overlap,
/// or a bounded substring match near the boundary).
DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                         int maxOverlap, const std::optional<std::vector<int>>& previousTimestamps,
                                         const std::optional<std::vector<int>>& currentTimestamps,
                                         int frameTolerance, int boundarySearchFrames, const AppLogger& logger);

}  // namespace TdtTokenOperations

}  // namespace ostrelline
