// Pieces the grapheme-to-phoneme models share: id arrays, CPU model loading, the greedy choice.
#include "Ostrelline/TextFrontEnd/GreedyDecoding.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace ostrelline::greedy {

// Builds the id inputs for the models, loads models for the CPU and picks the best-scoring id from
// a decoder's output. Nothing is kept between calls, so a decoding loop passes its growing
// sequence and matching length anew at each step.
std::shared_ptr<coreml::MLMultiArray> idArray(const std::vector<int32_t>& ids) {
    auto array = coreml::MLMultiArray::make({1, static_cast<int64_t>(ids.size())}, coreml::MLMultiArrayDataType::int32);
    auto* data = array->data<int32_t>();
    for (std::size_t i = 0; i < ids.size(); ++i) data[i] = ids[i];
    return array;
}

std::shared_ptr<coreml::MLModel> loadOnCPU(const std::filesystem::path& directory) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuOnly;
    return coreml::MLModel::load(directory, configuration);
}

std::optional<int32_t> nextId(const coreml::MLMultiArray& logits, int64_t length) {
    if (logits.rank() < 1 || length < 1) return std::nullopt;
    const int64_t vocabulary = logits.shape().back();
    // Keeps the last row inside the array. A last dimension of 0 skips the division, and the loop
    // below then does not run.
    if (vocabulary > 0 && logits.count() / vocabulary < length) return std::nullopt;
    // With length 3 and 10 ids per row, the last row starts at 20.
    const int64_t row = (length - 1) * vocabulary;
    float best = -std::numeric_limits<float>::infinity();
    int32_t bestId = 0;
    // The cap keeps the cast of i to int32_t in range.
    const int64_t last = std::min<int64_t>(vocabulary, std::numeric_limits<int32_t>::max());
    for (int64_t i = 0; i < last; ++i) {
        const float value = logits.floatValue(row + i);
        if (value > best) {
            best = value;
            bestId = static_cast<int32_t>(i);
        }
    }
    return bestId;
}

bool runningInCI() { return std::getenv("CI") != nullptr; }

}  // namespace ostrelline::greedy
