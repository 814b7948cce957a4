#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"

#include <cmath>

#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"

namespace ostrelline {

namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> parseRaw(std::string_view raw, const std::pair<Enum, const char*> (&table)[N]) {
    for (const auto& [value, text] : table) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string rawOf(Enum value, const std::pair<Enum, const char*> (&table)[N]) {
    for (const auto& [candidate, text] : table) {
        if (candidate == value) return text;
    }
    return {};
}

using Origin = VocabularyRescorer::CandidateOrigin;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

constexpr std::pair<Origin, const char*> originTable[] = {
    {Origin::wordCentric, "wordCentric"},
    {Origin::termCentricSingleWord, "termCentricSingleWord"},
    {Origin::termCentricMultiWord, "termCentricMultiWord"},
    {Origin::spotterRescue, "spotterRescue"},
};

constexpr std::pair<Outcome, const char*> outcomeTable[] = {
    {Outcome::applied, "applied"},
    {Outcome::rejectedByComparison, "rejectedByComparison"},
    {Outcome::unavailableEvidence, "unavailableEvidence"},
    {Outcome::supersededByOverlap, "supersededByOverlap"},
};

}  // namespace

std::string VocabularyRescorer::rawValue(CandidateOrigin origin) { return rawOf(origin, originTable); }

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::parseCandidateOrigin(std::string_view raw) {
    return parseRaw(raw, originTable);
}

std::string VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) { return rawOf(outcome, outcomeTable); }

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::parseLegacyApplicationOutcome(
    std::string_view raw) {
    return parseRaw(raw, outcomeTable);
}

VocabularyRescorer::Config VocabularyRescorer::Config::fromEnvironment() {
    using Constants = ContextBiasingConstants;
    return Config{
        true,
        3,
        Constants::envInt("OSTREL_CBW_TAPER_PIVOT").value_or(1),
        Constants::envFloat("OSTREL_CBW_TAPER_EXP").value_or(2.0f),
        Constants::envFloat("OSTREL_SPOTTER_MIN_SIM").value_or(0.0f),
        Constants::envFloat("OSTREL_SPOTTER_MIN_SIM_MULTI").value_or(0.0f),
        Constants::envBool("OSTREL_SPOTTER_RESCUE").value_or(true),
    };
}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaults() {
    static const Config config = fromEnvironment();
    return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const auto n = static_cast<float>(tokenCount);
    const auto pivot = shortTermCbwTaperPivot;
    if (pivot >= 2 && tokenCount < pivot) {
        const float fraction = std::max(n, 1.0f) / static_cast<float>(pivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    // A reference count below 1 has no meaning (it would give an infinite or
    // undefined weight): the default count stands in for it.
    const std::int64_t reference =
        referenceTokenCount >= 1 ? referenceTokenCount : ContextBiasingConstants::defaultReferenceTokenCount;
    if (tokenCount > reference) {
        return baseCbw * (1.0f + 0.3f * std::log2(n / static_cast<float>(reference)));
    }
    return baseCbw;
}

VocabularyRescorer::VocabularyRescorer(AppLogger logger, CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool debugMode,
                                       bool useBKTree, std::shared_ptr<const BKTree> bkTree, int bkTreeMaxDistance,
                                       Config config)
    : logger(std::move(logger)),
      spotter(std::move(spotter)),
      vocabulary(std::move(vocabulary)),
      ctcTokenizer(std::move(ctcTokenizer)),
      debugMode(debugMode),
      useBKTree(useBKTree),
      bkTree(std::move(bkTree)),
      bkTreeMaxDistance(bkTreeMaxDistance),
      config(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              std::optional<std::filesystem::path> ctcModelDirectory) {
    const auto directory = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(directory);
    return VocabularyRescorer(AppLogger("VocabularyRescorer"), std::move(spotter), std::move(vocabulary),
                              std::move(tokenizer), false, false, nullptr, 3, config);
}

void VocabularyRescorer::logDebug(const std::string& message) const {
    if (debugMode) logger.debug(message);
}

}  // namespace ostrelline
