/*
 * Checks two steps of TDT inference: bringing a decoder projection into a 1x640x1 step array, and
 * running the joint network for one encoder frame. The projection tests feed arrays whose values
 * equal their own index, so a misplaced element shows up as a wrong number. The joint tests share
 * a fixture in which a scripted model answers through caller-owned output arrays, and they compare
 * the returned decision, or the exact failure message, with the script.
 */
#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtModelInference.hpp"
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"
#include "ProcessingFailed.hpp"
#include "ScriptedTdtModels.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::expectProcessingFailed;

// Element i holds the value i, so a copied element still tells which source index it came from.
std::shared_ptr<MLMultiArray> ramp(std::vector<int64_t> shape) {
    auto array = MLMultiArray::make(std::move(shape), MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<double>(i));
    return array;
}

TEST(NormalizeDecoderProjectionTest, BothLayoutsFillTheSameStep) {
    auto destination =
        ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    // Neighbouring hidden values sit 16 floats apart here, so a plain 640-float block copy would
    // put them in the wrong places; value 300 belongs at offset 4800.
    EXPECT_EQ(destination->strides()[1], 16);  // padded rows
    for (auto shape : {std::vector<int64_t>{1, 1, 640}, std::vector<int64_t>{1, 640, 1}}) {
        auto result = TdtModelInference::normalizeDecoderProjection(*ramp(shape), destination);
        EXPECT_EQ(result, destination);
        EXPECT_EQ(result->value({0, 0, 0}), 0.0);
        EXPECT_EQ(result->value({0, 639, 0}), 639.0);
        EXPECT_EQ(result->value({0, 300, 0}), 300.0);
    }
    // Without a destination the result is a newly made array of the same normalized shape.
    auto fresh = TdtModelInference::normalizeDecoderProjection(*ramp({1, 1, 640}));
    EXPECT_EQ(fresh->shape(), (std::vector<int64_t>{1, 640, 1}));
    EXPECT_EQ(fresh->value({0, 17, 0}), 17.0);
}

TEST(NormalizeDecoderProjectionTest, RefusedProjectionsAndDestinations) {
    struct Case {
        std::shared_ptr<MLMultiArray> projection;
        std::shared_ptr<MLMultiArray> destination;
        const char* message;
    };
    // Each row breaks one rule. 1x320x2 also holds 640 elements, so the total count is not enough:
    // one axis must be 640. The last row has the right shape but the wrong element type, which is
    // reported with the shape message.
    const Case cases[] = {
        {ramp({1, 640}), nullptr, "Invalid decoder projection rank: [1, 640]"},
        {ramp({2, 640, 1}), nullptr, "Unsupported decoder batch dimension: 2"},
        {MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float16), nullptr,
         "Unsupported decoder projection type: Float16"},
        {ramp({1, 320, 2}), nullptr, "Decoder projection hidden size mismatch: [1, 320, 2]"},
        {ramp({1, 640, 3}), nullptr, "Decoder projection time axis must be 1: [1, 640, 3]"},
        {ramp({1, 640, 1}), MLMultiArray::make({1, 640, 2}, MLMultiArrayDataType::float32),
         "Prepared decoder step shape mismatch: 1x640x2"},
        {ramp({1, 640, 1}), MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::int32),
         "Prepared decoder step shape mismatch: 1x640x1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expectProcessingFailed([&] { TdtModelInference::normalizeDecoderProjection(*c.projection, c.destination); },
                               c.message);
    }
}

// GoogleTest builds a new fixture for each test, so script changes and omitted outputs do not
// carry over.
class RunJointTest : public ::testing::Test {
protected:
    std::shared_ptr<MLMultiArray> encoder = testing::frameIndexEncoderOutput(4, 6);
    EncoderFrameView frames{encoder, 6, 4};
    std::shared_ptr<MLMultiArray> encoderStep =
        ANEMemoryUtils::createAlignedArray({1, 4, 1}, MLMultiArrayDataType::float32, true);
    std::shared_ptr<MLMultiArray> decoderStep =
        ANEMemoryUtils::createAlignedArray({1, 640, 1}, MLMultiArrayDataType::float32, true);
    // Members initialize in declaration order, so both step arrays must stay declared above the
    // provider that takes them.
    ReusableJointInputProvider provider{encoderStep, decoderStep};
    std::shared_ptr<MLMultiArray> tokenId = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    std::shared_ptr<MLMultiArray> tokenProb = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float32);
    std::shared_ptr<MLMultiArray> duration = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    testing::ScriptedJoint joint;
    TdtModelInference inference;

    TdtJointDecision run(int64_t frame, bool needsTopK) {
        // The stride goes along with the raw pointer because the step array is padded and the
        // pointer alone cannot tell the spacing.
        return inference.runJointPrepared(frames, frame, joint, encoderStep->data<float>(),
                                          encoderStep->strides()[1], provider, tokenId, tokenProb, duration,
                                          needsTopK);
    }
};

TEST_F(RunJointTest, ReadsTheDecisionFromTheBackings) {
    // The token is the frame number plus 100, so 103 shows that the joint saw frame 3.
    joint.script = [](int frame, int) {
        return testing::JointAnswer{frame + 100, 0.75f, 2, std::vector<int>{5, 6}, std::vector<float>{1.0f, 0.5f}};
    };
    const TdtJointDecision decision = run(3, true);
    EXPECT_EQ(decision.tokenId, 103);
    EXPECT_FLOAT_EQ(decision.probability, 0.75f);
    EXPECT_EQ(decision.durationBinIndex, 2);
    EXPECT_EQ(decision.topKIds, (std::vector<int>{5, 6}));
    EXPECT_EQ(decision.topKLogits, (std::vector<float>{1.0f, 0.5f}));
    EXPECT_EQ(tokenId->intValue(0), 103);  // the model wrote into the caller's backing
    EXPECT_EQ(encoderStep->value({0, 1, 0}), 3.5);
    EXPECT_EQ(inference.predictionOptions.outputBackings.at("duration"), duration);

    // The script still offers top-K values; the decision leaves them out because the caller did
    // not ask.
    const TdtJointDecision withoutTopK = run(1, false);
    EXPECT_FALSE(withoutTopK.topKIds.has_value());
    EXPECT_FALSE(withoutTopK.topKLogits.has_value());
}

TEST_F(RunJointTest, TopKIsOptionalButPaired) {
    joint.script = [](int, int) { return testing::JointAnswer{1, 0.5f, 0, std::nullopt, std::nullopt}; };
    EXPECT_FALSE(run(0, true).topKIds.has_value());

    joint.script = [](int, int) { return testing::JointAnswer{1, 0.5f, 0, std::vector<int>{1}, std::nullopt}; };
    expectProcessingFailed([&] { run(0, true); },
                           "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    joint.script = [](int, int) {
        return testing::JointAnswer{1, 0.5f, 0, std::vector<int>{1, 2}, std::vector<float>{0.0f}};
    };
    expectProcessingFailed([&] { run(0, true); }, "Joint decision top-K length mismatch: 2 vs 1");
    joint.script = [](int, int) {
        return testing::JointAnswer{1, 0.5f, 0, std::vector<int>{1}, std::vector<float>{0.0f}};
    };
    // The ids and logits now pair up with length 1, leaving the element type as the only fault.
    // 65568 is Core ML's raw value for Float32 (0x10000 | 32).
    joint.floatTopKIds = true;
    expectProcessingFailed([&] { run(0, true); }, "Expected Int32 for top_k_ids, got 65568");
}

TEST_F(RunJointTest, MalformedOutputs) {
    joint.script = [](int, int) { return testing::JointAnswer{1, 0.5f, 0}; };
    for (const char* name : {"token_id", "token_prob", "duration"}) {
        joint.omit = name;
        expectProcessingFailed([&] { run(0, false); }, std::string("Joint decision output missing ") + name);
    }
    // An output still omitted would fail as missing before its shape could matter.
    joint.omit.clear();
    joint.tokenIdShape = {1, 1, 2};
    expectProcessingFailed([&] { run(0, false); }, "Joint decision returned unexpected tensor shapes");
    // Six frames make 5 the last valid index. The token shape is still wrong here, so the range
    // message also shows that the index is checked first.
    expectProcessingFailed([&] { run(6, false); }, "Encoder frame index out of range: 6");
}

}  // namespace
}  // namespace ostrelline
