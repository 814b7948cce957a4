/*
 * Checks the array, feature and shape-constraint types of the coreml layer. Arrays are built three
 * ways, zeroed from a shape, over a caller's buffer with strides, or from a list of values, then
 * read and written by linear index or by coordinates. The strided and deleter tests share memory
 * with the array, so they can watch writes and release from outside. The provider and constraint
 * tests need no model file.
 */
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"

using namespace coreml;

TEST(MLMultiArray, DataTypeRawValues) {
    // The float values are 65536 plus the bit width, so float16 is 65536 + 16; int32 is 131072 +
    // 32.
    EXPECT_EQ(rawValue(MLMultiArrayDataType::float16), 65552);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::float32), 65568);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::float64), 65600);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::int32), 131104);
    EXPECT_EQ(parseMLMultiArrayDataType(65552), MLMultiArrayDataType::float16);
    EXPECT_EQ(parseMLMultiArrayDataType(1), std::nullopt);
    EXPECT_EQ(rawValue(MLComputeUnits::cpuAndNeuralEngine), 3);
}

TEST(MLMultiArray, MadeByShapeIsContiguousAndZeroed) {
    auto a = MLMultiArray::make({2, 3, 4}, MLMultiArrayDataType::float32);
    EXPECT_EQ(a->count(), 24);
    // Strides count elements, not bytes, with the last dimension fastest: 3 * 4 = 12, then 4, then
    // 1.
    EXPECT_EQ(a->strides(), (std::vector<int64_t>{12, 4, 1}));
    EXPECT_TRUE(a->isContiguous());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->dataPointer()) % 64, 0u);
    for (int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->value(i), 0.0);
    // An empty shape has an empty product of dimensions, so it holds one element, not none.
    auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::int32);
    EXPECT_EQ(scalar->count(), 1);
    EXPECT_THROW(MLMultiArray::make({2, -1}, MLMultiArrayDataType::float32), MLModelError);
}

TEST(MLMultiArray, StridedAccessHonoursStrides) {
    // A 2x3 view over a 2x4 padded buffer.
    std::vector<float> storage = {0, 1, 2, -1, 3, 4, 5, -1};
    // Row 1 starts at storage[4], so the -1 at index 3 is padding that toFloats must skip.
    auto view = MLMultiArray::make(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {4, 1});
    EXPECT_FALSE(view->isContiguous());
    EXPECT_EQ(view->toFloats(), (std::vector<float>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(view->value({1, 2}), 5.0);
    // Linear index 3 counts logical elements: it is {1, 0}, stored at 1 * 4 + 0 = 4.
    view->setValue(3, 9.0);
    EXPECT_EQ(storage[4], 9.0f);
    view->setValue({0, 2}, 7.0);
    EXPECT_EQ(storage[2], 7.0f);
    // One past the last reachable element: 1 * 4 + 2 * 1 + 1 = 7, leaving out the final padding.
    EXPECT_EQ(view->storageExtent(), 7);
    // Index 6 equals the count, so it throws although storage[6] exists.
    EXPECT_THROW(view->value(6), MLModelError);
    EXPECT_THROW(view->value({2, 0}), MLModelError);
    EXPECT_THROW(view->value({0}), MLModelError);
}

TEST(MLMultiArray, Float16AndIntegerElements) {
    auto h = MLMultiArray::make({3}, MLMultiArrayDataType::float16);
    h->setValue(0, 0.1);
    EXPECT_FLOAT_EQ(h->floatValue(0), 0.0999755859375f);  // nearest half
    EXPECT_EQ(h->data<uint16_t>()[0], 0x2E66);
    // Conversion truncates toward zero, and 3e10 saturates at the int32 maximum.
    auto i = MLMultiArray::fromValues({3}, MLMultiArrayDataType::int32, {1.9f, -1.9f, 3e10f});
    EXPECT_EQ(i->toInt32s(), (std::vector<int32_t>{1, -1, 2147483647}));
}

TEST(MLMultiArray, DeleterRunsOnceWhenReleased) {
    int calls = 0;
    void* memory = std::malloc(16);
    {
        auto a = MLMultiArray::make(memory, {4}, MLMultiArrayDataType::float32, {1}, [&](void* p) {
            ++calls;
            std::free(p);
        });
        // Copying shares ownership, so the deleter waits for both handles to go.
        auto copy = a;
    }
    EXPECT_EQ(calls, 1);
}

TEST(MLFeatureProvider, DictionaryKeepsInsertionOrderAndShares) {
    auto a = MLMultiArray::make({1}, MLMultiArrayDataType::float32);
    MLDictionaryFeatureProvider p{{"z", a}, {"a", MLFeatureValue::fromInt64(4)}};
    p.set("m", MLFeatureValue::fromString("s"));
    // Setting an existing name keeps its first position.
    p.set("z", a);
    EXPECT_EQ(p.featureNames(), (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(p.multiArrayValue("z"), a);
    EXPECT_EQ(p.featureValue("a")->int64Value(), 4);
    EXPECT_EQ(p.featureValue("a")->multiArrayValue(), nullptr);
    EXPECT_FALSE(p.featureValue("missing").has_value());
}

TEST(MLModelDescription, ShapeConstraints) {
    MLMultiArrayConstraint fixed{{1, 4}, MLMultiArrayDataType::float32, {}};
    EXPECT_TRUE(fixed.allowsShape(std::vector<int64_t>{1, 4}));
    EXPECT_FALSE(fixed.allowsShape(std::vector<int64_t>{1, 5}));
    MLMultiArrayConstraint ranged{{1, 4}, MLMultiArrayDataType::float32, {}};
    ranged.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    // An upper bound of -1 means unlimited, so 4000 passes.
    ranged.shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, -1}};
    EXPECT_TRUE(ranged.allowsShape(std::vector<int64_t>{1, 4000}));
    EXPECT_FALSE(ranged.allowsShape(std::vector<int64_t>{2, 4}));
    EXPECT_FALSE(ranged.allowsShape(std::vector<int64_t>{1}));
    MLMultiArrayConstraint enumerated{{1}, MLMultiArrayDataType::float32, {}};
    enumerated.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
    // Only listed shapes pass: 3 is refused although it lies between 2 and 4.
    enumerated.shapeConstraint.enumeratedShapes = {{1}, {2}, {4}};
    EXPECT_TRUE(enumerated.allowsShape(std::vector<int64_t>{4}));
    EXPECT_FALSE(enumerated.allowsShape(std::vector<int64_t>{3}));
}
