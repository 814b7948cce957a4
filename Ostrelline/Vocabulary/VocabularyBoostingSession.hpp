#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"
#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"

namespace ostrelline {

/// The one entry through which the speech engines apply custom vocabulary
/// boosting: holds the vocabulary, a keyword spotter over the CTC models and a
/// rescorer, and rescores finished transcripts. Immutable after construction;
/// copies share the models and the tokenizer.
class VocabularyBoostingSession {
public:
    /// Loads the CTC tokenizer from the folder the models were loaded from
    /// (the variant's default cache folder when the models do not record one);
    /// fails with `CtcTokenizer::Error`. Without `config` the rescorer uses
    /// `VocabularyRescorer::Config::defaults()`.
    VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    /// The transcript rescored against the vocabulary, or nothing when there
    /// is nothing to do or nothing changed. Never throws: a failing CTC run is
    /// logged as a warning and yields nothing.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             std::span<const float> audioSamples) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    /// The thresholds chosen by the vocabulary's size.
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }
    const VocabularyRescorer& rescorer() const { return rescorer_; }

    /// The session of a Unified engine: without `config`, `itnDefaultConfig()`.
    static std::shared_ptr<const VocabularyBoostingSession> forUnifiedEngine(
        CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
        const std::optional<VocabularyRescorer::Config>& config);

    /// The configuration of the Unified engines when their caller gives none:
    /// adaptive thresholds, reference 3, taper from OSTREL_CBW_TAPER_PIVOT and
    /// OSTREL_CBW_TAPER_EXP, rescue similarities 0.3 and 0.5, rescue switch
    /// from OSTREL_SPOTTER_RESCUE; read once, on first use.
    static const VocabularyRescorer::Config& itnDefaultConfig();
    /// What `itnDefaultConfig()` would compute from the current environment.
    static VocabularyRescorer::Config itnConfigFromEnvironment();

private:
    AppLogger logger_;
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace ostrelline
