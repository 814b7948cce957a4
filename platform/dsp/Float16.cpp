#include "platform/dsp/Float16.hpp"

namespace platform::dsp {

void halfToFloat(const uint16_t* source, float* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalf(const float* source, uint16_t* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

}  // namespace platform::dsp
