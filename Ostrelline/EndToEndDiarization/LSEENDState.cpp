// The LS-EEND recurrent state: six aligned arrays, zeroed, copied deep.
#include "Ostrelline/EndToEndDiarization/LSEENDState.hpp"

#include <cstring>

#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Allocates, zeroes and duplicates the six tensors that carry the model's memory from one step to
// the next. The metadata constructor sizes fresh arrays and then resets them, while the other
// constructor adopts existing arrays, which is how the returning copy builds its result. Both copy
// forms respect strides, so source and target may be padded differently. Reset and both copies
// dereference all six pointers, so none may be null by then.
std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape) {
    return ANEMemoryUtils::createAlignedArray(std::move(shape), MLMultiArrayDataType::float32, true);
}

void clear(MLMultiArray& array) {
    if (array.dataPointer() == nullptr) return;
    // The extent counts elements, so it is scaled to bytes: 100 float32 elements clear 400 bytes,
    // and all-zero bytes read back as 0.0.
    std::memset(array.dataPointer(), 0,
                static_cast<std::size_t>(array.storageExtent()) * coreml::elementSize(array.dataType()));
}

std::shared_ptr<MLMultiArray> duplicate(const MLMultiArray& source) {
    // The new array may have other strides than the source, so the values cannot be moved as one
    // block of bytes.
    auto copy = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
    ANEMemoryUtils::strideAwareCopy(source, *copy);
    return copy;
}

}  // namespace

LSEENDState::LSEENDState(const LSEENDMetadata& m)
    : encRetKv(zeros({m.encNLayers, 1, m.nHeads, m.headDim(), m.headDim()})),
      encRetScale(zeros({m.encNLayers, 1})),
      encConvCache(zeros({m.encNLayers, 1, m.convKernelSize, m.nUnits})),
      cnnWindow(zeros({1, m.nUnits, 2 * m.convDelay})),
      decRetKv(zeros({m.decNLayers, m.maxNspks, m.nHeads, m.headDim(), m.headDim()})),
      decRetScale(zeros({m.decNLayers, 1})) {
    reset();
}

LSEENDState::LSEENDState(std::shared_ptr<MLMultiArray> encRetKv, std::shared_ptr<MLMultiArray> encRetScale,
                         std::shared_ptr<MLMultiArray> encConvCache, std::shared_ptr<MLMultiArray> cnnWindow,
                         std::shared_ptr<MLMultiArray> decRetKv, std::shared_ptr<MLMultiArray> decRetScale)
    : encRetKv(std::move(encRetKv)),
      encRetScale(std::move(encRetScale)),
      encConvCache(std::move(encConvCache)),
      cnnWindow(std::move(cnnWindow)),
      decRetKv(std::move(decRetKv)),
      decRetScale(std::move(decRetScale)) {}

void LSEENDState::reset() {
    // The arrays are cleared in place, so whoever shares one of these pointers sees the zeros too.
    for (const auto* array : {&encRetKv, &encRetScale, &encConvCache, &cnnWindow, &decRetKv, &decRetScale})
        clear(**array);
}

LSEENDState LSEENDState::copy() const {
    return LSEENDState(duplicate(*encRetKv), duplicate(*encRetScale), duplicate(*encConvCache), duplicate(*cnnWindow),
                       duplicate(*decRetKv), duplicate(*decRetScale));
}

// Writes into the arrays `other` already holds and leaves its pointers unchanged.
void LSEENDState::copy(LSEENDState& other) const {
    ANEMemoryUtils::strideAwareCopy(*encRetKv, *other.encRetKv);
    ANEMemoryUtils::strideAwareCopy(*encRetScale, *other.encRetScale);
    ANEMemoryUtils::strideAwareCopy(*encConvCache, *other.encConvCache);
    ANEMemoryUtils::strideAwareCopy(*cnnWindow, *other.cnnWindow);
    ANEMemoryUtils::strideAwareCopy(*decRetKv, *other.decRetKv);
    ANEMemoryUtils::strideAwareCopy(*decRetScale, *other.decRetScale);
}

}  // namespace ostrelline
