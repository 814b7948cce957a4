// Greedy TDT decoding through the model runtime, on prediction and joint
// networks written by the test (TdtTestModels.hpp).

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtDecoderV3.hpp"
#include "platform/coreml/CoreML.hpp"
#include "TdtTestModels.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

using namespace testing::tdt;

// The joint writer, the encoder output and config_.encoderHiddenSize have to agree on this width;
// the decoder refuses an encoder output of another width.
constexpr int kHidden = 16;  // encoder width of these tests

// The networks are written and loaded once per suite and shared, while config_, state_ and events_
// are new for each test. Two decodes in a row work on the same state_, so they behave like
// consecutive windows unless state_.reset() comes between them.
class TdtDecoderModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new testsupport::TemporaryDirectory();
        decoderModel_ = coreml::MLModel::load(writePredictor(directory_->path() / "Decoder.mlmodelc"));
        jointModel_ = coreml::MLModel::load(writeJoint(directory_->path() / "JointDecisionv3.mlmodelc", kHidden, false));
        jointTopKModel_ = coreml::MLModel::load(writeJoint(directory_->path() / "JointTopK.mlmodelc", kHidden, true));
    }
    static void TearDownTestSuite() {
        // The models go before the directory they were loaded from.
        decoderModel_.reset();
        jointModel_.reset();
        jointTopKModel_.reset();
        delete directory_;
    }

    TdtDecoderV3::Window window(const std::vector<Event>& events, bool isLastChunk = false) {
        // Kept for confidence(), which looks events up by frame; a later call replaces them, so
        // confidences belong to the latest window.
        events_ = events;
        TdtDecoderV3::Window w;
        w.encoderOutput = encoderOutput(events, kHidden);
        w.encoderSequenceLength = static_cast<int>(events.size());
        w.actualAudioFrames = w.encoderSequenceLength;
        w.isLastChunk = isLastChunk;
        return w;
    }

    TdtHypothesis decode(const TdtDecoderV3::Window& w, coreml::MLModel* joint = nullptr) {
        // A decoder built per call picks up changes a test makes to config_ between decodes.
        // Whatever passes from one window to the next does so through state_.
        TdtDecoderV3 decoder{AppLogger("TDT"), config_, TdtModelInference{}};
        return decoder.decodeWithTimings(w, *decoderModel_, joint ? *joint : *jointModel_, state_);
    }

    /// The expected confidence of `token` emitted at `frame` after `last`.
    float confidence(int frame, std::optional<int> last) const {
        // `frame` indexes the window's events, so it is the local frame without globalFrameOffset.
        return static_cast<float>(JointWeights().answer(events_[static_cast<std::size_t>(frame)], last).second);
    }

    static testsupport::TemporaryDirectory* directory_;
    static std::shared_ptr<coreml::MLModel> decoderModel_;
    static std::shared_ptr<coreml::MLModel> jointModel_;
    static std::shared_ptr<coreml::MLModel> jointTopKModel_;

    ASRConfig config_ = [] {
        ASRConfig c = ASRConfig::defaults();
        c.encoderHiddenSize = kHidden;
        return c;
    }();
    TdtDecoderState state_{2};
    std::vector<Event> events_;
};

testsupport::TemporaryDirectory* TdtDecoderModelTest::directory_ = nullptr;
std::shared_ptr<coreml::MLModel> TdtDecoderModelTest::decoderModel_;
std::shared_ptr<coreml::MLModel> TdtDecoderModelTest::jointModel_;
std::shared_ptr<coreml::MLModel> TdtDecoderModelTest::jointTopKModel_;

// Checks the weights' arithmetic without running a model, since the expected tokens below rest on
// it: a tokenA frame answers blank once A is the last token, and alternateEF switches between E
// and F depending on the last token.
TEST_F(TdtDecoderModelTest, WeightsGiveTheExpectedAnswers) {
    const JointWeights weights;
    EXPECT_EQ(weights.answer(silence, std::nullopt).first, kBlank);
    EXPECT_EQ(weights.answer(tokenA, std::nullopt).first, kA);
    EXPECT_EQ(weights.answer(tokenA, kA).first, kBlank);
    EXPECT_EQ(weights.answer(alternateEF, kB).first, kE);
    EXPECT_EQ(weights.answer(alternateEF, kE).first, kF);
    EXPECT_EQ(weights.answer(alternateEF, kF).first, kE);
    EXPECT_EQ(weights.answer(tokenC, kF).first, kC);
    EXPECT_EQ(weights.answer(silence, kE).first, kBlank);
}

TEST_F(TdtDecoderModelTest, DecodesTokensTimingsAndConfidences) {
    auto w = window({silence, tokenA, tokenB, longSilence, silence, silence, tokenC, silence, period, silence, silence,
                     silence});
    // Local frames 1, 2, 6 and 8 come out as 41, 42, 46 and 48. C lasts two frames, so frame 7 is
    // passed over.
    w.globalFrameOffset = 40;
    const TdtHypothesis h = decode(w);
    EXPECT_EQ(h.ySequence, (std::vector<int>{kA, kB, kC, kPeriod}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{41, 42, 46, 48}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{1, 1, 2, 1}));
    ASSERT_EQ(h.tokenConfidences.size(), 4u);
    EXPECT_NEAR(h.tokenConfidences[0], confidence(1, std::nullopt), 1e-5);
    EXPECT_NEAR(h.tokenConfidences[1], confidence(2, kA), 1e-5);
    EXPECT_NEAR(h.tokenConfidences[2], confidence(6, kB), 1e-5);
    EXPECT_NEAR(h.tokenConfidences[3], confidence(8, kC), 1e-5);
    EXPECT_NEAR(h.score, h.tokenConfidences[0] + h.tokenConfidences[1] + h.tokenConfidences[2] + h.tokenConfidences[3],
                1e-5);
    // Priming and four tokens ran the LSTM five times, in the state's own tensors.
    EXPECT_NEAR(state_.hiddenState->value({0, 0, 7}), lstmHidden(5), 1e-6);
    EXPECT_NEAR(state_.hiddenState->value({1, 0, 639}), lstmHidden(5), 1e-6);
    // The distance to 0.5 halves with each run: five runs leave 0.5 / 2^5, giving 0.484375.
    EXPECT_NEAR(state_.cellState->value({1, 0, 0}), 0.5 - 0.5 / 32, 1e-6);
    EXPECT_EQ(state_.lastToken, kPeriod);
    EXPECT_FALSE(state_.predictorOutput);
    EXPECT_EQ(state_.timeJump, 0);
}

// In the first window A is read at frame 0 and D at frame 1, whose four frames lead to 5 in a
// window of 3. The second window therefore starts at frame 2, past the B event: tokenA answers
// blank after the carried A, and C follows at frame 3.
TEST_F(TdtDecoderModelTest, CarriedStateAcrossWindows) {
    decode(window({tokenA, tokenDLong, silence}));
    // D would run past the end: dropped, not fed; the jump is carried.
    EXPECT_EQ(state_.lastToken, kA);
    EXPECT_EQ(state_.timeJump, 5 - 3);

    // The next window starts at the carried jump and re-runs the predictor
    // on the carried token (nothing is cached across calls): A is not
    // repeated right after itself.
    const TdtHypothesis next = decode(window({tokenB, silence, tokenA, tokenC, silence, silence}, true));
    EXPECT_EQ(next.ySequence, (std::vector<int>{kC}));
    EXPECT_EQ(next.timestamps, (std::vector<int>{3}));
    EXPECT_FALSE(state_.timeJump.has_value());
    // Priming and A in the first call; A again and C in the second.
    EXPECT_NEAR(state_.hiddenState->value({0, 0, 0}), lstmHidden(4), 1e-6);
}

TEST_F(TdtDecoderModelTest, TwoSymbolsPerFrameAndTheSymbolCap) {
    const std::vector<Event> events{silence, silence, alternateEF, alternateEF, alternateEF, silence, silence, silence};
    struct Case {
        int maxSymbolsPerStep;
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<int> durations;
    };
    // With a cap of 10, E stays at its frame (duration 0) and F is pushed on by 1, at each of the
    // three frames. With 2, the cap adds a further frame after the pair, so frame 3 is skipped.
    // With 1, it moves on after a single token, whose recorded duration stays 0.
    const Case cases[] = {
        {10, {kE, kF, kE, kF, kE, kF}, {2, 2, 3, 3, 4, 4}, {0, 1, 0, 1, 0, 1}},
        {2, {kE, kF, kE, kF}, {2, 2, 4, 4}, {0, 1, 0, 1}},
        {1, {kE, kF, kE}, {2, 3, 4}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxSymbolsPerStep);
        state_.reset();
        config_.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
        const TdtHypothesis h = decode(window(events));
        EXPECT_EQ(h.ySequence, c.tokens);
        EXPECT_EQ(h.timestamps, c.timestamps);
        EXPECT_EQ(h.tokenDurations, c.durations);
    }
}

TEST_F(TdtDecoderModelTest, TokensPerChunkCap) {
    config_.tdtConfig.maxTokensPerChunk = 3;
    const TdtHypothesis h = decode(window({tokenA, tokenB, tokenA, tokenB, tokenA, tokenB}));
    EXPECT_EQ(h.ySequence, (std::vector<int>{kA, kB, kA}));
    // The fourth token, read at frame 3, still advances the position to 4 before the loop ends,
    // which makes the jump negative.
    EXPECT_EQ(state_.timeJump, 4 - 6);
}

TEST_F(TdtDecoderModelTest, FinalFlushRecoversATokenCutOffByTheWindowEnd) {
    const std::vector<Event> events{silence, silence, silence, tokenDLong};
    const TdtHypothesis cut = decode(window(events));
    EXPECT_TRUE(cut.ySequence.empty());
    EXPECT_EQ(state_.timeJump, 7 - 4);

    state_.reset();
    auto last = window(events, /*isLastChunk=*/true);
    last.globalFrameOffset = 10;
    // The flush reads the last frame again after the main loop has dropped D, and stamps it 10 + 3
    // with its full duration of 4.
    const TdtHypothesis flushed = decode(last);
    EXPECT_EQ(flushed.ySequence, (std::vector<int>{kD}));
    EXPECT_EQ(flushed.timestamps, (std::vector<int>{13}));
    EXPECT_EQ(flushed.tokenDurations, (std::vector<int>{4}));
    EXPECT_FALSE(state_.timeJump.has_value());
    EXPECT_EQ(state_.lastToken, kD);
}

TEST_F(TdtDecoderModelTest, ScriptFilterChoosesAmongTheTopK) {
    // The literal is split before "abc" because a hex escape takes in all hex digits that follow
    // it, and a, b and c are hex digits.
    const TokenVocabulary vocabulary{{kA, "\xE2\x96\x81" "abc"}, {kCyr, "\xE2\x96\x81\xD0\xB4\xD0\xB0"}};
    auto w = window({silence, latinOrCyr, silence});
    w.vocabulary = &vocabulary;
    EXPECT_EQ(decode(w, jointTopKModel_.get()).ySequence, (std::vector<int>{kA}));

    state_.reset();
    w.language = Language::russian;
    const TdtHypothesis h = decode(w, jointTopKModel_.get());
    ASSERT_EQ(h.ySequence, (std::vector<int>{kCyr}));
    // Softmax over the top three logits: 10, 9 and the blank's 5.
    const double expected = std::exp(-1.0) / (1.0 + std::exp(-1.0) + std::exp(-5.0));
    // About 0.268: the rejected kA stays in the denominator, so the replacement keeps its low
    // share.
    EXPECT_NEAR(h.tokenConfidences[0], expected, 1e-5);
}

}  // namespace
}  // namespace ostrelline
