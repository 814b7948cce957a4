/*
 * Checks the static helpers of HFClient that read a response or prepare a request: next-page
 * links, markup in place of JSON, retry delays and the access token. The first tests hand them
 * Response objects or text built on the spot, so no request is sent. The token test builds on the
 * hub fixture instead, because it needs an environment without tokens and a known registry
 * address. There the variables are added one by one, and what authorize() puts on a request is
 * compared after each stage.
 */
#include <gtest/gtest.h>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"

using namespace ostrelline;
using hubtest::ScopedEnv;
using platform::http::Response;

namespace {
Response withHeader(const std::string& name, const std::string& value) {
    Response response;
    response.statusCode = 200;
    response.headers.add(name, value);
    return response;
}
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
}  // namespace

TEST(HFClient, NextPageLink) {
    struct Case {
        std::string link;
        std::optional<std::string> next;
    };
    // The relation is matched as one word of a space-separated list and without regard to case,
    // while the address keeps its case. The attribute may be unquoted, and "foorel=next" counts as
    // well. An address with no closing bracket or with a space in it gives no next page.
    const Case cases[] = {
        {R"(<https://h/p1>; rel="prev", <https://h/p3>; rel="next")", "https://h/p3"},
        {R"(<https://h/P2?Cursor=AbC>; REL="prefetch next")", "https://h/P2?Cursor=AbC"},
        {R"(<https://h/p2>; foorel=next)", "https://h/p2"},
        {R"(<https://h/p2>; rel=last)", std::nullopt},
        {"no links here", std::nullopt},
        {R"(<https://h/p2; rel="next")", std::nullopt},
        {R"(<https://h/a b>; rel="next")", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(HFClient::nextPageURL(withHeader("link", c.link)), c.next) << c.link;
    EXPECT_FALSE(HFClient::nextPageURL(Response{}).has_value());
}

TEST(HFClient, RecognisesMarkupInsteadOfJSON) {
    EXPECT_TRUE(HFClient::looksLikeHTML(std::string("\n  <!DOCTYPE HTML><html>")));
    EXPECT_TRUE(HFClient::looksLikeHTML(std::string("<?xml version=\"1.0\"?>")));
    EXPECT_TRUE(HFClient::looksLikeHTML(std::string(" <HTML>")));
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string("[{\"type\":\"file\"}]")));
    // Leading blanks use up the window: 600 spaces put the tag at byte 601, out of reach.
    EXPECT_FALSE(HFClient::looksLikeHTML(std::string(600, ' ') + "<html>")) << "only the first 512 bytes count";

    EXPECT_NO_THROW(HFClient::validateJSONResponse(bytes("[]"), ""));
    try {
        // The snippet drops the two leading spaces and stops at 100 characters: 13 for the two
        // tags, then 87 of the x's.
        HFClient::validateJSONResponse(bytes("  <Error><Code>" + std::string(200, 'x') + "</Code></Error>"), "160ms");
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::htmlErrorResponse);
        EXPECT_EQ(error.path(), "160ms");
        EXPECT_EQ(error.snippet(), ("<Error><Code>" + std::string(200, 'x')).substr(0, 100));
    }
    // Not UTF-8 in the first 512 bytes, but an HTML page all the same: an empty snippet.
    std::string cut = "<html>" + std::string(505, 'a') + "\xC3\xA9";
    // The tag and the letters fill 6 + 505 = 511 bytes, so byte 512 is the first half of a
    // two-byte character and the cut leaves it incomplete.
    try {
        HFClient::validateJSONResponse(bytes(cut), "p");
        FAIL() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.snippet(), "");
    }
}

TEST(HFClient, RetryAfterSecondsOrDate) {
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "120")), 120.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "1.5")), 1.5);
    // A negative delay and a date in the past both become zero, meaning no wait. Text that is
    // neither a number nor a date gives no value, and neither does a number after a blank.
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "-5")), 0.0);
    EXPECT_EQ(HFClient::retryAfter(withHeader("Retry-After", "Sun, 06 Nov 1994 08:49:37 GMT")), 0.0);
    EXPECT_FALSE(HFClient::retryAfter(withHeader("Retry-After", "soon")).has_value());
    EXPECT_FALSE(HFClient::retryAfter(withHeader("Retry-After", " 5")).has_value());
    EXPECT_FALSE(HFClient::retryAfter(Response{}).has_value());
    // The header carries whole seconds and the clock moves on before the call, so the result can
    // fall slightly short of 100; hence the tolerance of 2.
    const auto future = std::chrono::system_clock::now() + std::chrono::seconds(100);
    const std::time_t t = std::chrono::system_clock::to_time_t(future);
    char text[64];
    std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&t));
    auto delay = HFClient::retryAfter(withHeader("Retry-After", text));
    ASSERT_TRUE(delay);
    EXPECT_NEAR(*delay, 100, 2);
}

class HFClientToken : public hubtest::HubTest {};

TEST_F(HFClientToken, TokenOrderAndWhereItIsSent) {
    EXPECT_FALSE(HFClient::huggingFaceToken().has_value());
    platform::http::Request request(hub.baseURL() + "/x");
    HFClient::authorize(request);
    EXPECT_FALSE(request.headers.value("Authorization").has_value()) << "no token, no header";

    // The variables are set from the lowest rank to the highest, with the earlier ones still in
    // place, so each new value has to win over those below it.
    ScopedEnv third("HUGGINGFACEHUB_API_TOKEN", "three");
    EXPECT_EQ(HFClient::huggingFaceToken(), "three");
    ScopedEnv second("HUGGING_FACE_HUB_TOKEN", "two");
    EXPECT_EQ(HFClient::huggingFaceToken(), "two");
    ScopedEnv first("HF_TOKEN", "");
    EXPECT_EQ(HFClient::huggingFaceToken(), "") << "set counts even when empty";
    HFClient::authorize(request);
    EXPECT_EQ(request.headers.value("Authorization"), "Bearer ");

    ScopedEnv real("HF_TOKEN", "secret");
    struct Case {
        std::string url;
        bool authorised;
    };
    // Scheme, host and port must all agree with the registry address, which the fixture points at
    // the local hub. The public hub therefore gets no token here.
    const Case cases[] = {
        {hub.baseURL() + "/api/models/a/b/tree/main", true},
        {hub.alternateBaseURL() + "/api/models/a/b/tree/main", false},
        {"http://127.0.0.1:1/x", false},
        {"https://127.0.0.1:" + std::to_string(hub.port()) + "/x", false},
        {"https://huggingface.co/x", false},
    };
    for (const Case& c : cases) {
        platform::http::Request r(c.url);
        HFClient::authorize(r);
        EXPECT_EQ(r.headers.value("Authorization").has_value(), c.authorised) << c.url;
    }
    // With the registry moved to the public hub, a host in other letter case and an explicit
    // default port 443 still count as the same place.
    ModelRegistry::setBaseURL("https://huggingface.co");
    platform::http::Request hubRequest("https://HuggingFace.co:443/api/models/x");
    HFClient::authorize(hubRequest);
    EXPECT_EQ(hubRequest.headers.value("Authorization"), "Bearer secret");
    platform::http::Request downgraded("http://huggingface.co/api/models/x");
    HFClient::authorize(downgraded);
    EXPECT_FALSE(downgraded.headers.value("Authorization").has_value()) << "never over plain HTTP to an HTTPS hub";
}
