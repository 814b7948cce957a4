#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"
#include "Ostrelline/Vocabulary/CtcTokenizer.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"

namespace ostrelline {

/// Where the booster's detections come from: the CTC keyword spotter, or a
/// script in tests.
class CanaryKeywordSpotting {
public:
    virtual ~CanaryKeywordSpotting() = default;
    virtual CtcKeywordSpotter::SpotKeywordsResult spotKeywordsWithLogProbs(
        std::span<const float> audioSamples, const CustomVocabularyContext& customVocabulary,
        std::optional<float> minScore) const = 0;
};

/// The CTC keyword spotter behind the booster's interface.
class CtcKeywordSpotting : public CanaryKeywordSpotting {
public:
    explicit CtcKeywordSpotting(CtcKeywordSpotter spotter) : spotter_(std::move(spotter)) {}
    CtcKeywordSpotter::SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                                   const CustomVocabularyContext& customVocabulary,
                                                                   std::optional<float> minScore) const override {
        return spotter_.spotKeywordsWithLogProbs(audioSamples, customVocabulary, minScore);
    }
    const CtcKeywordSpotter& spotter() const { return spotter_; }

private:
    CtcKeywordSpotter spotter_;
};

/// Corrects a finished transcript towards a custom vocabulary: the CTC
/// keyword spotter finds the terms heard in the audio; each well-scored term
/// the transcript lacks replaces its most similar run of words, or, when no
/// run is similar enough, may be inserted where its start time falls.
/// Immutable; `boost` may run on several threads at once.
struct CanaryKeywordBooster {
    struct Result {
        std::string text;
        /// One per distinct lower-case text, in ascending order.
        std::vector<std::string> detected;
        /// In the order they were applied.
        std::vector<std::string> applied;
    };

    std::shared_ptr<const CanaryKeywordSpotting> spotter;
    /// Encodes terms that carry no CTC token ids.
    std::shared_ptr<const CtcTokenizer> tokenizer;
    float minScore;
    float minSimilarity;
    /// From this similarity on a run is taken as already right and left alone.
    float maxSimilarity;
    bool insertOnMiss;
    float insertScoreFloor;

    /// The CTC 110M models and tokenizer (fetched when missing) and a spotter
    /// over them with blank id 1024; `maxSimilarity` 0.97.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    /// Errors are the spotter's; the transcript is then not changed.
    Result boost(const std::string& transcript, std::span<const float> audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    /// Every term with CTC token ids: terms that lack them are encoded with
    /// the tokenizer (word-boundary first), keeping text, weight, aliases
    /// and token ids and dropping the per-term minimum similarity.
    CustomVocabularyContext tokenized(const CustomVocabularyContext& vocabulary) const;
    /// Lower-cased, without the characters Unicode counts as punctuation.
    static std::string normalize(const std::string& text);
};

}  // namespace ostrelline
