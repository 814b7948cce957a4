// The speaker stitcher: agreement scores of two windows' columns and the exhaustive search for the best permutation.
#include "Ostrelline/EndToEndDiarization/SortformerSpeakerStitcher.hpp"

#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline::SortformerSpeakerStitcher {

namespace {

/// Visits every permutation of `values` depth first: at depth k, offset 0
/// goes deeper unchanged, offset m swaps positions k and k + m around the
/// deeper call. The first visit is the order as given.
void permute(std::vector<std::int64_t>& values, std::size_t k, const std::function<void(const std::vector<std::int64_t>&)>& visit) {
    if (k == values.size()) {
        visit(values);
        return;
    }
    for (std::size_t m = 0; m < values.size() - k; ++m) {
        if (m == 0) {
            permute(values, k + 1, visit);
        } else {
            std::swap(values[k], values[k + m]);
            permute(values, k + 1, visit);
            std::swap(values[k], values[k + m]);
        }
    }
}

}  // namespace

std::vector<std::int64_t> alignment(const std::vector<float>& global, const std::vector<float>& window,
                                    std::int64_t frames, std::int64_t numSpeakers) {
    if (numSpeakers <= 0) return {};
    const auto n = static_cast<std::size_t>(numSpeakers);
    std::vector<std::int64_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    if (frames < 1) return identity;
    const auto needed = platform::checkedMultiply(frames, numSpeakers);
    if (!needed || static_cast<std::int64_t>(global.size()) < *needed ||
        static_cast<std::int64_t>(window.size()) < *needed) {
        return identity;
    }
    std::vector<float> scores(n * n, 0.0f);  // row: global column, column: window column
    for (std::size_t t = 0; t < static_cast<std::size_t>(frames); ++t) {
        for (std::size_t i = 0; i < n; ++i) {
            const float g = global[t * n + i];
            if (g == 0.0f) continue;
            for (std::size_t j = 0; j < n; ++j) scores[i * n + j] = g * window[t * n + j] + scores[i * n + j];
        }
    }
    std::vector<std::int64_t> best = identity;
    float bestScore = -std::numeric_limits<float>::max();
    std::vector<std::int64_t> order = identity;
    permute(order, 0, [&](const std::vector<std::int64_t>& p) {
        float score = 0;
        for (std::size_t i = 0; i < n; ++i) score += scores[i * n + static_cast<std::size_t>(p[i])];
        if (score > bestScore) {
            bestScore = score;
            best = p;
        }
    });
    std::vector<std::int64_t> result(n);
    for (std::size_t i = 0; i < n; ++i) result[static_cast<std::size_t>(best[i])] = static_cast<std::int64_t>(i);
    return result;
}

}  // namespace ostrelline::SortformerSpeakerStitcher
