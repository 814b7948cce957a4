#pragma once

// Reading and making the small arrays exchanged with the PocketTTS models.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline::pockettts {

/// The first `count` elements in logical row-major order, whatever the
/// element type and strides; nothing when the array holds fewer.
std::optional<std::vector<float>> readFloats(const coreml::MLMultiArray& array, std::int64_t count);

/// The first `count` values of a model output. Throws PocketTTSError
/// processingFailed: `missingMessage` when the output is absent or no array,
/// a message naming the output when it holds fewer values.
std::vector<float> requireFloats(const coreml::MLFeatureProvider& output, const std::string& name, std::int64_t count,
                                 const std::string& missingMessage);

/// A zero-filled float32 array of `shape` whose first values are `values`
/// (at most as many as the array holds).
std::shared_ptr<coreml::MLMultiArray> floatArray(std::vector<std::int64_t> shape, std::span<const float> values = {});

/// The cond_prefill "conditioning" input: rows [start, start + rows) of a
/// flat conditioning (1024 floats a row) in a zero-filled [1, 256, 1024]
/// block; rows the flat conditioning lacks stay zero.
std::shared_ptr<coreml::MLMultiArray> conditioningBlock(std::span<const float> flatConditioning, int start, int rows);

}  // namespace ostrelline::pockettts
