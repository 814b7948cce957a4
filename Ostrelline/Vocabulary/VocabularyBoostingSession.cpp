// The vocabulary boosting session: spotting and rescoring of finished transcripts.
#include "Ostrelline/Vocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

namespace {

// Ties a keyword spotter and a rescorer to one vocabulary and runs them over finished transcripts.
// Construction loads the tokenizer and picks thresholds by the number of terms; each rescoring
// then spots keywords in the audio, groups token timings into words and passes both, with the CTC
// log probabilities, to the rescorer. An empty result tells the caller to keep its own transcript.
std::filesystem::path tokenizerFolder(const CtcModels& models) {
    return models.sourceDirectory ? *models.sourceDirectory : CtcModels::defaultCacheDirectory(models.variant);
}

VocabularyRescorer makeRescorer(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                                const CtcModels& models, const std::optional<VocabularyRescorer::Config>& config) {
    auto tokenizer = CtcTokenizer::load(tokenizerFolder(models));
    // The search tree is switched off and null, so rescore() takes the term-centric path for
    // sessions built here; the distance 3 is merely stored along with it.
    return VocabularyRescorer(AppLogger("VocabularyRescorer"), spotter, vocabulary, std::move(tokenizer), false, false,
                              nullptr, 3, config ? *config : VocabularyRescorer::Config::defaults());
}

}  // namespace

// Members are initialised in their declaration order, which this list relies on: the parameter is
// moved from first, so the rescorer and the size thresholds must read `vocabulary_`, and
// `spotter_` must exist before makeRescorer() receives it. A tokenizer that fails to load makes
// the constructor throw.
VocabularyBoostingSession::VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : logger_("VocabBoosting"),
      vocabulary_(std::move(vocabulary)),
      spotter_(ctcModels, static_cast<int>(ctcModels.vocabulary.size())),
      rescorer_(makeRescorer(spotter_, vocabulary_, ctcModels, config)),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()))) {}

// Unlike VocabularyRescorer::Config::fromEnvironment(), the two rescue similarities are fixed here
// and cannot be set through the environment.
VocabularyRescorer::Config VocabularyBoostingSession::itnConfigFromEnvironment() {
    using Constants = ContextBiasingConstants;
    return VocabularyRescorer::Config{
        true,
        3,
        Constants::envInt("OSTREL_CBW_TAPER_PIVOT").value_or(1),
        Constants::envFloat("OSTREL_CBW_TAPER_EXP").value_or(2.0f),
        0.3f,
        0.5f,
        Constants::envBool("OSTREL_SPOTTER_RESCUE").value_or(true),
    };
}

std::shared_ptr<const VocabularyBoostingSession> VocabularyBoostingSession::forUnifiedEngine(
    CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
    const std::optional<VocabularyRescorer::Config>& config) {
    // The fallback is resolved here because the constructor, given no configuration, would pick
    // the rescorer's general defaults instead.
    return std::make_shared<const VocabularyBoostingSession>(std::move(vocabulary), ctcModels,
                                                             config ? *config : itnDefaultConfig());
}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // Initialised once, even with concurrent first calls; later changes to the environment have no
    // effect on it.
    static const VocabularyRescorer::Config config = itnConfigFromEnvironment();
    return config;
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples) const {
    // Without timings there are no words to align, and without samples nothing to spot in, so the
    // CTC run is spared.
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;

    CtcKeywordSpotter::SpotKeywordsResult spotted;
    // Boosting is optional to the transcript, so a failed CTC run is logged and the caller keeps
    // its text. platform::Error comes first so that its own description reaches the log.
    try {
        spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
    } catch (const platform::Error& error) {
        logger_.warning("Vocabulary rescoring failed: " + error.description());
        return std::nullopt;
    } catch (const std::exception& error) {
        logger_.warning("Vocabulary rescoring failed: " + std::string(error.what()));
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }

    const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
    // The stricter of the two thresholds wins: a vocabulary asking for 0.52 under a size threshold
    // of 0.60 is matched at 0.60. The vocabulary can thus raise the limit but not lower it.
    const float minSimilarity = std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
    const float cbw = vocabSizeConfig_.cbw;
    constexpr double marginSeconds = 0.5;
    // Both paths take the same arguments; the rescorer's own flag decides which one runs.
    auto output = rescorer_.useBKTree
                      ? rescorer_.rescoreWithConstrainedCTCWordCentric(text, wordTimings, spotted.logProbs,
                                                                       spotted.frameDuration, cbw, marginSeconds,
                                                                       minSimilarity, nullptr)
                      : rescorer_.rescoreWithConstrainedCTCTermCentric(text, wordTimings, spotted.logProbs,
                                                                       spotted.frameDuration, cbw, marginSeconds,
                                                                       minSimilarity, nullptr);
    if (!output.wasModified) return std::nullopt;

    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
    for (const auto& replacement : output.replacements) {
        if (!replacement.shouldReplace) continue;
        logger_.debug("  '" + replacement.originalWord + "' \u2192 '" + replacement.replacementWord.value_or("") + "'");
    }
    return output;
}

}  // namespace ostrelline
