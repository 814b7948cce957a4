// The punctuation commit layer: committed and ghost text of a live transcript, with its debounce timer.
#include "Ostrelline/Streaming/PunctuationCommitLayer.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/foundation/Task.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

/// The debounce time as whole nanoseconds (truncated), or nothing when no
/// timer can ever expire.
std::optional<std::chrono::nanoseconds> debounceDuration(double seconds) {
    // The constructor's clamp lets NaN through, since NaN < 0 is false; it is stopped here along
    // with the infinities.
    if (!std::isfinite(seconds)) return std::nullopt;
    const double nanoseconds = std::trunc(seconds * 1e9);
    // 2^63 is the first double outside the range of a 64-bit count.
    if (!(nanoseconds < 9223372036854775808.0)) return std::nullopt;
    // The cast is defined only because the value was checked first: finite, below 2^63, and not
    // negative thanks to the constructor's clamp. A timeout of 1.5 gives 1500000000.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

// Only the first scalar decides, so the one-cluster "\r\n" counts as whitespace. An empty string
// does not.
bool isWhitespaceCharacter(const std::string& character) {
    const std::u32string scalars = platform::text::toUTF32(character);
    return !scalars.empty() && platform::text::isWhitespaceOrNewline(scalars.front());
}

/// Whether appending to `committed` needs a space first: it is not empty and
/// its last character is not whitespace.
bool needsJoiningSpace(const std::string& committed) {
    if (committed.empty()) return false;
    const std::vector<std::size_t> boundaries = platform::text::graphemeBoundaries(committed);
    // The boundaries include the end of the text, so the last character starts at the second to
    // last entry: "ab" has 0, 1, 2 and its last character starts at 1.
    const std::size_t start = boundaries.size() >= 2 ? boundaries[boundaries.size() - 2] : 0;
    return !isWhitespaceCharacter(committed.substr(start));
}

// "Hi." and "there" give "Hi. there"; "Hi. " and "there" give the same text, with no second space.
std::string joined(const std::string& committed, const std::string& piece) {
    return needsJoiningSpace(committed) ? committed + " " + piece : committed + piece;
}

}  // namespace

bool operator==(const CommitReason& a, const CommitReason& b) {
    if (a.kind != b.kind) return false;
    return a.kind != CommitReason::Kind::punctuation || platform::text::canonicallyEqual(a.mark, b.mark);
}

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::make(double debounceTimeout,
                                                                     std::set<std::string> punctuationMarks,
                                                                     bool commitOnTimeout) {
    // The timer uses `weak_from_this`, which works only when a `shared_ptr` owns the layer, so
    // layers are created here. `make_shared` needs a public constructor, hence the `Passkey`
    // argument.
    return std::make_shared<PunctuationCommitLayer>(Passkey{}, debounceTimeout, std::move(punctuationMarks),
                                                    commitOnTimeout);
}

PunctuationCommitLayer::PunctuationCommitLayer(Passkey, double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceTimeout_(debounceTimeout < 0 ? 0.0 : debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout) {
    // Normalised once here so that `isMark` needs only one set lookup per character. Reads the
    // member, because the parameter has already been moved from.
    for (const std::string& mark : punctuationMarks_) canonicalMarks_.insert(platform::text::nfc(mark));
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
    // The timer would find the layer gone anyway; cancelling ends its sleep now.
    if (debounceTask_) debounceTask_->cancel();
}

std::string PunctuationCommitLayer::committedText() const {
    std::lock_guard lock(mutex_);
    return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
    std::lock_guard lock(mutex_);
    return ghostText_;
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    // Affects only updates queued from now on: those already queued carry the callback that was
    // set when they were queued.
    updateCallback_ = std::move(callback);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
    std::unique_lock lock(mutex_);
    // Done before the texts change, so that a timer already waiting for the mutex finds a newer
    // generation and commits nothing.
    invalidateDebounceUnlocked();

    const std::vector<std::size_t> boundaries = platform::text::graphemeBoundaries(text);
    const std::size_t characters = boundaries.empty() ? 0 : boundaries.size() - 1;
    std::optional<std::size_t> markIndex;
    // Runs backwards, so the first hit is the last mark. The decrement inside the condition keeps
    // the unsigned index from wrapping when the text is empty.
    for (std::size_t i = characters; i-- > 0;) {
        if (isMark(text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]))) {
            markIndex = i;
            break;
        }
    }

    std::optional<CommitReason> reason;
    if (markIndex) {
        const std::size_t p = *markIndex;
        std::size_t q = p + 1;
        // Whitespace after the mark belongs to the committed piece, so the ghost text starts at a
        // visible character. In "Hi. How" the mark is character 2 and `q` ends at 4, which commits
        // "Hi. " and leaves "How".
        while (q < characters && isWhitespaceCharacter(text.substr(boundaries[q], boundaries[q + 1] - boundaries[q]))) {
            ++q;
        }
        const std::size_t afterMark = boundaries[p + 1];
        const std::size_t ghostStart = boundaries[q];
        std::string piece = text.substr(0, ghostStart);
        // Without whitespace after the mark one space is added: "Hi.How" also commits "Hi. ", and
        // so does "Hi.", with empty ghost text. `q` may equal `characters`, whose boundary is the
        // end of the text.
        if (ghostStart == afterMark) piece += " ";
        appendCommittedUnlocked(piece);
        ghostText_ = text.substr(ghostStart);
        reason = CommitReason::punctuation(text.substr(boundaries[p], afterMark - boundaries[p]));
    } else {
        ghostText_ = text;
        // Only a partial without a mark arms the timer. Ghost text left behind a mark stays until
        // the next partial, a commit call or a reset.
        startDebounceTimerUnlocked();
    }

    // Built while the lock is held. `deliver` may release it and let other threads change the
    // texts, but the returned copy still describes this operation.
    CommitLayerUpdate update = makeUpdateUnlocked(std::move(reason));
    enqueueUnlocked(update);
    deliver(lock);
    return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitAll(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitAll(CommitReason::manualCommit()); }

// The shared body of the two public commits.
CommitLayerUpdate PunctuationCommitLayer::commitAll(CommitReason reason) {
    std::unique_lock lock(mutex_);
    invalidateDebounceUnlocked();
    // Empty ghost text must not be appended, since joining it could add a stray space to the
    // committed text. The update is queued either way.
    if (!ghostText_.empty()) {
        appendCommittedUnlocked(ghostText_);
        ghostText_.clear();
    }
    CommitLayerUpdate update = makeUpdateUnlocked(std::move(reason));
    enqueueUnlocked(update);
    deliver(lock);
    return update;
}

void PunctuationCommitLayer::reset() {
    std::unique_lock lock(mutex_);
    // Retires the old timer before the texts are cleared, so it cannot commit ghost text that
    // arrives after the reset.
    invalidateDebounceUnlocked();
    committedText_.clear();
    ghostText_.clear();
    enqueueUnlocked(makeUpdateUnlocked(std::nullopt));
    deliver(lock);
}

// Cancelling alone is not enough: a task past its last check may already be waiting for the mutex.
// Raising the generation makes `timerExpired` turn it away.
void PunctuationCommitLayer::invalidateDebounceUnlocked() {
    if (debounceTask_) debounceTask_->cancel();
    debounceTask_.reset();
    ++debounceGeneration_;  // unsigned: wraps at 2^64
}

void PunctuationCommitLayer::startDebounceTimerUnlocked() {
    invalidateDebounceUnlocked();
    // Taken after the invalidation, so it names this timer. After a call from `processPartialText`
    // the count has risen by two, which does not matter because it is only compared for equality.
    const std::uint64_t generation = debounceGeneration_;
    const std::optional<std::chrono::nanoseconds> duration = debounceDuration(debounceTimeout_);
    // A timer that can never commit is not started: it would only sleep.
    if (!commitOnTimeout_ || !duration) return;
    platform::CancellationToken token;
    debounceTask_ = token;
    // A weak reference, so a sleeping timer does not keep the layer alive.
    std::weak_ptr<PunctuationCommitLayer> weakLayer = weak_from_this();
    platform::detachTask(platform::TaskPriority::medium, [weakLayer, token, duration = *duration, generation] {
        if (!token.sleepFor(duration)) return;
        // The strong reference keeps the layer alive through `timerExpired`. If it is the last
        // one, the layer is destroyed on this task's thread, after the mutex has been released.
        const std::shared_ptr<PunctuationCommitLayer> layer = weakLayer.lock();
        if (!layer || token.isCancelled()) return;
        layer->timerExpired(generation);
    });
}

void PunctuationCommitLayer::timerExpired(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    // Compared under the lock, so no operation can slip in between this check and the commit.
    if (debounceGeneration_ != generation) return;
    commitGhostTextUnlocked(CommitReason::debounceTimeout());
    deliver(lock);
}

void PunctuationCommitLayer::commitGhostTextUnlocked(CommitReason reason) {
    // Unlike `commitAll`, an expiry with nothing to commit queues no update.
    if (ghostText_.empty()) return;
    appendCommittedUnlocked(ghostText_);
    ghostText_.clear();
    enqueueUnlocked(makeUpdateUnlocked(std::move(reason)));
}

void PunctuationCommitLayer::appendCommittedUnlocked(const std::string& piece) {
    committedText_ = joined(committedText_, piece);
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdateUnlocked(std::optional<CommitReason> reason) const {
    // With empty ghost text the total is the committed text itself; joining would turn "Hi" into
    // "Hi ".
    return CommitLayerUpdate{
        .committedText = committedText_,
        .ghostText = ghostText_,
        .totalText = ghostText_.empty() ? committedText_ : joined(committedText_, ghostText_),
        .lastCommitReason = std::move(reason),
        .timestamp = std::chrono::system_clock::now(),
    };
}

void PunctuationCommitLayer::enqueueUnlocked(const CommitLayerUpdate& update) {
    if (updateCallback_) deliveries_.enqueue(Delivery{updateCallback_, update});
}

void PunctuationCommitLayer::deliver(std::unique_lock<std::mutex>& lock) {
    // Callbacks run without the mutex, so they may call the layer: the inner call queues its
    // update, finds a delivery running and returns. If a callback throws, the exception reaches
    // the caller and the remaining updates stay queued until the next delivery.
    deliveries_.deliver(lock, [](const Delivery& delivery) { delivery.callback(delivery.update); });
}

bool PunctuationCommitLayer::isMark(const std::string& character) const {
    return canonicalMarks_.count(platform::text::nfc(character)) != 0;
}

}  // namespace ostrelline
