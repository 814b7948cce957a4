/*
 * Drives the greedy TDT loop with a scripted predictor and joint instead of real networks, so that
 * a test fixes the answer for a given frame and last token. A decode picks its start frame from
 * the carried jump, asks the joint there, moves on by the answered duration and runs the predictor
 * after an emitted token. The scripted models log their inputs, and tests compare joint.calls and
 * predictor.fed with the expected path. State passes from one decode to the next through the
 * fixture, so a test that wants a clean start resets it first.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtDecoderV2.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderV3.hpp"
#include "ProcessingFailed.hpp"
#include "ScriptedTdtModels.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace ostrelline {
namespace {

using testing::JointAnswer;
using testing::ScriptedJoint;
using Call = ScriptedJoint::Call;

constexpr int kBlank = 8192;

// The argument is an index into the duration bins; with the default bins it equals the number of
// frames to move, so blank(3) read at frame 0 leads to frame 3.
JointAnswer blank(int durationIndex = 1) { return JointAnswer{kBlank, 0.9f, durationIndex}; }
JointAnswer token(int id, int durationIndex, float probability = 0.8f) {
    return JointAnswer{id, probability, durationIndex};
}

std::vector<int> framesOf(const std::vector<Call>& calls) {
    std::vector<int> frames;
    for (const auto& c : calls) frames.push_back(c.frame);
    return frames;
}

class TdtDecoderV3Test : public ::testing::Test {
protected:
    // Tests that set no script get blanks of one frame. The width of 4 matches the encoder output
    // window() builds.
    TdtDecoderV3Test() {
        config.encoderHiddenSize = 4;
        joint.script = [](int, int) { return blank(); };
    }

    TdtDecoderV3::Window window(int frames, bool isLastChunk = false) const {
        TdtDecoderV3::Window w;
        w.encoderOutput = testing::frameIndexEncoderOutput(4, frames);
        w.encoderSequenceLength = frames;
        w.actualAudioFrames = frames;
        w.isLastChunk = isLastChunk;
        return w;
    }

    TdtHypothesis decode(const TdtDecoderV3::Window& w) {
        TdtDecoderV3 decoder{AppLogger("TDT"), config, TdtModelInference{}};
        return decoder.decodeWithTimings(w, predictor, joint, state);
    }

    ASRConfig config = ASRConfig::defaults();
    testing::ScriptedPredictor predictor;
    ScriptedJoint joint;
    TdtDecoderState state{2};
};

TEST_F(TdtDecoderV3Test, EmitsTokensWithGlobalFramesDurationsAndConfidences) {
    joint.script = [](int frame, int) {
        if (frame == 2) return token(5, 1, 0.75f);
        if (frame == 3) return token(6, 2, 1.5f);  // a probability above 1 is capped
        return blank();
    };
    // Each scripted run adds 1 to the value, so without the zeroing the three runs would end at 10
    // instead of 3.
    state.hiddenState->setValue(3, 7.0);  // a fresh state is zeroed before priming
    auto w = window(10);
    w.globalFrameOffset = 30;
    const TdtHypothesis h = decode(w);

    EXPECT_EQ(h.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{32, 33}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{1, 2}));
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.75f, 1.0f}));
    EXPECT_FLOAT_EQ(h.score, 1.75f);
    EXPECT_EQ(h.lastToken, 6);
    // Priming with the blank, then one run per emitted token; blanks never run it.
    EXPECT_EQ(predictor.fed, (std::vector<int>{kBlank, 5, 6}));
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
    // The joint sees the newest token at once: 5 at frame 3, then 6 at frame 5, two frames on.
    EXPECT_EQ(joint.calls[3], (Call{3, 5}));
    EXPECT_EQ(joint.calls[4], (Call{5, 6}));
    // The LSTM state was written in place: zeroed, then three runs.
    EXPECT_EQ(state.hiddenState->value(3), 3.0);
    EXPECT_EQ(state.lastToken, 6);
    EXPECT_FALSE(state.predictorOutput);  // as it entered
    EXPECT_EQ(state.timeJump, 0);
    ASSERT_TRUE(h.decState.has_value());
    // The hypothesis's copy of the state has no last token, although it shares the tensors; the
    // last token is in h.lastToken and in the caller's state.
    EXPECT_FALSE(h.decState->lastToken.has_value());
    EXPECT_EQ(h.decState->hiddenState, state.hiddenState);
}

TEST_F(TdtDecoderV3Test, TooFewFramesOrALateStartLeaveEverythingUntouched) {
    // A pending jump must survive an early return, as the window has not used it.
    state.timeJump = 5;
    const auto hidden = state.hiddenState;
    for (int frames : {0, 1}) {
        auto w = window(4);
        w.encoderSequenceLength = frames;
        const TdtHypothesis h = decode(w);
        EXPECT_TRUE(h.ySequence.empty());
        EXPECT_EQ(h.score, 0.0f);
    }
    auto late = window(150);
    late.initialTimeIndexOverride = 200;
    EXPECT_TRUE(decode(late).ySequence.empty());
    EXPECT_TRUE(predictor.fed.empty());
    EXPECT_TRUE(joint.calls.empty());
    EXPECT_EQ(state.timeJump, 5);
    EXPECT_EQ(state.hiddenState, hidden);
}

TEST_F(TdtDecoderV3Test, StartFrame) {
    struct Case {
        std::optional<int> timeJump;
        int adjustment;
        std::optional<int> override;
        int expectedStart;
    };
    // Without an override the start is jump plus adjustment, clamped at 0: -7 + 2 gives 0. A
    // missing jump leaves the adjustment alone, and a jump of exactly 0 with no adjustment starts
    // at 25. An override replaces the whole result, so 10 wins over a jump of 3.
    const Case cases[] = {
        {std::nullopt, 0, std::nullopt, 0}, {std::nullopt, 4, std::nullopt, 4}, {0, 0, std::nullopt, 25},
        {3, 0, std::nullopt, 3},            {-7, 2, std::nullopt, 0},           {0, 2, std::nullopt, 2},
        {3, 0, 10, 10},                     {std::nullopt, 4, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedStart);
        state.reset();
        state.timeJump = c.timeJump;
        joint.calls.clear();
        // Long enough to hold the start at 25.
        auto w = window(40);
        w.contextFrameAdjustment = c.adjustment;
        w.initialTimeIndexOverride = c.override;
        decode(w);
        ASSERT_FALSE(joint.calls.empty());
        EXPECT_EQ(joint.calls.front().frame, c.expectedStart);
    }
}

TEST_F(TdtDecoderV3Test, NegativeStartFailsAtTheFirstFrameCopy) {
    auto w = window(10);
    // An override isn't clamped as a negative jump is, so the failure comes from the frame copy.
    w.initialTimeIndexOverride = -2;
    testing::expectProcessingFailed([&] { decode(w); }, "Encoder frame index out of range: -2");
}

TEST_F(TdtDecoderV3Test, AllBlankAudioCarriesTheOvershoot) {
    joint.script = [](int, int) { return blank(3); };
    const TdtHypothesis h = decode(window(10));
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(h.score, 0.0f);
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 3, 6, 9}));
    EXPECT_EQ(state.timeJump, 2);  // stopped at 12 of 10

    // The next window starts at the carried overshoot.
    joint.calls.clear();
    decode(window(10));
    EXPECT_EQ(joint.calls.front().frame, 2);

    joint.calls.clear();
    // The second window reads 2, 5 and 8 and stops at 11, so this one starts at 1; being the last,
    // it clears the jump.
    decode(window(10, /*isLastChunk=*/true));
    EXPECT_FALSE(state.timeJump.has_value());
}

TEST_F(TdtDecoderV3Test, SecondZeroDurationTokenAtAFrameMovesOn) {
    // The first token has duration 0 and keeps the decoder at frame 2; the second is recorded with
    // duration 1 instead of 0, so a frame cannot hold the loop with an endless run of such tokens.
    joint.script = [](int frame, int last) {
        if (frame == 2 && last == kBlank) return token(5, 0);
        if (frame == 2 && last == 5) return token(6, 0);
        return blank();
    };
    const TdtHypothesis h = decode(window(6));
    EXPECT_EQ(h.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{2, 2}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{0, 1}));
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 2, 3, 4, 5}));
}

TEST_F(TdtDecoderV3Test, SymbolsPerStepCapForcesAnAdvance) {
    // Zero-duration tokens at every frame for every last token.
    joint.script = [](int frame, int last) { return frame == 2 ? token(last == 5 ? 6 : 5, 0) : blank(); };
    config.tdtConfig.maxSymbolsPerStep = 2;
    decode(window(8));
    // Frame 2 emits twice (the second pushed to frame 3), the cap forces one
    // more frame: frame 3 is skipped.
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 2, 4, 5, 6, 7}));

    joint.calls.clear();
    state.reset();
    // One token already meets the cap, so the decoder goes from frame 2 to 3 and the second token
    // never comes up.
    config.tdtConfig.maxSymbolsPerStep = 1;
    const TdtHypothesis single = decode(window(8));
    EXPECT_EQ(single.timestamps, (std::vector<int>{2}));
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(TdtDecoderV3Test, TokensPerChunkCapEndsTheLoop) {
    joint.script = [](int, int) { return token(5, 1); };
    config.tdtConfig.maxTokensPerChunk = 3;
    const TdtHypothesis h = decode(window(10));
    EXPECT_EQ(h.timestamps, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(predictor.fed.size(), 4u);  // priming and three tokens; the fourth is not fed
    // The unrecorded fourth token still moved the position from 3 to 4.
    EXPECT_EQ(state.timeJump, 4 - 10);
}

TEST_F(TdtDecoderV3Test, TokenRunningPastTheWindowIsDropped) {
    // 2 + 4 = 6 in a window of 4: the token is neither recorded nor fed, but the overshoot of 2 is
    // carried on.
    joint.script = [](int frame, int) { return frame == 2 ? token(5, 4) : blank(); };
    const TdtHypothesis h = decode(window(4));
    EXPECT_TRUE(h.ySequence.empty());
    EXPECT_EQ(predictor.fed, (std::vector<int>{kBlank}));
    EXPECT_EQ(state.timeJump, 2);
    EXPECT_FALSE(state.lastToken.has_value());
}

TEST_F(TdtDecoderV3Test, FinalFlushOfTheLastChunk) {
    // The blank at frame 3 jumps to 7, so the main loop never reads frame 5. The flush does, gets
    // token 9 there, and frame 5 answers blank once 9 is the last token.
    joint.script = [](int frame, int last) {
        if (frame == 3) return blank(4);  // jumps past the end
        if (frame == 5 && last == kBlank) return token(9, 0);
        return blank();
    };
    auto w = window(6, /*isLastChunk=*/true);
    w.globalFrameOffset = 100;
    const TdtHypothesis h = decode(w);
    EXPECT_EQ(h.ySequence, (std::vector<int>{9}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{105}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{0}));
    // Main loop 0..3, then the flush cycles through its three frames until
    // five blanks in a row.
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 3, 5, 5, 4, 5, 5, 4}));
    EXPECT_EQ(predictor.fed, (std::vector<int>{kBlank, 9}));
    EXPECT_FALSE(state.timeJump.has_value());

    joint.calls.clear();
    state.reset();
    // With no symbols allowed, the flush makes no joint call at all.
    config.tdtConfig.maxSymbolsPerStep = 0;
    EXPECT_TRUE(decode(w).ySequence.empty());
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(TdtDecoderV3Test, FlushIsBoundedBySymbolsPerStep) {
    // The window's frames are 0 to 3, so the joint answers blank throughout; the cap of 3 ends the
    // flush before five blanks can.
    joint.script = [](int frame, int) { return frame >= 4 ? token(7, 1) : blank(4); };
    config.tdtConfig.maxSymbolsPerStep = 3;
    const TdtHypothesis h = decode(window(4, /*isLastChunk=*/true));
    // The main loop jumps from 0 past the end; the flush records three tokens
    // at the last frame.
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 3, 3, 2}));
    EXPECT_TRUE(h.ySequence.empty());  // frames 3 and 2 answer blank with duration 4

    joint.calls.clear();
    state.reset();
    joint.script = [](int, int) { return token(7, 1); };
    auto w = window(4, /*isLastChunk=*/true);
    // Started at the last frame with a token for each answer, the cap leaves three tokens, all
    // stamped with frame 3.
    w.initialTimeIndexOverride = 3;
    const TdtHypothesis flushed = decode(w);
    EXPECT_EQ(flushed.timestamps, (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(flushed.ySequence.size(), 3u);
}

TEST_F(TdtDecoderV3Test, TokensBeforeTheThresholdAreDecodedButNotRecorded) {
    // Token 5 has global frame 35, below 40, and token 12 has 42. The first is still fed to the
    // predictor and so shapes what follows, but leaves no trace in the lists.
    joint.script = [](int frame, int) { return frame == 5 || frame == 12 ? token(frame, 1) : blank(); };
    auto w = window(20);
    w.globalFrameOffset = 30;
    w.emitTokensAfterGlobalFrame = 40;
    const TdtHypothesis h = decode(w);
    EXPECT_EQ(h.ySequence, (std::vector<int>{12}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{42}));
    EXPECT_EQ(predictor.fed, (std::vector<int>{kBlank, 5, 12}));
    EXPECT_EQ(h.lastToken, 12);
}

TEST_F(TdtDecoderV3Test, CachedOutputLeavesAsItEnteredUnlessTheLastTokenIsPunctuation) {
    auto cached = coreml::MLMultiArray::make({1, 640, 1}, coreml::MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < 640; ++i) cached->setValue(i, 5);
    // Id 6 stands for an ordinary token; the other three are the punctuation ids after which the
    // cache is dropped.
    for (int last : {6, 7883, 7952, 7948}) {
        SCOPED_TRACE(last);
        state.lastToken = 5;
        state.predictorOutput = cached;
        // The previous round ended with a jump of 0, which would start this one at frame 25,
        // beyond its four frames.
        state.timeJump.reset();
        predictor.fed.clear();
        joint.script = [last](int frame, int) { return frame == 1 ? token(last, 1) : blank(); };
        decode(window(4));
        EXPECT_EQ(predictor.fed, (std::vector<int>{last}));  // no priming: the cache serves
        EXPECT_EQ(state.lastToken, last);
        if (last == 6) {
            EXPECT_EQ(state.predictorOutput, cached);
        } else {
            EXPECT_FALSE(state.predictorOutput);
        }
    }
}

TEST_F(TdtDecoderV3Test, CarriedLastTokenWithoutCacheReRunsThePredictor) {
    state.lastToken = 5;
    // A kept 2 plus one run gives 3, which shows that a carried last token rules out the zeroing.
    state.hiddenState->setValue(0, 2.0);
    decode(window(3));
    EXPECT_EQ(predictor.fed, (std::vector<int>{5}));  // not primed, not zeroed
    EXPECT_EQ(state.hiddenState->value(0), 3.0);
    EXPECT_EQ(joint.calls.front(), (Call{0, 5}));

    // Without a cache every flush iteration runs it again.
    predictor.fed.clear();
    // A jump of 0 would start at frame 25.
    state.timeJump.reset();
    decode(window(3, /*isLastChunk=*/true));
    // One run for the main loop and one for each of the five blanks that end the flush.
    EXPECT_EQ(predictor.fed, (std::vector<int>(6, 5)));
}

TEST_F(TdtDecoderV3Test, BothProjectionLayoutsDecodeAlike) {
    // The joint script depends on the last token, so a projection read along the wrong axis would
    // miss token 6.
    predictor.timeFirst = true;
    joint.script = [](int frame, int last) { return frame == 1 ? token(5, 1) : (last == 5 ? token(6, 4) : blank()); };
    const TdtHypothesis h = decode(window(8));
    EXPECT_EQ(h.ySequence, (std::vector<int>{5, 6}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{1, 2}));
}

TEST_F(TdtDecoderV3Test, ActualAudioFramesBoundTheLoop) {
    auto w = window(10);
    // The audio covers 4 of the 10 encoder frames. The jump is measured from this bound too: 4 - 4
    // = 0, not 4 - 10.
    w.actualAudioFrames = 4;
    decode(w);
    EXPECT_EQ(framesOf(joint.calls), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(state.timeJump, 0);
}

class TdtLanguageFilterDecodeTest : public TdtDecoderV3Test {
protected:
    TokenVocabulary vocabulary{
        {5, "\xE2\x96\x81hello"},
        {6, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8"},
        {506, "\xE2\x96\x81the"},
        {600, "\xE2\x96\x81le"},
    };
};

TEST_F(TdtLanguageFilterDecodeTest, ScriptFilterReplacesAForeignToken) {
    joint.script = [](int frame, int) {
        if (frame != 1) return blank();
        return JointAnswer{5, 0.9f, 1, std::vector<int>{5, 6}, std::vector<float>{2.0f, 1.0f}};
    };
    auto w = window(4);
    w.language = Language::russian;
    w.vocabulary = &vocabulary;
    const TdtHypothesis h = decode(w);
    ASSERT_EQ(h.ySequence, (std::vector<int>{6}));
    // Softmax over the two candidates, about 0.269; the scripted 0.9 belonged to the replaced
    // token.
    EXPECT_NEAR(h.tokenConfidences[0], std::exp(-1.0) / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_EQ(predictor.fed.back(), 6);

    // No hint: the top-K outputs are not even read.
    state.reset();
    w.language.reset();
    EXPECT_EQ(decode(w).ySequence, (std::vector<int>{5}));
}

TEST_F(TdtLanguageFilterDecodeTest, FrenchReplacesBlocklistedEnglishPieces) {
    joint.script = [](int frame, int) {
        if (frame != 1) return blank();
        return JointAnswer{506, 0.9f, 1, std::vector<int>{506, 600, kBlank}, std::vector<float>{2.0f, 1.0f, 0.0f}};
    };
    auto w = window(4);
    w.language = Language::french;
    w.vocabulary = &vocabulary;
    const TdtHypothesis h = decode(w);
    ASSERT_EQ(h.ySequence, (std::vector<int>{600}));
    // The blank takes part in the softmax, which lowers the confidence to about 0.245.
    EXPECT_NEAR(h.tokenConfidences[0], std::exp(-1.0) / (1.0 + std::exp(-1.0) + std::exp(-2.0)), 1e-6);

    state.reset();
    w.language = Language::spanish;  // the blocklist is for French only
    EXPECT_EQ(decode(w).ySequence, (std::vector<int>{506}));
}

TEST_F(TdtLanguageFilterDecodeTest, MissingOrUnpairedTopK) {
    // Without top-K outputs there is nothing to choose from, and the joint's own token stays.
    joint.script = [](int frame, int) { return frame == 1 ? token(5, 1) : blank(); };
    auto w = window(4);
    w.language = Language::russian;
    w.vocabulary = &vocabulary;
    EXPECT_EQ(decode(w).ySequence, (std::vector<int>{5}));

    state.reset();
    joint.script = [](int, int) { return JointAnswer{5, 0.9f, 1, std::vector<int>{5}, std::nullopt}; };
    testing::expectProcessingFailed(
        [&] { decode(w); }, "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
}

TEST_F(TdtDecoderV3Test, ModelFailuresAreReported) {
    joint.script = [](int, int) { return JointAnswer{5, 0.5f, 7}; };
    testing::expectProcessingFailed([&] { decode(window(4)); }, "Duration bin index out of range: 7");

    state.reset();  // a failed call leaves the state half-written
    predictor.omitDecoder = true;
    testing::expectProcessingFailed([&] { decode(window(4)); }, "Invalid decoder output");

    state.reset();
    // Otherwise the decoder output failure could hide the width failure.
    predictor.omitDecoder = false;
    joint.script = [](int, int) { return blank(); };
    auto w = window(4);
    w.encoderOutput = testing::frameIndexEncoderOutput(8, 6);
    testing::expectProcessingFailed([&] { decode(w); }, "Encoder hidden size mismatch: [1, 8, 6], expected 4");
}

TEST_F(TdtDecoderV3Test, CancellationStopsAtTheNextStep) {
    // Cancelled before the decode starts; the scope makes the token current for the calls inside
    // it.
    platform::CancellationToken token;
    token.cancel();
    platform::CancellationScope scope(token);
    EXPECT_THROW(decode(window(4)), platform::CancellationError);
    EXPECT_TRUE(joint.calls.empty());
}

TEST(TdtDecoderV2Test, ForcesTheV2BlankId) {
    ASRConfig v3 = ASRConfig::defaults();
    // If the default were already 1024, the change below would prove nothing.
    ASSERT_EQ(v3.tdtConfig.blankId, 8192);
    const TdtDecoderV2 adapted(v3);
    EXPECT_EQ(adapted.config.tdtConfig.blankId, 1024);
    EXPECT_EQ(adapted.config.tdtConfig.durationBins, v3.tdtConfig.durationBins);
    EXPECT_EQ(adapted.config.encoderHiddenSize, v3.encoderHiddenSize);

    ASRConfig v2 = v3;
    v2.tdtConfig.blankId = 1024;
    v2.parallelChunkConcurrency = 0;  // stored unchanged, not rebuilt
    EXPECT_EQ(TdtDecoderV2(v2).config, v2);
}

}  // namespace
}  // namespace ostrelline
