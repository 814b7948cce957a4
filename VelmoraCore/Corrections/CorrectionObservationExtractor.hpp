#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Corrections/CorrectionModels.hpp"

namespace velmora {

/// Aligns the text dictation inserted with the text after the user's edit,
/// word by word, and reports each place where a short run of words was
/// replaced by another short run as a `CorrectionObservation`.
class CorrectionObservationExtractor {
public:
    /// Words per side beyond which nothing is aligned (no observations, a
    /// warning logged): far above any dictation, it bounds the alignment's
    /// memory to tens of megabytes.
    static constexpr std::size_t maxAlignedTokens = 4000;

    std::int64_t maxOriginalTokens;
    std::int64_t maxCorrectedTokens;

    CorrectionObservationExtractor(std::int64_t maxOriginalTokens, std::int64_t maxCorrectedTokens)
        : maxOriginalTokens(maxOriginalTokens), maxCorrectedTokens(maxCorrectedTokens) {}

    /// The observations in text order, each carrying `bundleIdentifier`.
    std::vector<CorrectionObservation> extract(const std::string& inserted,
                                               const std::string& edited,
                                               const std::optional<std::string>& bundleIdentifier) const;
};

}  // namespace velmora
