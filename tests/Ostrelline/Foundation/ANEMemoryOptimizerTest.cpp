/*
 * Checks the shared array memory behind the diarizer: aligned arrays with padded rows, views that
 * alias part of another array, copies between layouts, and a pool that hands out one buffer per
 * key. The utility functions report failures as ANEMemoryError, while the optimizer reports its
 * own as DiarizerError, so the bounds cases are run against both. The provider tests then pass
 * arrays from one model's outputs to the next model's inputs and compare pointers to show that
 * nothing was copied. The last test fixes the error texts.
 */
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"
#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Runs the call and returns the kind of the DiarizerError it throws; other exception types pass
// through. If nothing is thrown, the failure is recorded first and the returned kind only serves
// to give the function a value.
DiarizerError::Kind diarizerKind(const std::function<void()>& f) {
    try {
        f();
    } catch (const DiarizerError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Kind::notInitialized;
}

TEST(ANEMemoryUtilsViews, ZeroCopyViewsShareMemoryAndStayInBounds) {
    // Each row of 20 floats is padded to 32 slots, so the strides are 96, 32 and 1, and the
    // storage holds 2 x 3 x 32 = 192.
    auto source = ANEMemoryUtils::createAlignedArray({2, 3, 20}, MLMultiArrayDataType::float32, true);  // 192 slots
    // Offsets count storage slots, padding included, so 32 is the start of the second row, element
    // {0, 1, 0}.
    auto view = ANEMemoryUtils::createZeroCopyView(source, 32, {20});
    view->setValue(0, 7.0);
    EXPECT_EQ(source->value({0, 1, 0}), 7.0);
    // A stride of 96 steps over a whole block of three padded rows, so this view pairs the first
    // row of each block.
    auto strided = ANEMemoryUtils::createZeroCopyView(source, 0, {2, 20}, std::vector<int64_t>{96, 1});
    EXPECT_EQ(strided->value({0, 0}), 0.0);
    // Without strides the view is dense: 2 x 16 = 32 elements from slot 160 end exactly at 192.
    // One slot further on, the last element falls outside.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(source, 192 - 32, {2, 16}));
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 192 - 31, {2, 16}), ANEMemoryUtils::ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {4}), ANEMemoryUtils::ANEMemoryError);
    // Offsets and extents whose sums or products do not fit in 64 bits never pass the bounds check.
    constexpr int64_t huge = std::numeric_limits<int64_t>::max();
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, huge - 2, {4}), ANEMemoryUtils::ANEMemoryError);
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {3}, std::vector<int64_t>{huge / 2}),
                 ANEMemoryUtils::ANEMemoryError);
    // The last element would sit at 2 x (huge / 2) + 1, which is `huge` itself, so adding one to
    // get the slot count would already wrap.
    EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 0, {1, 3, 2}, std::vector<int64_t>{0, huge / 2, 1}),
                 ANEMemoryUtils::ANEMemoryError);
    // A view that outlives nothing: dropping it leaves the source intact.
    view.reset();
    EXPECT_EQ(source->value({0, 1, 0}), 7.0);
}

TEST(ANEMemoryUtilsViews, StrideAwareCopyBetweenLayouts) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
    // The index counts logical elements and skips padding, and each gets its own value, so a
    // misplaced element would show in the comparison.
    for (int64_t i = 0; i < padded->count(); ++i) padded->setValue(i, static_cast<double>(i));
    auto dense = MLMultiArray::make({2, 3, 5}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(*padded, *dense);
    // toFloats reads in logical order, which makes arrays with different strides comparable.
    EXPECT_EQ(dense->toFloats(), padded->toFloats());
    auto twin = ANEMemoryUtils::createAlignedArray({2, 3, 5}, MLMultiArrayDataType::float32, true);
    ANEMemoryUtils::strideAwareCopy(*padded, *twin);  // equal strides: one block
    EXPECT_EQ(twin->toFloats(), padded->toFloats());
    auto other = MLMultiArray::make({3, 5}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(*padded, *other);  // shape mismatch: left alone
    EXPECT_EQ(other->value(0), 0.0);
}

TEST(ANEMemoryUtilsViews, ConvertToFloat16) {
    auto source = ANEMemoryUtils::createAlignedArray({2, 3}, MLMultiArrayDataType::float32, true);
    // The values run from 0 to 2.5 in halves, all exact in float16, so the converted array can be
    // compared without a tolerance.
    for (int64_t i = 0; i < 6; ++i) source->setValue(i, 0.5 * static_cast<double>(i));
    auto half = ANEMemoryUtils::convertToFloat16(*source);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half->toFloats(), source->toFloats());
    auto doubles = MLMultiArray::make({2}, MLMultiArrayDataType::float64);
    try {
        ANEMemoryUtils::convertToFloat16(*doubles);
        ADD_FAILURE();
    } catch (const ANEMemoryUtils::ANEMemoryError& e) {
        EXPECT_EQ(e.kind(), ANEMemoryUtils::ANEMemoryError::Kind::unsupportedDataType);
    }
    prefetchToNeuralEngine(*half);
}

TEST(ANEMemoryOptimizer, PoolIdentityReplacementAndClearing) {
    // The pool keeps one array per key. The same key, shape and type return the same pointer; a
    // change in shape or type replaces the entry.
    ANEMemoryOptimizer optimizer;
    auto a = optimizer.getPooledBuffer("mel", {1, 80}, MLMultiArrayDataType::float32);
    // The value at index 3 is a marker: it must survive a repeated request and be absent from the
    // replacement.
    a->setValue(3, 1.0);
    EXPECT_EQ(optimizer.getPooledBuffer("mel", {1, 80}, MLMultiArrayDataType::float32), a);
    EXPECT_EQ(a->value(3), 1.0);  // not cleared
    auto b = optimizer.getPooledBuffer("mel", {1, 81}, MLMultiArrayDataType::float32);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->value(3), 0.0);
    EXPECT_EQ(optimizer.getPooledBuffer("mel", {1, 81}, MLMultiArrayDataType::float32), b);
    EXPECT_NE(optimizer.getPooledBuffer("mel", {1, 81}, MLMultiArrayDataType::float16), b);
    // The request before this left a float16 array under the key, so a fresh float32 one is put in
    // its place. `b` is still held here, so its address can't be reused and the pointer comparison
    // below is reliable.
    optimizer.initializePooledBuffer("mel", {1, 81}, MLMultiArrayDataType::float32);
    EXPECT_NE(optimizer.getPooledBuffer("mel", {1, 81}, MLMultiArrayDataType::float32), b);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
    EXPECT_EQ(b->value(0), 0.0);  // handed-out arrays stay valid
    // A negative dimension is reported as a failed allocation.
    EXPECT_EQ(diarizerKind([&] { optimizer.createAlignedArray({-1}, MLMultiArrayDataType::float32); }),
              DiarizerError::Kind::memoryAllocationFailed);
    // Concurrent callers of one key get one array.
    std::vector<std::shared_ptr<MLMultiArray>> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock. `i` is captured by value
    // because the loop goes on changing it, and the slots are read only after all threads have
    // joined.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = optimizer.getPooledBuffer("k", {64}, MLMultiArrayDataType::float32); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(ANEMemoryOptimizer, ViewsAndCopies) {
    ANEMemoryOptimizer optimizer;
    auto source = MLMultiArray::make({100}, MLMultiArrayDataType::float32);
    source->setValue(95, 5.0);
    // The shape comes before the offset here, the reverse of ANEMemoryUtils. 90 + 10 just fits the
    // 100 elements; an offset of 91 doesn't.
    auto view = optimizer.createZeroCopyView(source, {10}, 90);
    EXPECT_EQ(view->value(5), 5.0);
    try {
        optimizer.createZeroCopyView(source, {10}, 91);
        ADD_FAILURE();
    } catch (const DiarizerError& e) {
        EXPECT_EQ(e.description(), "Array bounds exceeded for zero-copy view.");
    }
    EXPECT_EQ(diarizerKind([&] { optimizer.createZeroCopyView(source, {10}, -1); }), DiarizerError::Kind::invalidArrayBounds);
    // Neither a sum nor an element count that wraps past 64 bits passes the bounds check.
    EXPECT_EQ(diarizerKind([&] { optimizer.createZeroCopyView(source, {10}, std::numeric_limits<int64_t>::max() - 5); }),
              DiarizerError::Kind::invalidArrayBounds);
    // 2^32 x 2^32 is 2^64, which wraps to an element count of 0 and would seem to fit anywhere.
    EXPECT_EQ(diarizerKind([&] { optimizer.createZeroCopyView(source, {int64_t{1} << 32, int64_t{1} << 32}, 0); }),
              DiarizerError::Kind::invalidArrayBounds);

    auto destination = MLMultiArray::fromValues({10}, MLMultiArrayDataType::float32, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    const std::vector<float> samples = {1, 2, 3};
    // The samples land at 4 to 6, and the flag clears everything after them, 7 to 9. Elements
    // before the offset keep their values.
    optimizer.optimizedCopy(samples, *destination, 4, true);
    EXPECT_EQ(destination->toFloats(), (std::vector<float>{9, 9, 9, 9, 1, 2, 3, 0, 0, 0}));
    // Only one slot is left at offset 9, so the copy is cut to the first sample.
    optimizer.optimizedCopy(samples, *destination, 9, false);
    EXPECT_EQ(destination->value(9), 1.0);
    optimizer.optimizedCopy(samples, *destination, 11, true);  // outside: nothing happens
    EXPECT_EQ(destination->value(9), 1.0);
    auto ints = MLMultiArray::make({4}, MLMultiArrayDataType::int32);
    // An int32 destination is left untouched, not converted: the first sample is 1, yet element 0
    // stays 0.
    optimizer.optimizedCopy(samples, *ints, 0, false);
    EXPECT_EQ(ints->value(0), 0.0);
}

TEST(ZeroCopyProviders, ChainAndBatch) {
    auto a = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    auto b = MLMultiArray::make({4}, MLMultiArrayDataType::float32);
    coreml::MLDictionaryFeatureProvider outputs{{"embedding", a}};
    auto chained = ZeroCopyDiarizerFeatureProvider::chain(outputs, "embedding", "input", {{"input", b}, {"extra", b}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->multiArrayValue("input"), a);  // passed on, not copied; replaces the entry
    EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"extra", "input"}));
    // A missing output gives a null provider instead of an exception, so callers must test the
    // result before using it.
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(outputs, "missing", "input"), nullptr);
    auto single = ZeroCopyFeatureProvider::chain(outputs, "embedding", "x");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->featureNames(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(single->multiArrayValue("x"), a);
    // Waveforms and masks are paired by index up to the shorter list: three and two give two
    // providers.
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({a, b, a}, {b, a});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->multiArrayValue("waveform"), b);
    EXPECT_EQ(batch[1]->multiArrayValue("mask"), a);
}

TEST(DiarizerErrorTest, Descriptions) {
    // Only processingFailed carries a detail of its own; the other errors take their fixed text
    // from the kind alone.
    const std::pair<DiarizerError, const char*> cases[] = {
        {DiarizerError::processingFailed("x"), "Processing failed: x"},
        {DiarizerError(DiarizerError::Kind::notInitialized), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError(DiarizerError::Kind::modelDownloadFailed), "Failed to download required models."},
        {DiarizerError(DiarizerError::Kind::modelCompilationFailed), "Failed to compile CoreML models."},
        {DiarizerError(DiarizerError::Kind::embeddingExtractionFailed), "Failed to extract speaker embedding from audio."},
        {DiarizerError(DiarizerError::Kind::invalidAudioData), "Invalid audio data provided."},
        {DiarizerError(DiarizerError::Kind::memoryAllocationFailed), "Failed to allocate ANE-aligned memory."},
        {DiarizerError(DiarizerError::Kind::invalidArrayBounds), "Array bounds exceeded for zero-copy view."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // what() has to give the same text as description(), since handlers that catch
        // std::exception see only what().
        EXPECT_STREQ(error.what(), text);
    }
}

}  // namespace
}  // namespace ostrelline
