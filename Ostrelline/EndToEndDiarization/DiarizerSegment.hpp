#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string>

#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

/// One speech segment of one speaker slot on the timeline, in frames
/// [startFrame, endFrame). Equality and order look at the frames and the
/// slot only.
struct DiarizerSegment {
    /// Fresh at every construction.
    platform::UUID id = platform::UUID::random();
    std::int64_t speakerIndex = 0;
    /// May be negative once the onset pad is applied.
    std::int64_t startFrame = 0;
    /// Exclusive.
    std::int64_t endFrame = 0;
    bool isFinalized = false;
    float frameDurationSeconds = 0.08f;
    /// Mean activity of the speech frames the segment was made from.
    float activity = 0;

    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0)
        : speakerIndex(speakerIndex),
          startFrame(startFrame),
          endFrame(endFrame),
          isFinalized(finalized),
          frameDurationSeconds(frameDurationSeconds),
          activity(activity) {}

    /// Frames from seconds: each time ÷ frame duration, rounded halves away
    /// from zero (saturating; NaN gives 0).
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0);

    float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
    float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
    float duration() const { return frameDurationSeconds * static_cast<float>(length()); }
    std::int64_t length() const { return endFrame - startFrame; }
    /// "Speaker " followed by the slot.
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    /// Touching segments overlap too.
    bool overlaps(const DiarizerSegment& other) const {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    /// Joins `other` in: the frame-weighted mean activity (0 for two empty
    /// segments) over the union of both ranges.
    void absorb(const DiarizerSegment& other);
    void extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
    void extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }

    bool operator==(const DiarizerSegment& other) const {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    std::strong_ordering operator<=>(const DiarizerSegment& other) const {
        if (auto c = startFrame <=> other.startFrame; c != 0) return c;
        if (auto c = endFrame <=> other.endFrame; c != 0) return c;
        return speakerIndex <=> other.speakerIndex;
    }
};

}  // namespace ostrelline
