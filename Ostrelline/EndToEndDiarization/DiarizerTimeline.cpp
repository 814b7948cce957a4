// The diarizer timeline: stored predictions, chunks, finalization, resets, rebuilds, snapshots, speaker slots and lookups.
#include "Ostrelline/EndToEndDiarization/DiarizerTimeline.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Ostrelline/EndToEndDiarization/DiarizerTimelineError.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

using Guard = std::lock_guard<std::mutex>;
// Turns a stream of per-frame speaker values into stored predictions and speaker segments, guarded
// by one mutex. Predictions are frame-major, numSpeakers values to a frame. A chunk's finalized
// frames advance finalizedCursorFrame_, while its tentative frames replace the previous tentative
// ones; updateSegments runs over both in that order, with one SegmentScratch per slot holding the
// segmenter's state. finalize() turns the tentative part into finalized, and resets, rebuilds and
// rollbacks replace the state as a whole. Methods ending in Unlocked expect lock_ to be held, and
// speaker mutexes are taken inside it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// A slot's segmenter state started afresh, its floor set to `floorFrame`:
/// no later segment of the slot reaches back into what finalize() closed.
void restartScratch(DiarizerTimeline::SegmentScratch& scratch, std::int64_t floorFrame) {
    // floorFrame came in by value, so a caller can pass scratch.floorFrame itself and the floor
    // survives this overwrite.
    scratch = DiarizerTimeline::SegmentScratch{};
    scratch.floorFrame = floorFrame;
}

/// The whole frames of `numSpeakers` values each that `values` holds.
std::int64_t wholeFrames(const std::vector<float>& values, std::int64_t numSpeakers) {
    // Integer division drops an incomplete last frame: 10 values for 4 speakers are 2 frames. The
    // divisor must not be 0, which checked() ensures for config_.numSpeakers.
    return static_cast<std::int64_t>(values.size()) / numSpeakers;
}

/// The value of `speaker` in `frame` of a frame-major array, or `missing`.
float lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker, std::int64_t frame,
             std::int64_t numSpeakers, float missing) {
    // A numSpeakers of 0 or less also ends here, since a speaker of 0 or more is then out of
    // range.
    if (speaker < 0 || frame < 0 || speaker >= numSpeakers || frame >= frames) return missing;
    const auto index = platform::checkedMultiply(frame, numSpeakers);
    // The frame count comes from the caller and may promise more than the array holds, so the
    // whole frame must fit. For 4 speakers, frame 2 starts at index 8 and needs at least 12
    // values; speaker 1 is then read at index 9.
    if (!index || *index > static_cast<std::int64_t>(values.size()) - numSpeakers) return missing;
    return values[static_cast<std::size_t>(*index + speaker)];
}

/// "Every count is a multiple of -1, only 0 a multiple of 0."
bool isMultiple(std::int64_t count, std::int64_t of) {
    // The remainder of the smallest 64-bit integer by -1 overflows and one by 0 is undefined, so
    // both divisors are answered before the % below.
    if (of == -1) return true;
    if (of == 0) return count == 0;
    return count % of == 0;
}

// Runs while config_ is initialised, so an unusable configuration throws before a timeline exists.
// The size of scratches_ and the divisions by numSpeakers rely on the count being at least 1.
const DiarizerTimelineConfig& checked(const DiarizerTimelineConfig& config) {
    if (config.numSpeakers < 1) {
        throw DiarizerTimelineError::invalidConfiguration("numSpeakers must be at least 1, got " +
                                                          std::to_string(config.numSpeakers));
    }
    // Infinity would pass the > 0 test on its own, hence isfinite() as well.
    if (!(std::isfinite(config.frameDurationSeconds) && config.frameDurationSeconds > 0)) {
        throw DiarizerTimelineError::invalidConfiguration("frameDurationSeconds must be positive and finite, got " +
                                                          platform::numbers::describe(config.frameDurationSeconds));
    }
    // Absent means no limit. 0 is valid too: chunks then yield segments, but their finalized
    // predictions are not stored.
    if (config.maxStoredFrames && *config.maxStoredFrames < 0) {
        throw DiarizerTimelineError::invalidConfiguration("maxStoredFrames must not be negative, got " +
                                                          std::to_string(*config.maxStoredFrames));
    }
    return config;
}

}  // namespace

// frame counts from the first finalized frame of this chunk, not of the session. A position
// outside the chunk gives 0, whereas the timeline's own lookups give NaN.
float DiarizerChunkResult::probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
    return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers, 0.0f);
}

float DiarizerChunkResult::tentativeProbability(std::int64_t speaker, std::int64_t frame,
                                                std::int64_t numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers, 0.0f);
}

// MARK: Construction

DiarizerTimeline::DiarizerTimeline(DiarizerTimelineConfig config)
    : config_(checked(config)), scratches_(static_cast<std::size_t>(config_.numSpeakers)) {}

DiarizerTimeline::DiarizerTimeline(const Snapshot& snapshot, DiarizerTimelineConfig config)
    : DiarizerTimeline(std::move(config)) {
    // The configuration has been checked by the delegated constructor, and the snapshot must fit
    // it before its arrays are taken over.
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    if (config_.storeSegments) {
        // New speaker objects with fresh ids are built, so this timeline shares no speaker with
        // the one the snapshot came from.
        for (const auto& [slot, speaker] : snapshot.speakers) speakers_[slot] = std::make_shared<DiarizerSpeaker>(speaker);
    }
}

DiarizerTimeline::DiarizerTimeline(const ConfiguredSnapshot& snapshot)
    : DiarizerTimeline(snapshot.snapshot, snapshot.config) {}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& finalizedPredictions,
                                   const std::vector<float>& tentativePredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(std::move(config)) {
    // A new timeline has no speakers to keep, hence false; the returned update is dropped.
    rebuild(finalizedPredictions, tentativePredictions, false, isComplete);
}

DiarizerTimeline::DiarizerTimeline(const std::vector<float>& allPredictions, DiarizerTimelineConfig config,
                                   bool isComplete)
    : DiarizerTimeline(allPredictions, {}, std::move(config), isComplete) {}

// MARK: Reading

std::vector<float> DiarizerTimeline::finalizedPredictions() const {
    Guard guard(lock_);
    return finalizedPredictions_;
}

std::vector<float> DiarizerTimeline::tentativePredictions() const {
    Guard guard(lock_);
    return tentativePredictions_;
}

std::int64_t DiarizerTimeline::numFinalizedFrames() const {
    Guard guard(lock_);
    // Counts finalized frames since the session began, including those trimPredictions() has since
    // erased, so it can exceed the number stored.
    return finalizedCursorFrame_;
}

std::int64_t DiarizerTimeline::numTentativeFrames() const {
    Guard guard(lock_);
    return wholeFrames(tentativePredictions_, config_.numSpeakers);
}

std::int64_t DiarizerTimeline::numFrames() const {
    Guard guard(lock_);
    return platform::saturatingAdd(finalizedCursorFrame_,
                                   wholeFrames(tentativePredictions_, config_.numSpeakers));
}

DiarizerTimeline::SpeakerMap DiarizerTimeline::speakers() const {
    Guard guard(lock_);
    // The map is a copy but its pointers are shared: renaming a speaker through it shows in the
    // timeline, while adding or erasing an entry does not.
    return speakers_;
}

bool DiarizerTimeline::hasSegments() const {
    Guard guard(lock_);
    for (const auto& [slot, speaker] : speakers_) {
        if (speaker->hasSegments()) return true;
    }
    return false;
}

float DiarizerTimeline::finalizedDuration() const {
    Guard guard(lock_);
    return config_.frameDurationSeconds * static_cast<float>(finalizedCursorFrame_);
}

float DiarizerTimeline::tentativeDuration() const {
    Guard guard(lock_);
    return config_.frameDurationSeconds *
           static_cast<float>(wholeFrames(tentativePredictions_, config_.numSpeakers));
}

float DiarizerTimeline::duration() const {
    Guard guard(lock_);
    const std::int64_t frames =
        finalizedCursorFrame_ + wholeFrames(tentativePredictions_, config_.numSpeakers);
    return config_.frameDurationSeconds * static_cast<float>(frames);
}

// MARK: Chunks

DiarizerTimelineUpdate DiarizerTimeline::addPredictions(std::vector<float> finalizedPredictions,
                                                        std::vector<float> tentativePredictions) {
    Guard guard(lock_);
    const auto n = config_.numSpeakers;
    const auto finalizedFrames = wholeFrames(finalizedPredictions, n);
    const auto tentativeFrames = wholeFrames(tentativePredictions, n);
    // The start frame is read under the same lock that adds the chunk, so no other chunk can move
    // the cursor in between. The frame counts were worked out beforehand because the arrays are
    // moved away here.
    return addChunkUnlocked(DiarizerChunkResult(finalizedCursorFrame_, std::move(finalizedPredictions),
                                                finalizedFrames, std::move(tentativePredictions), tentativeFrames));
}

DiarizerTimelineUpdate DiarizerTimeline::addChunk(const DiarizerChunkResult& chunk) {
    Guard guard(lock_);
    return addChunkUnlocked(chunk);
}

DiarizerTimelineUpdate DiarizerTimeline::addChunkUnlocked(const DiarizerChunkResult& chunk) {
    // Comes before the first change, so a misaligned chunk throws and leaves the timeline as it
    // was.
    verifyPredictionCounts(chunk.finalizedPredictions, chunk.tentativePredictions);
    // With a limit of 0 the copy is skipped. Segments do not suffer, since updateSegments reads
    // the chunk's own arrays rather than the stored ones.
    if (!config_.maxStoredFrames || *config_.maxStoredFrames != 0) {
        finalizedPredictions_.insert(finalizedPredictions_.end(), chunk.finalizedPredictions.begin(),
                                     chunk.finalizedPredictions.end());
        trimPredictions();
    }
    tentativePredictions_ = chunk.tentativePredictions;
    // These segments came from the tentative frames just replaced. The capacity is kept because
    // the lists are likely to fill again with each chunk.
    for (const auto& [slot, speaker] : speakers_) speaker->clearTentative(true);
    DiarizerTimelineUpdate update;
    // The cursor moves between the two passes. With the cursor at 100 and 6 finalized frames, this
    // pass runs at 100 and the tentative pass at 106. The chunk's own start frame is not
    // consulted.
    updateSegments(chunk.finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    finalizedCursorFrame_ = platform::saturatingAdd(
        finalizedCursorFrame_, wholeFrames(chunk.finalizedPredictions, config_.numSpeakers));
    updateSegments(chunk.tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    update.chunkResult = chunk;
    return update;
}

void DiarizerTimeline::finalize() {
    Guard guard(lock_);
    finalizeUnlocked();
}

void DiarizerTimeline::finalizeUnlocked() {
    // Where the segments this finalize makes final end, slot by slot: the
    // tentative pass over the frames as they stand, emitting nothing.
    std::vector<std::int64_t> floors;
    // Starting from the present floors means that a slot without a closing segment keeps the one
    // it has.
    floors.reserve(scratches_.size());
    for (const auto& scratch : scratches_) floors.push_back(scratch.floorFrame);
    std::vector<DiarizerSegment> none, closing;
    // Must run before the cursor and the scratches change, because the tentative frames still
    // begin at the cursor here.
    updateSegments(tentativePredictions_, false, true, none, closing, false);
    for (const auto& segment : closing) {
        auto& floor = floors[static_cast<std::size_t>(segment.speakerIndex)];
        // The floor only rises: with a floor of 90 and closing segments ending at 120 and 150, it
        // becomes 150.
        floor = std::max(floor, segment.endFrame);
    }
    // Appended even when the limit is 0; trimPredictions() at the end cuts the array back to the
    // limit.
    finalizedPredictions_.insert(finalizedPredictions_.end(), tentativePredictions_.begin(),
                                 tentativePredictions_.end());
    // Has to precede the clear() below, which would make the frame count 0.
    finalizedCursorFrame_ = platform::saturatingAdd(
        finalizedCursorFrame_, wholeFrames(tentativePredictions_, config_.numSpeakers));
    tentativePredictions_.clear();
    for (const auto& [slot, speaker] : speakers_) speaker->finalize();
    // The tentative segments just finalized closed every open run and pending
    // segment: a later chunk starts each slot afresh rather than emitting them
    // a second time.
    for (std::size_t h = 0; h < scratches_.size(); ++h) restartScratch(scratches_[h], floors[h]);
    trimPredictions();
}

void DiarizerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    const auto limit = platform::checkedMultiply(*config_.maxStoredFrames, config_.numSpeakers);
    // A limit too large for 64 bits cannot be exceeded by a vector, so nothing needs erasing.
    if (!limit) return;
    const auto stored = static_cast<std::int64_t>(finalizedPredictions_.size());
    // Drops the oldest values. A limit of 1000 frames for 4 speakers is 4000 values, so 4400
    // stored values lose the first 400, or 100 frames. Both numbers are multiples of numSpeakers,
    // which keeps the array starting on a frame boundary; the cursor does not move.
    if (stored > *limit) finalizedPredictions_.erase(finalizedPredictions_.begin(), finalizedPredictions_.begin() + (stored - *limit));
}

void DiarizerTimeline::verifyPredictionCounts(const std::vector<float>& finalized,
                                              const std::vector<float>& tentative) const {
    const auto n = config_.numSpeakers;
    // Checked first, so the finalized array is the one reported when both are misaligned.
    if (!isMultiple(static_cast<std::int64_t>(finalized.size()), n)) {
        throw DiarizerTimelineError::misalignedFinalizedPredictions(static_cast<std::int64_t>(finalized.size()), n);
    }
    if (!isMultiple(static_cast<std::int64_t>(tentative.size()), n)) {
        throw DiarizerTimelineError::misalignedTentativePredictions(static_cast<std::int64_t>(tentative.size()), n);
    }
}

// MARK: Resets, rebuilds and snapshots

void DiarizerTimeline::clearForResetUnlocked() {
    finalizedPredictions_.clear();
    tentativePredictions_.clear();
    finalizedCursorFrame_ = 0;
    // Frame numbers restart at 0, so the old floors have to go along with the open runs.
    scratches_.assign(static_cast<std::size_t>(config_.numSpeakers), SegmentScratch{});
}

void DiarizerTimeline::resetKeepingSpeakersWhere(const std::function<bool(const DiarizerSpeaker&)>& predicate) {
    Guard guard(lock_);
    SpeakerMap kept;
    for (const auto& [slot, speaker] : speakers_) {
        // The predicate sees each speaker with its segments still in place, and if it throws
        // nothing has been cleared. It runs under lock_, so it must not call back into this
        // timeline.
        if (predicate(*speaker)) kept.emplace(slot, speaker);
    }
    clearForResetUnlocked();
    // The segments carry frame numbers of the old session; only the speaker, with its name and
    // slot, lives on.
    for (const auto& [slot, speaker] : kept) speaker->reset();
    speakers_ = std::move(kept);
}

void DiarizerTimeline::reset(bool keepingSpeakers) {
    Guard guard(lock_);
    resetUnlocked(keepingSpeakers);
}

void DiarizerTimeline::resetUnlocked(bool keepingSpeakers) {
    clearForResetUnlocked();
    if (keepingSpeakers) {
        for (const auto& [slot, speaker] : speakers_) speaker->reset();
    } else {
        // Only the timeline's references go. A speaker held elsewhere stays alive with its
        // segments.
        speakers_.clear();
    }
}

DiarizerTimelineUpdate DiarizerTimeline::rebuild(const std::vector<float>& finalizedPredictions,
                                                 const std::vector<float>& tentativePredictions, bool keepingSpeakers,
                                                 bool isComplete) {
    Guard guard(lock_);
    // Precedes the reset, so misaligned input does not cost the existing session.
    verifyPredictionCounts(finalizedPredictions, tentativePredictions);
    resetUnlocked(keepingSpeakers);
    finalizedPredictions_ = finalizedPredictions;
    tentativePredictions_ = tentativePredictions;
    DiarizerTimelineUpdate update;
    updateSegments(finalizedPredictions, true, false, update.finalizedSegments, update.tentativeSegments);
    const auto n = config_.numSpeakers;
    const auto finalizedFrames = wholeFrames(finalizedPredictions, n);
    const auto tentativeFrames = wholeFrames(tentativePredictions, n);
    // Set rather than added to, since the reset put the cursor at 0. The tentative pass below then
    // runs with the cursor at the first tentative frame.
    finalizedCursorFrame_ = finalizedFrames;
    updateSegments(tentativePredictions, false, true, update.finalizedSegments, update.tentativeSegments);
    if (isComplete) {
        // Trims by itself, hence the else branch. The update was filled before this, so it still
        // lists the tentative segments as tentative.
        finalizeUnlocked();
    } else {
        trimPredictions();
    }
    update.chunkResult =
        DiarizerChunkResult(0, finalizedPredictions, finalizedFrames, tentativePredictions, tentativeFrames);
    return update;
}

void DiarizerTimeline::checkSnapshot(const Snapshot& snapshot) const {
    const auto fail = [](const std::string& detail) { throw DiarizerTimelineError::invalidConfiguration(detail); };
    // scratches_ is indexed by slot, so there must be exactly one state for each.
    if (static_cast<std::int64_t>(snapshot.scratches.size()) != config_.numSpeakers) {
        fail("the snapshot holds " + std::to_string(snapshot.scratches.size()) + " segmenter states for " +
             std::to_string(config_.numSpeakers) + " slots");
    }
    // The count is not compared with the stored frames, because trimming makes it legitimately
    // larger.
    if (snapshot.numFinalizedFrames < 0) {
        fail("the snapshot's finalized frame count is negative (" + std::to_string(snapshot.numFinalizedFrames) + ")");
    }
    const auto n = static_cast<std::size_t>(config_.numSpeakers);
    if (snapshot.finalizedPredictions.size() % n != 0 || snapshot.tentativePredictions.size() % n != 0) {
        fail("the snapshot's predictions (" + std::to_string(snapshot.finalizedPredictions.size()) + " finalized, " +
             std::to_string(snapshot.tentativePredictions.size()) + " tentative) are not whole frames of " +
             std::to_string(n) + " slots");
    }
}

void DiarizerTimeline::rollback(const Snapshot& snapshot, bool keepingSpeakers) {
    Guard guard(lock_);
    // Throws before the first assignment, so a snapshot that does not fit leaves the timeline
    // unchanged.
    checkSnapshot(snapshot);
    finalizedPredictions_ = snapshot.finalizedPredictions;
    tentativePredictions_ = snapshot.tentativePredictions;
    finalizedCursorFrame_ = snapshot.numFinalizedFrames;
    scratches_ = snapshot.scratches;
    for (const auto& [slot, saved] : snapshot.speakers) {
        const auto present = speakers_.find(slot);
        // Speakers are restored in place, so pointers held by callers stay valid. keepingSpeakers
        // is passed on as keepingName, and a speaker removed since the snapshot is not brought
        // back.
        if (present != speakers_.end()) present->second->rollback(saved, keepingSpeakers);
    }
    if (!keepingSpeakers) {
        for (auto it = speakers_.begin(); it != speakers_.end();) {
            // erase() returns the next entry, which is why the loop header does not advance the
            // iterator. Slots filled after the snapshot are emptied here.
            it = snapshot.speakers.count(it->first) ? std::next(it) : speakers_.erase(it);
        }
    }
}

DiarizerTimeline::Snapshot DiarizerTimeline::takeSnapshot() const {
    Guard guard(lock_);
    Snapshot snapshot;
    // Holding lock_ throughout keeps chunks out, so the speakers' segments match the predictions
    // and cursor copied below.
    for (const auto& [slot, speaker] : speakers_) snapshot.speakers.emplace(slot, speaker->takeSnapshot());
    snapshot.finalizedPredictions = finalizedPredictions_;
    snapshot.tentativePredictions = tentativePredictions_;
    snapshot.numFinalizedFrames = finalizedCursorFrame_;
    snapshot.scratches = scratches_;
    return snapshot;
}

// MARK: Speaker slots

std::optional<std::int64_t> DiarizerTimeline::resolveSlotUnlocked(std::optional<std::int64_t> atIndex) const {
    if (atIndex) {
        // An occupied slot is accepted as well; the caller then renames or replaces its speaker.
        if (*atIndex >= 0 && *atIndex < config_.numSpeakers) return atIndex;
        return std::nullopt;
    }
    // Picks the lowest free slot: with 0 and 2 taken, the result is 1. When no slot is free, the
    // result is empty.
    for (std::int64_t slot = 0; slot < config_.numSpeakers; ++slot) {
        if (!speakers_.count(slot)) return slot;
    }
    return std::nullopt;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::optional<std::string> named,
                                                                 std::optional<std::int64_t> atIndex) {
    Guard guard(lock_);
    const auto slot = resolveSlotUnlocked(atIndex);
    if (!slot) return nullptr;
    // Indexing creates a null entry for a free slot, and that null tells a new speaker from an
    // existing one below.
    auto& entry = speakers_[*slot];
    if (entry) {
        // An absent name clears the existing one; the speaker object and its segments stay.
        entry->rename(std::move(named));
    } else {
        entry = std::make_shared<DiarizerSpeaker>(*slot, std::move(named));
    }
    return entry;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::upsertSpeaker(std::shared_ptr<DiarizerSpeaker> speaker,
                                                                 std::optional<std::int64_t> atIndex,
                                                                 bool transferCurrentSegment) {
    if (!speaker) return nullptr;
    Guard guard(lock_);
    const auto slot = resolveSlotUnlocked(atIndex);
    if (!slot) return nullptr;
    auto& scratch = scratches_[static_cast<std::size_t>(*slot)];
    if (transferCurrentSegment) {
        const auto current = speakers_.find(*slot);
        if (scratch.speaking && current != speakers_.end()) {
            const std::int64_t runStart = scratch.startFrame;
            // While the slot is speaking, its last segment moves to the new speaker if it belongs
            // to the open run. With a run from frame 120, a segment starting at 120 moves and one
            // starting at 80 stays with the old speaker.
            auto moved = current->second->popLastIf(
                [runStart](const DiarizerSegment& segment) { return segment.startFrame >= runStart; });
            if (moved) speaker->append(std::move(*moved));
        }
    } else {
        // Forgets the open run so that it is not credited to the new speaker, but keeps the floor
        // so that closed frames are not reopened.
        restartScratch(scratch, scratch.floorFrame);
    }
    speakers_[*slot] = speaker;
    // Keeps the speaker's own index equal to its key in the map, whatever slot it had before.
    speaker->reassign(*slot);
    return speaker;
}

std::shared_ptr<DiarizerSpeaker> DiarizerTimeline::removeSpeaker(std::int64_t atIndex, bool clearCurrentSegment) {
    Guard guard(lock_);
    // Must come before scratches_ is indexed with this value.
    if (atIndex < 0 || atIndex >= config_.numSpeakers) return nullptr;
    if (clearCurrentSegment) {
        auto& scratch = scratches_[static_cast<std::size_t>(atIndex)];
        // Happens even when the slot has no speaker, since the lookup comes afterwards.
        restartScratch(scratch, scratch.floorFrame);
    }
    const auto found = speakers_.find(atIndex);
    if (found == speakers_.end()) return nullptr;
    // The pointer is moved out first because erase() destroys the map entry.
    auto speaker = std::move(found->second);
    speakers_.erase(found);
    return speaker;
}

// MARK: Lookups

float DiarizerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    Guard guard(lock_);
    const auto n = config_.numSpeakers;
    // Trimming makes this smaller than the cursor. With the cursor at 1000 and 200 frames stored,
    // frame 850 maps to 850 + (200 - 1000) = 50, while frame 700 maps to -100 and gives NaN.
    const auto storedFrames = wholeFrames(finalizedPredictions_, n);
    // The stored frames end just before the cursor.
    const auto relative = platform::checkedAdd(frame, platform::saturatingSubtract(storedFrames, finalizedCursorFrame_));
    if (!relative) return kNaN;
    return lookup(finalizedPredictions_, storedFrames, speaker, *relative, n, kNaN);
}

float DiarizerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    Guard guard(lock_);
    const auto n = config_.numSpeakers;
    // Tentative frames begin at the cursor: with the cursor at 1000, frame 1003 is tentative frame
    // 3, and frame 999 becomes -1 and gives NaN.
    const auto relative = platform::checkedAdd(frame, platform::saturatingSubtract<std::int64_t>(0, finalizedCursorFrame_));
    // NaN compares unequal even to itself, so callers need isnan() to recognise an absent value.
    if (!relative) return kNaN;
    return lookup(tentativePredictions_, wholeFrames(tentativePredictions_, n), speaker,
                  *relative, n, kNaN);
}

}  // namespace ostrelline
