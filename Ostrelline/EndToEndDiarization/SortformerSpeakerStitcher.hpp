#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// Matches the speaker columns of a new window to those of the result
/// accumulated so far over the frames both cover.
namespace SortformerSpeakerStitcher {

/// Element j is the global column that window column j is assigned to: the
/// permutation of largest agreement (Σ global × window over the overlap),
/// searched exhaustively, the first visited winning ties. The identity when
/// there are no frames, an array holds fewer than frames × numSpeakers
/// values, or no score beats the start (all NaN); empty for no columns.
std::vector<std::int64_t> alignment(const std::vector<float>& global, const std::vector<float>& window,
                                    std::int64_t frames, std::int64_t numSpeakers);

}  // namespace SortformerSpeakerStitcher

}  // namespace ostrelline
