#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Channel.hpp"

namespace ostrelline {

/// The reading side of one progress session: values in [0, 1], buffered
/// without limit from 0.0 on, ending normally or with the session's error.
/// Copies share the same stream.
class ProgressStream {
public:
    /// Blocks for the next value; none once the stream ended normally.
    /// Rethrows the session's error after the values sent before it.
    std::optional<double> next() const;
    /// The next buffered value without blocking (none when nothing is
    /// buffered or the stream ended); rethrows a drained session's error.
    std::optional<double> tryNext() const;

    bool operator==(const ProgressStream& other) const { return state_ == other.state_; }

private:
    friend class ProgressEmitter;
    struct State {
        platform::Channel<double> channel;
        std::mutex errorMutex;
        std::exception_ptr error;
    };
    explicit ProgressStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::exception_ptr storedError() const;

    std::shared_ptr<State> state_;
};

/// Publishes the progress of one engine's long transcriptions, one session
/// (stream) at a time. Thread-safe; operations run one at a time.
class ProgressEmitter {
public:
    ProgressEmitter() = default;
    virtual ~ProgressEmitter();
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    /// The open session's stream, opening a session (which sends 0.0)
    /// when none is open.
    virtual ProgressStream ensureSession();
    /// Sends `progress` clamped to [0, 1] to the open session; nothing when idle.
    virtual void report(double progress);
    /// Sends 1.0 and ends the open session normally; nothing when idle.
    virtual void finishSession();
    /// Ends the session (if any) with `error`; no 1.0 is sent.
    virtual void failSession(std::exception_ptr error);

    bool isActive() const;

private:
    ProgressStream startSessionUnlocked();

    mutable std::mutex mutex_;
    // The producer and consumer sides share one state; both are present
    // exactly while a session is open.
    std::shared_ptr<ProgressStream::State> continuation_;
    std::optional<ProgressStream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace ostrelline
