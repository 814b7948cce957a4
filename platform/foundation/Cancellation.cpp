// Cancellation tokens, the current task's token and cancellable sleeps.
#include "platform/foundation/Cancellation.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace platform {

struct CancellationToken::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::list<std::function<void()>> callbacks;
    // Keeps the parent's registration alive for as long as the child lives.
    std::shared_ptr<void> parentRegistration;

    void cancel() {
        std::list<std::function<void()>> toRun;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            cancelled = true;
            toRun.swap(callbacks);
        }
        changed.notify_all();
        for (auto& callback : toRun) callback();
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
    auto childState = std::make_shared<State>();
    std::weak_ptr<State> weakChild = childState;
    childState->parentRegistration = onCancel([weakChild] {
        if (auto strong = weakChild.lock()) strong->cancel();
    });
    return CancellationToken(childState);
}

bool CancellationToken::sleepFor(std::chrono::nanoseconds duration) const {
    std::unique_lock lock(state_->mutex);
    // A wait whose end the steady clock cannot hold lasts until cancelled.
    using Clock = std::chrono::steady_clock;
    if (duration > Clock::duration::max() - Clock::now().time_since_epoch()) {
        state_->changed.wait(lock, [&] { return state_->cancelled; });
        return false;
    }
    return !state_->changed.wait_for(lock, duration, [&] { return state_->cancelled; });
}

std::shared_ptr<void> CancellationToken::onCancel(std::function<void()> callback) const {
    std::unique_lock lock(state_->mutex);
    if (state_->cancelled) {
        lock.unlock();
        callback();
        return nullptr;
    }
    auto it = state_->callbacks.insert(state_->callbacks.end(), std::move(callback));
    std::weak_ptr<State> weakState = state_;
    // The handle removes the callback when released, unless it already ran.
    return std::shared_ptr<void>(nullptr, [weakState, it](void*) {
        if (auto state = weakState.lock()) {
            std::lock_guard guard(state->mutex);
            if (!state->cancelled) state->callbacks.erase(it);
        }
    });
}

namespace {
thread_local std::optional<CancellationToken> currentToken;

// Never destroyed: a detached task's thread may still start (and read it)
// while the process exits and static objects are being destroyed.
const CancellationToken& neverCancelled() {
    static const auto* token = new CancellationToken();
    return *token;
}
}  // namespace

CancellationToken currentCancellationToken() {
    return currentToken ? *currentToken : neverCancelled();
}

CancellationScope::CancellationScope(CancellationToken token)
    : previous_(currentToken ? *currentToken : neverCancelled()), hadPrevious_(currentToken.has_value()) {
    currentToken = std::move(token);
}

CancellationScope::~CancellationScope() {
    if (hadPrevious_) {
        currentToken = previous_;
    } else {
        currentToken.reset();
    }
}

bool isCancelled() { return currentToken && currentToken->isCancelled(); }

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

void sleepFor(std::chrono::nanoseconds duration) {
    if (!currentCancellationToken().sleepFor(duration)) throw CancellationError();
}

}  // namespace platform
