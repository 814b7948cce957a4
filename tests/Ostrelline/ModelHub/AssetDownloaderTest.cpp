/*
 * Checks the download of a single asset from a local hub into a nested destination folder. The
 * fixture registers one small JSON file, and descriptor() ties its URL, the destination, the skip
 * flag and the transfer mode together for AssetDownloader::ensure. The tests then compare the file
 * on disk, the requests the hub saw and the log lines. Requests are cleared before a count
 * matters, because the hub keeps adding to the same list during a test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "HubFixture.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"

using namespace ostrelline;
using hubtest::LocalHub;
namespace fs = std::filesystem;
using hubtest::readFile;
using hubtest::writeFile;

namespace {
// Used both to register the file and to build its URL, so the two agree.
const std::string repo = "Harrowmere/kokoro-82m-coreml";
}  // namespace

class AssetDownloaderTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        // The body is 17 bytes long, the size that the fetchData test expects.
        hub.addFile(repo, "us_lexicon_cache.json", R"({"hello":"h@l'O"})");
    }
    // Builds a new descriptor for each call, so that a test can vary the skip flag and the mode
    // while URL and destination stay the same.
    AssetDownloader::Descriptor descriptor(bool skipIfExists, AssetDownloader::TransferMode mode) const {
        return {"us_lexicon_cache.json", hub.baseURL() + LocalHub::resolveTarget(repo, "us_lexicon_cache.json"),
                destination, skipIfExists, std::move(mode)};
    }
    // Two folders deep and not created by the fixture, so a successful ensure also shows that the
    // parent folders are made. The initialiser can use temp because base class members are
    // constructed first.
    fs::path destination = temp.path() / "a" / "b" / "us_lexicon_cache.json";
    AppLogger logger{"Kokoro"};
    platform::http::Session session;
};

// Runs the same steps for the in-memory and the file-based transfer, which must give the same
// result.
TEST_F(AssetDownloaderTest, FetchesIntoPlaceAndSkipsWhatExists) {
    for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                      AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)}) {
        // Removes the file left by the previous mode; otherwise the first ensure would skip it and
        // send no request.
        fs::remove_all(temp.path() / "a");
        hub.clearRequests();
        EXPECT_EQ(AssetDownloader::ensure(descriptor(true, mode), session, logger), destination);
        EXPECT_EQ(readFile(destination), R"({"hello":"h@l'O"})");
        // The escaped bytes are the UTF-8 form of a single ellipsis character, not three dots.
        EXPECT_TRUE(logs.contains("Downloading us_lexicon_cache.json\xE2\x80\xA6"));
        EXPECT_TRUE(logs.contains("Cached us_lexicon_cache.json at " + destination.string()));

        // With skipIfExists set and the file present, ensure still returns the path but the
        // request count stays at 1.
        EXPECT_EQ(AssetDownloader::ensure(descriptor(true, mode), session, logger), destination);
        EXPECT_EQ(hub.requests().size(), 1u) << "skipped while present";

        // The temporary stream closes at the end of this statement, so "old" is on disk before
        // ensure runs.
        std::ofstream(destination) << "old";
        AssetDownloader::ensure(descriptor(false, mode), session, logger);
        EXPECT_EQ(readFile(destination), R"({"hello":"h@l'O"})") << "fetched again and replaced";
        EXPECT_EQ(hub.requests().size(), 2u);
        EXPECT_FALSE(hub.requests()[1].header("authorization").has_value());
    }
}

// A 404 must surface as an error that carries the status and the asset name, with the old file
// still readable in both modes.
TEST_F(AssetDownloaderTest, AFailedStatusLeavesTheDestinationUntouched) {
    fs::create_directories(destination.parent_path());
    std::ofstream(destination) << "old";
    for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                      AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)}) {
        // Queued again in each pass, because each mode sends a request of its own.
        hub.pushFault(LocalHub::resolveTarget(repo, "us_lexicon_cache.json"), LocalHub::Reply{404, "nope", "text/plain", {}});
        auto error = hubtest::thrown<AssetDownloader::Error>(
            [&] { AssetDownloader::ensure(descriptor(false, mode), session, logger); });
        // Ends the test here if nothing was thrown, before error is dereferenced.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->statusCode(), 404);
        EXPECT_EQ(error->description(), "Unexpected response (status 404) while downloading us_lexicon_cache.json");
        EXPECT_EQ(readFile(destination), "old");
    }
    // The folder may hold one entry, the destination, after both failed transfers.
    EXPECT_EQ(std::distance(fs::directory_iterator(destination.parent_path()), fs::directory_iterator()), 1)
        << "no temporary file left behind";
}

TEST_F(AssetDownloaderTest, FetchDataAndOfflineMode) {
    const std::string url = hub.baseURL() + LocalHub::resolveTarget(repo, "us_lexicon_cache.json");
    EXPECT_EQ(AssetDownloader::fetchData(url, "lexicon", session, logger).size(), 17u);
    EXPECT_TRUE(logs.contains("Fetching lexicon from " + url));
    hub.pushFault(LocalHub::resolveTarget(repo, "us_lexicon_cache.json"), LocalHub::Reply{500, "", "text/plain", {}});
    EXPECT_EQ(hubtest::thrown<AssetDownloader::Error>([&] { AssetDownloader::fetchData(url, "lexicon", session, logger); })
                  ->statusCode(),
              500);

    // From here on calls must be refused locally. The list is cleared next so that the final
    // emptiness check covers the offline calls alone.
    HFClient::setOfflineMode(true);
    hub.clearRequests();
    EXPECT_EQ(hubtest::thrown<DownloadError>([&] { AssetDownloader::fetchData(url, "lexicon", session, logger); })
                  ->kind(),
              DownloadError::Kind::networkDisabled);
    // Offline mode refuses here too, before anything is sent: a user who switched the hub off expects no traffic.
    const auto refused = hubtest::thrown<DownloadError>([&] {
        AssetDownloader::ensure(descriptor(false, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)),
                                session, logger);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), DownloadError::Kind::networkDisabled);
    // The operation text names the entry point that was refused, here ensure and not the fetch of
    // raw data.
    EXPECT_TRUE(refused->operation().starts_with("ensure(")) << refused->operation();
    EXPECT_TRUE(hub.requests().empty());
}
