#pragma once

#include <cstdint>
#include <memory>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// A validated, read-only strided view over an encoder output of shape
/// [1, hidden, time] or [1, time, hidden] (32-bit float) that copies one
/// frame's hidden vector straight out of the array's memory.
class EncoderFrameView {
public:
    /// Throws `ASRError.processingFailed` for a shape other than rank 3 with
    /// batch 1, a hidden size on neither axis, no usable frames, or an element
    /// type other than 32-bit float.
    EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, int64_t validLength,
                     int64_t expectedHiddenSize);

    int64_t hiddenSize() const { return hiddenSize_; }
    /// Usable frames: min(time dimension, valid length).
    int64_t count() const { return count_; }
    int timeAxis() const { return timeAxis_; }
    int hiddenAxis() const { return hiddenAxis_; }
    int64_t timeStride() const { return timeStride_; }
    int64_t hiddenStride() const { return hiddenStride_; }

    /// Copies the `hiddenSize()` values of frame `index` to `destination`,
    /// `destinationStride` elements apart. Throws `ASRError.processingFailed`
    /// for an index outside [0, count()) or a stride out of range.
    void copyFrame(int64_t index, float* destination, int64_t destinationStride) const;

private:
    int64_t hiddenSize_ = 0;
    int64_t count_ = 0;
    std::shared_ptr<coreml::MLMultiArray> array_;
    int timeAxis_ = 2;
    int hiddenAxis_ = 1;
    int64_t timeStride_ = 0;
    int64_t hiddenStride_ = 0;
    int64_t timeBaseOffset_ = 0;
    const float* basePointer_ = nullptr;
};

}  // namespace ostrelline
