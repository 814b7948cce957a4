#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Which failures are worth another try, and bounded retries with exponential
/// back-off and the server's Retry-After.
struct RetryPolicy {
    /// A rate-limited failure with the delay the server asked for. Made by the
    /// file downloader; never leaves `withRetry`.
    class RetryAfterHint : public platform::Error {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter)
            : underlying(std::move(underlying)), retryAfter(retryAfter) {}
        std::string description() const override { return platform::describe(underlying); }

        std::exception_ptr underlying;
        /// Seconds, 0 or more.
        double retryAfter;
    };

    /// Transient URL errors, rate limits, stalls, invalid artifacts and 5xx statuses.
    static bool isRetryable(const std::exception& error);
    static bool isRetryable(const std::exception_ptr& error);
    /// The cancellation error, or a platform error chain that holds a
    /// cancelled URL error (-999) or a user-cancelled Cocoa error (3072).
    static bool isCancellation(const std::exception& error);
    static bool isCancellation(const std::exception_ptr& error);

    /// Runs `operation(attempt)` (attempts counted from 1) until it succeeds, a
    /// failure is not retryable, or `maxAttempts` (at least 1) were made. Waits
    /// max(minBackoff × 2^(attempt−1), min(Retry-After, 30)) between attempts;
    /// a cancellation during the wait ends the call with the cancellation error.
    template <typename T>
    static T withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                       const std::function<T(int attempt)>& operation) {
        std::optional<T> result;
        run(label, maxAttempts, minBackoff, logger, [&](int attempt) { result = operation(attempt); });
        return std::move(*result);
    }

    /// Replaces the back-off sleep (tests); an empty function restores the
    /// cancellable sleep of the current task.
    using Sleeper = std::function<void(std::chrono::nanoseconds)>;
    static void setSleeperForTesting(Sleeper sleeper);

private:
    static void run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                    const std::function<void(int attempt)>& operation);
};

}  // namespace ostrelline
