#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

/// A shareable cancellation flag. Copies refer to the same flag. A child
/// token is cancelled when its parent is (but not the other way round).
/// The default-constructed token is a fresh, uncancelled one.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool isCancelled() const;

    /// A new token that is cancelled whenever this one is.
    CancellationToken child() const;

    /// Waits up to `duration`; returns false when cancelled first.
    bool sleepFor(std::chrono::nanoseconds duration) const;

    /// Registers a callback run once on cancellation (at once when already
    /// cancelled). The returned handle unregisters it when destroyed.
    [[nodiscard]] std::shared_ptr<void> onCancel(std::function<void()> callback) const;

    bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

    struct State;

private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

/// The token of the task running on this thread (a never-cancelled token
/// when no scope is active).
CancellationToken currentCancellationToken();

/// Makes `token` the current task's token on this thread for the scope's life.
class CancellationScope {
public:
    explicit CancellationScope(CancellationToken token);
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    CancellationToken previous_;
    bool hadPrevious_;
};

/// True when the current task has been cancelled.
bool isCancelled();

/// Throws `CancellationError` when the current task has been cancelled.
void checkCancellation();

/// Sleeps on the current task's token; throws `CancellationError` when
/// cancelled during the sleep.
void sleepFor(std::chrono::nanoseconds duration);

}  // namespace platform
