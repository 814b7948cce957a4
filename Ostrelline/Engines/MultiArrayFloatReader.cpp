// Strided, type-aware float reads of model outputs, and their arg-max.
#include "Ostrelline/Engines/MultiArrayFloatReader.hpp"

#include <limits>

#include "platform/dsp/Float16.hpp"

namespace ostrelline {

float MultiArrayFloatReader::at(std::span<const std::int64_t> indices) const {
    return static_cast<float>(array_.value(indices));
}

float MultiArrayFloatReader::atLinear(std::int64_t linearIndex) const { return array_.floatValue(linearIndex); }

std::int64_t MultiArrayFloatReader::argmax() const {
    const std::int64_t count = array_.count();
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::max();
    auto consider = [&](std::int64_t index, float value) {
        if (value > bestValue) {  // false for NaN
            bestValue = value;
            best = index;
        }
    };
    // The contiguous 32- and 16-bit outputs, the usual logits, are read straight from the data.
    if (array_.isContiguous() && array_.dataType() == coreml::MLMultiArrayDataType::float32) {
        const float* values = array_.data<const float>();
        for (std::int64_t i = 0; i < count; ++i) consider(i, values[i]);
    } else if (array_.isContiguous() && array_.dataType() == coreml::MLMultiArrayDataType::float16) {
        const std::uint16_t* values = array_.data<const std::uint16_t>();
        for (std::int64_t i = 0; i < count; ++i) consider(i, platform::dsp::halfToFloat(values[i]));
    } else {
        for (std::int64_t i = 0; i < count; ++i) consider(i, atLinear(i));
    }
    return best;
}

}  // namespace ostrelline
