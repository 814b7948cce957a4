// Host arithmetic between the StyleTTS2 models and the model-array conversions.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/dsp/VectorOps.hpp"

namespace ostrelline {

namespace {

// Does the CPU-side maths that links one model's output to the next one's input, and packs flat
// vectors into model arrays. Token durations become a 0/1 alignment matrix, and multiplying
// features by it stretches them from tokens to frames. The functions keep no state and return new
// storage. Sizes are checked before the raw pointer work, because the copies and vector routines
// below take bare pointers and lengths.
std::string valuesText(long long count) { return std::to_string(count) + " values"; }

/// "nan", "inf" or "-inf" for a non-finite value.
std::string numberText(float value) { return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf"; }

/// Refuses `values` unless it holds rows × cols values (both non-negative).
void requireMatrix(const char* stage, std::size_t values, long long rows, long long cols) {
    // The signs are tested before the product, since -2 × -3 would otherwise match six values.
    if (rows < 0 || cols < 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, "non-negative dimensions",
                                                 "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]");
    }
    // Callers pass int dimensions, so the 64-bit product cannot overflow.
    const long long expected = rows * cols;
    if (static_cast<long long>(values) != expected) {
        throw StyleTTS2Error::invalidTensorShape(stage, valuesText(expected), valuesText(static_cast<long long>(values)));
    }
}

}  // namespace

// Only batch index 0 is read. With no channels the sum stays 0 and each token gets the minimum of
// one frame.
std::vector<int> StyleTTS2GlueOps::roundDurations(const coreml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", coreml::MLMultiArray::shapeText(shape));
    }
    const int64_t tokens = shape[1];
    const int64_t perToken = shape[2];
    std::vector<int> durations;
    // Zero tokens is a valid empty result, and is answered before the batch size is looked at.
    if (tokens == 0) return durations;
    // The loop reads batch index 0, which does not exist in an empty batch.
    if (shape[0] < 1) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", coreml::MLMultiArray::shapeText(shape));
    }
    durations.reserve(static_cast<std::size_t>(tokens));
    for (int64_t i = 0; i < tokens; ++i) {
        float sum = 0.0f;
        for (int64_t j = 0; j < perToken; ++j) {
            const float x = static_cast<float>(logits.value({0, i, j}));
            // A failed prediction, not a duration (a NaN would reach an undefined float-to-int conversion).
            if (!std::isfinite(x)) {
                throw StyleTTS2Error::inferenceFailed("duration_predictor",
                                                      "duration logit " + numberText(x) + " at token " +
                                                          std::to_string(i) + ", channel " + std::to_string(j) +
                                                          " is not finite");
            }
            // The sigmoid maps a logit to between 0 and 1, so the sum cannot exceed the channel
            // count. A very negative logit makes exp infinite and adds 0.
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // Three logits of 0 sum to 1.5 and give 2 frames. A sum of 0.2 rounds to 0 and is raised
        // to 1, so the token still gets a frame in the alignment.
        durations.push_back(std::max(1, static_cast<int>(std::round(sum))));
    }
    return durations;
}

// Rows are tokens and columns are frames, with one 1 in each column. Durations {2, 0, 1} give the
// rows 1 1 0, 0 0 0 and 0 0 1: a duration of 0 leaves an empty row and moves nothing.
StyleTTS2GlueOps::Alignment StyleTTS2GlueOps::buildAlignmentMatrix(std::span<const int> durations) {
    // Summed in 64 bits so that the range check sees the true total before it is narrowed to int.
    long long total = 0;
    for (int d : durations) {
        if (d < 0) throw StyleTTS2Error::invalidTensorShape("alignment", "durations of 0 or more", std::to_string(d));
        total += d;
    }
    if (total > std::numeric_limits<int>::max()) {
        throw StyleTTS2Error::invalidTensorShape("alignment", "at most 2147483647 frames", std::to_string(total));
    }
    Alignment result;
    result.totalFrames = static_cast<int>(total);
    result.matrix.assign(durations.size() * static_cast<std::size_t>(total), 0.0f);
    // First frame of the current token; it advances by each duration, so the runs of ones neither
    // overlap nor leave gaps.
    std::size_t start = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        float* row = result.matrix.data() + i * static_cast<std::size_t>(total);
        for (int k = 0; k < durations[i]; ++k) row[start + static_cast<std::size_t>(k)] = 1.0f;
        start += static_cast<std::size_t>(durations[i]);
    }
    return result;
}

// With a 0/1 alignment the product repeats each token's column over its frames: features 5 7 with
// durations {2, 1} become 5 5 7.
std::vector<float> StyleTTS2GlueOps::matmulAligned(std::span<const float> features, int channels, int realN,
                                                   std::span<const float> alignment, int totalFrames) {
    requireMatrix("matmulAligned.features", features.size(), channels, realN);
    requireMatrix("matmulAligned.alignment", alignment.size(), realN, totalFrames);
    std::vector<float> out(static_cast<std::size_t>(channels) * static_cast<std::size_t>(totalFrames));
    // The sizes go in as result rows, result columns, then the shared dimension realN.
    platform::dsp::matrixMultiply(features.data(), alignment.data(), out.data(), static_cast<std::size_t>(channels),
                                  static_cast<std::size_t>(totalFrames), static_cast<std::size_t>(realN));
    return out;
}

// The 2 × 3 matrix 1 2 3 4 5 6 becomes 1 4 2 5 3 6.
std::vector<float> StyleTTS2GlueOps::transposeLast2D(std::span<const float> x, int rows, int cols) {
    requireMatrix("transposeLast2D", x.size(), rows, cols);
    std::vector<float> out(x.size());
    platform::dsp::transpose(x.data(), out.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    return out;
}

// Frames a b c d become a a b c: the length is kept and the last frame is dropped. Each channel is
// shifted on its own, so no frame crosses into the next channel's row.
std::vector<float> StyleTTS2GlueOps::hifiganShift(std::span<const float> x, int channels, int frames) {
    requireMatrix("hifiganShift", x.size(), channels, frames);
    if (channels == 0) return {};
    // Each row needs a first frame to repeat, and width - 1 is unsigned, so 0 frames would wrap to
    // a huge copy length.
    if (frames < 1) throw StyleTTS2Error::invalidTensorShape("hifiganShift", "at least 1 frame", std::to_string(frames));
    std::vector<float> out(x.size());
    const auto width = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
        const float* in = x.data() + c * width;
        float* row = out.data() + c * width;
        row[0] = in[0];
        std::memcpy(row + 1, in, (width - 1) * sizeof(float));
    }
    return out;
}

// Values 0 to 127 are mixed by alpha and 128 to 255 by beta. With alpha 0.3, a sampled 2 and a
// reference 1 give 0.6 + 0.7 = 1.3. The weights are not clamped, so one outside 0 to 1
// extrapolates.
StyleTTS2GlueOps::BlendedStyle StyleTTS2GlueOps::blendStyle(std::span<const float> sPred256,
                                                            std::span<const float> refS256, float alpha, float beta) {
    constexpr auto styleDim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto half = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    if (sPred256.size() != styleDim) {
        throw StyleTTS2Error::invalidTensorShape("blendStyle.sPred", valuesText(styleDim), valuesText(sPred256.size()));
    }
    if (refS256.size() != styleDim) {
        throw StyleTTS2Error::invalidTensorShape("blendStyle.refS", valuesText(styleDim), valuesText(refS256.size()));
    }
    const float restAlpha = 1.0f - alpha;
    const float restBeta = 1.0f - beta;
    BlendedStyle style;
    style.ref128.resize(half);
    style.s128.resize(half);
    for (std::size_t i = 0; i < half; ++i) {
        style.ref128[i] = sPred256[i] * alpha + restAlpha * refS256[i];
        style.s128[i] = sPred256[half + i] * beta + restBeta * refS256[half + i];
    }
    return style;
}

namespace {

/// The shape's element count, or nothing for a negative dimension.
std::optional<long long> elementCount(const std::vector<int64_t>& shape) {
    // Starts at 1, so a shape without dimensions counts as one element.
    long long count = 1;
    for (int64_t d : shape) {
        if (d < 0) return std::nullopt;
        // Tested by division before multiplying, because signed overflow is undefined; the zero
        // test keeps the division valid. A product too large also yields nothing.
        if (d != 0 && count > std::numeric_limits<long long>::max() / d) return std::nullopt;
        count *= d;
    }
    return count;
}

// A shape without a usable count is refused in the same way as a wrong count.
void requireCount(const char* stage, std::size_t values, const std::vector<int64_t>& shape) {
    const auto count = elementCount(shape);
    if (!count || *count != static_cast<long long>(values)) {
        throw StyleTTS2Error::invalidTensorShape(stage, coreml::MLMultiArray::shapeText(shape),
                                                 valuesText(static_cast<long long>(values)));
    }
}

}  // namespace

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeFloat32(std::span<const float> values,
                                                                       const std::vector<int64_t>& shape) {
    requireCount("makeFloat32", values.size(), shape);
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::float32);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    // The count check above makes the byte length match the array.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

std::shared_ptr<coreml::MLMultiArray> StyleTTS2MultiArray::makeInt32(std::span<const int32_t> values,
                                                                     const std::vector<int64_t>& shape) {
    requireCount("makeInt32", values.size(), shape);
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

std::vector<float> StyleTTS2MultiArray::extractFloats(const coreml::MLMultiArray& array) { return array.toFloats(); }

std::vector<int64_t> StyleTTS2MultiArray::shape(const coreml::MLMultiArray& array) { return array.shape(); }

}  // namespace ostrelline
