#include <gtest/gtest.h>

#include <thread>

#include "NeuTtsTestModels.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsManager.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsModels.hpp"

using namespace ostrelline;
using namespace neuttstest;
namespace fs = std::filesystem;

namespace {

const std::string hubRepo = "Harrowmere/neutts-2e-coreml";

/// A local hub holding a NeuTTS repository, the test speakers, HOME in a temporary folder.
class NeuTtsHub : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        const fs::path published = writeRepo(temp.path() / "published");
        hubtest::publishFolder(hub, hubRepo, published);
        writeRepo(root / "neutts-2e");
    }
    std::string resolvePath(const std::string& path) const { return hubtest::LocalHub::resolveTarget(hubRepo, path); }
    fs::path repoDir() const { return root / "neutts-2e"; }

    TestSpeakers speakers;
    hubtest::TemporaryDirectory home{"neutts-home"};
    hubtest::ScopedEnv homeVariable{"HOME", home.path().string()};
    fs::path root = temp.path() / "models";
};

}  // namespace

TEST_F(NeuTtsHub, CachedSetLoadsWithoutNetwork) {
    const auto models = NeuTtsModels::load(root);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("NeuTTS-2E assets found in cache at " + repoDir().string()));
    EXPECT_EQ(models.repoDir, repoDir());
    ASSERT_TRUE(models.prefill && models.decode && models.codec && models.tokenizer);
    EXPECT_EQ(models.prefill->configuration()->computeUnits, coreml::MLComputeUnits::all);
    EXPECT_EQ(models.decode->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.codec->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.tokenizer->specialTokenId("<|speech_0|>"), speechZero);
    EXPECT_EQ(NeuTtsModels::requiredFiles().back(), "samples/bob.json");
}

TEST_F(NeuTtsHub, MissingReferenceDownloadsThenFetchesIt) {
    fs::remove(repoDir() / "samples" / "bob.json");
    const auto models = NeuTtsModels::load(root);
    EXPECT_TRUE(logs.contains("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(hub.requestCount(resolvePath("samples/bob.json")), 1u);
    EXPECT_EQ(hub.requestCount(resolvePath("samples/ann.json")), 0u);
    EXPECT_EQ(hubtest::readFile(repoDir() / "samples" / "bob.json"), hubtest::readFile(temp.path() / "published/samples/bob.json"));
    EXPECT_TRUE(models.decode);
}

TEST_F(NeuTtsHub, FetchAndDownloadFailures) {
    fs::remove(repoDir() / "samples" / "ann.json");
    fs::remove(repoDir() / "samples" / "bob.json");
    hub.removeFile(hubRepo, "samples/bob.json");
    const auto error = hubtest::thrown<AssetDownloader::Error>([&] { NeuTtsModels::load(root); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Unexpected response (status 404) while downloading neutts samples/bob.json");
    // The reference fetched before the failure stays.
    EXPECT_TRUE(fs::exists(repoDir() / "samples" / "ann.json"));
    // Offline, an incomplete cache fails with the hub's error.
    HFClient::setOfflineMode(true);
    EXPECT_THROW(NeuTtsModels::load(root), platform::Error);
}

TEST_F(NeuTtsHub, ManagerLoadsOnce) {
    NeuTtsManager manager(root);
    EXPECT_FALSE(manager.isInitialized());
    std::thread other([&] { manager.initialize(); });
    manager.initialize();
    other.join();
    manager.initialize();
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_EQ(logs.count("NeuTTS-2E models ready"), 1u);
    EXPECT_EQ(logs.count("NeuTTS-2E assets found in cache"), 1u);
}

TEST_F(NeuTtsHub, ManagerSynthesisLoadsFirst) {
    // The default cache root lies below HOME.
    const fs::path defaultRepo = home.path() / ".cache/ostrelline/Models/neutts-2e";
    RepoOptions options;
    options.decode.stopBonus = 1e5;
    writeRepo(defaultRepo, options);
    NeuTtsManager manager;
    const auto audio = manager.synthesize("hi", "ann", "neutral", 1.0f, 1, 3);
    EXPECT_TRUE(manager.isInitialized());
    EXPECT_TRUE(logs.contains("NeuTTS-2E assets found in cache at " + defaultRepo.string()));
    EXPECT_EQ(audio.sampleRate, 24000);
    EXPECT_EQ(audio.samples.size(), 50u);
    bool timing = false;
    for (const auto& line : logs.messages("NeuTtsManager")) {
        timing = timing || (line.starts_with("Synthesized 0.00s (50 codes): prefill ") &&
                            line.find("ms/token, codec ") != std::string::npos && line.ends_with("ms"));
    }
    EXPECT_TRUE(timing);
    // A failed synthesis leaves the models loaded.
    EXPECT_THROW(manager.synthesize("hi", "zed"), NeuTtsPrompt::PromptError);
    EXPECT_TRUE(manager.isInitialized());
}
