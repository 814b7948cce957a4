// The timeline's speaker: its segment lists, name and slot, each operation under the speaker's own mutex.
#include "Ostrelline/EndToEndDiarization/DiarizerSpeaker.hpp"

#include <utility>

namespace ostrelline {

namespace {

using Segments = std::vector<DiarizerSegment>;

// Keeps one speaker's name, slot and two segment lists consistent while several threads use it.
// Segments enter the tentative or the finalized list, and finalize() moves the tentative ones
// over; getters hand out copies, so a caller's list does not change under it. Methods that touch
// the lists take lock_ themselves, while durationOf, framesOf, popBack and popLastUnlocked take no
// lock and count on the caller for it. The mutex is not recursive, so a method holding it must not
// call one that locks.
float durationOf(const Segments& segments) {
    float total = 0;
    for (const auto& s : segments) total += s.duration();
    return total;
}

std::int64_t framesOf(const Segments& segments) {
    // Summed as integers, so this total avoids the rounding of the float seconds in durationOf.
    // Frames shared by two overlapping segments count twice.
    std::int64_t total = 0;
    for (const auto& s : segments) total += s.length();
    return total;
}

std::optional<DiarizerSegment> popBack(Segments& segments) {
    // Calling back() on an empty vector is undefined, hence the early return.
    if (segments.empty()) return std::nullopt;
    DiarizerSegment last = std::move(segments.back());
    segments.pop_back();
    return last;
}

}  // namespace

DiarizerSpeaker::DiarizerSpeaker(std::int64_t index, std::optional<std::string> name, platform::UUID id)
    : id_(id), name_(std::move(name)), index_(index) {}

// The object is new and not yet shared, so its members are filled without the lock.
DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::UUID::random()),
      name_(snapshot.name),
      index_(snapshot.index),
      finalized_(snapshot.finalizedSegments),
      tentative_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::lock_guard guard(lock_);
    return name_;
}

std::int64_t DiarizerSpeaker::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

Segments DiarizerSpeaker::finalizedSegments() const {
    std::lock_guard guard(lock_);
    return finalized_;
}

void DiarizerSpeaker::setFinalizedSegments(Segments segments) {
    std::lock_guard guard(lock_);
    finalized_ = std::move(segments);
}

// The lock is free while change runs, so change may call this speaker's other methods. If it
// throws, the stored list stays as it was; otherwise the copy replaces the whole list, including
// whatever was stored in between.
void DiarizerSpeaker::modifyFinalizedSegments(const std::function<void(Segments&)>& change) {
    Segments copy = finalizedSegments();
    change(copy);
    setFinalizedSegments(std::move(copy));
}

Segments DiarizerSpeaker::tentativeSegments() const {
    std::lock_guard guard(lock_);
    return tentative_;
}

void DiarizerSpeaker::setTentativeSegments(Segments segments) {
    std::lock_guard guard(lock_);
    tentative_ = std::move(segments);
}

void DiarizerSpeaker::modifyTentativeSegments(const std::function<void(Segments&)>& change) {
    Segments copy = tentativeSegments();
    change(copy);
    setTentativeSegments(std::move(copy));
}

std::string DiarizerSpeaker::description() const {
    std::lock_guard guard(lock_);
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}

bool DiarizerSpeaker::hasSegments() const {
    std::lock_guard guard(lock_);
    return !finalized_.empty() || !tentative_.empty();
}

std::int64_t DiarizerSpeaker::segmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(finalized_.size() + tentative_.size());
}

std::int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(finalized_.size());
}

std::int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(tentative_.size());
}

std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::lock_guard guard(lock_);
    if (!tentative_.empty()) return tentative_.back();
    if (!finalized_.empty()) return finalized_.back();
    return std::nullopt;
}

float DiarizerSpeaker::speechDuration() const {
    std::lock_guard guard(lock_);
    // Both sums are taken under one lock; calling the two public getters instead could count a
    // segment twice or miss it if finalize() ran in between.
    return durationOf(finalized_) + durationOf(tentative_);
}

float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(finalized_);
}

float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::lock_guard guard(lock_);
    return durationOf(tentative_);
}

std::int64_t DiarizerSpeaker::numSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_) + framesOf(tentative_);
}

std::int64_t DiarizerSpeaker::numFinalizedSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(finalized_);
}

std::int64_t DiarizerSpeaker::numTentativeSpeechFrames() const {
    std::lock_guard guard(lock_);
    return framesOf(tentative_);
}

void DiarizerSpeaker::rename(std::optional<std::string> name) {
    std::lock_guard guard(lock_);
    name_ = std::move(name);
}

void DiarizerSpeaker::reassign(std::int64_t slot) {
    std::lock_guard guard(lock_);
    index_ = slot;
}

void DiarizerSpeaker::finalize() {
    std::lock_guard guard(lock_);
    // Appending at the end keeps the earlier finalized segments in front, which matters because
    // lastSegment() and popLast() take the last element.
    finalized_.insert(finalized_.end(), std::make_move_iterator(tentative_.begin()),
                      std::make_move_iterator(tentative_.end()));
    // Moving the elements out leaves the vector's size as it was, so it must be emptied here or
    // the segments would stand in both lists.
    tentative_.clear();
}

void DiarizerSpeaker::reset() {
    std::lock_guard guard(lock_);
    finalized_.clear();
    tentative_.clear();
}

// The id is not part of a snapshot and stays, so ids and shared pointers held elsewhere still
// denote this speaker.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::lock_guard guard(lock_);
    index_ = snapshot.index;
    finalized_ = snapshot.finalizedSegments;
    tentative_ = snapshot.tentativeSegments;
    if (!keepingName) name_ = snapshot.name;
}

DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::lock_guard guard(lock_);
    return Snapshot{name_, index_, finalized_, tentative_};
}

void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::lock_guard guard(lock_);
    tentative_.clear();
    // clear() leaves the capacity in place for the next fill; shrink_to_fit() is only a request to
    // release it.
    if (!keepingCapacity) tentative_.shrink_to_fit();
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    tentative_.push_back(std::move(segment));
}

void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    finalized_.push_back(std::move(segment));
}

void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::lock_guard guard(lock_);
    (segment.isFinalized ? finalized_ : tentative_).push_back(std::move(segment));
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::lock_guard guard(lock_);
    return popBack(tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::lock_guard guard(lock_);
    return popBack(finalized_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::lock_guard guard(lock_);
    return popBack(fromFinalized ? finalized_ : tentative_);
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::lock_guard guard(lock_);
    return popLastUnlocked();
}

std::optional<DiarizerSegment> DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::lock_guard guard(lock_);
    // A reference, not a copy: the predicate sees the stored segment itself, and the choice of
    // list matches popLastUnlocked().
    const Segments& list = !tentative_.empty() ? tentative_ : finalized_;
    if (list.empty()) return std::nullopt;
    if (!predicate(list.back())) return std::nullopt;
    // The lock has been held since the predicate ran, so this removes the very segment it
    // accepted.
    return popLastUnlocked();
}

// Needs lock_ held. It exists because calling popLast() from popLastIf() would lock the same mutex
// twice.
std::optional<DiarizerSegment> DiarizerSpeaker::popLastUnlocked() {
    if (!tentative_.empty()) return popBack(tentative_);
    return popBack(finalized_);
}

}  // namespace ostrelline
