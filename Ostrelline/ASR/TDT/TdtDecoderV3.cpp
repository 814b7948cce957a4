// Greedy token-and-duration decoding of one window's encoder output, with timings and confidences.
#include "Ostrelline/ASR/TDT/TdtDecoderV3.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "Ostrelline/ASR/TDT/EncoderFrameView.hpp"
#include "Ostrelline/ASR/TDT/TdtDurationMapping.hpp"
#include "Ostrelline/ASR/TDT/TdtErrors.hpp"
#include "Ostrelline/ASR/TokenLanguageFilter.hpp"
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"
#include "Ostrelline/Foundation/ASRConstants.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

/// A probability made safe for use as a confidence: 0 when not finite,
/// else clamped to [0, 1].
float safeConfidence(float p) {
    // Tested before clamping, because the clamp alone would turn positive infinity into full
    // confidence; here it becomes 0, as NaN does.
    if (!std::isfinite(p)) return 0.0f;
    return std::max(0.0f, std::min(p, 1.0f));
}

std::shared_ptr<MLMultiArray> extractFeatureValue(const coreml::MLFeatureProvider& provider,
                                                  const char* key, const char* errorMessage) {
    auto array = provider.multiArrayValue(key);
    if (!array) throwProcessingFailed(errorMessage);
    return array;
}

bool isPunctuationToken(int token) {
    const auto& punctuation = ASRConstants::punctuationTokens;
    return std::find(punctuation.begin(), punctuation.end(), token) != punctuation.end();
}

/// The buffers one decoding call reuses for every step.
struct WorkingBuffers {
    std::shared_ptr<MLMultiArray> targets;
    std::shared_ptr<MLMultiArray> targetLength;
    std::shared_ptr<MLMultiArray> encoderStep;
    std::shared_ptr<MLMultiArray> decoderStep;
    // Wraps the same two step tensors, so overwriting encoderStep and decoderStep in place changes
    // what the next joint call reads.
    std::shared_ptr<ReusableJointInputProvider> jointInput;
    std::shared_ptr<MLMultiArray> tokenIdBacking;
    std::shared_ptr<MLMultiArray> tokenProbBacking;
    std::shared_ptr<MLMultiArray> durationBacking;
    float* encoderDestPtr = nullptr;
    int64_t encoderDestStride = 1;

    explicit WorkingBuffers(int64_t hiddenSize) {
        targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        targetLength->setValue(0, 1);
        encoderStep = ANEMemoryUtils::createAlignedArray({1, hiddenSize, 1}, MLMultiArrayDataType::float32, true);
        decoderStep = ANEMemoryUtils::createAlignedArray({1, TdtDecoderState::kStateWidth, 1},
                                                         MLMultiArrayDataType::float32, true);
        jointInput = std::make_shared<ReusableJointInputProvider>(encoderStep, decoderStep);
        tokenIdBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
        tokenProbBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
        durationBacking = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
        encoderDestPtr = encoderStep->data<float>();
        encoderDestStride = encoderStep->strides()[1];
    }
};

/// One decoding call's working values.
class Decoding {
public:
    // Holds references to the decoder, window, models, state and frames, so it must not outlive
    // the decodeWithTimings call that builds it. blankId_ reads tdt_, which is declared earlier
    // and therefore initialised first.
    Decoding(TdtDecoderV3& decoder, const TdtDecoderV3::Window& window, coreml::MLModel& decoderModel,
             coreml::MLModel& jointModel, TdtDecoderState& state, const EncoderFrameView& frames)
        : decoder_(decoder),
          window_(window),
          tdt_(decoder.config.tdtConfig),
          decoderModel_(decoderModel),
          jointModel_(jointModel),
          state_(state),
          frames_(frames),
          buffers_(frames.hiddenSize()),
          blankId_(static_cast<int>(tdt_.blankId)),
          needsTopK_(window.language.has_value()) {}

    // Needs t0 below L, which decodeWithTimings checks, and works once per object, since it moves
    // the collected hypothesis out.
    TdtHypothesis run(int t0, int L);

private:
    /// Runs the prediction network with `token`; its new LSTM state is
    /// written straight into the state's tensors.
    std::shared_ptr<coreml::MLFeatureProvider> runPredictor(int token) {
        buffers_.targets->setValue(0, token);
        coreml::MLDictionaryFeatureProvider inputs{
            {"targets", buffers_.targets},
            {"target_length", buffers_.targetLength},
            {"h_in", state_.hiddenState},
            {"c_in", state_.cellState},
        };
        // The options object is shared with the joint network, whose call puts its own backings in
        // it, so the map must be set again before each run. Input and output name the same
        // tensors, so a run advances the LSTM state in place, and repeating a token advances it
        // twice.
        decoder_.modelInference.predictionOptions.outputBackings = {
            {"h_out", state_.hiddenState},
            {"c_out", state_.cellState},
        };
        auto output = decoderModel_.prediction(inputs, decoder_.modelInference.predictionOptions);
        state_.update(*output);
        return output;
    }

    /// The cached output when there is one, else a fresh (uncached) run.
    std::shared_ptr<MLMultiArray> predictorProjection(int token) {
        // A cached output costs no model run. Without one, the run advances the LSTM state but its
        // output is not kept; feed is what fills the cache.
        if (state_.predictorOutput) return state_.predictorOutput;
        auto output = runPredictor(token);
        return extractFeatureValue(*output, "decoder", "Invalid decoder output");
    }

    /// Feeds a non-blank token and caches the network's output for it.
    void feed(int token) {
        auto output = runPredictor(token);
        state_.predictorOutput = extractFeatureValue(*output, "decoder", "Invalid decoder output");
    }

    // Reads whatever normalizeDecoderProjection last copied into the decoder step, so that copy
    // has to precede the first call after a token is fed.
    TdtJointDecision joint(int64_t frame) {
        return decoder_.modelInference.runJointPrepared(
            frames_, frame, jointModel_, buffers_.encoderDestPtr, buffers_.encoderDestStride,
            *buffers_.jointInput, buffers_.tokenIdBacking, buffers_.tokenProbBacking,
            buffers_.durationBacking, needsTopK_);
    }

    /// The decision's token and confidence after the language filters.
    void filter(const TdtJointDecision& decision, int& token, float& confidence) const {
        // The script filter goes first, so the French blocklist judges the token it may have put
        // in. Both change only the label and its confidence; the duration stays the joint
        // network's own choice.
        if (!window_.language) return;
        TdtDecoderV3::tokenLanguageFilter(token, confidence, decision.topKIds, decision.topKLogits,
                                          window_.language, window_.vocabulary, blankId_);
        if (language::rawValue(*window_.language) == "fr" && decision.topKIds && decision.topKLogits &&
            window_.vocabulary) {
            TdtDecoderV3::applyEnglishBlocklist(token, confidence, *decision.topKIds, *decision.topKLogits,
                                                *window_.vocabulary, blankId_);
        }
    }

    void record(int token, int globalFrame, float confidence, int duration) {
        // With a limit of 100, a token at frame 99 is dropped here and one at frame 100 is kept.
        // run still feeds a dropped token to the prediction network, so later tokens keep their
        // context.
        if (window_.emitTokensAfterGlobalFrame && globalFrame < *window_.emitTokensAfterGlobalFrame) return;
        hypothesis_.ySequence.push_back(token);
        hypothesis_.timestamps.push_back(globalFrame);
        hypothesis_.tokenConfidences.push_back(confidence);
        hypothesis_.tokenDurations.push_back(duration);
        hypothesis_.score += confidence;
    }

    int durationOf(const TdtJointDecision& decision) const {
        return static_cast<int>(TdtDurationMapping::mapDurationBin(decision.durationBinIndex, tdt_.durationBins));
    }

    void finalFlush(int t, int L);

    TdtDecoderV3& decoder_;
    const TdtDecoderV3::Window& window_;
    const TdtConfig& tdt_;
    coreml::MLModel& decoderModel_;
    coreml::MLModel& jointModel_;
    TdtDecoderState& state_;
    const EncoderFrameView& frames_;
    WorkingBuffers buffers_;
    const int blankId_;
    const bool needsTopK_;
    TdtHypothesis hypothesis_;
    std::optional<int> runningLastToken_;
};

TdtHypothesis Decoding::run(int t0, int L) {
    const auto entryState = state_;  // the state as it entered (shares the tensors)
    runningLastToken_ = state_.lastToken;

    // Priming: a fresh state starts from zeros and the blank token.
    if (state_.isFresh()) {
        TdtDecoderState::zeroFill(*state_.hiddenState);
        TdtDecoderState::zeroFill(*state_.cellState);
        feed(blankId_);
    }

    const int maxSymbolsPerStep = static_cast<int>(tdt_.maxSymbolsPerStep);
    const int maxTokensPerChunk = static_cast<int>(tdt_.maxTokensPerChunk);
    // t is the current frame and may end past L; s is the same position held at L - 1, so the
    // joint network reads a valid frame.
    int t = t0;
    int s = std::min(L - 1, t0);
    int symbolsAtFrame = 0;
    int lastEmissionFrame = -1;
    int nonBlankCount = 0;

    while (t < L) {
        platform::checkCancellation();
        const auto projection = predictorProjection(runningLastToken_.value_or(blankId_));
        TdtModelInference::normalizeDecoderProjection(*projection, buffers_.decoderStep);

        TdtJointDecision decision = joint(s);
        int token = decision.tokenId;
        float confidence = safeConfidence(decision.probability);
        filter(decision, token, confidence);
        int d = durationOf(decision);

        if (token == blankId_) {
            // A blank must move at least one frame, otherwise a zero duration would repeat the
            // same decision forever.
            d = std::max(1, d);
        } else if (d == 0 && t == lastEmissionFrame && symbolsAtFrame >= 1) {
            d = 1;  // a second zero-duration token at one frame moves on
        }
        int next = t + d;
        s = std::min(L - 1, next);

        // Blanks move the frame pointer without running the prediction network.
        while (token == blankId_ && next < L) {
            // For example, at t = 10 a blank of 2 frames leads to frame 12; a token found there is
            // stamped 12, not 10.
            t = next;
            platform::checkCancellation();
            decision = joint(s);
            token = decision.tokenId;
            confidence = safeConfidence(decision.probability);
            filter(decision, token, confidence);
            d = durationOf(decision);
            if (token == blankId_) d = std::max(1, d);
            next = t + d;
            s = std::min(L - 1, next);
        }

        // An answer reaching L ends the loop unrecorded, even when it is a token: with L = 100, a
        // token at 98 lasting 3 frames leaves t = 101 and is not fed.
        if (next >= L) {
            t = next;
            break;
        }

        ++nonBlankCount;
        // Tokens that record leaves out count too. With a limit of 3, the fourth token ends the
        // loop and is neither recorded nor fed.
        if (nonBlankCount > maxTokensPerChunk) {
            t = next;
            break;
        }

        record(token, t + window_.globalFrameOffset, confidence, d);
        runningLastToken_ = token;
        feed(token);

        bool forceAdvance = false;
        // Traced for a limit of 2: a zero-duration token at frame 10 sets the count to 1 and stays
        // there; a second one has its duration raised to 1, brings the count to 2 and goes on to
        // frame 12, one frame further than its duration.
        if (t == lastEmissionFrame) {
            ++symbolsAtFrame;
            forceAdvance = symbolsAtFrame >= maxSymbolsPerStep;
        } else if (maxSymbolsPerStep <= 1) {
            forceAdvance = true;
        } else {
            symbolsAtFrame = 1;
            lastEmissionFrame = t;
        }
        if (forceAdvance) {
            next = std::min(L - 1, next + 1);
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
        }
        t = next;
        s = std::min(L - 1, next);
    }

    // The flush comes before the write-back because it still needs the cached output of the last
    // fed token.
    if (window_.isLastChunk && maxSymbolsPerStep >= 1) finalFlush(t, L);

    // Write-back: the cached output leaves the call as it entered.
    state_.predictorOutput = entryState.predictorOutput;
    state_.lastToken = runningLastToken_;
    // With no cached output, the next window's first step runs the prediction network on lastToken
    // again.
    if (runningLastToken_ && isPunctuationToken(*runningLastToken_)) state_.predictorOutput.reset();
    if (window_.isLastChunk) {
        state_.timeJump.reset();
    } else {
        // Carries the overshoot into the next window: t = 103 and L = 100 give 3. The value is
        // negative when the token limit stopped the loop early.
        state_.timeJump = t - L;
    }

    // This copy has the current LSTM tensors but the lastToken, timeJump and cached output from
    // entry; the updated lastToken and timeJump are in the caller's state.
    TdtDecoderState returned = entryState;
    returned.hiddenState = state_.hiddenState;
    returned.cellState = state_.cellState;
    hypothesis_.decState = std::move(returned);
    hypothesis_.lastToken = runningLastToken_;
    return std::move(hypothesis_);
}

void Decoding::finalFlush(int t, int L) {
    const int maxSymbolsPerStep = static_cast<int>(tdt_.maxSymbolsPerStep);
    const int consecutiveBlankLimit = static_cast<int>(tdt_.consecutiveBlankLimit);
    const int n = static_cast<int>(frames_.count());
    int k = runningLastToken_.value_or(blankId_);
    int u = t;
    int blankCount = 0;
    for (int i = 0; i < maxSymbolsPerStep; ++i) {
        // A token resets the count, so only an unbroken run of blanks ends the flush early.
        if (blankCount >= consecutiveBlankLimit) break;
        platform::checkCancellation();
        const auto projection = predictorProjection(k);
        // The steps cycle through the moving position, the last audio frame and the one before it.
        // With n = 120, L = 100 and t = 102, the first three read frames 102, 99 and 98. The inner
        // limit of 0 matters when L is 1.
        const std::array<int, 3> candidates{
            std::min(n - 1, u),
            std::min(n - 1, L - 1),
            std::min(n - 1, std::max(0, L - 2)),
        };
        const int frame = candidates[static_cast<std::size_t>(i % 3)];
        TdtModelInference::normalizeDecoderProjection(*projection, buffers_.decoderStep);
        const TdtJointDecision decision = joint(frame);  // the flush runs no filter
        const int token = decision.tokenId;
        const float confidence = safeConfidence(decision.probability);
        int d = durationOf(decision);
        if (token == blankId_) {
            ++blankCount;
        } else {
            // Stamped with the moving position held at L - 1, not with the probed frame. The
            // duration goes in before the raise to 1 below, so 0 is possible.
            record(token, std::min(L - 1, u) + window_.globalFrameOffset, confidence, d);
            runningLastToken_ = token;
            k = token;
            feed(token);
            blankCount = 0;
        }
        d = std::max(1, d);
        u = std::min(L, u + d);
    }
}

}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const Window& window, coreml::MLModel& decoderModel,
                                              coreml::MLModel& jointModel, TdtDecoderState& decoderState) {
    // An empty result runs no model and leaves the caller's state untouched; the same holds below
    // when the start is at or past L.
    if (window.encoderSequenceLength < 2) return TdtHypothesis::empty(decoderState);

    const EncoderFrameView frames(window.encoderOutput, window.encoderSequenceLength,
                                  config.encoderHiddenSize);

    int t0;
    if (window.initialTimeIndexOverride) {
        t0 = *window.initialTimeIndexOverride;
    } else if (decoderState.timeJump) {
        // A jump of 3 with adjustment 5 starts at frame 8, and with adjustment -10 at frame 0; two
        // zeros start at 25. The override and the plain adjustment are used as given, without the
        // limit at 0.
        const int jump = *decoderState.timeJump;
        t0 = (jump == 0 && window.contextFrameAdjustment == 0)
                 ? 25
                 : std::max(0, jump + window.contextFrameAdjustment);
    } else {
        t0 = window.contextFrameAdjustment;
    }

    const int L = std::min(window.actualAudioFrames, window.encoderSequenceLength);
    if (t0 >= L) return TdtHypothesis::empty(decoderState);

    Decoding decoding(*this, window, decoderModel, jointModel, decoderState, frames);
    return decoding.run(t0, L);
}

const std::unordered_set<int>& TdtDecoderV3::englishBlocklistIds() {
    static const std::unordered_set<int> ids{
        506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
        4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
        3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726,
    };
    return ids;
}

void TdtDecoderV3::applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                         const std::vector<float>& topKLogits,
                                         const TokenVocabulary& vocabulary, int blankId) {
    const auto& blocklist = englishBlocklistIds();
    if (label == blankId || !blocklist.contains(label)) return;
    // A candidate needs both an id and a logit, so only the common prefix is searched; when it is
    // empty, label and score stay.
    const std::size_t n = std::min(topKIds.size(), topKLogits.size());
    if (n == 0) return;

    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < n; ++i) {
        const int id = topKIds[i];
        if (id == blankId || blocklist.contains(id)) continue;
        auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) continue;
        if (!TokenLanguageFilter::isLatin(TokenLanguageFilter::removingBoundaryMarks(piece->second))) continue;
        // The strict comparison keeps the earlier candidate on equal logits.
        if (!best || topKLogits[i] > topKLogits[*best]) best = i;
    }
    if (!best) return;

    // Softmax over every logit of the list, also beyond the common prefix.
    float m = topKLogits.front();
    // Subtracting the largest logit keeps exp from overflowing. Logits 2, 1, 0 with the second
    // chosen give 0.368 / 1.503, about 0.245.
    for (float logit : topKLogits) m = std::max(m, logit);
    float sum = 0.0f;
    for (float logit : topKLogits) sum += std::exp(logit - m);
    label = topKIds[*best];
    // The test also turns a NaN sum into a score of 0.
    score = sum > 0.0f ? std::exp(topKLogits[*best] - m) / sum : 0.0f;
}

void TdtDecoderV3::tokenLanguageFilter(int& label, float& score,
                                       const std::optional<std::vector<int>>& topKIds,
                                       const std::optional<std::vector<float>>& topKLogits,
                                       std::optional<Language> language, const TokenVocabulary* vocabulary,
                                       int blankId) {
    // Each early return keeps the label and score: without a vocabulary or top-K lists there is
    // nothing to judge by or to swap in.
    if (label == blankId || !language || !vocabulary || !topKIds || !topKLogits) return;
    if (topKIds->empty() || vocabulary->empty()) return;
    auto piece = vocabulary->find(label);
    if (piece == vocabulary->end()) return;
    const std::string cleaned = TokenLanguageFilter::removingBoundaryMarks(piece->second);
    // A piece made up of boundary marks alone has no script to check.
    if (cleaned.empty()) return;
    const Script script = language::script(*language);
    if (TokenLanguageFilter::matches(cleaned, script)) return;
    auto candidate = TokenLanguageFilter::filterTopK(*topKIds, *topKLogits, *vocabulary, script);
    // With no candidate in the wanted script, the original token is kept rather than lost.
    if (!candidate) return;
    label = candidate->tokenId;
    score = safeConfidence(candidate->probability);
}

}  // namespace ostrelline
