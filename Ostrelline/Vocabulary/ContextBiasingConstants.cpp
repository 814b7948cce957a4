// The tuning constants of vocabulary boosting and their environment overrides.
#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"

#include <cstdlib>

#include "Ostrelline/Vocabulary/NumberText.hpp"

namespace ostrelline {

namespace {

// Supplies tuning values for vocabulary boosting, some picked by vocabulary size and others taken
// from environment variables. The typed readers share one lookup that copies the variable's text,
// because a later change to the environment may invalidate the pointer from `getenv`. They return
// no value for absent or unparsable text, and the default functions then put their fallback in its
// place. Nothing is cached between calls.
std::optional<std::string> environmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t vocabSize) {
    float minSimilarity = 0.50f;
    // The larger threshold has to be tested first, since a size above it also exceeds the smaller
    // one. Both comparisons are strict: 10 terms give 0.50, 11 and 100 give 0.55, and 101 give
    // 0.60. The weight is 4.5 in every tier.
    if (vocabSize > extraLargeVocabThreshold) {
        minSimilarity = 0.60f;
    } else if (vocabSize > largeVocabThreshold) {
        minSimilarity = 0.55f;
    }
    return VocabSizeConfig{minSimilarity, 4.5f};
}

std::optional<std::int64_t> ContextBiasingConstants::envInt(const std::string& name) {
    const auto value = environmentValue(name);
    // An empty variable counts as unset and does not reach the parser.
    if (!value || value->empty()) return std::nullopt;
    return numbertext::parseDecimalInt(*value);
}

std::optional<float> ContextBiasingConstants::envFloat(const std::string& name) {
    const auto value = environmentValue(name);
    if (!value) return std::nullopt;
    return numbertext::parseCFloat(*value);
}

std::optional<bool> ContextBiasingConstants::envBool(const std::string& name) {
    const auto value = environmentValue(name);
    if (!value) return std::nullopt;
    // Only ASCII letters can lower-case into the accepted words.
    std::string lowered = *value;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The whole value must match; blanks are not trimmed, so " true" is not accepted.
    if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
    if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
    // Unrecognised text gives no value rather than false, which leaves the choice to the caller's
    // fallback.
    return std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
    // `value_or` tests for presence, not for zero, so a variable set to 0 yields 0 and not the
    // fallback.
    return envInt("OSTREL_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("OSTREL_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("OSTREL_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("OSTREL_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
    return envBool("OSTREL_SPOTTER_RESCUE").value_or(true);
}

}  // namespace ostrelline
