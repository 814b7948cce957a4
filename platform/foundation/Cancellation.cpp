// Cancellation tokens, the current task's token and cancellable sleeps.
#include "platform/foundation/Cancellation.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace platform {

struct CancellationToken::State {
    // A registered callback. It stays in the list until its handle is
    // released, so a release can tell whether it is running.
    struct Registration {
        std::function<void()> callback;
        enum class Phase { waiting, running, ran } phase = Phase::waiting;
        bool released = false;  // its handle went while it ran, on the running thread
    };

    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
    std::list<Registration> registrations;
    std::thread::id canceller;  // the thread running the callbacks
    // Keeps the parent's registration alive for as long as the child lives.
    std::shared_ptr<void> parentRegistration;

    void cancel() {
        std::unique_lock lock(mutex);
        if (cancelled) return;
        cancelled = true;
        canceller = std::this_thread::get_id();
        changed.notify_all();
        // One at a time, outside the lock, in the order registered. A handle
        // released meanwhile takes its callback off the list unrun, or waits
        // for it to end when it runs on another thread: what a callback uses
        // outlives the call.
        for (auto it = registrations.begin(); it != registrations.end();) {
            if (it->phase != Registration::Phase::waiting) {
                ++it;
                continue;
            }
            it->phase = Registration::Phase::running;
            lock.unlock();
            try {
                it->callback();
            } catch (...) {
                lock.lock();
                it = finished(it);
                throw;
            }
            lock.lock();
            it = finished(it);
        }
    }

    // Under the lock: `it` has run; returns the registration after it.
    std::list<Registration>::iterator finished(std::list<Registration>::iterator it) {
        it->phase = Registration::Phase::ran;
        it->callback = nullptr;
        changed.notify_all();
        return it->released ? registrations.erase(it) : std::next(it);
    }

    void release(std::list<Registration>::iterator it) {
        std::unique_lock lock(mutex);
        if (it->phase == Registration::Phase::running) {
            if (canceller == std::this_thread::get_id()) {
                it->released = true;  // from inside the callback: cancel() drops it
                return;
            }
            changed.wait(lock, [&] { return it->phase != Registration::Phase::running; });
        }
        registrations.erase(it);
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
    auto it = state_->registrations.insert(state_->registrations.end(), State::Registration{std::move(callback)});
    std::weak_ptr<State> weakState = state_;
    // The handle removes the callback when released; when it is running on
    // another thread, the release waits for it to return.
    return std::shared_ptr<void>(nullptr, [weakState, it](void*) {
        if (auto state = weakState.lock()) state->release(it);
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
