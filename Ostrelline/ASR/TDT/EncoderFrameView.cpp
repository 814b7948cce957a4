// A checked strided view over an encoder output that copies out one frame's hidden vector.
#include "Ostrelline/ASR/TDT/EncoderFrameView.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <cblas.h>

#include "Ostrelline/ASR/TDT/TdtErrors.hpp"

namespace ostrelline {

namespace {

// Lets callers read an encoder output frame by frame, whichever of its last two axes is time. The
// constructor checks rank, batch, hidden size, frame count and element type, then keeps the axes,
// strides and a raw pointer into the array. copyFrame works from those stored values, checking the
// index and strides before it copies. The raw pointer stays usable because the view shares
// ownership of the array.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

EncoderFrameView::EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput,
                                   int64_t validLength, int64_t expectedHiddenSize)
    : array_(std::move(encoderOutput)) {
    if (!array_) throwProcessingFailed("Invalid encoder output shape: []");
    const auto& shape = array_->shape();
    if (shape.size() != 3) {
        throwProcessingFailed("Invalid encoder output shape: " + coreml::MLMultiArray::shapeText(shape));
    }
    if (shape[0] != 1) throwProcessingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // Axis 1 is tested first, so a square output such as [1, 512, 512] with an expected size of
    // 512 is read as hidden by time.
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis_ = 1;
        timeAxis_ = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis_ = 2;
        timeAxis_ = 1;
    } else {
        throwProcessingFailed("Encoder hidden size mismatch: " + coreml::MLMultiArray::shapeText(shape) +
                              ", expected " + std::to_string(expectedHiddenSize));
    }
    const auto& strides = array_->strides();
    timeStride_ = strides[static_cast<std::size_t>(timeAxis_)];
    hiddenStride_ = strides[static_cast<std::size_t>(hiddenAxis_)];
    const int64_t frames = shape[static_cast<std::size_t>(timeAxis_)];
    // With 188 frames and a validLength of 150, indexes 0 to 149 are readable; a validLength of
    // zero or less ends in the throw below.
    count_ = std::min(frames, validLength);
    if (count_ < 1) throwProcessingFailed("Encoder output has no frames");
    if (array_->dataType() != coreml::MLMultiArrayDataType::float32) {
        throwProcessingFailed("Unsupported encoder output type: " +
                              coreml::dataTypeName(array_->dataType()));
    }
    basePointer_ = array_->data<const float>();
    timeBaseOffset_ = timeStride_ < 0 ? timeStride_ * (frames - 1) : 0;
    hiddenSize_ = expectedHiddenSize;
}

void EncoderFrameView::copyFrame(int64_t index, float* destination, int64_t destinationStride) const {
    if (index < 0 || index >= count_) {
        throwProcessingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    const float* source = basePointer_ + index * timeStride_ + timeBaseOffset_;
    if (hiddenStride_ == 0) throwProcessingFailed("Invalid hidden stride: 0");
    // The BLAS call takes blasint arguments, which may be 32 bits wide, so the casts could cut
    // larger values.
    if (!fitsInt32(hiddenSize_)) throwProcessingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throwProcessingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throwProcessingFailed("Destination stride exceeds supported range");
    if (hiddenStride_ == 1 && destinationStride == 1) {
        if (source != destination) {
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
        }
        return;
    }
    // In a packed [1, 512, 188] array the hidden stride is 188 and the time stride 1, so frame 3
    // is gathered from offsets 3, 191, 379 and so on.
    cblas_scopy(static_cast<blasint>(hiddenSize_), source, static_cast<blasint>(hiddenStride_),
                destination, static_cast<blasint>(destinationStride));
}

}  // namespace ostrelline
