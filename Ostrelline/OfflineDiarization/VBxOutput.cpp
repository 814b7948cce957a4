// The result of VBx clustering.
#include "Ostrelline/OfflineDiarization/VBxOutput.hpp"

#include <set>

namespace ostrelline {

// Counts the speakers of a result in two ways, by mixture weight or by the columns that win rows
// of gamma; the second falls back on the first when no row holds a value.
std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    std::int64_t count = 0;
    for (double weight : pi) {
        if (weight > activeClusterEpsilon) ++count;
    }
    return count;
}

std::int64_t VBxOutput::assignedClusterCount() const {
    std::set<std::size_t> winners;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t c = 1; c < row.size(); ++c) {
            // Strictly greater, so a row of {0.4, 0.4, 0.2} goes to column 0.
            if (row[c] > row[best]) best = c;
        }
        winners.insert(best);
    }
    if (winners.empty()) return activeClusterCount();
    return static_cast<std::int64_t>(winners.size());
}

}  // namespace ostrelline
