/*
 * Checks how strides are padded and how aligned, zeroed arrays are allocated, indexed and refused.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArrayDataType;

TEST(ANEMemoryUtilsTest, AlignedStrides) {
    struct Case {
        std::vector<int64_t> shape;
        std::vector<int64_t> strides;
    };
    // The last dimension is rounded up to 16 elements before the outer strides are multiplied out:
    // 20 becomes 32, so the strides are 32 and 3 * 32 = 96. A last dimension of 1 takes 16, giving
    // 640 * 16 = 10240.
    const Case cases[] = {
        {{2, 3, 20}, {96, 32, 1}}, {{1, 640}, {640, 1}}, {{7}, {1}}, {{}, {}},
        {{4, 16}, {16, 1}},        {{1, 640, 1}, {10240, 16, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
}

TEST(ANEMemoryUtilsTest, AlignedArraysAreZeroedAndOwnTheirMemory) {
    auto array = ANEMemoryUtils::createAlignedArray({2, 3, 20}, MLMultiArrayDataType::float32, true);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % ANEMemoryUtils::aneAlignment, 0u);
    EXPECT_EQ(array->strides(), (std::vector<int64_t>{96, 32, 1}));
    const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
    // 768 bytes is the padded size, 2 * 96 floats of 4 bytes, so the padding after each row is
    // read as well as the 480 bytes of elements.
    for (int i = 0; i < 768; ++i) ASSERT_EQ(bytes[i], 0) << i;
    array->setValue({1, 2, 19}, 4.0);
    // Index {1, 2, 19} lands at 1 * 96 + 2 * 32 + 19 through the padded strides.
    EXPECT_EQ(array->data<float>()[96 + 64 + 19], 4.0f);

    auto tiny = ANEMemoryUtils::createAlignedArray({5}, MLMultiArrayDataType::float16, true);
    EXPECT_EQ(tiny->count(), 5);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::float64), 8u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);

    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({-1, 4}, MLMultiArrayDataType::float32, true),
                 ANEMemoryUtils::ANEMemoryError);
    // 2^40 * 2^40 is 2^80 elements, more than 64 bits can count, so the size must be refused
    // before it wraps.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({int64_t{1} << 40, int64_t{1} << 40},
                                                    MLMultiArrayDataType::float32, true),
                 ANEMemoryUtils::ANEMemoryError);
}

}  // namespace
}  // namespace ostrelline
