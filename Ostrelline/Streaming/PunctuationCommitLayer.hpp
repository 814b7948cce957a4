#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Ostrelline/Streaming/OrderedDelivery.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Dates.hpp"

namespace ostrelline {

/// Why an operation of the commit layer committed text.
struct CommitReason {
    enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

    static CommitReason punctuation(std::string mark) { return {Kind::punctuation, std::move(mark)}; }
    static CommitReason debounceTimeout() { return {Kind::debounceTimeout, {}}; }
    static CommitReason manualCommit() { return {Kind::manualCommit, {}}; }
    static CommitReason endOfUtterance() { return {Kind::endOfUtterance, {}}; }

    Kind kind = Kind::manualCommit;
    /// The mark of `punctuation` (one character, as it stood in the text); empty otherwise.
    std::string mark;

    /// The same case and, for `punctuation`, canonically equal marks.
    friend bool operator==(const CommitReason& a, const CommitReason& b);
};

/// One change of the commit layer's texts.
struct CommitLayerUpdate {
    std::string committedText;
    std::string ghostText;
    /// The committed and the ghost text joined by the layer's joining rule.
    std::string totalText;
    /// Absent for a partial transcript without a mark and for a reset.
    std::optional<CommitReason> lastCommitReason;
    platform::dates::Date timestamp;
};

/// Splits a live transcript into committed text, which never changes once
/// written, and ghost text, the tentative tail the next partial transcript
/// replaces. Ghost text is committed up to the last punctuation mark of a
/// partial transcript, after a debounce time without a new partial, at an
/// end of utterance, or on request.
///
/// Characters are grapheme clusters; a mark matches a member of the mark set
/// under canonical equivalence; a character is whitespace when its first
/// scalar has the White_Space property.
///
/// Thread-safe: one state mutex. Updates are queued under the lock in the
/// order of the operations and handed to the callback outside it, by the
/// thread that is delivering; a callback may call the layer again, and that
/// inner update follows once the callback returns (so an operation may
/// return before its own callback runs). The debounce timer is a detached
/// task holding only a weak reference; it never touches a released layer.
class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
    struct Passkey {};

public:
    using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

    /// A negative debounce counts as 0; a non-finite one (or one beyond the
    /// range of 64-bit nanoseconds) never commits on timeout.
    static std::shared_ptr<PunctuationCommitLayer> make(double debounceTimeout, std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout);
    PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> punctuationMarks,
                           bool commitOnTimeout);
    ~PunctuationCommitLayer();
    PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
    PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

    /// Commits through the last mark of `text`, or makes `text` the ghost
    /// text and arms the debounce timer.
    CommitLayerUpdate processPartialText(const std::string& text);
    /// Commits the ghost text with `endOfUtterance` (an update even when it is empty).
    CommitLayerUpdate processEOU();
    /// Commits the ghost text with `manualCommit` (an update even when it is empty).
    CommitLayerUpdate manualCommit();
    /// Clears both texts; the callback gets an update of three empty texts.
    void reset();
    void setUpdateCallback(UpdateCallback callback);

    double debounceTimeout() const { return debounceTimeout_; }
    const std::set<std::string>& punctuationMarks() const { return punctuationMarks_; }
    bool commitOnTimeout() const { return commitOnTimeout_; }
    std::string committedText() const;
    std::string ghostText() const;

private:
    friend class PunctuationCommitLayerTestAccess;

    struct Delivery {
        UpdateCallback callback;
        CommitLayerUpdate update;
    };

    CommitLayerUpdate commitAll(CommitReason reason);
    void invalidateDebounceUnlocked();
    void startDebounceTimerUnlocked();
    /// The timer of generation `generation` expired.
    void timerExpired(std::uint64_t generation);
    void commitGhostTextUnlocked(CommitReason reason);
    void appendCommittedUnlocked(const std::string& piece);
    CommitLayerUpdate makeUpdateUnlocked(std::optional<CommitReason> reason) const;
    /// Queues `update` for the current callback (when one is set).
    void enqueueUnlocked(const CommitLayerUpdate& update);
    /// Hands queued updates to their callbacks unless another call is already doing so.
    void deliver(std::unique_lock<std::mutex>& lock);
    bool isMark(const std::string& character) const;

    const double debounceTimeout_;
    const std::set<std::string> punctuationMarks_;
    /// The marks in NFC, for canonical matching.
    std::set<std::string> canonicalMarks_;
    const bool commitOnTimeout_;

    mutable std::mutex mutex_;
    std::string committedText_;
    std::string ghostText_;
    std::optional<platform::CancellationToken> debounceTask_;
    std::uint64_t debounceGeneration_ = 0;
    UpdateCallback updateCallback_;
    OrderedDelivery<Delivery> deliveries_;
};

}  // namespace ostrelline
