#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/RetryPolicy.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"

using namespace ostrelline;
using platform::PlatformError;

namespace {


template <typename E>
std::exception_ptr ptr(E e) {
    return std::make_exception_ptr(std::move(e));
}

DownloadError http(int status) { return DownloadError::downloadFailed("f", ptr(httpStatusError(status))); }

}  // namespace

TEST(RetryPolicy, WhichFailuresAreRetryable) {
    struct Case {
        std::exception_ptr error;
        bool retryable;
        const char* what;
    };
    const Case cases[] = {
        {ptr(PlatformError::url(-1001, "t")), true, "timed out"},
        {ptr(PlatformError::url(-1003, "t")), true, "cannot find host"},
        {ptr(PlatformError::url(-1004, "t")), true, "cannot connect"},
        {ptr(PlatformError::url(-1005, "t")), true, "connection lost"},
        {ptr(PlatformError::url(-1006, "t")), true, "DNS"},
        {ptr(PlatformError::url(-1008, "t")), true, "resource unavailable"},
        {ptr(PlatformError::url(-1009, "t")), true, "not connected"},
        {ptr(PlatformError::url(-1200, "t")), true, "secure connection"},
        {ptr(PlatformError::url(-999, "t")), false, "cancelled"},
        {ptr(PlatformError::url(-1002, "t")), false, "unsupported URL"},
        {ptr(PlatformError(PlatformError::posixDomain, -1001, "t")), false, "URL code in another domain"},
        {ptr(DownloadError::rateLimited(429, "m")), true, "rate limited"},
        {ptr(DownloadError::stalled("p", 1)), true, "stalled"},
        {ptr(DownloadError::invalidArtifact("p", "r")), true, "invalid artifact"},
        {ptr(http(503)), true, "HTTP 503"},
        {ptr(http(500)), true, "HTTP 500"},
        {ptr(http(599)), true, "HTTP 599"},
        {ptr(http(600)), false, "HTTP 600"},
        {ptr(http(404)), false, "HTTP 404"},
        {ptr(DownloadError::downloadFailed("f", ptr(PlatformError("http", 503, "t")))), false, "domain is case-sensitive"},
        {ptr(DownloadError::modelNotFound("p")), false, "model not found"},
        {ptr(DownloadError::htmlErrorResponse("p", "s")), false, "HTML"},
        {ptr(DownloadError::networkDisabled("o")), false, "offline"},
        {ptr(DownloadError::modelMissing("r", {})), false, "model missing"},
        {ptr(DownloadError::invalidResponse()), false, "invalid response"},
        {ptr(RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 1)), false, "a bare hint"},
        {ptr(platform::CancellationError()), false, "cancellation"},
        {ptr(std::runtime_error("x")), false, "anything else"},
    };
    for (const Case& c : cases) EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable) << c.what;
}

TEST(RetryPolicy, CancellationFollowsTheUnderlyingChain) {
    EXPECT_TRUE(RetryPolicy::isCancellation(platform::CancellationError()));
    EXPECT_TRUE(RetryPolicy::isCancellation(PlatformError::url(-999, "cancelled")));
    EXPECT_TRUE(RetryPolicy::isCancellation(PlatformError(PlatformError::cocoaDomain, 3072, "user cancelled")));
    auto deepest = std::make_shared<PlatformError>(PlatformError::url(-999, "cancelled"));
    auto middle = std::make_shared<PlatformError>("Other", 1, "middle", std::map<std::string, std::string>{}, deepest);
    EXPECT_TRUE(RetryPolicy::isCancellation(PlatformError("Outer", 2, "outer", {}, middle)));
    // A chain that comes back to an equal error ends with false instead of looping.
    auto again = std::make_shared<PlatformError>("Loop", 1, "loop");
    auto loop = std::make_shared<PlatformError>("Loop", 1, "loop", std::map<std::string, std::string>{}, again);
    EXPECT_FALSE(RetryPolicy::isCancellation(PlatformError("Loop", 1, "loop", {}, loop)));
    EXPECT_FALSE(RetryPolicy::isCancellation(DownloadError::invalidResponse()));
    EXPECT_FALSE(RetryPolicy::isCancellation(PlatformError::url(-1001, "timed out")));
}

class WithRetry : public hubtest::HubTest {
protected:
    AppLogger logger{"DownloadUtils"};
};

TEST_F(WithRetry, BacksOffExponentiallyAndHonoursRetryAfter) {
    struct Case {
        std::vector<double> retryAfter;  // per failing attempt; negative: no hint
        std::vector<double> waits;
        std::vector<bool> serverSuffix;
    };
    const Case cases[] = {
        {{-1, -1, -1}, {1, 2, 4}, {false, false, false}},
        {{10, -1, -1}, {10, 2, 4}, {true, false, false}},
        {{120, -1, -1}, {30, 2, 4}, {true, false, false}},
        {{-1, 0.5, -1}, {1, 2, 4}, {false, false, false}},
    };
    for (const Case& c : cases) {
        sleeps.clear();
        logs.clear();
        int calls = 0;
        auto error = hubtest::thrown<DownloadError>([&] {
            RetryPolicy::withRetry<int>("model.bin", 4, 1.0, logger, [&](int attempt) -> int {
                EXPECT_EQ(attempt, ++calls);
                auto failure = DownloadError::rateLimited(429, "slow");
                const double hint = attempt <= 3 ? c.retryAfter[attempt - 1] : -1;
                if (hint >= 0) throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(failure), hint);
                throw failure;
            });
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DownloadError::Kind::rateLimited) << "the hint never escapes";
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(recordedSleeps(), c.waits);
        const auto lines = logs.messages("DownloadUtils");
        ASSERT_EQ(lines.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string expected =
                "Download attempt " + std::to_string(i + 1) +
                " for model.bin failed: Hugging Face rate limit encountered: slow. Retrying in " +
                platform::numbers::fixed(c.waits[i], 1) + "s" + (c.serverSuffix[i] ? " (server Retry-After)" : "") + ".";
            EXPECT_EQ(lines[i], expected);
        }
    }
}

TEST_F(WithRetry, StopsAtOnceOnASingleAttemptOrANonRetryableFailure) {
    int calls = 0;
    EXPECT_TRUE(hubtest::thrown<PlatformError>([&] {
        RetryPolicy::withRetry<int>("x", 1, 1.0, logger, [&](int) -> int {
            ++calls;
            throw PlatformError::url(-1001, "timed out");
        });
    }));
    EXPECT_TRUE(hubtest::thrown<DownloadError>([&] {
        RetryPolicy::withRetry<int>("x", 4, 1.0, logger, [&](int) -> int {
            ++calls;
            throw http(404);
        });
    }));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(recordedSleeps().empty());
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(RetryPolicy::withRetry<int>("x", 3, 1.0, logger, [](int attempt) {
                  if (attempt < 3) throw DownloadError::stalled("x", 1);
                  return attempt * 10;
              }),
              30);
}

TEST_F(WithRetry, CancellationDuringTheWaitEndsTheLoop) {
    RetryPolicy::setSleeperForTesting({});  // the real, cancellable sleep
    // Waits beyond the range of the clock last until cancelled instead of wrapping to none.
    for (const double minBackoff : {10.0, 1e10, std::numeric_limits<double>::infinity()}) {
        platform::CancellationToken token;
        platform::CancellationScope scope(token);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            token.cancel();
        });
        int calls = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(hubtest::thrown<platform::CancellationError>([&] {
            RetryPolicy::withRetry<int>("x", 4, minBackoff, logger, [&](int) -> int {
                ++calls;
                throw DownloadError::stalled("x", 1);
            });
        })) << minBackoff;
        canceller.join();
        EXPECT_EQ(calls, 1) << minBackoff;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(WithRetry, AWaitBeyondTheRangeOfNanosecondsIsClamped) {
    const double longest = std::chrono::duration<double>(std::chrono::nanoseconds::max()).count();
    const struct {
        double minBackoff;
        double wait;
    } cases[] = {{1e10, longest}, {std::numeric_limits<double>::infinity(), longest}, {-1.0, 0.0}};
    for (const auto& c : cases) {
        sleeps.clear();
        EXPECT_TRUE(hubtest::thrown<DownloadError>([&] {
            RetryPolicy::withRetry<int>("x", 2, c.minBackoff, logger,
                                        [](int) -> int { throw DownloadError::stalled("x", 1); });
        }));
        EXPECT_EQ(recordedSleeps(), std::vector<double>{c.wait}) << c.minBackoff;
    }
}
