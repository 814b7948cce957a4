#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The arithmetic between the StyleTTS2 models: durations from logits, the
/// hard token-to-frame alignment and the products with it, transposes, the
/// one-frame shift of aligned features and the style blend. Matrices are
/// flat and row-major. A size that contradicts the dimensions given is
/// `StyleTTS2Error::invalidTensorShape` with the operation's name as stage,
/// refused before any element is touched.
namespace StyleTTS2GlueOps {

struct Alignment {
    /// N × totalFrames: row i is 1 over the frames of token i.
    std::vector<float> matrix;
    int totalFrames = 0;
};

struct BlendedStyle {
    /// The decoders' style: alpha of the sampled first half, the rest of the reference's.
    std::vector<float> ref128;
    /// The prosody style: beta of the sampled second half, the rest of the reference's.
    std::vector<float> s128;
};

/// Frames per token from [1, T, K] logits: the sum of the K sigmoids,
/// rounded half away from zero, at least 1. Another rank is stage
/// "duration_logits".
std::vector<int> roundDurations(const coreml::MLMultiArray& logits);
/// Durations must not be negative.
Alignment buildAlignmentMatrix(std::span<const int> durations);
/// features (channels × realN) · alignment (realN × totalFrames).
std::vector<float> matmulAligned(std::span<const float> features, int channels, int realN,
                                 std::span<const float> alignment, int totalFrames);
/// The cols × rows transpose of a rows × cols matrix.
std::vector<float> transposeLast2D(std::span<const float> x, int rows, int cols);
/// Per channel, every frame one place later and frame 0 repeated.
std::vector<float> hifiganShift(std::span<const float> x, int channels, int frames);
/// Both styles must hold 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace StyleTTS2GlueOps

/// Flat arrays to model arrays and back.
namespace StyleTTS2MultiArray {

/// A float32 array of the shape holding the values in order; a count that
/// is not the shape's product is `invalidTensorShape` ("makeFloat32").
std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, const std::vector<int64_t>& shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const int32_t> values, const std::vector<int64_t>& shape);
/// Every element as a float, in logical order (half precision widened).
std::vector<float> extractFloats(const coreml::MLMultiArray& array);
std::vector<int64_t> shape(const coreml::MLMultiArray& array);

}  // namespace StyleTTS2MultiArray

}  // namespace ostrelline
