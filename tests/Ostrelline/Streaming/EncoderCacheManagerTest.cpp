/*
 * Checks the EncoderCacheManager helpers that create the zero-filled caches for a new stream and
 * those that pick the next caches out of a model output. Shapes, element types and contents are
 * verified on creation, and a shape that cannot be allocated must throw. Extraction is checked by
 * identity, with an unusable entry reported as null while the other two are still returned.
 */
#include "Ostrelline/Streaming/EncoderCacheManager.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Holds for an array without elements too, so the tests check the element count before calling it.
bool allZero(const MLMultiArray& array) {
    const auto values = array.toFloats();
    return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

TEST(EncoderCacheManagerTest, InitialCachesHaveTheShapesAndTypesAskedForAndHoldZeros) {
    const auto caches =
        EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    // Stops here if one of the three is null, since the lines below dereference them.
    ASSERT_TRUE(caches.channel && caches.time && caches.len);
    // 17 * 1 * 70 * 512 = 609280, and for the time cache 17 * 1 * 512 * 8 = 69632.
    EXPECT_EQ(caches.channel->count(), 609280);
    EXPECT_EQ(caches.time->count(), 69632);
    EXPECT_EQ(caches.len->count(), 1);
    EXPECT_EQ(caches.channel->shape(), (std::vector<int64_t>{17, 1, 70, 512}));
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
    EXPECT_TRUE(allZero(*caches.channel));
    EXPECT_TRUE(allZero(*caches.time));
    EXPECT_TRUE(allZero(*caches.len));
}

TEST(EncoderCacheManagerTest, ZeroArrayOfThePreCacheShape) {
    const auto array = EncoderCacheManager::createZeroArray({1, 128, 9}, MLMultiArrayDataType::float32);
    EXPECT_EQ(array->count(), 1152);
    EXPECT_TRUE(allZero(*array));
}

TEST(EncoderCacheManagerTest, AShapeThatCannotBeAllocatedIsRefusedWithoutAPartialTriple) {
    for (const std::vector<int64_t>& bad : {std::vector<int64_t>{17, 0, 70}, std::vector<int64_t>{-1, 4}}) {
        SCOPED_TRACE(MLMultiArray::shapeText(bad));
        EXPECT_THROW(EncoderCacheManager::createZeroArray(bad, MLMultiArrayDataType::float32), coreml::MLModelError);
        // The bad shape sits in the middle, after a valid one, so the call must throw even though
        // its first cache could be made.
        EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, 2}, bad, {1}}), coreml::MLModelError);
    }
}

TEST(EncoderCacheManagerTest, ExtractedCachesAreTheResultsOwnArraysAndAMissingOneIsEmpty) {
    const auto channel = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32);
    const auto len = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // "time_out" exists but holds a number instead of an array. The loop below expects the same
    // null for it as for a name that does not exist.
    const coreml::MLDictionaryFeatureProvider output{{"channel_out", channel},
                                                     {"time_out", coreml::MLFeatureValue::fromDouble(1.0)},
                                                     {"len_out", len}};
    for (const char* timeKey : {"time_out", "absent"}) {
        SCOPED_TRACE(timeKey);
        const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "channel_out", timeKey, "len_out");
        // Compares pointers, so a copy with equal contents would not pass.
        EXPECT_EQ(caches.channel, channel);
        EXPECT_EQ(caches.time, nullptr);
        EXPECT_EQ(caches.len, len);
    }
}

}  // namespace
}  // namespace ostrelline
