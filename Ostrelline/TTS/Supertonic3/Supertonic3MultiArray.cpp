// Supertonic3 multi-array helpers: float32 and int32 arrays from plain values, and floats back out.
#include "Ostrelline/TTS/Supertonic3/Supertonic3MultiArray.hpp"

#include <cstring>
#include <string>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"

namespace ostrelline::Supertonic3MultiArray {

namespace {

// Both makers pass through here, so shape and value count are checked in one place, before the
// array is allocated; the stage only names the caller in the error.
template <typename T>
std::shared_ptr<coreml::MLMultiArray> make(std::span<const T> values, const std::vector<int64_t>& shape,
                                           coreml::MLMultiArrayDataType type, const char* stage) {
    // An empty shape keeps the product at 1 and so takes exactly one value.
    int64_t expected = 1;
    bool overflow = false;
    for (int64_t dim : shape) {
        // The limit is tested by division before multiplying, so the product cannot wrap. A zero
        // dimension skips the division and makes the product 0; a negative one is treated like an
        // overflow.
        if (dim < 0 || (dim != 0 && expected > INT64_MAX / dim)) overflow = true;
        else expected *= dim;
    }
    if (overflow || expected != static_cast<int64_t>(values.size())) {
        throw Supertonic3Error::invalidTensorShape(
            stage, (overflow ? std::string("?") : std::to_string(expected)) + " (shape " +
                       coreml::MLMultiArray::shapeText(shape) + ")",
            std::to_string(values.size()));
    }
    auto array = coreml::MLMultiArray::make(shape, type);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape) {
    return make(values, shape, coreml::MLMultiArrayDataType::float32, "makeFloat32");
}

std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape) {
    return make(values, shape, coreml::MLMultiArrayDataType::int32, "makeInt32");
}

std::vector<float> extractFloats(const coreml::MLMultiArray& array) { return array.toFloats(); }

}  // namespace ostrelline::Supertonic3MultiArray
