// The speaker counts a caller asks for, made consistent and clamped to the embeddings of a recording.
#include "Ostrelline/Diarization/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

namespace ostrelline {

// Turns optional speaker counts into a usable pair of bounds: resolve picks each, clamps both to
// the embeddings, settles a conflict and reports an exact count when they meet, using one shared
// logger.
const AppLogger& SpeakerCountConstraints::logger() {
    static const AppLogger value("SpeakerCountConstraints");
    return value;
}

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    const std::int64_t embeddings = numEmbeddings;
    std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : embeddings;
    // The floor of 1 is applied last so that it wins when there are no embeddings: min(4, 0) is 0,
    // then max gives 1.
    upper = std::max<std::int64_t>(std::min(upper, embeddings), 1);
    std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    lower = std::max<std::int64_t>(std::min(lower, embeddings), 1);
    // With 5 embeddings, a minimum of 8 and a maximum of 3, lower is 5 and upper 3, so both end at
    // 3. An exact count gives equal bounds and never enters this branch.
    if (upper < lower) {
        logger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                         "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    SpeakerCountConstraints result;
    if (lower == upper) result.numSpeakers = lower;
    result.minSpeakers = lower;
    result.maxSpeakers = upper;
    logger().debug("Resolved constraints: numSpeakers=" +
                   (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                   ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return result;
}

}  // namespace ostrelline
