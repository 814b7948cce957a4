/*
 * Runs HFTreeLister::listTree against a local hub over the real client session. SetUp publishes a
 * small repository, and tests either list it as it is or push a prepared reply for one tree
 * address to stage paging, errors and odd entries. The list() helper joins the pieces, so a test
 * varies just the folder and the filter. Results are judged by the returned files, the error
 * thrown, the log, and the requests that reached the hub.
 */
#include <gtest/gtest.h>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "platform/foundation/Json.hpp"

using namespace ostrelline;
using hubtest::LocalHub;

namespace {
const std::string kListingRepo = "Harrowmere/list-coreml";
const auto everything = [](const std::string&, bool) { return true; };
}  // namespace

class HFTreeListerTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        hub.addFile(kListingRepo, "config.json", "{}");
        hub.addFile(kListingRepo, "Encoder.mlmodelc/coremldata.bin", "abc");
        hub.addFile(kListingRepo, "Encoder.mlmodelc/weights/weight.bin", "0123456789");
        hub.addFile(kListingRepo, "Decoder.mlmodelc/coremldata.bin", "abc");
        // The hub leaves out the size of this file, which the lister reports as -1.
        hub.addFile(kListingRepo, "vocab.json", "[]", {.omitSize = true});
    }
    // Without arguments this walks the whole repository from its root. The default filter accepts
    // every path, so tests that pass their own can show what a refusal changes.
    std::vector<RemoteFile> list(const std::string& folder = {}, const HFTreeLister::Include& include = everything) {
        return HFTreeLister::listTree(kListingRepo, folder, include, HFTreeLister::fetch(HFClient::session()));
    }
};

TEST_F(HFTreeListerTest, WalksFoldersDepthFirstAcrossPages) {
    // The root holds four entries, two folders and two files, since nested files show up there
    // only through their folder. At two entries a page that takes two requests.
    hub.setPageSize(2);
    const std::vector<RemoteFile> expected{
        {"Decoder.mlmodelc/coremldata.bin", 3},      {"Encoder.mlmodelc/coremldata.bin", 3},
        {"Encoder.mlmodelc/weights/weight.bin", 10}, {"config.json", 2},
        {"vocab.json", -1},
    };
    EXPECT_EQ(list(), expected);
    EXPECT_EQ(hub.requestCount(LocalHub::treeTarget(kListingRepo)), 2u) << "two pages of the root";

    // A rejected folder is never requested.
    hub.clearRequests();
    // The filter sees the full path from the repository root, so the weights folder has to be
    // accepted separately from its parent. Two files from the encoder and two from the root make
    // four.
    auto files = list({}, [](const std::string& path, bool isDirectory) {
        return !isDirectory || path == "Encoder.mlmodelc" || path == "Encoder.mlmodelc/weights";
    });
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(hub.requestCount(LocalHub::treeTarget(kListingRepo, "Decoder.mlmodelc")), 0u);
    EXPECT_EQ(list("Encoder.mlmodelc").size(), 2u);
}

TEST_F(HFTreeListerTest, ARepeatedCursorEndsTheListingWithAWarning) {
    const std::string root = LocalHub::treeTarget(kListingRepo);
    const std::string page1 = R"([{"type":"file","path":"a.json","size":1}])";
    const std::string page2 = R"([{"type":"file","path":"b.json","size":2}])";
    // The root page links to cursor 2, and that page links to itself. The lister must notice the
    // repeated address, or it would fetch the same page without end; what both pages held is still
    // returned.
    hub.pushFault(root, LocalHub::Reply{200, page1, "application/json", {{"Link", "<" + hub.baseURL() + root + "?cursor=2>; rel=\"next\""}}});
    hub.pushFault(root + "?cursor=2", LocalHub::Reply{200, page2, "application/json", {{"Link", "<" + hub.baseURL() + root + "?cursor=2>; rel=\"next\""}}});
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.json", 1}, {"b.json", 2}}));
    EXPECT_EQ(logs.count("Pagination cursor for repo root repeats " + hub.baseURL() + root +
                         "?cursor=2; stopping after 2 page(s)."),
              1u);
}

TEST_F(HFTreeListerTest, BadListingsAreTheNamedErrors) {
    const std::string root = LocalHub::treeTarget(kListingRepo);
    // Stages one reply for the root and returns the kind of the DownloadError that list() throws.
    // The result is empty when no such error comes, which thrown() has then already recorded as a
    // failure.
    auto kindOf = [&](LocalHub::Reply reply) -> std::optional<DownloadError::Kind> {
        hub.pushFault(root, std::move(reply));
        auto error = hubtest::thrown<DownloadError>([&] { list(); });
        return error ? std::optional(error->kind()) : std::nullopt;
    };
    EXPECT_EQ(kindOf({404, R"({"error":"Repository not found"})", "application/json", {}}),
              DownloadError::Kind::invalidResponse);
    // The status is judged ahead of the body: this page is HTML too, yet 503 makes it a rate
    // limit. The same sort of body under status 200 is reported as HTML.
    EXPECT_EQ(kindOf({503, "<!DOCTYPE html><html>busy</html>", "text/html", {}}), DownloadError::Kind::rateLimited);
    EXPECT_EQ(kindOf({200, "<html>maintenance</html>", "text/html", {}}), DownloadError::Kind::htmlErrorResponse);
    // One element that is not an object spoils the whole listing, and so does a top level that is
    // not an array.
    EXPECT_EQ(kindOf({200, R"([{"type":"file","path":"a"}, 3])", "application/json", {}}),
              DownloadError::Kind::invalidResponse);
    EXPECT_EQ(kindOf({200, R"({"type":"file"})", "application/json", {}}), DownloadError::Kind::invalidResponse);

    hub.pushFault(root, LocalHub::Reply{429, "slow down", "text/plain", {}});
    auto limited = hubtest::thrown<DownloadError>([&] { list(); });
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->statusCode(), 429);
    EXPECT_EQ(limited->message(), "Rate limited while listing files (HTTP 429)");
    // The message names the folder when one was asked for; for the root it stops after "files".
    hub.pushFault(LocalHub::treeTarget(kListingRepo, "Encoder.mlmodelc"), LocalHub::Reply{429, "", "text/plain", {}});
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { list("Encoder.mlmodelc"); })->message(),
              "Rate limited while listing files in Encoder.mlmodelc (HTTP 429)");

    // Broken JSON does not look like markup, so it gets past the HTML check and surfaces as the
    // parser's own error instead of a DownloadError.
    hub.pushFault(root, LocalHub::Reply{200, "[{", "application/json", {}});
    EXPECT_TRUE(hubtest::thrown<platform::json::JsonError>([&] { list(); }));
}

TEST_F(HFTreeListerTest, EntriesOfOtherTypesOrWithoutFieldsAreSkipped) {
    // An entry needs the type "file" and a path to be returned, and is otherwise passed over
    // without an error. A size that is text or a fraction becomes -1, but the entry stays. A
    // negative whole number is kept as given, and the largest signed 64-bit value still fits.
    hub.pushFault(LocalHub::treeTarget(kListingRepo), LocalHub::Reply{200, R"([
        {"type":"file","path":"a.bin","size":5},
        {"type":"file","path":"b.bin","size":"5"},
        {"type":"file","path":"c.bin","size":1.5},
        {"type":"symlink","path":"d.bin"},
        {"type":"file"},
        {"path":"e.bin"},
        {"type":7,"path":"f.bin"},
        {"type":"file","path":"g.bin","size":-3},
        {"type":"file","path":"h.bin","size":18446744073709551615},
        {"type":"file","path":"i.bin","size":9223372036854775807}
    ])", "application/json", {}});
    // A size past 2^63 - 1 is unknown (-1), not wrapped.
    EXPECT_EQ(list(), (std::vector<RemoteFile>{{"a.bin", 5}, {"b.bin", -1}, {"c.bin", -1}, {"g.bin", -3}, {"h.bin", -1},
                                               {"i.bin", 9223372036854775807LL}}));
}

TEST_F(HFTreeListerTest, PathsThatLeaveTheRepositoryAreRefused) {
    // The path has to be in plain form, not merely end up inside the repository: "a//b" and "./a"
    // would stay within it and are refused all the same. "a/../../b" enters one folder and climbs
    // two, so it ends above the root.
    for (const char* path : {"../outside.bin", "/etc/passwd", "a/../../b", "a//b", "./a"}) {
        hub.pushFault(LocalHub::treeTarget(kListingRepo),
                      LocalHub::Reply{200, std::string(R"([{"type":"file","path":")") + path + R"(","size":1}])",
                                      "application/json", {}});
        // The entry is not skipped like those with missing fields; it fails the listing as a
        // whole.
        auto error = hubtest::thrown<DownloadError>([&] { list(); });
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->kind(), DownloadError::Kind::invalidResponse) << path;
    }
    // A folder that lists itself would be walked for ever.
    hub.pushFault(LocalHub::treeTarget(kListingRepo, "loop"),
                  LocalHub::Reply{200, R"([{"type":"directory","path":"loop"}])", "application/json", {}});
    EXPECT_TRUE(hubtest::thrown<DownloadError>([&] { list("loop"); }));
}

TEST_F(HFTreeListerTest, OfflineModeRefusesBeforeSending) {
    // The switch is static and outlives this test object, so the fixture's TearDown turns it off
    // again for the tests that follow.
    HFClient::setOfflineMode(true);
    auto error = hubtest::thrown<DownloadError>([&] { list("Encoder.mlmodelc"); });
    ASSERT_TRUE(error);
    // The text names the blocked call and the path it would have asked for, without the host.
    EXPECT_EQ(error->description(),
              "Ostrelline offline mode: listTree(/api/models/" + kListingRepo + "/tree/main/Encoder.mlmodelc) blocked");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HFTreeListerTest, TheTokenGoesToTheHubButNotAcrossALinkToAnotherHost) {
    hubtest::ScopedEnv token("HF_TOKEN", "secret");
    const std::string root = LocalHub::treeTarget(kListingRepo);
    // The alternate address leads to the same local hub, which is why both requests can be read
    // back from it below. Only the host part of the link tells the client that it has left the
    // registry.
    const std::string elsewhere = hub.alternateBaseURL() + root + "?cursor=9";
    hub.pushFault(root, LocalHub::Reply{200, R"([{"type":"file","path":"a.json","size":1}])", "application/json",
                                        {{"Link", "<" + elsewhere + ">; rel=\"next\""}}});
    // An empty page without a link ends the listing, so exactly two requests are expected.
    hub.pushFault(root + "?cursor=9", LocalHub::Reply{200, "[]", "application/json", {}});
    // The link to the other host is still followed; what is held back is the token.
    EXPECT_EQ(list().size(), 1u);
    const auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret");
    EXPECT_FALSE(requests[1].header("authorization").has_value());
}
