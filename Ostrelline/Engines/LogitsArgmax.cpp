// The per-frame arg-max of class scores, through the strides of any float layout.
#include "Ostrelline/Engines/LogitsArgmax.hpp"

#include <string>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/VectorOps.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Reduces batch 0 of a score array to one class index per frame. The shape is checked first, since
// the loop then does pointer arithmetic with no further bounds checks. Each frame's scores reach
// maxIndex either in place or through one scratch buffer reused across frames, depending on
// element type and class stride.
std::vector<int> LogitsArgmax::argmaxPerFrame(const MLMultiArray& logits, std::int64_t frames) {
    const auto& shape = logits.shape();
    // Zero frames pass even with an empty batch dimension, because nothing is read then.
    if (shape.size() < 3 || frames < 0 || frames > shape[1] || (frames > 0 && shape[0] < 1)) {
        throw ASRError::processingFailed("Cannot take " + std::to_string(frames) + " frames of logits shaped " +
                                         MLMultiArray::shapeText(shape));
    }
    const std::int64_t classes = shape[2];
    const std::int64_t frameStride = logits.strides()[1];
    const std::int64_t classStride = logits.strides()[2];
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(frames));
    // With no classes there is nothing to compare, so each frame gets index 0 and maxIndex is not
    // called on an empty range.
    if (classes < 1) {
        ids.assign(static_cast<std::size_t>(frames), 0);
        return ids;
    }
    const std::size_t count = static_cast<std::size_t>(classes);
    std::vector<float> scores(count);  // one frame's scores when they are not contiguous 32-bit floats
    const auto type = logits.dataType();
    for (std::int64_t f = 0; f < frames; ++f) {
        // Batch 0 adds no offset, so a frame stride of 8 puts frame 3 at element 24.
        const std::int64_t base = f * frameStride;
        if (type == MLMultiArrayDataType::float32 && classStride == 1) {
            ids.push_back(static_cast<int>(platform::dsp::maxIndex(logits.data<const float>() + base, count)));
            continue;
        }
        if (type == MLMultiArrayDataType::float16 && classStride == 1) {
            platform::dsp::halfToFloat(logits.data<const std::uint16_t>() + base, scores.data(), count);
        } else {
            // Index entries other than frame and class stay 0, so for a higher rank the first
            // element of each extra dimension is read.
            std::vector<std::int64_t> full(shape.size(), 0);
            full[1] = f;
            for (std::int64_t c = 0; c < classes; ++c) {
                full[2] = c;
                scores[static_cast<std::size_t>(c)] = static_cast<float>(logits.value(full));
            }
        }
        ids.push_back(static_cast<int>(platform::dsp::maxIndex(scores.data(), count)));
    }
    return ids;
}

}  // namespace ostrelline
