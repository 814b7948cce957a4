/*
 * Checks that model files are fetched into the right folders when absent and left alone when
 * present. Tests publish files on a test hub, place others in a temporary cache, call the
 * downloader, then read back file contents, recorded requests and log lines. The contents differ
 * between hub and cache, which shows where a file came from. Offline mode is a static HFClient
 * setting, so each switch has to come before the call it is meant to affect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
using Downloader = StyleTTS2ResourceDownloader;
namespace fs = std::filesystem;

namespace {

const std::string styleRepo = "Harrowmere/StyleTTS-2-coreml";
const std::string styleFolder = "iteration_3/compiled/";
const std::string kokoroRepo = "Harrowmere/kokoro-82m-coreml";

// Member order matters here: the temporary home has to exist before HOME is pointed at it, and the
// paths below are built from the directories declared above them.
class StyleTTS2DownloaderTest : public hubtest::HubTest {
protected:
    /// A compiled bundle on the hub and, when asked, in the cache.
    void publishBundle(const std::string& name) {
        // The text "hub" plus the name sets a downloaded file apart from a cached one, which holds
        // "cached".
        hub.addFile(styleRepo, styleFolder + name + "/coremldata.bin", "hub " + name);
    }
    void cacheBundle(const std::string& name) { hubtest::writeFile(repo / name / "coremldata.bin", "cached"); }

    hubtest::TemporaryDirectory home{"styletts2-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    fs::path models = temp.path() / "models";
    fs::path repo = models / "styletts2";
    // This lies under the temporary home rather than under models, so a test can tell which of the
    // two roots was used.
    fs::path sharedAssets = home.path() / ".cache/ostrelline/Models/kokoro";
};

}  // namespace

TEST_F(StyleTTS2DownloaderTest, BaseModelsFromCacheOrHub) {
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) {
        publishBundle(name);
        cacheBundle(name);
    }
    // Being offline with a full cache shows that the presence check alone is enough to succeed.
    HFClient::setOfflineMode(true);
    EXPECT_EQ(Downloader::ensureDefaultModels(models), repo);
    EXPECT_TRUE(logs.contains("StyleTTS2 default models found in cache at " + repo.string()));
    EXPECT_TRUE(hub.requests().empty());

    HFClient::setOfflineMode(false);
    // One missing bundle is enough to start a download. The hub has to be reachable again by now,
    // hence the switch just before.
    fs::remove_all(repo / "decoder_pre_fp16.mlmodelc");
    EXPECT_EQ(Downloader::ensureDefaultModels(models), repo);
    EXPECT_TRUE(logs.contains("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));
    EXPECT_EQ(hubtest::readFile(repo / "decoder_pre_fp16.mlmodelc/coremldata.bin"), "hub decoder_pre_fp16.mlmodelc");

    // Without a directory: the engines' shared models root below the home cache.
    const fs::path shared = home.path() / ".cache/ostrelline/Models/styletts2";
    // HOME points into the temporary directory, so this default location is filled without
    // touching the user's real cache.
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) hubtest::writeFile(shared / name / "coremldata.bin", "cached");
    HFClient::setOfflineMode(true);
    EXPECT_EQ(Downloader::ensureDefaultModels(), shared);
}

TEST_F(StyleTTS2DownloaderTest, BucketFetchesMissingBundles) {
    for (const auto& name : ModelNames::StyleTTS2::bucketModels(64)) publishBundle(name);
    // One of the two bundles for this size is already cached, so the log must count 1 and the
    // sampler must be the one that arrives from the hub.
    cacheBundle("bert_fp16_t64.mlmodelc");
    Downloader::ensureBucket(64, repo);
    EXPECT_TRUE(logs.contains("Fetching StyleTTS2 bucket T=64 (1 bundles)"));
    EXPECT_EQ(hubtest::readFile(repo / "fused_diffusion_sampler_fp16_t64.mlmodelc/coremldata.bin"),
              "hub fused_diffusion_sampler_fp16_t64.mlmodelc");

    // Present: nothing is asked of the hub.
    hub.clearRequests();
    // Requests and logs are both emptied, otherwise the first download would still be visible to
    // the checks on the second call.
    logs.clear();
    Downloader::ensureBucket(64, repo);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(logs.contains("Fetching"));

    // Only 64, 128 and 256 exist, refused before the file system is looked at.
    const fs::path untouched = temp.path() / "never";
    // 57 is refused as well, although it is a valid padded length: it belongs to the base models
    // and is not a bucket of its own.
    for (int t : {100, 57, 0, 512}) {
        auto error = hubtest::thrown<StyleTTS2Error>([&] { Downloader::ensureBucket(t, untouched / "styletts2"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::noBucketAvailable);
        EXPECT_EQ(error->tokenCount(), t);
    }
    // Checking the parent folder proves that not even an empty directory was created on the way to
    // the error.
    EXPECT_FALSE(fs::exists(untouched));
}

TEST_F(StyleTTS2DownloaderTest, SharedAssetsGoToTheKokoroAssetFolder) {
    for (const auto& name : ModelNames::G2P::requiredModels()) {
        // The vocabulary is a plain file, while the other G2P names are bundle directories and
        // need a file inside them to exist.
        hub.addFile(kokoroRepo, name == "g2p_vocab.json" ? name : name + "/coremldata.bin", "g2p " + name);
    }
    hub.addFile(kokoroRepo, "us_lexicon_cache.json", R"({"lower": {}, "caseSensitive": {}})");

    // The engine's own directory does not decide where the shared model reads its files.
    Downloader::ensureG2PAssets(models);
    EXPECT_EQ(hubtest::readFile(sharedAssets / "g2p_vocab.json"), "g2p g2p_vocab.json");
    EXPECT_TRUE(fs::exists(sharedAssets / "G2PEncoder.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(models / "kokoro"));

    // The result is the folder that holds the lexicon file, not the path of the file itself.
    EXPECT_EQ(Downloader::ensureLexiconCache(), sharedAssets);
    EXPECT_EQ(hubtest::readFile(sharedAssets / "us_lexicon_cache.json"), R"({"lower": {}, "caseSensitive": {}})");

    // Present: no request, whatever the content.
    hubtest::writeFile(sharedAssets / "us_lexicon_cache.json", "not json");
    HFClient::setOfflineMode(true);
    hub.clearRequests();
    Downloader::ensureG2PAssets();
    EXPECT_EQ(Downloader::ensureLexiconCache(), sharedAssets);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(StyleTTS2DownloaderTest, UnreachableHubFailsEveryDownload) {
    HFClient::setOfflineMode(true);
    // Each row pairs a download entry point with the start of its message. The calls are stored as
    // functions so that one loop can run them against the same empty cache.
    struct Row {
        const char* prefix;
        std::function<void()> call;
    };
    const Row rows[] = {
        {"StyleTTS2 download failed: ", [&] { Downloader::ensureDefaultModels(models); }},
        {"StyleTTS2 download failed: bucket T=128 \u2014 ", [&] { Downloader::ensureBucket(128, repo); }},
        {"StyleTTS2 download failed: kokoro G2P assets: ", [&] { Downloader::ensureG2PAssets(models); }},
        {"StyleTTS2 download failed: us_lexicon_cache.json: ", [&] { Downloader::ensureLexiconCache(); }},
    };
    for (const Row& row : rows) {
        auto error = hubtest::thrown<StyleTTS2Error>(row.call);
        ASSERT_TRUE(error) << row.prefix;
        EXPECT_EQ(error->kind(), StyleTTS2Error::Kind::downloadFailed);
        EXPECT_TRUE(error->description().starts_with(row.prefix)) << error->description();
        // The description has to be longer than the prefix, meaning the underlying cause is
        // appended to it.
        EXPECT_GT(error->description().size(), std::string(row.prefix).size());
    }
    // Offline mode stops each download before a request is sent, so the hub has recorded nothing.
    EXPECT_TRUE(hub.requests().empty());
}
