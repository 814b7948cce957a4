/*
 * Checks URL parsing, HTTP dates and the HTTP transport against a local server. The transport
 * tests queue faults or replies for a path on the hub, run a request through a session, and then
 * look at the response, the delegate's events or the requests the hub recorded. Failures of the
 * transport surface as platform errors in the URL domain, while an HTTP error status is returned
 * like any other response. Time limits in the tests are wide bounds around the delays the hub is
 * told to make.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Http.hpp"
#include "tests/support/LocalHub.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace std::chrono_literals;
using platform::PlatformError;
using platform::http::Request;
using platform::http::Response;
using platform::http::Session;
using platform::http::SessionConfiguration;
using platform::http::StreamDelegate;
using platform::http::URL;
using velmora::testsupport::LocalHub;
using velmora::testsupport::ScopedEnv;

namespace {

const std::string repo = "Harrowmere/test-coreml";

// Runs the body and returns the code of the platform error it throws. If nothing is thrown, the
// failure is recorded here and 0 is returned, so the caller's comparison fails as well; an
// exception of another type passes through to the test.
long urlErrorCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), PlatformError::urlDomain);
        return error.code();
    }
    ADD_FAILURE() << "no error";
    return 0;
}

// Records what a streaming task reports. The disposition is the answer given to the response, and
// onData lets a test act in the middle of a transfer.
class RecordingDelegate : public StreamDelegate {
public:
    Disposition didReceiveResponse(const Response& response) override {
        events.push_back("response " + std::to_string(response.statusCode));
        return disposition;
    }
    void didReceiveData(const std::uint8_t* data, std::size_t size) override {
        // Successive pieces count as one event, because how a body is split depends on the network
        // and must not change the expected list.
        if (events.empty() || events.back() != "data") events.push_back("data");
        body.append(reinterpret_cast<const char*>(data), size);
        if (onData) onData();
    }
    Disposition disposition = Disposition::allow;
    std::vector<std::string> events;
    std::string body;
    std::function<void()> onData;
};


}  // namespace

TEST(URL, ParsesReferencesStrictly) {
    auto url = URL::parse("https://User:pw@Hub.Example:8443/api/models/a%20b/tree?cursor=2#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "Hub.Example");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->user(), "User");
    EXPECT_EQ(url->password(), "pw");
    // The path comes back decoded, with %20 turned into a blank.
    EXPECT_EQ(url->path(), "/api/models/a b/tree");
    EXPECT_EQ(url->query(), "cursor=2");
    EXPECT_EQ(url->fragment(), "top");
    // The origin lowers the case of the host, although host() keeps it as written, so that origins
    // can be compared as strings.
    EXPECT_EQ(url->origin(), "https://hub.example:8443");
    EXPECT_EQ(URL::parse("http://[::1]:8080/x")->host(), "::1");
    // The default port of the scheme is filled in, which makes an origin without a port equal to
    // one that spells out 443.
    EXPECT_EQ(URL::parse("https://h/x")->origin(), "https://h:443");

    auto relative = URL::parse("/Harrowmere/x/resolve/main/a.json");
    ASSERT_TRUE(relative);
    EXPECT_FALSE(relative->host().has_value());
    EXPECT_TRUE(relative->origin().empty());

    // Among the refused forms are an incomplete percent escape, a control character, raw non-ASCII
    // bytes, a port above 65535, an unclosed IPv6 bracket and a second "#".
    for (const char* bad : {"", "https://h/a b", "https://h/a%zz", "https://h/\x01", "https://h/<x>", "https://h:99999/",
                            "https://h/caf\xC3\xA9", "https://[::1/x", "https://h/a#b#c", "https://h/{x}"}) {
        EXPECT_FALSE(URL::parse(bad).has_value()) << bad;
    }
    // Without "//" there is no host: a bare "host:port" is a scheme and a path.
    EXPECT_FALSE(URL::parse("localhost:8080")->host().has_value());
}

TEST(URL, PercentEncodesPathsAndParsesHTTPDates) {
    // Slashes stay, as they separate the segments, while "?" and "#" are encoded because they
    // would start a query or fragment. "%" becomes "%25", so a path that is already encoded would
    // be encoded twice.
    EXPECT_EQ(platform::http::percentEncodePath("a b/c%d?e#f/ok-._~!$&'()*+,;=:@"),
              "a%20b/c%25d%3Fe%23f/ok-._~!$&'()*+,;=:@");
    // Non-ASCII text is encoded byte by byte: the two UTF-8 bytes of the last letter give two
    // escapes.
    EXPECT_EQ(platform::http::percentEncodePath("caf\xC3\xA9"), "caf%C3%A9");

    auto date = platform::http::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(date);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*date), 784111777);
    // 09:49:37 at one hour ahead of GMT is 08:49:37 GMT, hence the same second as above.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*platform::http::parseHTTPDate("Sun, 06 Nov 1994 09:49:37 GMT+01:00")),
              784111777);
    // Refused are the older form with a full weekday name and a two-digit year, dates that lack
    // the weekday or the zone, an unknown month and a bare number.
    for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37",
                            "Sun, 06 Foo 1994 08:49:37 GMT", "120"}) {
        EXPECT_FALSE(platform::http::parseHTTPDate(bad).has_value()) << bad;
    }
}

// GoogleTest builds a new fixture for each test, so queued faults, recorded requests and the
// session are not shared between tests. The sizes and ranges below refer to the file of 100000
// bytes added here.
class HttpTransport : public ::testing::Test {
protected:
    void SetUp() override { hub.addFile(repo, "dir/model.bin", std::string(100000, 'x'), {.lastModified = "Mon, 01 Jan 2024 00:00:00 GMT"}); }
    std::string fileURL(const std::string& base) const { return base + LocalHub::resolveTarget(repo, "dir/model.bin"); }
    std::string fileURL() const { return fileURL(hub.baseURL()); }

    LocalHub hub;
    Session session;
};

TEST_F(HttpTransport, FetchesBodiesHeadersAndRanges) {
    auto [body, response] = session.data(Request(fileURL()));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(body.size(), 100000u);
    EXPECT_EQ(response.expectedContentLength, 100000);
    EXPECT_TRUE(response.value("etag").has_value());
    EXPECT_EQ(response.value("LAST-MODIFIED"), "Mon, 01 Jan 2024 00:00:00 GMT");

    Request ranged(fileURL());
    // From offset 99000 to the end there are 100000 - 99000 = 1000 bytes, the last at offset
    // 99999.
    ranged.setValue("bytes=99000-", "Range");
    auto [tail, partial] = session.data(ranged);
    EXPECT_EQ(partial.statusCode, 206);
    EXPECT_EQ(tail.size(), 1000u);
    EXPECT_EQ(partial.value("Content-Range"), "bytes 99000-99999/100000");

    // An error status is a normal answer.
    auto [missing, notFound] = session.data(Request(hub.baseURL() + LocalHub::resolveTarget(repo, "nope")));
    EXPECT_EQ(notFound.statusCode, 404);
    EXPECT_EQ(std::string(missing.begin(), missing.end()), "Entry not found");

    auto [path, downloaded] = session.download(Request(fileURL()));
    EXPECT_EQ(std::filesystem::file_size(path), 100000u);
    // The downloaded file is left to the caller, so the test has to remove it.
    std::filesystem::remove(path);
}

TEST_F(HttpTransport, OneResponseEventBeforeTheBodyAndNoneForRedirects) {
    hub.pushFault(LocalHub::resolveTarget(repo, "dir/model.bin"), LocalHub::Fault{.redirectTo = "/elsewhere/model.bin"});
    hub.pushFault("/elsewhere/model.bin", LocalHub::Reply{200, "moved body", "text/plain", {}});
    RecordingDelegate delegate;
    Response response = session.dataTask(Request(fileURL()))->run(delegate);
    EXPECT_EQ(response.statusCode, 200);
    // The response names the address that finally answered, not the one requested.
    EXPECT_EQ(response.url, hub.baseURL() + "/elsewhere/model.bin");
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"response 200", "data"}));
    EXPECT_EQ(delegate.body, "moved body");

    RecordingDelegate refusing;
    refusing.disposition = StreamDelegate::Disposition::cancel;
    // Refusing at the response ends the run with the cancelled code, and no data event may follow.
    EXPECT_EQ(urlErrorCode([&] { session.dataTask(Request(fileURL()))->run(refusing); }), PlatformError::urlCancelled);
    EXPECT_EQ(refusing.events, std::vector<std::string>{"response 200"});
}

TEST_F(HttpTransport, AuthorizationNeverFollowsARedirectToAnotherOrigin) {
    const std::string target = LocalHub::resolveTarget(repo, "dir/model.bin");
    hub.pushFault(target, LocalHub::Fault{.redirectTo = "/same-origin"});
    // The first hop stays on the hub's origin and the second leaves it, so the three recorded
    // requests show exactly where the credential is dropped.
    hub.pushFault("/same-origin", LocalHub::Fault{.redirectTo = hub.alternateBaseURL() + "/other-origin"});
    hub.pushFault("/other-origin", LocalHub::Reply{200, "ok", "text/plain", {}});
    Request request(fileURL());
    request.setValue("Bearer secret", "Authorization");
    request.setValue("bytes=0-", "Range");
    auto [body, response] = session.data(request);
    EXPECT_EQ(response.statusCode, 200);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer secret");
    EXPECT_FALSE(requests[2].header("authorization").has_value());
    EXPECT_EQ(requests[2].header("range"), "bytes=0-") << "other headers follow the redirect";

    // Redirects the target to itself, one queued entry per hop, until the session gives up instead
    // of following for ever.
    for (int i = 0; i < 12; ++i) hub.pushFault(target, LocalHub::Fault{.redirectTo = target});
    EXPECT_EQ(urlErrorCode([&] { session.data(Request(fileURL())); }), PlatformError::urlHTTPTooManyRedirects);
}

TEST_F(HttpTransport, TransportFailuresCarryThePlatformCodes) {
    const std::string target = LocalHub::resolveTarget(repo, "dir/model.bin");

    hub.pushFault(target, LocalHub::Fault{.delayBeforeHead = 2000ms});
    const auto start = std::chrono::steady_clock::now();
    // The time-out of 0.2 s has to fire long before the server's first byte after 2 s.
    EXPECT_EQ(urlErrorCode([&] { session.data(Request(fileURL(), 0.2)); }), PlatformError::urlTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "an idle time-out, not the server's pace";

    // Slow but steady bytes never trip the idle time-out.
    hub.pushFault(target, LocalHub::Fault{.chunkSize = 20000, .chunkDelay = 100ms});
    EXPECT_EQ(session.data(Request(fileURL(), 1.0)).first.size(), 100000u);

    // The connection closes after 40000 of the 100000 bytes announced. That must be an error, as a
    // caller could otherwise take the short body for the whole file.
    hub.pushFault(target, LocalHub::Fault{.truncateAfter = 40000});
    EXPECT_EQ(urlErrorCode([&] { session.data(Request(fileURL())); }), PlatformError::urlNetworkConnectionLost);

    EXPECT_EQ(urlErrorCode([&] { session.data(Request("ftp://127.0.0.1/x")); }), PlatformError::urlUnsupportedURL);
    EXPECT_EQ(urlErrorCode([&] { session.data(Request("http://127.0.0.1/a b")); }), PlatformError::urlBadURL);

    int closedPort;
    {
        // A hub that is started and destroyed again leaves a port number on which nothing listens
        // any more.
        LocalHub gone;
        closedPort = gone.port();
    }
    EXPECT_EQ(urlErrorCode([&] { session.data(Request("http://127.0.0.1:" + std::to_string(closedPort) + "/x")); }),
              PlatformError::urlCannotConnectToHost);

    Session invalidated;
    // A session that was invalidated still answers new requests with an error code, here the one
    // for cancellation.
    invalidated.finishTasksAndInvalidate();
    EXPECT_EQ(urlErrorCode([&] { invalidated.data(Request(fileURL())); }), PlatformError::urlCancelled);
}

TEST_F(HttpTransport, CancellationEndsATransferPromptly) {
    const std::string target = LocalHub::resolveTarget(repo, "dir/model.bin");
    for (int round = 0; round < 2; ++round) {
        // At 1000 bytes every 200 ms the whole file would take about 20 s, so ending within 2 s
        // with a partial body shows that the transfer was cut short.
        hub.pushFault(target, LocalHub::Fault{.chunkSize = 1000, .chunkDelay = 200ms});
        platform::CancellationToken token;
        auto task = session.dataTask(Request(fileURL()));
        RecordingDelegate delegate;
        std::atomic<bool> cancelled{false};
        delegate.onData = [&] {
            // Data may arrive several times before the cancellation takes effect; the exchange
            // lets only the first arrival start a thread.
            if (cancelled.exchange(true)) return;
            // Round 0 cancels the task's token, round 1 the task itself, from another thread.
            std::thread([&, round] { round == 0 ? token.cancel() : task->cancel(); }).detach();
        };
        const auto start = std::chrono::steady_clock::now();
        // The task was created before this scope, so round 0 also shows that the token is the one
        // current while the task runs, not the one current at its creation.
        platform::CancellationScope scope(token);
        EXPECT_EQ(urlErrorCode([&] { task->run(delegate); }), PlatformError::urlCancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
        EXPECT_LT(delegate.body.size(), 100000u);
    }

    // A task whose token is already cancelled sends nothing.
    hub.clearRequests();
    platform::CancellationToken cancelledToken;
    cancelledToken.cancel();
    platform::CancellationScope scope(cancelledToken);
    EXPECT_EQ(urlErrorCode([&] { session.data(Request(fileURL())); }), PlatformError::urlCancelled);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HttpTransport, ProxiesComeOnlyFromTheConfiguration) {
    LocalHub proxy;
    // The environment names a proxy; the transport must not use it.
    ScopedEnv lower("http_proxy", proxy.baseURL());
    ScopedEnv upper("HTTP_PROXY", proxy.baseURL());
    ScopedEnv all("ALL_PROXY", proxy.baseURL());
    ScopedEnv none("NO_PROXY", "");
    auto [body, response] = session.data(Request(fileURL()));
    EXPECT_EQ(response.statusCode, 200);
    // An untouched proxy proves the direct route, since the 200 alone could not tell the two
    // apart.
    EXPECT_TRUE(proxy.requests().empty());

    SessionConfiguration configuration;
    configuration.httpProxy = platform::http::Proxy{"127.0.0.1", proxy.port()};
    Session proxied(configuration);
    // Names under .invalid are reserved and do not resolve, so an answer can only come through the
    // configured proxy.
    auto [proxiedBody, proxiedResponse] = proxied.data(Request("http://models.invalid/some/file"));
    EXPECT_EQ(proxiedResponse.statusCode, 404);  // the proxy answered
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy is sent the full URL as the request target instead of just the path, since it has to
    // learn the host from it.
    EXPECT_EQ(requests[0].target, "http://models.invalid/some/file");
}
