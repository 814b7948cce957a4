// The vocabulary rescorer's set-up, configuration and raw values.
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"

#include <cmath>

#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"
#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

namespace {

using Origin = VocabularyRescorer::CandidateOrigin;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

// Sets up the rescorer, computes its context-biasing weight from a term's token count, and maps
// its enums to strings and back. The two tables serve both directions, so a name changed here
// changes what is written and what is accepted alike. Settings come from the environment once for
// the defaults, or from the caller.
constexpr platform::RawValueTable<Origin, 4> originTable{{
    {Origin::wordCentric, "wordCentric"},
    {Origin::termCentricSingleWord, "termCentricSingleWord"},
    {Origin::termCentricMultiWord, "termCentricMultiWord"},
    {Origin::spotterRescue, "spotterRescue"},
}};

constexpr platform::RawValueTable<Outcome, 4> outcomeTable{{
    {Outcome::applied, "applied"},
    {Outcome::rejectedByComparison, "rejectedByComparison"},
    {Outcome::unavailableEvidence, "unavailableEvidence"},
    {Outcome::supersededByOverlap, "supersededByOverlap"},
}};

}  // namespace

std::string VocabularyRescorer::rawValue(CandidateOrigin origin) {
    return std::string(platform::nameOfCase(originTable, origin));
}

// A string absent from the table gives nothing, so callers must handle unknown names.
std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::parseCandidateOrigin(std::string_view raw) {
    return platform::caseNamed(originTable, raw);
}

std::string VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) {
    return std::string(platform::nameOfCase(outcomeTable, outcome));
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::parseLegacyApplicationOutcome(
    std::string_view raw) {
    return platform::caseNamed(outcomeTable, raw);
}

VocabularyRescorer::Config VocabularyRescorer::Config::fromEnvironment() {
    using Constants = ContextBiasingConstants;
    // The values are positional and must follow the field order of Config; the two floats before
    // the last value are the rescue similarities, 0 unless set.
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
    // Read on first use and kept for the life of the process; fromEnvironment() gives a fresh
    // reading.
    static const Config config = fromEnvironment();
    return config;
}

// Scales the base weight by term length: short terms are tapered below the pivot, long ones raised
// above the reference count, and the rest keep the base. The taper is tested first, so with pivot
// 5 and reference 3 a term of 4 tokens is lowered, not raised.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const auto n = static_cast<float>(tokenCount);
    const auto pivot = shortTermCbwTaperPivot;
    // A pivot below 2 turns the taper off, which is the case for the default of 1.
    if (pivot >= 2 && tokenCount < pivot) {
        // With pivot 4 and exponent 2, a term of 2 tokens gets 0.5 squared, a quarter of the base.
        // Counts below 1 are treated as 1, which keeps the fraction positive for the power.
        const float fraction = std::max(n, 1.0f) / static_cast<float>(pivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    // A reference count below 1 has no meaning (it would give an infinite or
    // undefined weight): the default count stands in for it.
    const std::int64_t reference =
        referenceTokenCount >= 1 ? referenceTokenCount : ContextBiasingConstants::defaultReferenceTokenCount;
    if (tokenCount > reference) {
        // Each doubling over the reference adds 0.3 of the base: with reference 3, 6 tokens give
        // 1.3 times the base and 12 give 1.6 times.
        return baseCbw * (1.0f + 0.3f * std::log2(n / static_cast<float>(reference)));
    }
    return baseCbw;
}

// Stores its arguments as given and checks none; the tokenizer and tree are shared with other
// holders, not copied.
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
    // Without a directory the tokenizer comes from the default CTC model folder, so callers whose
    // models live elsewhere must pass theirs. A load failure propagates from here.
    const auto directory = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(directory);
    return VocabularyRescorer(AppLogger("VocabularyRescorer"), std::move(spotter), std::move(vocabulary),
                              std::move(tokenizer), false, false, nullptr, 3, config);
}

void VocabularyRescorer::logDebug(const std::string& message) const {
    // The flag gates only the output: callers have already built the message by then.
    if (debugMode) logger.debug(message);
}

}  // namespace ostrelline
