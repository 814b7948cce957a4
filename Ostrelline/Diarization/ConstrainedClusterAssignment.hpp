#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// Assigns embeddings to clusters so that the local speakers of one window
/// get different clusters wherever the scores allow.
namespace ConstrainedClusterAssignment {

/// `scores` holds one row per embedding (one score per cluster) and
/// `chunkIndices` the window of each embedding. Within each window the best
/// one-to-one assignment is taken; an embedding it leaves without a cluster
/// gets −2. With lists of different lengths the embeddings beyond the
/// shorter one get −2 too (the result is as long as the longer list).
std::vector<std::int64_t> assign(const std::vector<std::vector<double>>& scores,
                                 const std::vector<std::int64_t>& chunkIndices);

}  // namespace ConstrainedClusterAssignment

}  // namespace ostrelline
