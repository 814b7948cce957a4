/*
 * Runs RnntDecoder over small encoder outputs with scripted models, and checks which frames it
 * asks about, which tokens it returns and what state it keeps. The encoder output has the shape
 * [1, 512, frames], and the number in channel 0 tells a joint the frame index or the token on
 * offer. For a step the decoder model is fed the last token and the state, and the joint reads its
 * output with the encoder step; a fused model does both in one call. Token and state carry over
 * inside a decoder, so the table-driven tests build a fresh one per case.
 */
#include "Ostrelline/Streaming/RnntDecoder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Streaming/RnntDecoderError.hpp"
#include "tests/Ostrelline/Streaming/ScriptedEouModels.hpp"

namespace ostrelline {
namespace {

using namespace ostrelline::testing;

/// A joint that answers from a list, one answer per call (blank once the
/// list is used up), and remembers the frame each call was made for: the
/// encoder output offers the frame index in channel 0.
struct ListJoint {
    std::vector<int> answers;
    // Shared, so that the copy captured by the model's function and the test's own copy refer to
    // one list; with a plain vector the test would see it empty.
    std::shared_ptr<std::vector<int>> frames = std::make_shared<std::vector<int>>();

    std::shared_ptr<ScriptedModel> model() const {
        // The counter sits behind a pointer because the lambda is not mutable and its copies must
        // count together. A second call of model() would start again at the first answer but
        // append to the same `frames`.
        auto next = std::make_shared<std::size_t>(0);
        return std::make_shared<ScriptedModel>([answers = answers, frames = frames, next](const MLFeatureProvider& in) {
            frames->push_back(offered(in));
            // With answers {7, 8, 9} the fourth call and those after it get the blank, so a case
            // need not spell out the blanks that end its remaining frames.
            const int answer = *next < answers.size() ? answers[*next] : kEouBlank;
            ++*next;
            return tokenOutput(answer);
        });
    }
};

/// [1, 512, frames] offering frame t in channel 0.
std::shared_ptr<MLMultiArray> frameIndices(int frames) {
    std::vector<int> tokens;
    for (int t = 0; t < frames; ++t) tokens.push_back(t);
    return tokenFrames(tokens);
}

// A blank ends the frame, a second token in one frame ends it too, and the end of utterance ends
// the whole call. The joint's record of frames shows which of these happened, even where no token
// comes out.
TEST(RnntDecoderTest, DecodingFollowsTheFrameBoundsTheSymbolCapAndTheEndOfUtterance) {
    struct Case {
        const char* label;
        // Counted from frame 0 of the encoder output, skipped frames included: a length of 2 with
        // a skip of 2 leaves nothing to decode.
        std::optional<int> validOutLen;
        int skipFrames;
        std::vector<int> answers;
        // One entry per joint call, so a frame that gave a token shows up again for the call that
        // followed it.
        std::vector<int> framesAsked;
        std::vector<int> tokens;
        // Indices into the whole encoder output: after a skip of two, the first token is at frame
        // 2, not 0.
        std::vector<int> tokenFrames;
        bool eou;
        // The token the next decoder call would be fed. The end of utterance does not replace it:
        // 7, blank, kEou leaves 7.
        int lastToken;
    };
    // Traced for {7, 8, 9}: frame 0 gives 7 and 8 and reaches the cap, frame 1 gives 9 and then
    // the blank, frames 2 and 3 give a blank each, hence the frames {0, 0, 1, 1, 2, 3}.
    const std::vector<Case> cases{
        {"valid length 2 decodes frames 0 and 1", 2, 0, {}, {0, 1}, {}, {}, false, kEouBlank},
        {"no valid length decodes every frame", std::nullopt, 0, {}, {0, 1, 2, 3}, {}, {}, false, kEouBlank},
        {"a valid length beyond the frames decodes every frame", 10, 0, {}, {0, 1, 2, 3}, {}, {}, false, kEouBlank},
        {"two tokens at most per frame", std::nullopt, 0, {7, 8, 9}, {0, 0, 1, 1, 2, 3}, {7, 8, 9}, {0, 0, 1},
         false, 9},
        {"the end of utterance first: nothing, last token kept", std::nullopt, 0, {kEou}, {0}, {}, {}, true,
         kEouBlank},
        {"tokens before the end of utterance are kept", std::nullopt, 0, {7, kEouBlank, kEou}, {0, 0, 1}, {7}, {0},
         true, 7},
        {"skipped frames are not decoded", std::nullopt, 2, {5}, {2, 2, 3}, {5}, {2}, false, 5},
        {"nothing to decode when the skip reaches the end", 2, 2, {5}, {}, {}, {}, false, kEouBlank},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ListJoint joint{c.answers};
        RnntDecoder decoder(scriptedDecoder(), joint.model(), nullptr);
        const auto result = decoder.decodeWithEOU(*frameIndices(4), 0, c.skipFrames, c.validOutLen);
        EXPECT_EQ(*joint.frames, c.framesAsked);
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_EQ(result.tokenFrames, c.tokenFrames);
        EXPECT_EQ(result.eouDetected, c.eou);
        EXPECT_EQ(decoder.lastToken(), c.lastToken);
    }
}

TEST(RnntDecoderTest, StateAdvancesOnlyWithEmittedTokensAndResetsToZeroAndTheBlank) {
    auto decoderModel = scriptedDecoder();
    RnntDecoder decoder(decoderModel, ListJoint{{7, kEouBlank, kEouBlank}}.model(), nullptr);
    // Kept as a handle, because the check below compares array identity: the first call must be
    // given this very array.
    const auto initialH = decoder.hState();
    decoder.decodeWithEOU(*frameIndices(2), 0, 0, std::nullopt);
    // Three decoder calls: the one whose token was kept set the state.
    ASSERT_EQ(decoderModel->calls().size(), 3u);
    EXPECT_EQ(decoder.lastToken(), 7);
    EXPECT_EQ(decoder.hState()->value(0), 1.0);
    EXPECT_EQ(decoder.cState()->value(0), 1.0);
    // The scripted state holds the call number plus one. Call 0 gave the 7, so its 1.0 is kept;
    // calls 1 and 2 returned 2.0 and 3.0, but their answers were blanks and their states were
    // dropped. Call 2 therefore gets the same h_in that the decoder still holds at the end.
    const auto calls = decoderModel->calls();
    EXPECT_EQ(calls[0]->multiArrayValue("h_in"), initialH);
    EXPECT_EQ(calls[1]->multiArrayValue("targets")->intValue(0), 7);
    EXPECT_EQ(calls[2]->multiArrayValue("h_in"), decoder.hState());

    // The state is non-zero and the last token is 7 at this point, so the checks below can tell a
    // real reset from one that does nothing.
    decoder.resetState();
    EXPECT_EQ(decoder.lastToken(), kEouBlank);
    EXPECT_EQ(decoder.hState()->shape(), (std::vector<int64_t>{1, 1, 640}));
    EXPECT_EQ(decoder.hState()->toFloats(), std::vector<float>(640, 0.0f));
    EXPECT_EQ(decoder.cState()->toFloats(), std::vector<float>(640, 0.0f));
}

// The scripted decoder puts the fed token in the last position of channel 0 and -1 everywhere
// else, so a slice taken from another position would show -1 instead of 42.
TEST(RnntDecoderTest, ADecoderOutputOfOnePositionIsFedAsItIsAndALongerOneIsSlicedToItsLast) {
    for (const int64_t positions : {1, 3}) {
        SCOPED_TRACE(positions);
        auto decoderModel = scriptedDecoder(DecoderScript::withPositions(positions));
        auto joint = echoJoint();
        RnntDecoder decoder(decoderModel, joint, nullptr);
        decoder.decodeWithEOU(*tokenFrames({42}), 0, 0, std::nullopt);
        // Call 0 is fed the blank and answers 42; call 1 is fed 42, which equals the offered
        // token, and answers the blank. The second call is the one examined, since its decoder
        // output carries the 42.
        ASSERT_EQ(joint->calls().size(), 2u);
        const auto step = joint->calls()[1]->multiArrayValue("decoder_step");
        EXPECT_EQ(step->shape(), (std::vector<int64_t>{1, 640, 1}));
        EXPECT_EQ(step->value({0, 0, 0}), 42.0);
        EXPECT_EQ(step->value({0, 1, 0}), -1.0);
        const auto returned = decoderModel->results()[1]->multiArrayValue("decoder");
        // One position: the very array the decoder returned; more: a new one.
        EXPECT_EQ(step == returned, positions == 1);
    }
}

// A feature that is absent, empty, of the wrong type or of the wrong shape ends in the same error
// kind, and the description names the feature at fault.
TEST(RnntDecoderTest, AMissingOrMisshapenOutputNamesTheFeature) {
    struct Case {
        const char* label;
        DecoderScript decoder;
        // A factory rather than a finished provider, so that the output is built anew for each
        // call of the joint.
        std::function<std::shared_ptr<MLDictionaryFeatureProvider>()> jointOutput;
        std::string feature;
    };
    const auto token = [] { return tokenOutput(7); };
    const std::vector<Case> cases{
        {"no decoder output", DecoderScript::omitting({"decoder"}), token, "decoder"},
        {"no h_out, though the joint answered", DecoderScript::omitting({"h_out"}), token, "h_out"},
        {"no c_out", DecoderScript::omitting({"c_out"}), token, "c_out"},
        {"h_out of another shape", DecoderScript::withStateShape({1, 640}), token, "h_out"},
        {"no token_id", DecoderScript(), [] { return std::make_shared<MLDictionaryFeatureProvider>(); }, "token_id"},
        {"an empty token_id",
         DecoderScript(),
         [] {
             auto out = std::make_shared<MLDictionaryFeatureProvider>();
             out->set("token_id", MLMultiArray::make({1, 0}, MLMultiArrayDataType::int32));
             return out;
         },
         "token_id"},
        {"a float token_id",
         DecoderScript(),
         [] {
             // The value 7.0 would convert to a token without loss; it is the float type that
             // makes the output count as missing.
             auto out = std::make_shared<MLDictionaryFeatureProvider>();
             out->set("token_id", filled({1}, 7.0f));
             return out;
         },
         "token_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto jointOutput = c.jointOutput;
        RnntDecoder decoder(scriptedDecoder(c.decoder),
                            std::make_shared<ScriptedModel>([jointOutput](const MLFeatureProvider&) {
                                return jointOutput();
                            }),
                            nullptr);
        try {
            decoder.decodeWithEOU(*tokenFrames({7}), 0, 0, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const RnntDecoderError& error) {
            EXPECT_EQ(error.kind(), RnntDecoderError::Kind::missingOutput);
            EXPECT_EQ(error.description(), "RNNT decoder missing expected output: " + c.feature);
        }
        // In the h_out and c_out cases the joint had already answered 7. The token is still not
        // taken over, because token and state change together or not at all.
        EXPECT_EQ(decoder.lastToken(), kEouBlank);
    }
}

TEST(RnntDecoderTest, AFailureKeepsTheStateOfTheStepsCompletedBeforeIt) {
    // Calls count from 0. Call 0 emits 7, call 1 answers the blank for frame 0, and call 2 offers
    // 8 for frame 1 but lacks h_out. The 7 and its state 1.0 must survive the error.
    RnntDecoder decoder(scriptedDecoder(DecoderScript::omitting({"h_out"}, std::set<int>{2})), echoJoint(), nullptr);
    EXPECT_THROW(decoder.decodeWithEOU(*tokenFrames({7, 8}), 0, 0, std::nullopt), RnntDecoderError);
    EXPECT_EQ(decoder.lastToken(), 7);
    EXPECT_EQ(decoder.hState()->value(0), 1.0);
}

TEST(RnntDecoderTest, AnEncoderOutputThatCannotBeDecodedIsAMissingEncoderOutput) {
    RnntDecoder decoder(scriptedDecoder(), echoJoint(), nullptr);
    // One array lacks the batch dimension, the other has the right shape but holds integers. Both
    // are reported as an ASRError, not as an RnntDecoderError.
    for (const auto& bad : {MLMultiArray::make({512, 4}, MLMultiArrayDataType::float32),
                            MLMultiArray::make({1, 512, 4}, MLMultiArrayDataType::int32)}) {
        try {
            decoder.decodeWithEOU(*bad, 0, 0, std::nullopt);
            ADD_FAILURE() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.message(), "Missing encoder output");
        }
    }
}

TEST(RnntDecoderTest, AStridedEncoderOutputIsReadThroughItsStrides) {
    // Frames stored hidden-innermost: element [0, h, t] at t * 512 + h.
    constexpr int64_t frames = 3;
    // Channel 1 of frame t holds 100 + t. A reader that ignored the strides would look for channel
    // 0 at indices 0, 1 and 2 and find 11, 100 and 0 instead of 11, the blank and 13.
    auto storage = std::make_shared<std::vector<float>>(static_cast<std::size_t>(512 * frames), 0.0f);
    const std::vector<int> offeredTokens{11, kEouBlank, 13};
    for (int64_t t = 0; t < frames; ++t) {
        (*storage)[static_cast<std::size_t>(t * 512)] = static_cast<float>(offeredTokens[static_cast<std::size_t>(t)]);
        (*storage)[static_cast<std::size_t>(t * 512 + 1)] = static_cast<float>(100 + t);
    }
    // Strides for batch, hidden and time: 1536, 1 and 512. The deleter does nothing itself, but
    // its capture keeps the storage alive as long as the array may need it.
    const auto encoded = MLMultiArray::make(storage->data(), {1, 512, frames}, MLMultiArrayDataType::float32,
                                            {512 * frames, 1, 512}, [storage](void*) {});
    auto joint = echoJoint();
    RnntDecoder decoder(scriptedDecoder(), joint, nullptr);
    const auto result = decoder.decodeWithEOU(*encoded, 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{11, 13}));
    EXPECT_EQ(result.tokenFrames, (std::vector<int>{0, 2}));
    const auto step = joint->calls()[0]->multiArrayValue("encoder_step");
    EXPECT_EQ(step->shape(), (std::vector<int64_t>{1, 512, 1}));
    EXPECT_EQ(step->value({0, 1, 0}), 100.0);
}

TEST(RnntDecoderTest, TheTimeOffsetChangesNothing) {
    std::vector<RnntDecoder::DecodeResult> results;
    // Each offset gets a fresh decoder, so a difference could only come from the offset. Token
    // frames stay relative to the encoder output: 21 at frame 1 and 22 at frame 2, even with 1000
    // or -7.
    for (const int offset : {0, 1000, -7}) {
        RnntDecoder decoder(scriptedDecoder(), echoJoint(), nullptr);
        results.push_back(decoder.decodeWithEOU(*tokenFrames({kEouBlank, 21, 22, kEou}), offset, 0, std::nullopt));
    }
    for (const auto& result : results) {
        EXPECT_EQ(result.tokenIds, (std::vector<int>{21, 22}));
        EXPECT_EQ(result.tokenFrames, (std::vector<int>{1, 2}));
        EXPECT_TRUE(result.eouDetected);
    }
}

TEST(RnntDecoderTest, TheFusedPathCallsOnlyTheFusedModel) {
    auto decoderModel = scriptedDecoder();
    auto joint = echoJoint();
    auto fused = echoFused();
    // Giving a fused model selects the fused path although the separate models are passed too;
    // they are there to show that they stay unused.
    RnntDecoder decoder(decoderModel, joint, fused);
    EXPECT_TRUE(decoder.usesFusedModel());
    const auto result = decoder.decodeWithEOU(*tokenFrames({31, 31, 32}), 0, 0, std::nullopt);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{31, 32}));
    EXPECT_TRUE(decoderModel->calls().empty());
    EXPECT_TRUE(joint->calls().empty());
    const auto calls = fused->calls();
    // Frame 0 takes two calls (31, blank), frame 1 one call, as the repeated 31 equals the fed
    // token, and frame 2 two calls (32, blank).
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0]->featureNames(), (std::vector<std::string>{"targets", "h_in", "c_in", "encoder_step"}));
    EXPECT_EQ(calls[0]->multiArrayValue("targets")->intValue(0), kEouBlank);
    EXPECT_EQ(calls[1]->multiArrayValue("targets")->intValue(0), 31);
    EXPECT_EQ(decoder.lastToken(), 32);
}

}  // namespace
}  // namespace ostrelline
