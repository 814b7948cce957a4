// Continuous integrate-and-fire: token embeddings from encoder frames and their weights.
#include "Ostrelline/Engines/Paraformer/ParaformerCif.hpp"

#include <algorithm>

#include "Ostrelline/Engines/Paraformer/ParaformerConfig.hpp"

namespace ostrelline {

// Turns weighted encoder rows into token embeddings by summing weight times row until the running
// weight reaches the threshold. The running sum and the pending vector move together: a firing row
// is split between the token it completes and the next one, and the tail weight decides whether
// the remainder becomes a last token.
ParaformerCif::Result ParaformerCif::integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                                                    const std::vector<float>& alphas) {
    const std::size_t width = encRows.empty() ? ParaformerConfig::encoderDim : encRows.front().size();
    const std::size_t rows = std::min(encRows.size(), alphas.size());
    Result result;
    std::vector<float> pending(width, 0.0f);
    float sum = 0.0f;
    for (std::size_t t = 0; t < rows; ++t) {
        const auto& row = encRows[t];
        const std::size_t n = std::min(width, row.size());
        const float a = alphas[t];
        sum += a;
        if (sum < ParaformerConfig::cifThreshold) {
            for (std::size_t d = 0; d < n; ++d) pending[d] += a * row[d];
            continue;
        }
        // Example: a sum of 0.75 and a weight of 0.5 give 1.25, so rest is 0.25 and used is 0.25.
        // A quarter of the row completes this token and the other quarter opens the next.
        const float rest = sum - ParaformerConfig::cifThreshold;
        const float used = a - rest;
        for (std::size_t d = 0; d < n; ++d) pending[d] += used * row[d];
        result.embeds.push_back(std::move(pending));
        result.fireFrames.push_back(static_cast<int>(t));
        // The move left pending unspecified, so it must be given its size and zeros again before
        // reuse.
        pending.assign(width, 0.0f);
        const float carried = a - used;
        for (std::size_t d = 0; d < n; ++d) pending[d] = carried * row[d];
        sum = rest;
    }
    sum += ParaformerConfig::cifTailThreshold;
    // A leftover of 0.6 reaches 1.05 and fires, while 0.5 reaches only 0.95 and is dropped.
    if (sum >= ParaformerConfig::cifThreshold) {
        result.embeds.push_back(std::move(pending));
        result.fireFrames.push_back(static_cast<int>(rows));
    }
    return result;
}

}  // namespace ostrelline
