#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/DiarizerSegment.hpp"
#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

/// A speaker occupying one slot of a diarizer timeline, with its finalized
/// and tentative segments. Shared by reference (`std::shared_ptr`) between
/// the timeline, its diarizer and callers on other threads: every operation
/// takes the speaker's own mutex, the name and slot included. A speaker never
/// reaches into its timeline, so its mutex is always the last one taken.
class DiarizerSpeaker {
public:
    /// What a speaker holds, without its id.
    struct Snapshot {
        std::optional<std::string> name{};
        std::int64_t index = 0;
        std::vector<DiarizerSegment> finalizedSegments{};
        std::vector<DiarizerSegment> tentativeSegments{};
    };

    explicit DiarizerSpeaker(std::int64_t index, std::optional<std::string> name = std::nullopt,
                             platform::UUID id = platform::UUID::random());
    /// A fresh id; name, slot and segments from the snapshot.
    explicit DiarizerSpeaker(const Snapshot& snapshot);
    DiarizerSpeaker(const DiarizerSpeaker&) = delete;
    DiarizerSpeaker& operator=(const DiarizerSpeaker&) = delete;

    const platform::UUID& id() const { return id_; }
    std::optional<std::string> name() const;
    std::int64_t index() const;

    std::vector<DiarizerSegment> finalizedSegments() const;
    void setFinalizedSegments(std::vector<DiarizerSegment> segments);
    /// Copies the list under the mutex, lets `change` edit the copy without
    /// it, and writes the copy back under the mutex.
    void modifyFinalizedSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);
    std::vector<DiarizerSegment> tentativeSegments() const;
    void setTentativeSegments(std::vector<DiarizerSegment> segments);
    void modifyTentativeSegments(const std::function<void(std::vector<DiarizerSegment>&)>& change);

    /// The name, else "Speaker " followed by the slot.
    std::string description() const;
    bool hasSegments() const;
    std::int64_t segmentCount() const;
    std::int64_t finalizedSegmentCount() const;
    std::int64_t tentativeSegmentCount() const;
    /// The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> lastSegment() const;
    float speechDuration() const;
    float finalizedSpeechDuration() const;
    float tentativeSpeechDuration() const;
    std::int64_t numSpeechFrames() const;
    std::int64_t numFinalizedSpeechFrames() const;
    std::int64_t numTentativeSpeechFrames() const;

    /// Absent clears the name.
    void rename(std::optional<std::string> name);
    void reassign(std::int64_t slot);
    /// Moves the tentative segments behind the finalized ones, flags unchanged.
    void finalize();
    void reset();
    /// Slot and segments from the snapshot, and the name unless `keepingName`.
    void rollback(const Snapshot& snapshot, bool keepingName);
    Snapshot takeSnapshot() const;
    void clearTentative(bool keepingCapacity);

    void appendTentative(DiarizerSegment segment);
    void appendFinalized(DiarizerSegment segment);
    /// To the finalized list when the segment is finalized, else the tentative one.
    void append(DiarizerSegment segment);
    std::optional<DiarizerSegment> popLastTentative();
    std::optional<DiarizerSegment> popLastFinalized();
    std::optional<DiarizerSegment> popLast(bool fromFinalized);
    /// The last tentative segment, else the last finalized one.
    std::optional<DiarizerSegment> popLast();
    /// Removes what `popLast()` would when `predicate` accepts that segment;
    /// the predicate runs under the speaker's mutex and must not call back
    /// into this speaker. Its error passes through with nothing removed.
    std::optional<DiarizerSegment> popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate);

private:
    std::optional<DiarizerSegment> popLastUnlocked();

    mutable std::mutex lock_;
    const platform::UUID id_;
    std::optional<std::string> name_;
    std::int64_t index_;
    std::vector<DiarizerSegment> finalized_;
    std::vector<DiarizerSegment> tentative_;
};

}  // namespace ostrelline
