/*
 * Covers two helpers around Core ML arrays and models. The cache tests follow arrays by pointer as
 * they are borrowed, returned and borrowed again, and count what stays pooled under each pair of
 * shape and element type. The last test checks the default model configuration, the models folder
 * derived from the environment, and filling arrays of different types.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "Ostrelline/ModelHub/MLArrayCache.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "platform/coreml/CoreML.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

const auto f32 = MLMultiArrayDataType::float32;

TEST(MLArrayCache, BorrowReturnAndReuse) {
    MLArrayCache cache(100);
    auto a = cache.getArray({2, 3}, f32);
    EXPECT_EQ(cache.keyCount(), 0u);  // a new array leaves the pool unchanged
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a->dataPointer()) % 64, 0u);
    // Marks one element so that the zero check below proves a reused array is cleared.
    a->setValue(4, 3.0);
    cache.returnArray(a);
    auto again = cache.getArray({2, 3}, f32);
    EXPECT_EQ(again, a);
    for (int64_t i = 0; i < again->count(); ++i) EXPECT_EQ(again->value(i), 0.0);
    // Shape order and element type make different keys.
    cache.returnArray(again);
    EXPECT_EQ(cache.pooledCount({3, 2}, f32), 0u);
    EXPECT_NE(cache.getArray({3, 2}, f32), again);
    EXPECT_NE(cache.getArray({2, 3}, MLMultiArrayDataType::float16), again);
    // Requests for the other two keys must not have taken the pooled array, so the original one is
    // still there to be handed out.
    EXPECT_EQ(cache.getArray({2, 3}, f32), again);
}

TEST(MLArrayCache, LimitsPerKeyAndPrewarming) {
    MLArrayCache cache(100);
    // Each shape gets five arrays. The cache holds 100 in all, and a key may keep an equal share
    // of that: with three keys, 100 / 3 = 33, which is 5 prewarmed plus the 28 returned below.
    cache.prewarm({{{1}, f32}, {{2}, f32}, {{3}, f32}});
    EXPECT_EQ(cache.pooledCount({1}, f32), 5u);
    cache.prewarm({{{1}, f32}});
    EXPECT_EQ(cache.pooledCount({1}, f32), 5u);  // replaced, not added
    // Fill key [1] to 33 with three keys present: the next one is dropped.
    for (int i = 0; i < 28; ++i) cache.returnArray(MLMultiArray::make({1}, f32));
    EXPECT_EQ(cache.pooledCount({1}, f32), 33u);
    cache.returnArray(MLMultiArray::make({1}, f32));
    EXPECT_EQ(cache.pooledCount({1}, f32), 33u);
    cache.clear();
    EXPECT_EQ(cache.keyCount(), 0u);

    std::vector<std::pair<std::vector<int64_t>, MLMultiArrayDataType>> many;
    for (int64_t i = 1; i <= 150; ++i) many.push_back({{i}, f32});
    // With 150 shapes the share is 100 / 150 = 0, so the keys exist but hold no arrays.
    cache.prewarm(many);
    EXPECT_EQ(cache.keyCount(), 150u);
    EXPECT_EQ(cache.pooledCount({7}, f32), 0u);
    // Shape 4 still gets its five arrays although 150 keys are present, because the share here
    // follows the shapes passed in this call.
    cache.prewarm({{{-1}, f32}, {{4}, f32}});  // a failing entry is skipped
    EXPECT_EQ(cache.pooledCount({4}, f32), 5u);
    EXPECT_EQ(&sharedMLArrayCache(), &sharedMLArrayCache());
    EXPECT_EQ(sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLModelConfigurationUtils, ConfigurationDirectoryAndReset) {
    auto config = MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(config->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(config->allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(config->functionName.has_value());

    // The value is copied because setenv may overwrite the text getenv points to. Afterwards the
    // pointer serves only to tell whether the variable was set, so that it can be unset again if
    // it was not.
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", "/tmp/velmora-xdg", 1);
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), std::filesystem::path("/tmp/velmora-xdg/Ostrelline/Models"));
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3),
              std::filesystem::path("/tmp/velmora-xdg/Ostrelline/Models") / Repo(Repo::parakeetV3).folderName());
    if (previous) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");

    auto ints = MLMultiArray::make({3}, MLMultiArrayDataType::int32);
    // The fill value is converted to the element type, so 1.5 loses its fraction in an int32
    // array.
    reset(*ints, 1.5);
    EXPECT_EQ(ints->toInt32s(), (std::vector<int32_t>{1, 1, 1}));
    auto floats = MLMultiArray::make({2}, f32);
    reset(*floats, 1.5);
    EXPECT_EQ(floats->toFloats(), (std::vector<float>{1.5f, 1.5f}));
    // After the same call a float16 array reads back as zeros, not as 1.5.
    auto halves = MLMultiArray::make({2}, MLMultiArrayDataType::float16);
    reset(*halves, 1.5);
    EXPECT_EQ(halves->toFloats(), (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace ostrelline
