#pragma once

// Pieces shared by the grapheme-to-phoneme models: int32 id arrays, loading a
// compiled model on the CPU and the greedy choice of the next id.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline::greedy {

/// A [1, n] array of 32-bit integers.
std::shared_ptr<coreml::MLMultiArray> idArray(const std::vector<int32_t>& ids);

/// Loads a compiled model with CPU-only compute units; its error is passed on.
std::shared_ptr<coreml::MLModel> loadOnCPU(const std::filesystem::path& directory);

/// The index of the first largest value of logits[0, length - 1, 0..V-1]
/// (V the last dimension), read as 32-bit floats; NaN never wins and 0 is
/// the answer when nothing beats negative infinity. Nothing when the array
/// has no dimension or fewer than length × V values.
std::optional<int32_t> nextId(const coreml::MLMultiArray& logits, int64_t length);

/// Whether the process environment has a variable named CI (read at each call).
bool runningInCI();

}  // namespace ostrelline::greedy
