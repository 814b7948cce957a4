// Model preparation of the offline diarizer against a local hub: skip, forced reload, the fallback after a corrupt
// cache, two failed loads, offline, cancelled and transient failures, and warm-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = Repo(Repo::diarizer).remotePath();

// Fixture that puts a complete offline model set on the local hub before each test. It leaves
// cache() absent, so a test that needs cached files writes them itself, and any damage it does
// there leaves the published copy intact.
class OfflinePrepareTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The base set-up comes first, then the model files are written, because publishFolder
        // needs them on disk.
        HubTest::SetUp();
        writeOfflineModelSet(published.path());
        hubtest::publishFolder(hub, kRepo, published.path());
    }

    fs::path root() const { return temp.path() / "Models"; }
    fs::path cache() const { return root() / "speaker-diarization"; }
    // Counts the requests for one repository file. Zero means the file was taken from the cache,
    // and one means a single download.
    std::size_t fetches(const std::string& file) const {
        return hub.requestCount(hubtest::LocalHub::resolveTarget(kRepo, file));
    }
    /// The set loaded straight from the published folder.
    OfflineDiarizerModels directSet() const {
        // Loading by path bypasses both the hub and cache(), so a test that starts from this set
        // can still expect no requests and no root() folder.
        const auto load = [&](const char* name) { return coreml::MLModel::load(published.path() / name); };
        return OfflineDiarizerModels(load("Segmentation.mlmodelc"), load("FBank.mlmodelc"), load("Embedding.mlmodelc"),
                                     load("PldaRho.mlmodelc"), std::vector<double>(128, 1.0), 0.5);
    }

    hubtest::TemporaryDirectory published{"published-diarizer"};
};

}  // namespace

TEST_F(OfflinePrepareTest, AHeldSetIsKeptWithoutTouchingAnything) {
    OfflineDiarizerManager manager(smallWindows());
    manager.initialize(directSet());
    EXPECT_TRUE(logs.contains("Offline diarizer models initialized"));
    EXPECT_FALSE(logs.contains("prewarmed")) << "initialize does not warm up";
    // The segmentation model pointer stands for the whole set: if it is unchanged after
    // prepareModels, the set was not replaced.
    const auto held = manager.models()->segmentationModel;
    logs.clear();
    manager.prepareModels(root());
    EXPECT_EQ(manager.models()->segmentationModel, held);
    // The comparison covers the whole log, which is why it was cleared after initialize. One extra
    // line, such as a warm-up message, would fail it.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Offline diarizer models already prepared; skipping load"});
    EXPECT_TRUE(hub.requests().empty());
    // The skip has to come before any folder is created, not just before the download.
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(OfflinePrepareTest, ForcedReloadWithoutCacheDownloadsAndWarmsUp) {
    OfflineDiarizerManager manager(smallWindows());
    manager.initialize(directSet());
    const auto held = manager.models()->segmentationModel;
    // The path is spelled with a "." and a trailing slash on purpose. The log line checked below
    // shows the plain root(), so the manager has to normalize the directory. The final true forces
    // the reload even though a set is held.
    manager.prepareModels(root() / "." / "", nullptr, true);
    EXPECT_NE(manager.models()->segmentationModel, held);
    EXPECT_TRUE(fs::exists(cache() / "plda-parameters.json"));
    EXPECT_EQ(fetches("plda-parameters.json"), 1u);
    EXPECT_TRUE(logs.contains("Offline diarizer models loaded from " + root().string()));
    // There is no cache folder at this point, and its absence must not be reported as a failed
    // purge.
    EXPECT_FALSE(logs.contains("Failed to purge"));
    EXPECT_TRUE(logs.contains("Segmentation model prewarmed in "));
    EXPECT_TRUE(logs.contains("Embedding stack prewarmed in "));
    EXPECT_FALSE(logs.contains("Attempting fallback"));
}

TEST_F(OfflinePrepareTest, ACorruptCacheIsPurgedAndFetchedAgain) {
    writeOfflineModelSet(cache());
    // This is valid JSON, but "tensors" is an array instead of an object. The first load therefore
    // gets as far as decoding the parameters and fails there, with all the model folders in place.
    writeText(cache() / "plda-parameters.json", R"({"tensors":[]})");
    OfflineDiarizerManager manager(smallWindows());
    manager.prepareModels(root());
    ASSERT_TRUE(manager.models());
    EXPECT_EQ(manager.models()->pldaPsi, std::vector<double>(128, 1.0));
    EXPECT_TRUE(logs.contains("Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA "
                              "psi parameters"));
    EXPECT_TRUE(logs.contains("Attempting fallback download and compilation"));
    EXPECT_TRUE(logs.contains("Fallback download + compile completed in "));
    EXPECT_TRUE(logs.contains("s at " + root().string()));
    // This message belongs to a first load that succeeds. The fallback reports its own completion
    // line instead.
    EXPECT_FALSE(logs.contains("Offline diarizer models loaded from "));
    // The first load read the cached file without a request, so the one download belongs to the
    // fallback.
    EXPECT_EQ(fetches("plda-parameters.json"), 1u);
    EXPECT_EQ(hubtest::readFile(cache() / "plda-parameters.json"),
              hubtest::readFile(published.path() / "plda-parameters.json"));
}

TEST_F(OfflinePrepareTest, TwoFailedLoadsThrowTheSecondAndKeepTheHeldSet) {
    // Replaces the good parameters published in SetUp, so the fresh download of the fallback is
    // rejected just like the first one.
    hub.addFile(kRepo, "plda-parameters.json", R"({"tensors":{"psi":{"data_base64":""}}})");
    OfflineDiarizerManager manager(smallWindows());
    manager.initialize(directSet());
    const auto held = manager.models()->segmentationModel;
    const auto error = errorOf([&] { manager.prepareModels(root(), nullptr, true); });
    EXPECT_EQ(error.description(), "Processing failed: PLDA psi tensor is empty");
    // The held set may be replaced only after a load has succeeded. With both loads failed, the
    // manager must still be usable with the old one.
    EXPECT_EQ(manager.models()->segmentationModel, held);
    EXPECT_EQ(logs.count("Loading offline diarization models from "), 2u);
    EXPECT_TRUE(logs.contains("Fallback offline diarizer model load failed: Processing failed: PLDA psi tensor is empty"));
    // One download per load: the cache was removed before the second.
    EXPECT_EQ(fetches("plda-parameters.json"), 2u);
}

TEST_F(OfflinePrepareTest, OfflineFailureKeepsTheCache) {
    writeOfflineModelSet(cache());
    // Parses as JSON but has no "tensors", so the load fails in decoding and not for want of a
    // file.
    writeText(cache() / "plda-parameters.json", "{}");
    HFClient::setOfflineMode(true);
    OfflineDiarizerManager manager(smallWindows());
    const auto error = errorOf([&] { manager.prepareModels(root()); });
    EXPECT_EQ(error.description(), "Processing failed: Failed to decode PLDA psi parameters");
    EXPECT_FALSE(manager.models());
    EXPECT_TRUE(logs.contains("Initial offline diarizer model load failed: "));
    EXPECT_FALSE(logs.contains("Attempting fallback"));
    // With the hub out of reach a purged cache could not be filled again, so even the broken file
    // has to stay as it was.
    EXPECT_EQ(hubtest::readFile(cache() / "plda-parameters.json"), "{}");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(OfflinePrepareTest, ACancelledOrTransientFirstLoadKeepsTheCacheForTheNextOne) {
    // The cache lacks only FBank, so the first load has to reach the hub. Purging after such a failure would
    // throw away every model already fetched; the next load instead resumes from them.
    struct Case {
        const char* name;
        // Each case sets up its own failure and runs the load inside it, so that whatever causes
        // the failure can end with the call.
        std::function<void(OfflineDiarizerManager&)> failingPrepare;
        const char* logged;
    };
    const Case cases[] = {
        {"busy hub",
         [&](OfflineDiarizerManager& manager) {
             // The 503 answers the listing of the repository. It must be used up by this load,
             // because the later load in the same case uses the same hub and has to succeed.
             hub.pushFault(hubtest::LocalHub::treeTarget(kRepo), hubtest::LocalHub::Reply{503, "busy", "text/plain", {}});
             EXPECT_THROW(manager.prepareModels(root()), DownloadError);
         },
         "Load failed with transient network error; preserving model cache for resume."},
        {"cancelled",
         [&](OfflineDiarizerManager& manager) {
             platform::CancellationToken token;
             token.cancel();
             // The scope ends with this lambda, so the cancelled token does not reach the second
             // prepareModels call.
             const platform::CancellationScope scope(token);
             // The exception type is left open here; the logged line below is what tells a
             // cancellation from other failures.
             EXPECT_THROW(manager.prepareModels(root()), std::exception);
         },
         "Load cancelled; preserving model cache."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, because the last load of the previous case has already fetched
        // FBank into the cache.
        fs::remove_all(cache());
        writeOfflineModelSet(cache());
        fs::remove_all(cache() / "FBank.mlmodelc");
        // Restarts the request counts, so the fetches() checks below cover this case alone.
        hub.clearRequests();
        logs.clear();
        OfflineDiarizerManager manager(smallWindows());
        c.failingPrepare(manager);
        EXPECT_FALSE(manager.models());
        EXPECT_TRUE(logs.contains(c.logged));
        EXPECT_TRUE(logs.contains("Initial offline diarizer model load failed: "));
        EXPECT_FALSE(logs.contains("Attempting fallback"));
        EXPECT_FALSE(logs.contains("Deleting cache"));
        EXPECT_TRUE(fs::exists(cache() / "Segmentation.mlmodelc" / "model.mil"));
        EXPECT_TRUE(fs::exists(cache() / "plda-parameters.json"));

        // The next load fetches only what is missing.
        manager.prepareModels(root());
        ASSERT_TRUE(manager.models());
        EXPECT_EQ(fetches("Segmentation.mlmodelc/model.mil"), 0u);
        EXPECT_EQ(fetches("plda-parameters.json"), 0u);
        EXPECT_EQ(fetches("FBank.mlmodelc/model.mil"), 1u);
    }
}

TEST_F(OfflinePrepareTest, WarmUpFailuresAreOnlyLogged) {
    writeOfflineModelSet(cache());
    // Ten-second windows do not fit the written models.
    OfflineDiarizerManager manager(OfflineDiarizerConfig{});
    manager.prepareModels(root());
    // The set is in place although the warm-up could not run: warming up is optional, loading is
    // not.
    EXPECT_TRUE(manager.models());
    EXPECT_TRUE(logs.contains("Segmentation prewarm skipped: "));
    EXPECT_TRUE(logs.contains("Embedding "));
    EXPECT_TRUE(logs.contains("Offline diarizer models loaded from "));
}
