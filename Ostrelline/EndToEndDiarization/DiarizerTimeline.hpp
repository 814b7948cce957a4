#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/DiarizerSegment.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerSpeaker.hpp"
#include "Ostrelline/EndToEndDiarization/DiarizerTimelineConfig.hpp"

namespace ostrelline {

/// One chunk of frame-major predictions (slot s of frame f at f × slots + s):
/// the frames that will not change, then the look-ahead frames.
struct DiarizerChunkResult {
    /// Absolute frame of the first finalized frame.
    std::int64_t startFrame = 0;
    std::vector<float> finalizedPredictions{};
    std::int64_t finalizedFrameCount = 0;
    std::vector<float> tentativePredictions{};
    std::int64_t tentativeFrameCount = 0;

    DiarizerChunkResult() = default;
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions, std::int64_t finalizedFrameCount,
                        std::vector<float> tentativePredictions, std::int64_t tentativeFrameCount)
        : startFrame(startFrame),
          finalizedPredictions(std::move(finalizedPredictions)),
          finalizedFrameCount(finalizedFrameCount),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::int64_t tentativeStartFrame() const { return startFrame + finalizedFrameCount; }
    /// The finalized value of a slot, `frame` counted from the chunk's first
    /// finalized frame; 0 outside the chunk (negative arguments included).
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
    /// The same over the tentative frames.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const;
};

/// The segments one chunk emitted, with the chunk.
struct DiarizerTimelineUpdate {
    std::vector<DiarizerSegment> finalizedSegments{};
    std::vector<DiarizerSegment> tentativeSegments{};
    DiarizerChunkResult chunkResult{};
};

/// Frame-level speaker probabilities turned into finalized and tentative
/// segments per speaker slot, the shared back end of the end-to-end
/// diarizers. Its own mutex guards everything but the configuration; public
/// operations take it, the `…Unlocked` ones and the internal steps expect
/// the caller to hold it (`lock()`). Lock order: a diarizer's mutex, then the
/// timeline's, then a speaker's. Held by `std::shared_ptr`.
class DiarizerTimeline {
public:
    /// The segmenter's state of one slot, carried between finalized passes.
    struct SegmentScratch {
        bool speaking = false;
        bool hasSegment = false;
        std::int64_t startFrame = std::numeric_limits<std::int64_t>::min();
        std::int64_t endFrame = std::numeric_limits<std::int64_t>::min();
        float activitySum = 0;
        std::int64_t activeFrameCount = 0;
        std::int64_t unmergedStartFrame = std::numeric_limits<std::int64_t>::min();
        float unmergedActivitySum = 0;
        std::int64_t unmergedActiveFrameCount = 0;
        /// The end of the slot's segments made final by `finalize()`: a later
        /// segment of the slot starts no earlier (its onset pad is clipped).
        std::int64_t floorFrame = std::numeric_limits<std::int64_t>::min();

        bool operator==(const SegmentScratch&) const = default;
    };

    struct Snapshot {
        std::map<std::int64_t, DiarizerSpeaker::Snapshot> speakers{};
        std::vector<float> finalizedPredictions{};
        std::vector<float> tentativePredictions{};
        std::int64_t numFinalizedFrames = 0;
        std::vector<SegmentScratch> scratches{};
    };

    struct ConfiguredSnapshot {
        DiarizerTimelineConfig config;
        Snapshot snapshot;
    };

    /// Which speakers a reset keeps (no timeline operation takes it).
    enum class KeptOnReset { nothing, namedSpeakers, allSpeakers, speakersWithoutSegments, speakersWithSegments };

    using SpeakerMap = std::map<std::int64_t, std::shared_ptr<DiarizerSpeaker>>;

    /// An empty timeline. Throws DiarizerTimelineError (invalidConfiguration)
    /// for fewer than 1 slot, a frame duration that is not a positive finite
    /// number, or a negative `maxStoredFrames`.
    explicit DiarizerTimeline(DiarizerTimelineConfig config);
    /// Restored from a snapshot (speakers with fresh ids when segments are
    /// stored, none otherwise). The configuration's checks, and a snapshot
    /// whose scratches are not one per slot or whose arrays are not whole
    /// frames, throw invalidConfiguration.
    DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config);
    explicit DiarizerTimeline(const ConfiguredSnapshot& snapshot);
    /// A timeline rebuilt from whole arrays (the update is dropped).
    DiarizerTimeline(const std::vector<float>& finalizedPredictions, const std::vector<float>& tentativePredictions,
                     DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config, bool isComplete);
    DiarizerTimeline(const DiarizerTimeline&) = delete;
    DiarizerTimeline& operator=(const DiarizerTimeline&) = delete;

    const DiarizerTimelineConfig& config() const { return config_; }
    /// The mutex the `…Unlocked` operations and internal steps expect held;
    /// diarizers take it to make several steps one critical section.
    std::mutex& lock() const { return lock_; }

    std::vector<float> finalizedPredictions() const;
    std::vector<float> tentativePredictions() const;
    std::int64_t numFinalizedFrames() const;
    std::int64_t numTentativeFrames() const;
    std::int64_t numFrames() const;
    SpeakerMap speakers() const;
    bool hasSegments() const;
    float finalizedDuration() const;
    float tentativeDuration() const;
    float duration() const;
    std::int64_t speakerCapacity() const { return config_.numSpeakers; }

    /// Adds a chunk starting at the cursor. Throws the misaligned errors.
    DiarizerTimelineUpdate addPredictions(std::vector<float> finalizedPredictions,
                                          std::vector<float> tentativePredictions);
    DiarizerTimelineUpdate addChunk(const DiarizerChunkResult& chunk);
    DiarizerTimelineUpdate addChunkUnlocked(const DiarizerChunkResult& chunk);
    /// Makes the tentative frames and segments finalized as they stand. It
    /// ends every open run: a later chunk starts each slot afresh, so a run
    /// shorter than `minFramesOn` before the finalize is judged alone (and
    /// dropped) even when speech goes on after it, and the slot's next
    /// segment starts no earlier than the end of the ones just finalized.
    void finalize();
    void finalizeUnlocked();
    /// Clears predictions, cursor and scratches; keeps the speakers the
    /// predicate accepts (called under the timeline's mutex), emptied.
    void resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate);
    void reset(bool keepingSpeakers);
    void resetUnlocked(bool keepingSpeakers);
    /// Recomputes everything from whole arrays, finalizing when complete.
    DiarizerTimelineUpdate rebuild(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                   bool isComplete);
    /// Restores predictions, cursor, scratches and the present speakers'
    /// segments (and names unless `keepingSpeakers`, which also keeps the
    /// speakers the snapshot lacks). A snapshot that does not fit throws
    /// invalidConfiguration before anything changes.
    void rollback(const Snapshot& snapshot, bool keepingSpeakers);
    Snapshot takeSnapshot() const;

    /// Names the speaker of a slot, or creates one there. `atIndex` absent:
    /// the lowest free slot. Nothing for a slot outside the timeline or no
    /// free slot.
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::optional<std::string> named,
                                                   std::optional<std::int64_t> atIndex);
    /// Installs `speaker` in a slot, taking over the current speaker's
    /// running segment when `transferCurrentSegment` (else that slot's
    /// segmenter state is reset).
    std::shared_ptr<DiarizerSpeaker> upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                   std::optional<std::int64_t> atIndex, bool transferCurrentSegment);
    std::shared_ptr<DiarizerSpeaker> removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment);

    /// The stored finalized value of a slot at an absolute frame; NaN when
    /// not stored or outside the slots.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    // Internal steps; the caller holds the mutex.

    /// The segmenter: one pass over whole frames starting at the cursor.
    void updateSegments(const std::vector<float>& predictions, bool isFinalized, bool addTrailingTentative,
                        std::vector<DiarizerSegment>& emittingFinalizedTo,
                        std::vector<DiarizerSegment>& emittingTentativeTo, bool storing = true);
    /// Keeps only the last `maxStoredFrames` finalized frames.
    void trimPredictions();
    /// Throws the misaligned errors for arrays that are not whole frames.
    void verifyPredictionCounts(const std::vector<float>& finalized, const std::vector<float>& tentative) const;

private:
    void emit(std::int64_t slot, std::int64_t start, std::int64_t end, bool finalized, float sum, std::int64_t count,
              std::vector<DiarizerSegment>& finalizedOut, std::vector<DiarizerSegment>& tentativeOut, bool storing);
    std::optional<std::int64_t> resolveSlotUnlocked(std::optional<std::int64_t> atIndex) const;
    void checkSnapshot(const Snapshot& snapshot) const;
    void clearForResetUnlocked();

    mutable std::mutex lock_;
    const DiarizerTimelineConfig config_;
    SpeakerMap speakers_;
    std::vector<float> finalizedPredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t finalizedCursorFrame_ = 0;
    std::vector<SegmentScratch> scratches_;
};

}  // namespace ostrelline
