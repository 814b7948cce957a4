#include <gtest/gtest.h>

#include <thread>

#include "NeuTtsTestModels.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsManager.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsModels.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

using namespace ostrelline;
using namespace neuttstest;
namespace fs = std::filesystem;

namespace {

const std::string hubRepo = "Harrowmere/neutts-2e-coreml";

/// A local hub holding a NeuTTS repository with the speakers "ann" and "bob", HOME in a temporary folder.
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
    EXPECT_EQ(models.speakers, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_EQ(models.defaultSpeaker(), "ann");
}

TEST_F(NeuTtsHub, MissingReferenceDownloadsThenFetchesIt) {
    // An incomplete folder is downloaded again; references already there are not fetched.
    fs::remove(repoDir() / "tokenizer.json");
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
    hub.pushFault(resolvePath("samples/bob.json"), hubtest::LocalHub::Reply{404, "missing"});
    const auto error = hubtest::thrown<AssetDownloader::Error>([&] { NeuTtsModels::load(root); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Unexpected response (status 404) while downloading neutts samples/bob.json");
    // The reference fetched before the failure is kept aside, so the folder does not pass for complete:
    // offline, the incomplete cache fails with the hub's error.
    EXPECT_TRUE(fs::exists(repoDir() / "samples.partial" / "ann.json"));
    EXPECT_FALSE(fs::exists(repoDir() / "samples" / "ann.json"));
    HFClient::setOfflineMode(true);
    EXPECT_THROW(NeuTtsModels::load(root), platform::Error);
    // Online again, only what is still missing is fetched, and both references take their place.
    HFClient::setOfflineMode(false);
    hub.clearRequests();
    const auto models = NeuTtsModels::load(root);
    EXPECT_EQ(hub.requestCount(resolvePath("samples/ann.json")), 0u);
    EXPECT_EQ(hub.requestCount(resolvePath("samples/bob.json")), 1u);
    EXPECT_EQ(models.speakers, (std::vector<std::string>{"ann", "bob"}));
    EXPECT_FALSE(fs::exists(repoDir() / "samples.partial"));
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

namespace {

/// A hub whose "samples" folder holds speakers of its own, "cleo" and "dan";
/// nothing is cached yet.
class NeuTtsHubSpeakers : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        RepoOptions options;
        options.decode.stopBonus = 1e5;
        const fs::path published = writeRepo(temp.path() / "published", options);
        fs::remove_all(published / "samples");
        hubtest::writeFile(NeuTtsPrompt::referenceFile(published, "dan"), NeuTtsPrompt::SpeakerReference{{7}, "hi"}.encode());
        hubtest::writeFile(NeuTtsPrompt::referenceFile(published, "cleo"), NeuTtsPrompt::SpeakerReference{{1, 2}, "ok"}.encode());
        hubtest::writeFile(published / "samples" / "README.md", "not a speaker");
        hubtest::publishFolder(hub, hubRepo, published);
    }
    fs::path repoDir() const { return root / "neutts-2e"; }

    hubtest::TemporaryDirectory home{"neutts-home"};
    hubtest::ScopedEnv homeVariable{"HOME", home.path().string()};
    fs::path root = temp.path() / "models";
};

}  // namespace

TEST_F(NeuTtsHubSpeakers, SpeakersAreTheRepositorySamples) {
    // Every reference the hub lists is fetched; a second load finds them all in the cache.
    const auto models = NeuTtsModels::load(root);
    EXPECT_TRUE(fs::exists(repoDir() / "samples" / "cleo.json"));
    EXPECT_TRUE(fs::exists(repoDir() / "samples" / "dan.json"));
    EXPECT_FALSE(fs::exists(repoDir() / "samples" / "README.md"));
    hub.clearRequests();
    NeuTtsModels::load(root);
    EXPECT_TRUE(hub.requests().empty());

    const NeuTtsSynthesizer synthesizer(models);
    EXPECT_EQ(synthesizer.synthesize("hi", "cleo", "neutral", 1.0f, 1, 3).codeCount, 50);
    // A speaker without a reference file names what was looked for and what is there.
    const auto absent = hubtest::thrown<NeuTtsPrompt::PromptError>(
        [&] { synthesizer.synthesize("hi", "ann", "neutral", 1.0f, 1, 3); });
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->kind(), NeuTtsPrompt::PromptError::Kind::unknownSpeaker);
    EXPECT_EQ(absent->description(), "Unknown speaker 'ann'. Available: cleo, dan (no samples/ann.json in " +
                                         repoDir().string() + "; found samples/cleo.json, samples/dan.json)");

    // The manager's default speaker is the first of them.
    NeuTtsManager manager(root);
    EXPECT_EQ(manager.synthesize("hi", std::nullopt, "neutral", 1.0f, 1, 3).samples.size(), 50u);
    EXPECT_EQ(models.speakers, (std::vector<std::string>{"cleo", "dan"}));
}
