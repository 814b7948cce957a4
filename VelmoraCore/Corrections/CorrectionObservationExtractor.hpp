#pragma once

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
