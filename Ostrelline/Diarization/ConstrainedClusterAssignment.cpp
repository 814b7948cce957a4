// Assignment of embeddings to clusters that keeps the local speakers of one window apart.
#include "Ostrelline/Diarization/ConstrainedClusterAssignment.hpp"

#include <algorithm>
#include <map>

#include "Ostrelline/Diarization/HungarianAssignment.hpp"

namespace ostrelline::ConstrainedClusterAssignment {

// Groups the embeddings by window and solves each window separately as a one-to-one matching with
// clusters. Two embeddings of one window with scores (0.9, 0.8) and (0.7, 0.1) get clusters 1 and
// 0, since 0.8 + 0.7 beats 0.9 + 0.1.
std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices) {
    const std::size_t paired = std::min(scores.size(), chunkIndices.size());
    // The initial -2 is the final answer for entries past the shorter list, which the loops below
    // do not reach.
    std::vector<std::int64_t> result(std::max(scores.size(), chunkIndices.size()), -2);
    std::map<std::int64_t, std::vector<std::size_t>> windows;
    for (std::size_t e = 0; e < paired; ++e) windows[chunkIndices[e]].push_back(e);
    for (const auto& [window, members] : windows) {
        std::vector<std::vector<double>> rows;
        rows.reserve(members.size());
        for (std::size_t e : members) rows.push_back(scores[e]);
        const std::vector<std::int64_t> assignment = HungarianAssignment::maxScoreAssignment(rows);
        for (std::size_t k = 0; k < members.size(); ++k) {
            // Row k belongs to embedding members[k], so results are written back through members.
            result[members[k]] = assignment[k] < 0 ? -2 : assignment[k];
        }
    }
    return result;
}

}  // namespace ostrelline::ConstrainedClusterAssignment
