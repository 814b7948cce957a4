// Which failures are retried, and the back-off between tries.
#include "Ostrelline/ModelHub/RetryPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Precondition.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

// Decides which download failures deserve another try, and runs an operation in a loop with waits
// between tries. The loop catches what the operation throws, unwraps a RetryAfterHint into the
// real error and the server's delay, asks isRetryable, then either rethrows or sleeps and goes
// round again. The exception_ptr overloads rethrow the stored exception to reach the overloads
// that test its dynamic type. The mutex guards the replaceable sleeper, which is the state that
// separate calls share.
std::mutex sleeperMutex;
RetryPolicy::Sleeper testSleeper;

// Copies the sleeper under the lock and calls the copy after releasing it, so a long wait does not
// block setSleeperForTesting or another download's back-off.
void sleepBetweenAttempts(std::chrono::nanoseconds duration) {
    RetryPolicy::Sleeper sleeper;
    {
        std::lock_guard lock(sleeperMutex);
        sleeper = testSleeper;
    }
    if (sleeper) {
        sleeper(duration);
    } else {
        platform::sleepFor(duration);
    }
}

bool isRetryableURLCode(long code) {
    switch (code) {
        case platform::PlatformError::urlTimedOut:
        case platform::PlatformError::urlCannotFindHost:
        case platform::PlatformError::urlCannotConnectToHost:
        case platform::PlatformError::urlNetworkConnectionLost:
        case platform::PlatformError::urlDNSLookupFailed:
        case platform::PlatformError::urlResourceUnavailable:
        case platform::PlatformError::urlNotConnectedToInternet:
        case platform::PlatformError::urlSecureConnectionFailed: return true;
        default: return false;
    }
}

// Compares by content instead of address, so a chain that repeats an equal error in a different
// object still counts as a loop.
bool sameError(const platform::PlatformError& a, const platform::PlatformError& b) {
    return a.domain() == b.domain() && a.code() == b.code() && a.userInfo() == b.userInfo() &&
           a.description() == b.description();
}

// An exception_ptr can be inspected only by rethrowing it. A null pointer, or a thrown value not
// derived from std::exception, gives false.
template <typename Test>
bool testStored(const std::exception_ptr& error, Test test) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return test(e);
    } catch (...) {
        return false;
    }
}

}  // namespace

bool RetryPolicy::isRetryable(const std::exception& error) {
    if (auto* platformError = dynamic_cast<const platform::PlatformError*>(&error)) {
        return platformError->isURLError() && isRetryableURLCode(platformError->code());
    }
    if (auto* download = dynamic_cast<const DownloadError*>(&error)) {
        switch (download->kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::stalled:
            case DownloadError::Kind::invalidArtifact: return true;
            // The status decides: 503 is retried, 404 is not, and a failure without an underlying
            // platform error is final.
            case DownloadError::Kind::downloadFailed: {
                auto underlying = download->underlyingPlatformError();
                return underlying && underlying->domain() == "HTTP" && underlying->code() >= 500 &&
                       underlying->code() <= 599;
            }
            default: return false;
        }
    }
    return false;
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    return testStored(error, [](const std::exception& e) { return isRetryable(e); });
}

bool RetryPolicy::isCancellation(const std::exception& error) {
    if (dynamic_cast<const platform::CancellationError*>(&error)) return true;
    auto* current = dynamic_cast<const platform::PlatformError*>(&error);
    // The errors walked so far, outermost first. Each next link is compared with all of them,
    // which ends the walk on cycles of any length.
    std::vector<const platform::PlatformError*> visited;
    if (current) visited.push_back(current);
    while (current) {
        if (current->domain() == platform::PlatformError::urlDomain && current->code() == platform::PlatformError::urlCancelled) {
            return true;
        }
        if (current->domain() == platform::PlatformError::cocoaDomain && current->code() == 3072) return true;
        const platform::PlatformError* next = current->underlying().get();
        if (!next) return false;
        const bool seen = std::any_of(visited.begin(), visited.end(),
                                      [&](const platform::PlatformError* e) { return sameError(*e, *next); });
        if (seen) return false;  // a chain that refers back to itself
        visited.push_back(next);
        current = next;
    }
    return false;
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    return testStored(error, [](const std::exception& e) { return isCancellation(e); });
}

void RetryPolicy::setSleeperForTesting(Sleeper sleeper) {
    std::lock_guard lock(sleeperMutex);
    testSleeper = std::move(sleeper);
}

void RetryPolicy::run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                      const std::function<void(int attempt)>& operation) {
    VELMORA_PRECONDITION(maxAttempts >= 1, "withRetry needs at least one attempt");
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr effective;
        // Declared inside the loop, so a delay from an earlier attempt does not stretch a later
        // wait.
        double serverDelay = 0;
        try {
            operation(attempt);
            return;
        } catch (const RetryAfterHint& hint) {
            // Unwrapped here so that callers receive the underlying failure and isRetryable judges
            // that, not the hint.
            effective = hint.underlying;
            serverDelay = hint.retryAfter;
        } catch (...) {
            effective = std::current_exception();
        }
        // Tested before the wait, so the last failure is rethrown at once without a useless sleep.
        if (attempt == maxAttempts || !isRetryable(effective)) std::rethrow_exception(effective);

        // With minBackoff 1 the waits are 1, 2 and 4 seconds. If the server asks for 60 after
        // attempt 3, that is capped to 30 and beats the 4.
        const double backoff = minBackoff * std::pow(2.0, attempt - 1);
        const double cappedServerDelay = std::min(serverDelay, 30.0);
        const double delay = std::max(backoff, cappedServerDelay);
        logger.warning("Download attempt " + std::to_string(attempt) + " for " + label +
                       " failed: " + platform::describe(effective) + ". Retrying in " +
                       platform::numbers::fixed(delay, 1) + "s" + (backoff < cappedServerDelay ? " (server Retry-After)" : "") +
                       ".");
        // Stands outside the try block, so a cancellation thrown by the sleep leaves run directly
        // and is not taken for a failed attempt.
        sleepBetweenAttempts(platform::saturatingNanoseconds(delay));
    }
}

}  // namespace ostrelline
