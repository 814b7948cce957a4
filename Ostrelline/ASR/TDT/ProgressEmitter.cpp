// The progress stream of one engine's long transcriptions, one session at a time.
#include "Ostrelline/ASR/TDT/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace ostrelline {

// Carries progress values from a transcription to its readers through a channel that both sides
// share. ensureSession opens the stream, report feeds it, and finishSession or failSession closes
// it and returns the emitter to idle. Session changes run under the emitter's mutex, while readers
// go straight to the shared state and never take that mutex.
std::exception_ptr ProgressStream::storedError() const {
    std::lock_guard lock(state_->errorMutex);
    return state_->error;
}

std::optional<double> ProgressStream::next() const {
    if (auto value = state_->channel.next()) return value;
    if (auto error = storedError()) std::rethrow_exception(error);
    return std::nullopt;
}

std::optional<double> ProgressStream::tryNext() const {
    if (auto value = state_->channel.tryNext()) return value;
    // failSession stores the error before it finishes the channel, so a reader that sees the
    // channel finished can also find the error.
    if (state_->channel.isFinished()) {
        if (auto error = storedError()) std::rethrow_exception(error);
    }
    return std::nullopt;
}

ProgressEmitter::~ProgressEmitter() {
    // Releasing the emitter ends an open stream without sending anything,
    // so that a reader does not wait forever.
    if (continuation_) continuation_->channel.finish();
}

// The caller must already hold mutex_; it is not recursive, so locking it again here would be an
// error.
ProgressStream ProgressEmitter::startSessionUnlocked() {
    if (streamStorage_) return *streamStorage_;
    auto state = std::make_shared<ProgressStream::State>();
    streamStorage_ = ProgressStream(state);
    continuation_ = std::move(state);
    isActive_ = true;
    continuation_->channel.yield(0.0);
    return *streamStorage_;
}

ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (streamStorage_) return *streamStorage_;
    return startSessionUnlocked();
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !continuation_) return;
    // Not-a-number is no position in [0, 1]: report it as no progress.
    const double clamped = std::isnan(progress) ? 0.0 : std::min(std::max(progress, 0.0), 1.0);
    continuation_->channel.yield(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->channel.yield(1.0);
        continuation_->channel.finish();
    }
    // Readers hold their own pointer to the state, so dropping it here does not take the stream
    // from them, and the next ensureSession opens a new one.
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (continuation_) {
        {
            // Readers look at the error without holding mutex_, so it needs this separate lock.
            std::lock_guard errorLock(continuation_->errorMutex);
            continuation_->error = std::move(error);
        }
        continuation_->channel.finish();
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mutex_);
    return isActive_;
}

}  // namespace ostrelline
