/*
 * Checks the memory a TDT decoder carries between windows and the lookup of a duration from its
 * bin index. The state holds its two LSTM tensors by shared pointer, so copies see each other's
 * writes; reset() clears those tensors in place, while update() swaps in the tensors a model
 * returned. The duration lookup is tested by itself and throws for an index outside the list.
 */
#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/TDT/TdtDurationMapping.hpp"
#include "ProcessingFailed.hpp"

namespace ostrelline {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

bool allZero(const MLMultiArray& array) {
    for (float v : array.toFloats()) {
        if (v != 0.0f) return false;
    }
    return true;
}

TEST(TdtDecoderStateTest, FreshStateHasZeroedAlignedTensors) {
    TdtDecoderState state(2);
    for (const auto& tensor : {state.hiddenState, state.cellState}) {
        ASSERT_TRUE(tensor);
        EXPECT_EQ(tensor->shape(), (std::vector<int64_t>{2, 1, 640}));
        EXPECT_EQ(tensor->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tensor->dataPointer()) % 64, 0u);
        EXPECT_TRUE(allZero(*tensor));
    }
    // Two pointers to one tensor would let cell and hidden values overwrite each other.
    EXPECT_NE(state.hiddenState, state.cellState);
    EXPECT_TRUE(state.isFresh());
    EXPECT_FALSE(state.timeJump.has_value());
    EXPECT_EQ(TdtDecoderState::make(1).hiddenState->shape(), (std::vector<int64_t>{1, 1, 640}));
}

TEST(TdtDecoderStateTest, ResetZeroesInPlaceAndClearsTheRest) {
    TdtDecoderState state(2);
    const auto hidden = state.hiddenState;
    const auto cell = state.cellState;
    hidden->setValue(5, 3.0);
    // 1279 is the last of the 2 × 1 × 640 values, so a reset that stopped after the first layer
    // would be noticed.
    cell->setValue(1279, -2.0);
    state.lastToken = 7;
    state.predictorOutput = MLMultiArray::make({1, 640, 1}, MLMultiArrayDataType::float32);
    state.timeJump = 4;
    TdtDecoderState copy = state;  // copies share the tensors
    EXPECT_EQ(copy.hiddenState->value(5), 3.0);

    state.reset();
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
    EXPECT_TRUE(allZero(*hidden));
    EXPECT_TRUE(allZero(*cell));
    EXPECT_TRUE(state.isFresh());
    EXPECT_FALSE(state.timeJump.has_value());
    // The copy sees the zero because reset() wrote into the shared tensor; a new tensor would have
    // left 3 here.
    EXPECT_EQ(copy.hiddenState->value(5), 0.0);
}

TEST(TdtDecoderStateTest, UpdateTakesOnlyThePresentOutputs) {
    TdtDecoderState state(1);
    const auto oldCell = state.cellState;
    auto newHidden = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
    // c_out is present but holds a number, not an array, so update() leaves the cell tensor as it
    // was.
    coreml::MLDictionaryFeatureProvider output{{"h_out", newHidden},
                                               {"c_out", coreml::MLFeatureValue::fromDouble(1.0)}};
    state.update(output);
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, oldCell);
}

TEST(TdtDurationMappingTest, MapsWithinTheListAndRefusesOutside) {
    const std::vector<std::int64_t> bins{0, 1, 2, 3, 4};
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(2, bins), 2);
    EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
    testing::expectProcessingFailed([&] { TdtDurationMapping::mapDurationBin(5, bins); },
                                    "Duration bin index out of range: 5");
    testing::expectProcessingFailed([&] { TdtDurationMapping::mapDurationBin(-1, bins); },
                                    "Duration bin index out of range: -1");
    // An empty list has no valid index, not even 0.
    testing::expectProcessingFailed([&] { TdtDurationMapping::mapDurationBin(0, {}); },
                                    "Duration bin index out of range: 0");
}

}  // namespace
}  // namespace ostrelline
