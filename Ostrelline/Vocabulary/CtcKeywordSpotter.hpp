#pragma once

#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Vocabulary/ContextBiasingConstants.hpp"
#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "Ostrelline/Vocabulary/CustomVocabularyContext.hpp"

namespace ostrelline {

/// Runs a CTC model set over 16 kHz mono audio and finds custom vocabulary
/// terms in the per-frame log-probabilities. Immutable; usable from any thread.
///
/// Audio goes through the models in fixed 15 s windows: shorter audio is
/// padded with zeros and the frames over the padding cut off; longer audio is
/// cut into windows overlapping by 2 s whose overlapping frames are averaged
/// in the probability domain.
class CtcKeywordSpotter {
public:
    /// One found occurrence of a term.
    struct KeywordDetection {
        CustomVocabularyTerm term;
        /// Natural-log CTC score normalised by the token count.
        float score;
        int totalFrames;
        int startFrame;
        int endFrame;
        double startTime;
        double endTime;
    };

    struct SpotKeywordsResult {
        /// Grouped by term in vocabulary order.
        std::vector<KeywordDetection> detections;
        /// The matrix that was searched, for scoring further candidates.
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    /// Log-probabilities of one computation.
    struct CtcLogProbResult {
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct ConstrainedMatch {
        float score;
        int startFrame;
        int endFrame;
    };

    static constexpr int sampleRate = 16000;
    /// The fixed input length of the front end (15 s).
    static constexpr int maxModelSamples = 240000;
    /// The overlap of consecutive windows of long audio (2 s).
    static constexpr int chunkOverlapSamples = 32000;

    CtcKeywordSpotter(CtcModels models, int blankId);

    int blankId() const { return blankId_; }
    const CtcModels& models() const { return models_; }

    /// Per row: scores divided by `temperature` (when not 1), log-softmax, then
    /// `blankBias` subtracted from the blank's value (when inside the row).
    static std::vector<std::vector<float>> applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                           int blankId, float temperature, float blankBias);

    /// Computes the log-probabilities of the audio and spots every term.
    /// Errors are those of the computation; no partial result is returned.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;

    /// Spots every term in a matrix the caller already has.
    SpotKeywordsResult spotKeywordsFromLogProbs(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;

    /// The best match of `keywordTokens` inside rows [searchStartFrame,
    /// searchEndFrame), its frames as absolute row indices; minus infinity with
    /// the range's start as both frames when the range cannot hold the tokens.
    ConstrainedMatch ctcWordSpotConstrained(const std::vector<std::vector<float>>& logProbs,
                                            const std::vector<int>& keywordTokens, int searchStartFrame,
                                            int searchEndFrame) const;

    /// One window of at most `maxModelSamples` samples.
    CtcLogProbResult computeWithStagedModels(std::span<const float> audioSamples) const;
    /// Audio longer than one window, in overlapping windows joined by log-mean-exp.
    CtcLogProbResult computeLogProbsChunked(std::span<const float> audioSamples) const;

    /// One window of long audio: [start, end) in samples.
    struct Window {
        std::size_t start;
        std::size_t end;
        bool operator==(const Window&) const = default;
    };
    /// Windows start every `maxModelSamples - chunkOverlapSamples` samples; the
    /// last is the first whose full extent reaches the end.
    static std::vector<Window> windowPlan(std::size_t sampleCount);
    /// The rows of later windows folded into `joined`: the first
    /// `overlapFrames` rows averaged in the probability domain, the rest appended.
    static void joinWindow(std::vector<std::vector<float>>& joined, const std::vector<std::vector<float>>& rows,
                           std::size_t overlapFrames);

private:
    static std::vector<float> logSoftmax(std::span<const float> row, float temperature);
    static std::vector<std::vector<float>> trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                        std::size_t audioSampleCount);

    std::shared_ptr<coreml::MLMultiArray> prepareAudioArray(std::span<const float> samples) const;
    std::vector<std::vector<float>> makeLogProbs(const coreml::MLMultiArray& output, bool postSoftmax,
                                                 float temperature, float blankBias) const;
    std::vector<KeywordDetection> spotTerms(const std::vector<std::vector<float>>& logProbs, double frameDuration,
                                            int totalFrames, const CustomVocabularyContext& customVocabulary,
                                            std::optional<float> minScore) const;

    AppLogger logger_{"CtcKeywordSpotter"};
    CtcModels models_;
    int blankId_;
    bool debugMode_ = false;
    float temperature_ = ContextBiasingConstants::ctcTemperature;
    float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace ostrelline
