// Reading and making the small arrays exchanged with the PocketTTS models.
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"

#include <algorithm>
#include <cstring>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "platform/dsp/Float16.hpp"

namespace ostrelline::pockettts {

// Moves float data between model arrays and plain vectors. On the way out, a length check comes
// first, then a bulk copy or half-float conversion for dense storage and an element-by-element
// read for anything else; the throwing variant turns an absent or short output into a processing
// error. On the way in, values are copied to the front of a new float32 array, and the
// conditioning helper cuts a row window that it passes through that same path.
std::optional<std::vector<float>> readFloats(const coreml::MLMultiArray& array, std::int64_t count) {
    if (count < 0 || array.count() < count) return std::nullopt;
    std::vector<float> values(static_cast<std::size_t>(count));
    if (count == 0) return values;
    const bool dense = array.isContiguous() && array.storageExtent() >= count;
    if (dense && array.dataType() == coreml::MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else if (dense && array.dataType() == coreml::MLMultiArrayDataType::float16) {
        platform::dsp::halfToFloat(array.data<std::uint16_t>(), values.data(), values.size());
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.floatValue(i);
    }
    return values;
}

std::vector<float> requireFloats(const coreml::MLFeatureProvider& output, const std::string& name, std::int64_t count,
                                 const std::string& missingMessage) {
    const auto array = output.multiArrayValue(name);
    if (!array) throw PocketTTSError::processingFailed(missingMessage);
    // Too few values come back as an empty optional rather than an exception, so the message can
    // be built here, where the output's name is known.
    auto values = readFloats(*array, count);
    if (!values)
        throw PocketTTSError::processingFailed("Output " + name + " holds " + std::to_string(array->count()) +
                                               " values, expected " + std::to_string(count));
    // The vector sits inside the optional, so without the explicit move it would be copied.
    return std::move(*values);
}

std::shared_ptr<coreml::MLMultiArray> floatArray(std::vector<std::int64_t> shape, std::span<const float> values) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    // Clamping to the smaller count keeps the copy inside the new array when more values arrive
    // than the shape holds.
    const std::size_t n = std::min(values.size(), static_cast<std::size_t>(array->count()));
    if (n) std::memcpy(array->dataPointer(), values.data(), n * sizeof(float));
    return array;
}

// With 300 rows of conditioning, start 256 and rows 256, from is 262144 and 45056 floats remain,
// so 44 rows are copied and the other 212 stay zero.
std::shared_ptr<coreml::MLMultiArray> conditioningBlock(std::span<const float> flatConditioning, int start, int rows) {
    constexpr std::size_t width = PocketTtsConstants::embeddingDim;
    // Capping the start at the end of the data keeps the subtraction below from wrapping and gives
    // an empty window once start passes the last row.
    const std::size_t from = std::min(static_cast<std::size_t>(start) * width, flatConditioning.size());
    const std::size_t count = std::min(flatConditioning.size() - from, static_cast<std::size_t>(rows) * width);
    return floatArray({1, PocketTtsConstants::condPrefillMaxTokens, static_cast<std::int64_t>(width)},
                      flatConditioning.subspan(from, count));
}

}  // namespace ostrelline::pockettts
