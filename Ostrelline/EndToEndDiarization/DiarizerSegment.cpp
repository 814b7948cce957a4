// Timeline segments: construction from seconds and the joining of two segments.
#include "Ostrelline/EndToEndDiarization/DiarizerSegment.hpp"

#include "Ostrelline/EndToEndDiarization/DiarizerTimelineConfig.hpp"

namespace ostrelline {

// Builds segments from times in seconds and merges two into one; both ends go through the same
// rounding, so a time shared by two neighbours lands on the same frame.
DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, DiarizerTimelineConfig::framesOf(startTime, frameDurationSeconds),
                           DiarizerTimelineConfig::framesOf(endTime, frameDurationSeconds), finalized,
                           frameDurationSeconds, activity);
}

void DiarizerSegment::absorb(const DiarizerSegment& other) {
    // Both lengths are taken before the range changes below. Frames 0 to 10 at 0.6 and 10 to 40 at
    // 0.2 give (6 + 6) / 40 = 0.3.
    const auto a = static_cast<float>(endFrame - startFrame);
    const auto b = static_cast<float>(other.endFrame - other.startFrame);
    const float total = a + b;
    activity = total > 0 ? (activity * a + other.activity * b) / total : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

}  // namespace ostrelline
