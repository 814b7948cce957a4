/*
 * Checks how EncoderFrameView tells the hidden axis from the time axis of a three-dimensional
 * encoder array and copies single frames out of it. The constructor settles the axes from the
 * expected hidden size and caps the frame count; copyFrame then gathers one frame into the
 * caller's buffer at a chosen stride. Test arrays hold values derived from the frame index, so a
 * wrong axis or offset shows up as a wrong number. Bad shapes and types fail on construction, bad
 * frame indices and strides on copying.
 */
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/EncoderFrameView.hpp"
#include "ProcessingFailed.hpp"
#include "ScriptedTdtModels.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::expectProcessingFailed;
using testing::frameIndexEncoderOutput;

TEST(EncoderFrameViewTest, HiddenFirstLayoutGathersAColumn) {
    auto output = frameIndexEncoderOutput(1024, 188, /*hiddenFirst=*/true);
    EncoderFrameView view(output, 150, 1024);
    EXPECT_EQ(view.hiddenAxis(), 1);
    EXPECT_EQ(view.timeAxis(), 2);
    // The valid length bounds the view, not the 188 frames stored, so index 150 is refused below
    // although the array has data there.
    EXPECT_EQ(view.count(), 150);
    EXPECT_EQ(view.hiddenStride(), 188);
    std::vector<float> frame(1024, -1.0f);
    view.copyFrame(149, frame.data(), 1);
    EXPECT_EQ(frame[0], 149.0f);
    EXPECT_EQ(frame[1023], 149.5f);
    expectProcessingFailed([&] { view.copyFrame(150, frame.data(), 1); },
                           "Encoder frame index out of range: 150");
    expectProcessingFailed([&] { view.copyFrame(-1, frame.data(), 1); },
                           "Encoder frame index out of range: -1");
}

TEST(EncoderFrameViewTest, TimeFirstLayoutAndStridedDestination) {
    auto output = frameIndexEncoderOutput(1024, 188, /*hiddenFirst=*/false);
    EncoderFrameView view(output, 500, 1024);
    EXPECT_EQ(view.timeAxis(), 1);
    EXPECT_EQ(view.hiddenAxis(), 2);
    EXPECT_EQ(view.count(), 188);  // the valid length is larger than the time axis
    // Value h lands at index h * 16, so the last write goes to 16368, inside the 16384 floats.
    std::vector<float> strided(1024 * 16, -1.0f);
    view.copyFrame(7, strided.data(), 16);
    EXPECT_EQ(strided[0], 7.0f);
    EXPECT_EQ(strided[16], 7.5f);
    EXPECT_EQ(strided[1], -1.0f);  // gaps untouched
    EXPECT_EQ(strided[1023 * 16], 7.5f);
}

TEST(EncoderFrameViewTest, ViewOverPaddedStrides) {
    // [1, 4, 3] over memory whose hidden stride is 8 (rows padded).
    std::vector<float> memory(32, -1.0f);
    for (int h = 0; h < 4; ++h) {
        for (int t = 0; t < 3; ++t) memory[static_cast<std::size_t>(h * 8 + t)] = static_cast<float>(10 * h + t);
    }
    // The strides have to come from the array, not its shape: stepping by 3 instead of 8 would
    // read 2, -1, 10, -1 for frame 2.
    auto array = MLMultiArray::make(memory.data(), {1, 4, 3}, MLMultiArrayDataType::float32, {32, 8, 1});
    EncoderFrameView view(array, 3, 4);
    std::vector<float> frame(4);
    view.copyFrame(2, frame.data(), 1);
    EXPECT_EQ(frame, (std::vector<float>{2, 12, 22, 32}));
}

TEST(EncoderFrameViewTest, BothAxesEqualToHiddenReadHiddenFirst) {
    // A shape of [1, 8, 8] fits both layouts, so size cannot settle it and axis 1 wins the tie.
    auto output = frameIndexEncoderOutput(8, 8, /*hiddenFirst=*/true);
    EncoderFrameView view(output, 8, 8);
    EXPECT_EQ(view.hiddenAxis(), 1);
}

TEST(EncoderFrameViewTest, InvalidOutputs) {
    struct Case {
        std::shared_ptr<MLMultiArray> array;
        int64_t validLength;
        const char* message;
    };
    // Each entry breaks one requirement and keeps the others valid, so the expected message can
    // only come from the check it names.
    const Case cases[] = {
        {MLMultiArray::make({1, 1024}, MLMultiArrayDataType::float32), 10,
         "Invalid encoder output shape: [1, 1024]"},
        {MLMultiArray::make({2, 1024, 10}, MLMultiArrayDataType::float32), 10, "Unsupported batch dimension: 2"},
        {MLMultiArray::make({1, 512, 188}, MLMultiArrayDataType::float32), 10,
         "Encoder hidden size mismatch: [1, 512, 188], expected 1024"},
        {MLMultiArray::make({1, 1024, 10}, MLMultiArrayDataType::float32), 0, "Encoder output has no frames"},
        {MLMultiArray::make({1, 1024, 0}, MLMultiArrayDataType::float32), 5, "Encoder output has no frames"},
        {MLMultiArray::make({1, 1024, 10}, MLMultiArrayDataType::float16), 10,
         "Unsupported encoder output type: Float16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        expectProcessingFailed([&] { EncoderFrameView view(c.array, c.validLength, 1024); }, c.message);
    }
}

TEST(EncoderFrameViewTest, StrideRanges) {
    auto output = frameIndexEncoderOutput(4, 3);
    EncoderFrameView view(output, 3, 4);
    std::vector<float> frame(4);
    // The buffer holds just 4 floats, so the stride must be rejected before anything is written.
    expectProcessingFailed([&] { view.copyFrame(0, frame.data(), int64_t{1} << 33); },
                           "Destination stride exceeds supported range");
    std::vector<float> memory(12, 0.0f);
    auto zeroStride = MLMultiArray::make(memory.data(), {1, 4, 3}, MLMultiArrayDataType::float32, {12, 0, 1});
    // Construction accepts the zero stride; the error is expected only from copyFrame, which is
    // why this line stands outside the checked lambda.
    EncoderFrameView broadcast(zeroStride, 3, 4);
    expectProcessingFailed([&] { broadcast.copyFrame(0, frame.data(), 1); }, "Invalid hidden stride: 0");
}

}  // namespace
}  // namespace ostrelline
