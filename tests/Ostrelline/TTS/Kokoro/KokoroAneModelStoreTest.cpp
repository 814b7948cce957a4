/*
 * Checks which compute units each synthesis stage is given and how KokoroAneModelStore loads,
 * shares and releases models, vocabulary and voices. Most store tests start from a complete cache
 * on disk and remove or add single files to reach one path. Where the download step itself is not
 * under test, counting() takes its place: it returns the repo unchecked and counts its calls. The
 * last test uses the real downloader with an empty cache and a local hub.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KokoroHubFixture.hpp"
#include "KokoroTestModels.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneOperatingSystem.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"

using namespace ostrelline;
using coreml::MLComputeUnits;
namespace fs = std::filesystem;

TEST(KokoroAneComputeUnits, PresetsAndTheOperatingSystemRule) {
    using U = MLComputeUnits;
    const auto ane = U::cpuAndNeuralEngine;
    // The values are positional, one for each of the seven stages. The fifth and seventh leave the
    // neural engine here; the noise stage is one of them, the vocoder is not.
    EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu(),
              (KokoroAneComputeUnits{ane, ane, ane, ane, U::cpuAndGPU, ane, U::cpuAndGPU}));
    EXPECT_EQ(KokoroAneComputeUnits::aneTailCpu(),
              (KokoroAneComputeUnits{ane, ane, ane, ane, U::cpuOnly, ane, U::cpuOnly}));
    EXPECT_EQ(KokoroAneComputeUnits::allAne(), (KokoroAneComputeUnits{ane, ane, ane, ane, ane, ane, ane}));
    for (KokoroAneStage stage : KokoroAneStages::allCases()) {
        EXPECT_EQ(KokoroAneComputeUnits::cpuAndGpu().units(stage), U::cpuAndGPU);
        EXPECT_EQ(KokoroAneComputeUnits::cpuOnly().units(stage), U::cpuOnly);
    }
    EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu().units(KokoroAneStage::noise), U::cpuAndGPU);
    EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu().units(KokoroAneStage::vocoder), ane);

    // Without a provider the major version is 0, which falls under the same rule as 26 and gives
    // the GPU preset.
    EXPECT_EQ(KokoroAneOperatingSystem::version().majorVersion, 0) << "Linux";
    EXPECT_EQ(KokoroAneComputeUnits::defaults(), KokoroAneComputeUnits::aneTailGpu());
    // 26 and 27 are the two sides of the boundary where the default moves from the GPU to the CPU.
    const std::pair<int, KokoroAneComputeUnits> rules[] = {{26, KokoroAneComputeUnits::aneTailGpu()},
                                                           {27, KokoroAneComputeUnits::aneTailCpu()}};
    for (const auto& [major, expected] : rules) {
        KokoroAneOperatingSystem::setVersionProviderForTesting([major] { return KokoroAneOperatingSystem::Version{major, 4, 0}; });
        EXPECT_EQ(KokoroAneComputeUnits::defaults(), expected) << major;
        // The default preset must follow the same version rule and not a fixed choice.
        EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_), expected) << major;
    }
    // Restores the real version, so that neither the checks below nor later tests see the last
    // fake one.
    KokoroAneOperatingSystem::setVersionProviderForTesting({});
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::allAne), KokoroAneComputeUnits::allAne());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu), KokoroAneComputeUnits::cpuAndGpu());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly), KokoroAneComputeUnits::cpuOnly());
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu), KokoroAneComputeUnits::aneTailGpu());
}

// Fixture with a complete English cache: seven loadable stages, a vocabulary of two entries and
// the default voice.
class KokoroAneModelStoreTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        kokorotest::writeStageModels(repoDirectory(KokoroAneVariant::english));
        hubtest::writeFile(repo() / "vocab.json", R"({"a": 3, "b": 4})");
        hubtest::writeFile(repo() / "af_heart.bin", kokorotest::voicePackBytes());
    }
    fs::path repo() const { return repoDirectory(KokoroAneVariant::english); }
    // Three different units spread over the stages, so that a stage given the units of another is
    // noticed.
    KokoroAneComputeUnits mixed() const {
        auto units = KokoroAneComputeUnits::cpuOnly();
        units.vocoder = MLComputeUnits::cpuAndGPU;
        units.albert = MLComputeUnits::cpuAndNeuralEngine;
        return units;
    }
    // Replaces the store's download step. It returns the repo without looking inside, so a missing
    // bundle is first noticed by the loading code.
    KokoroAneModelStore::EnsureModels counting() {
        return [this](KokoroAneVariant, const std::optional<fs::path>&) {
            ++ensureCalls;
            return repo();
        };
    }
    // Atomic because the store may call counting() from any of several threads.
    std::atomic<int> ensureCalls{0};
};

TEST_F(KokoroAneModelStoreTest, LoadsOnceWithTheUnitsOfEachStage) {
    KokoroAneModelStore store(models, mixed(), KokoroAneVariant::english);
    EXPECT_FALSE(store.isLoaded());
    // Before the load each accessor throws and names what was asked for; none of them starts a
    // load itself.
    EXPECT_THROW(store.model(KokoroAneStage::albert), KokoroAneError);
    EXPECT_EQ(hubtest::thrown<KokoroAneError>([&] { store.vocabulary(); })->description(),
              "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
    EXPECT_EQ(hubtest::thrown<KokoroAneError>([&] { store.voicePack("af_heart"); })->text(),
              "voice pack (repo not initialized)");

    HFClient::setOfflineMode(true);  // everything is in the cache
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.repoDirectory(), repo());
    EXPECT_EQ(store.vocabulary()->size(), 2u);
    for (KokoroAneStage stage : KokoroAneStages::allCases()) {
        EXPECT_EQ(store.model(stage)->configuration()->computeUnits, mixed().units(stage));
        EXPECT_TRUE(store.model(stage)->configuration()->allowLowPrecisionAccumulationOnGPU);
    }
    EXPECT_TRUE(logs.contains("Loading 7 KokoroAne CoreML models from " + repo().string() + "..."));
    EXPECT_TRUE(logs.contains("  loaded KokoroNoise_v2.mlmodelc in "));
    EXPECT_TRUE(logs.contains("All 7 KokoroAne models loaded in "));
    EXPECT_TRUE(logs.contains("Loaded vocab (2 entries)"));
    EXPECT_TRUE(logs.contains("Loaded voice pack 'af_heart'"));

    // Loaded: nothing is read again, not even the voice pack.
    const auto first = store.model(KokoroAneStage::tail);
    // With the files gone, a second load that touched the disk would fail or return a different
    // model.
    fs::remove(repo() / "af_heart.bin");
    fs::remove_all(repo() / "KokoroTail.mlmodelc");
    store.loadIfNeeded();
    EXPECT_EQ(store.model(KokoroAneStage::tail), first);
    // Two calls return the same object, and the log count below shows that its file was read once,
    // during the first load.
    EXPECT_EQ(store.voicePack("af_heart"), store.voicePack("af_heart"));
    EXPECT_EQ(logs.count("Loaded voice pack 'af_heart'"), 1u);

    store.cleanup();
    EXPECT_FALSE(store.isLoaded());
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_EQ(first->configuration()->computeUnits, MLComputeUnits::cpuOnly) << "a held model stays usable";
    // After cleanup the store answers as if it had never been loaded, although `first` still holds
    // this very model.
    EXPECT_EQ(hubtest::thrown<KokoroAneError>([&] { store.model(KokoroAneStage::tail); })->text(),
              "KokoroTail.mlmodelc");
}

TEST_F(KokoroAneModelStoreTest, OverlappingFirstLoadsLoadOnce) {
    KokoroAneModelStore store(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english, counting());
    std::vector<std::thread> threads;
    // Each call has to return with the store loaded, whether its thread did the loading or waited
    // for another.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { store.loadIfNeeded(); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(store.isLoaded());
    // Read after all threads have been joined, so no call can still be counted.
    EXPECT_EQ(ensureCalls, 1);
    EXPECT_EQ(logs.count("All 7 KokoroAne models loaded in "), 1u);
}

TEST_F(KokoroAneModelStoreTest, BundleMissingAfterTheDownloaderReturned) {
    fs::remove_all(repo() / "KokoroProsody.mlmodelc");
    // Two bundles are missing, and the error names the prosody bundle, where loading stops.
    fs::remove_all(repo() / "KokoroTail.mlmodelc");
    HFClient::setOfflineMode(true);  // a load failure offline keeps the cache
    KokoroAneModelStore store(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english, counting());
    auto error = hubtest::thrown<KokoroAneError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "KokoroAne model 'KokoroProsody.mlmodelc' not loaded. Call initialize() first.");
    EXPECT_FALSE(store.isLoaded());
    // The albert bundle was present on disk, yet it is not offered: a load either provides all
    // stages or none.
    EXPECT_THROW(store.model(KokoroAneStage::albert), KokoroAneError) << "nothing kept of a failed load";
}

TEST_F(KokoroAneModelStoreTest, DefaultVoiceFailureKeepsTheModels) {
    fs::remove(repo() / "af_heart.bin");
    HFClient::setOfflineMode(true);
    KokoroAneModelStore store(models, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english, counting());
    // The default voice is fetched after the models are in place, so its failure is thrown while
    // the store already counts as loaded.
    EXPECT_THROW(store.loadIfNeeded(), DownloadError);
    EXPECT_TRUE(store.isLoaded());
    // Returns without an exception although the voice is still absent and offline mode is on: a
    // loaded store does not try the default voice again.
    store.loadIfNeeded();
    EXPECT_EQ(ensureCalls, 1) << "loaded models are not loaded again";

    HFClient::setOfflineMode(false);
    hub.addFile(kokorotest::hubRepo, "ANE/af_heart.bin", kokorotest::voicePackBytes(2));
    hub.addFile(kokorotest::hubRepo, "ANE/bm_lewis.bin", "short");
    // The failure above is not remembered. Once the hub can be reached, the voice is fetched on
    // request, and 2.0 shows that it is the hub's file.
    EXPECT_EQ(store.voicePack("af_heart")->storage()[0], 2.0f);
    // The download works, but five bytes are far from the 522240 of a full pack, so the content is
    // refused.
    EXPECT_EQ(hubtest::thrown<KokoroAneError>([&] { store.voicePack("bm_lewis"); })->kind(),
              KokoroAneError::Kind::invalidVoicePack);
    // Here the error is a KokoroAneError of its own kind, unlike the DownloadError for the default
    // voice above.
    EXPECT_EQ(hubtest::thrown<KokoroAneError>([&] { store.voicePack("!!"); })->kind(),
              KokoroAneError::Kind::downloadFailed);
}

TEST_F(KokoroAneModelStoreTest, DownloadsThroughTheHubRoad) {
    publish(KokoroAneVariant::english);
    // Empties the cache so that every file has to come from the hub.
    fs::remove_all(repo());
    kokorotest::writeStageModels(temp.path() / "staged");
    for (const auto& entry : fs::recursive_directory_iterator(temp.path() / "staged")) {
        if (!entry.is_regular_file()) continue;
        // The path below the staging directory becomes the hub path: a file in
        // staged/KokoroTail.mlmodelc is published under ANE/KokoroTail.mlmodelc. generic_string()
        // keeps forward slashes on every platform.
        const std::string relative = fs::relative(entry.path(), temp.path() / "staged").generic_string();
        // Loadable models take the place of published files with the same path, since this test
        // also loads what it downloads.
        hub.addFile(kokorotest::hubRepo, "ANE/" + relative, hubtest::readFile(entry.path()));
    }
    // No directory is given, so the store must choose the default cache below the home directory,
    // as checked further down.
    KokoroAneModelStore store(std::nullopt, KokoroAneComputeUnits::cpuOnly(), KokoroAneVariant::english);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.repoDirectory(), home.path() / ".cache/ostrelline/Models/kokoro-82m-coreml/ANE");
    EXPECT_TRUE(logs.contains("Downloading Kokoro models (english) from HuggingFace..."));
}
