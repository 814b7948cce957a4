#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/Ostrelline/ASR/TDT/ProcessingFailed.hpp"
#include "tests/support/UnifiedTestModels.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Emission = UnifiedRnntDecoder::Emission;

const UnifiedConfig kDecoderConfig = UnifiedConfig::englishOffline();

/// Prediction network: "decoder" element 0 holds the fed token; h grows by 1
/// and c by the token per run. Records what it was fed.
class ScriptedPredictor : public velmora::testsupport::ScriptedModelBase {
public:
    struct Call {
        int token;
        float h, c;
    };
    std::vector<Call> calls;
    int failOnCall = -1;
    bool omitDecoder = false;

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        const int token = inputs.multiArrayValue("targets")->intValue(0);
        const auto h = inputs.multiArrayValue("h_in");
        const auto c = inputs.multiArrayValue("c_in");
        if (inputs.multiArrayValue("target_length")->intValue(0) != 1) throw std::runtime_error("target_length");
        calls.push_back({token, h->floatValue(0), c->floatValue(0)});
        if (static_cast<int>(calls.size()) == failOnCall) throw std::runtime_error("predictor failed");
        auto output = std::make_shared<MLDictionaryFeatureProvider>();
        if (!omitDecoder) {
            auto decoder = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
            decoder->setValue(0, token);
            output->set("decoder", decoder);
        }
        auto grow = [](const MLMultiArray& state, float by) {
            auto next = MLMultiArray::make(state.shape(), MLMultiArrayDataType::float32);
            auto values = state.toFloats();
            for (float& v : values) v += by;
            next->assignFloats(values);
            return next;
        };
        output->set("h_out", grow(*h, 1));
        output->set("c_out", grow(*c, static_cast<float>(token)));
        return output;
    }
};

/// Joint network answering from a script of (frame value, fed token).
class ScriptedJoint : public velmora::testsupport::ScriptedModelBase {
public:
    using Script = std::function<std::optional<int>(int frame, int fed)>;
    explicit ScriptedJoint(Script script) : script_(std::move(script)) {}
    int calls = 0;
    bool omitProb = false;

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        ++calls;
        const auto step = inputs.multiArrayValue("encoder_step");
        const int frame = static_cast<int>(step->floatValue(0));
        const int fed = static_cast<int>(inputs.multiArrayValue("decoder_step")->floatValue(0));
        auto output = std::make_shared<MLDictionaryFeatureProvider>();
        if (const auto token = script_(frame, fed)) {
            output->set("token_id",
                        MLMultiArray::fromValues({1, 1, 1}, MLMultiArrayDataType::int32, {static_cast<float>(*token)}));
        }
        if (!omitProb)
            output->set("token_prob", MLMultiArray::fromValues({1, 1, 1}, MLMultiArrayDataType::float32,
                                                               {0.25f + 0.125f * static_cast<float>(frame)}));
        return output;
    }

private:
    Script script_;
};

/// [1, 2, frames]: channel 0 of frame t holds t, channel 1 holds -1.
std::shared_ptr<MLMultiArray> frameIndexEncoding(int frames) {
    auto array = MLMultiArray::make({1, 2, frames}, MLMultiArrayDataType::float32);
    for (int t = 0; t < frames; ++t) {
        array->setValue({0, 0, t}, t);
        array->setValue({0, 1, t}, -1);
    }
    return array;
}

/// Emits `token` once on each listed frame (blank once it was fed).
ScriptedJoint::Script tokensAt(std::vector<std::pair<int, int>> frameTokens) {
    return [frameTokens](int frame, int fed) -> std::optional<int> {
        for (const auto& [f, token] : frameTokens)
            if (f == frame && fed != token) return token;
        return 1024;
    };
}

struct Fixture {
    std::shared_ptr<ScriptedPredictor> predictor = std::make_shared<ScriptedPredictor>();
    std::shared_ptr<ScriptedJoint> joint;
    std::unique_ptr<UnifiedRnntDecoder> decoder;
    explicit Fixture(ScriptedJoint::Script script)
        : joint(std::make_shared<ScriptedJoint>(std::move(script))),
          decoder(std::make_unique<UnifiedRnntDecoder>(predictor, joint, kDecoderConfig)) {}
};

TEST(UnifiedRnntDecoderTest, StartsFromZeroStateAndTheBlank) {
    Fixture f(tokensAt({}));
    EXPECT_EQ(f.decoder->lastToken(), 1024);
    EXPECT_EQ(f.decoder->hState()->shape(), (std::vector<int64_t>{2, 1, 640}));
    EXPECT_EQ(f.decoder->hState()->dataType(), MLMultiArrayDataType::float32);
    for (float v : f.decoder->cState()->toFloats()) ASSERT_EQ(v, 0.0f);
}

TEST(UnifiedRnntDecoderTest, EmptyRangeRunsThePredictionOnceAndKeepsTheState) {
    Fixture f(tokensAt({}));
    const auto h = f.decoder->hState();
    EXPECT_TRUE(f.decoder->decode(*frameIndexEncoding(4), 2, 2, 0).empty());
    ASSERT_EQ(f.predictor->calls.size(), 1u);
    EXPECT_EQ(f.predictor->calls[0].token, 1024);
    EXPECT_EQ(f.joint->calls, 0);
    EXPECT_EQ(f.decoder->hState(), h);
    EXPECT_EQ(f.decoder->lastToken(), 1024);
}

TEST(UnifiedRnntDecoderTest, EmitsWithGlobalFramesAndCommitsTheInputStateOfTheLastToken) {
    Fixture f(tokensAt({{1, 7}, {3, 9}}));
    const auto emissions = f.decoder->decode(*frameIndexEncoding(5), 0, 5, 162);
    EXPECT_EQ(emissions, (std::vector<Emission>{{7, 163, 0.375f}, {9, 165, 0.625f}}));
    // Runs: blank (h 0), 7 (h 1), 9 (h 2). Stored: the state fed with 9.
    ASSERT_EQ(f.predictor->calls.size(), 3u);
    EXPECT_EQ(f.decoder->lastToken(), 9);
    EXPECT_EQ(f.decoder->hState()->floatValue(0), 2.0f);
    EXPECT_EQ(f.decoder->cState()->floatValue(0), 1024.0f + 7.0f);
    // The next call recomputes that step first.
    f.decoder->decode(*frameIndexEncoding(5), 5, 5, 0);
    EXPECT_EQ(f.predictor->calls.back().token, 9);
    EXPECT_EQ(f.predictor->calls.back().h, 2.0f);
}

TEST(UnifiedRnntDecoderTest, CapsSymbolsPerFrame) {
    Fixture f([](int frame, int) -> std::optional<int> { return frame == 1 ? 5 : 1024; });
    const auto emissions = f.decoder->decode(*frameIndexEncoding(3), 0, 3, 0);
    ASSERT_EQ(emissions.size(), 10u);
    for (const auto& e : emissions) EXPECT_EQ(e.frame, 1);
    // Frame 0: one blank; frame 1: ten tokens and no trailing blank; frame 2: one blank.
    EXPECT_EQ(f.joint->calls, 12);
}

TEST(UnifiedRnntDecoderTest, AdjacentRangesDecodeAsOneRange) {
    const auto script = tokensAt({{0, 4}, {2, 6}, {5, 4}});
    Fixture whole(script), pieces(script);
    const auto encoding = frameIndexEncoding(7);
    auto joined = pieces.decoder->decode(*encoding, 0, 3, 0);
    const auto rest = pieces.decoder->decode(*encoding, 3, 7, 0);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, whole.decoder->decode(*encoding, 0, 7, 0));
    EXPECT_EQ(joined.size(), 3u);
}

TEST(UnifiedRnntDecoderTest, ResetFeedsTheBlankAndZeroStateAgain) {
    Fixture f(tokensAt({{0, 4}}));
    f.decoder->decode(*frameIndexEncoding(2), 0, 2, 0);
    f.decoder->reset();
    f.decoder->decode(*frameIndexEncoding(2), 1, 2, 0);
    EXPECT_EQ(f.predictor->calls.back().token, 1024);
    EXPECT_EQ(f.predictor->calls.back().h, 0.0f);
    EXPECT_EQ(f.predictor->calls.back().c, 0.0f);
}

TEST(UnifiedRnntDecoderTest, FailuresKeepTheStoredState) {
    {
        Fixture f(tokensAt({{0, 4}, {1, 5}}));
        f.predictor->failOnCall = 3;  // the step after token 5
        EXPECT_THROW(f.decoder->decode(*frameIndexEncoding(3), 0, 3, 0), std::runtime_error);
        EXPECT_EQ(f.decoder->lastToken(), 1024);
        EXPECT_EQ(f.decoder->hState()->floatValue(0), 0.0f);
    }
    {
        Fixture f([](int, int) -> std::optional<int> { return std::nullopt; });
        testing::expectProcessingFailed([&] { f.decoder->decode(*frameIndexEncoding(1), 0, 1, 0); },
                                        "Unified joint decision missing token_id");
    }
    {
        Fixture f(tokensAt({}));
        f.predictor->omitDecoder = true;
        testing::expectProcessingFailed([&] { f.decoder->decode(*frameIndexEncoding(1), 0, 1, 0); },
                                        "Unified decoder failed");
    }
}

TEST(UnifiedRnntDecoderTest, MissingProbabilityIsZero) {
    Fixture f(tokensAt({{0, 3}}));
    f.joint->omitProb = true;
    EXPECT_EQ(f.decoder->decode(*frameIndexEncoding(1), 0, 1, 0), (std::vector<Emission>{{3, 0, 0.0f}}));
}

TEST(UnifiedRnntDecoderTest, RangeIsClampedAndMalformedEncodingsRejected) {
    Fixture f(tokensAt({{1, 3}}));
    EXPECT_EQ(f.decoder->decode(*frameIndexEncoding(2), -4, 99, 0).size(), 1u);
    const auto flat = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    testing::expectProcessingFailed([&] { f.decoder->decode(*flat, 0, 1, 0); },
                                    "Unified encoder failed to produce output");
    const auto ints = MLMultiArray::make({1, 2, 3}, MLMultiArrayDataType::int32);
    testing::expectProcessingFailed([&] { f.decoder->decode(*ints, 0, 1, 0); },
                                    "Unified encoder failed to produce output");
}

TEST(UnifiedRnntDecoderTest, EncoderStepIsReadThroughStridesInEitherFloatWidth) {
    // [1, 3, 2] stored time-major (strides [6, 1, 3]) as float16.
    std::vector<std::uint16_t> storage{platform::dsp::floatToHalf(1), platform::dsp::floatToHalf(2),
                                       platform::dsp::floatToHalf(3), platform::dsp::floatToHalf(4),
                                       platform::dsp::floatToHalf(5), platform::dsp::floatToHalf(6)};
    const auto encoded = MLMultiArray::make(storage.data(), {1, 3, 2}, MLMultiArrayDataType::float16, {6, 1, 3});
    EXPECT_EQ(UnifiedRnntDecoder::extractEncoderStep(*encoded, 1)->toFloats(), (std::vector<float>{4, 5, 6}));
}

TEST(UnifiedRnntDecoderTest, DecodesThroughWrittenModels) {
    testsupport::TemporaryDirectory dir;
    testing::writeUnifiedDecoder(dir.path() / "decoder.mlmodelc");
    testing::writeUnifiedJoint(dir.path() / "joint.mlmodelc");
    UnifiedRnntDecoder decoder(coreml::MLModel::load(dir.path() / "decoder.mlmodelc"),
                               coreml::MLModel::load(dir.path() / "joint.mlmodelc"), kDecoderConfig);
    // Channel 0: wanted token (blank elsewhere); channel 1: its probability.
    auto encoded = MLMultiArray::make({1, 2, 6}, MLMultiArrayDataType::float32);
    const std::vector<float> wanted{1024, 101, 1024, 103, 103, 1024};
    for (int t = 0; t < 6; ++t) {
        encoded->setValue({0, 0, t}, wanted[static_cast<std::size_t>(t)]);
        encoded->setValue({0, 1, t}, 0.5 + 0.125 * t);
    }
    EXPECT_EQ(decoder.decode(*encoded, 0, 6, 10), (std::vector<Emission>{{101, 11, 0.625f}, {103, 13, 0.875f}}));
    EXPECT_EQ(decoder.lastToken(), 103);
    EXPECT_EQ(decoder.hState()->floatValue(0), 2.0f);
    EXPECT_EQ(decoder.cState()->floatValue(1279), 1024.0f + 101.0f);
}

}  // namespace
}  // namespace ostrelline
