/*
 * Runs the downloader against a local hub and checks what it requests, stores, deletes and logs.
 * ensureModels() first looks for a complete pack in the cache and downloads what the placement
 * needs if there is none; then it tries to fill in small extra files, whose absence is only
 * logged. Voices and the Mimi encoder have their own calls with the same cache-first order.
 * Request counts on the hub separate a cache hit from a download, so the tests clear or count
 * requests around the calls they compare.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestFiles.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using Downloader = PocketTtsResourceDownloader;
using hubtest::thrown;
using L = PocketTtsLanguage;
using P = PocketTtsModelPlacement;

// The hub serves files under this name, so it has to equal the repository that the downloader asks
// for.
const std::string repo = "Harrowmere/pocket-tts-coreml";

// A path is skipped when it belongs to a model bundle that is not required, to a source package or
// a raw constants directory, or when it is a verify.wav or .DS_Store file. Other files, such as
// README.md, are kept.
TEST(PocketTtsSkipRule, Table) {
    const auto required = ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, P::gpu);
    // Rows come in near pairs. "constants" matches only as a whole path component, so
    // constants_bin/tokenizer.model is kept while constants/bos_emb.npy is skipped, even inside a
    // required bundle. With fp16 on the GPU the required list has flowlm_step, so flowlm_stepv2 is
    // skipped. The double slash in the last row must not hide the bundle name.
    const struct {
        const char* path;
        bool skip;
    } table[] = {
        {"v2.1/english/cond_prefill.mlmodelc/model.mil", false},
        {"v2.1/english/cond_prefill.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/cond_prefill_ane.mlmodelc/model.mil", true},
        {"v2.1/english/flowlm_stepv2.mlmodelc/model.mil", true},
        {"v2.1/english/constants_bin/tokenizer.model", false},
        {"v2.1/english/constants/bos_emb.npy", true},
        {"v2.1/english/cond_prefill.mlmodelc/constants/x.bin", true},
        {"v2.1/english/cond_prefill.mlpackage/Manifest.json", true},
        {"v2.1/english/source.mlpackage", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/constants_bin/verify.wav", true},
        {"v2.1/english/.DS_Store", true},
        {"v2.1/english/README.md", false},
        {"v2.1/english//mimi_decoder.mlmodelc/model.mil", false},
    };
    // The path is added to the message because one loop checks all rows and a bare true/false
    // mismatch would not tell which one failed.
    for (const auto& row : table) EXPECT_EQ(Downloader::shouldSkipAsset(row.path, required), row.skip) << row.path;
}

// Adds pack layouts to the hub fixture. publishPack() puts files on the hub and cachePack() puts
// them on disk, so a test chooses between a download and a cache hit by which one it calls.
class PocketTtsDownloaderTest : public hubtest::HubTest {
protected:
    fs::path repoDir() const { return temp.path() / "Models" / "pocket-tts"; }
    fs::path root(L language = L::english) const { return repoDir() / PocketTtsLanguages::repoSubdirectory(language); }

    /// Every bundle of every placement, sources, raw constants and the constants_bin files.
    void publishPack(L language = L::english) {
        const std::string pack = PocketTtsLanguages::repoSubdirectory(language) + "/";
        for (const char* bundle : {"cond_prefill.mlmodelc", "cond_prefill_ane.mlmodelc", "flowlm_step.mlmodelc",
                                   "flowlm_stepv2.mlmodelc", "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                                   "mimi_decoder.mlmodelc"})
            hub.addFile(repo, pack + bundle + "/model.mil", std::string("program ") + bundle);
        hub.addFile(repo, pack + "cond_prefill.mlpackage/Manifest.json", "{}");
        hub.addFile(repo, pack + "constants/bos_emb.npy", "raw");
        hub.addFile(repo, pack + "verify.wav", "RIFF");
        hub.addFile(repo, pack + "constants_bin/tokenizer.model", "tok");
        // 4096 bytes is the size the downloader insists on; another length would be rejected when
        // the file is fetched on its own.
        hub.addFile(repo, pack + "constants_bin/bos_before_voice.bin", std::string(4096, '\1'));
    }

    /// A complete cached pack of one placement without bos_before_voice.bin.
    void cachePack(L language, P placement, PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
        // One small file under each required name is enough for a cache hit, so the check looks at
        // which names are present and not at their contents.
        for (const auto& name : ModelNames::PocketTTS::requiredModels(precision, placement))
            hubtest::writeFile(root(language) / name / "x", "cached");
    }

    fs::path ensure(L language, P placement, PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
        return Downloader::ensureModels(language, temp.path(), precision, placement);
    }
};

TEST_F(PocketTtsDownloaderTest, DownloadsWhatThePlacementLoads) {
    publishPack();
    std::vector<double> fractions;
    // Called directly instead of through ensure(), which passes no progress callback.
    const auto result = Downloader::ensureModels(L::english, temp.path(), PocketTtsPrecision::fp16, P::gpu,
                                                 [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_EQ(result, root());
    for (const char* kept : {"cond_prefill.mlmodelc/model.mil", "flowlm_step.mlmodelc/model.mil",
                             "flow_decoder_fused.mlmodelc/model.mil", "mimi_decoder.mlmodelc/model.mil",
                             "constants_bin/tokenizer.model", "constants_bin/bos_before_voice.bin"})
        EXPECT_TRUE(fs::exists(root() / kept)) << kept;
    for (const char* skipped : {"cond_prefill_ane.mlmodelc", "flowlm_stepv2.mlmodelc", "flowlm_step_ane.mlmodelc",
                                "cond_prefill.mlpackage", "constants", "verify.wav"})
        EXPECT_FALSE(fs::exists(root() / skipped)) << skipped;
    EXPECT_FALSE(fractions.empty());
    EXPECT_TRUE(logs.contains("Downloading PocketTTS english (fp16) language pack from HuggingFace (v2.1/english)..."));
    // English is a 6-layer pack: no cloning assets.
    EXPECT_EQ(hub.requestCount(hubtest::LocalHub::resolveTarget(repo, "encoder_recover_pinv.bin")), 0u);

    // A second call is a cache hit without any request and without progress.
    hub.clearRequests();
    fractions.clear();
    EXPECT_EQ(ensure(L::english, P::gpu), root());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fractions.empty());
    EXPECT_TRUE(logs.contains("PocketTTS english (fp16) models found in cache"));
}

TEST_F(PocketTtsDownloaderTest, SwitchingPrecisionRemovesTheOtherFlowModel) {
    publishPack();
    // Starts with int8 so that the later switches go both ways: int8 to fp16, then back.
    ensure(L::english, P::gpu, PocketTtsPrecision::int8);
    EXPECT_TRUE(fs::exists(root() / "flowlm_stepv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(root() / "flowlm_step.mlmodelc"));

    ensure(L::english, P::gpu, PocketTtsPrecision::fp16);
    EXPECT_TRUE(fs::exists(root() / "flowlm_step.mlmodelc/model.mil"));
    // The two flow models are alternatives, and the one the new precision does not load is
    // deleted. Switching back therefore has to fetch it again.
    EXPECT_FALSE(fs::exists(root() / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(logs.contains("Removed unused PocketTTS variant on disk: flowlm_stepv2.mlmodelc"));

    ensure(L::english, P::gpu, PocketTtsPrecision::int8);
    EXPECT_FALSE(fs::exists(root() / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(logs.contains("Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
}

TEST_F(PocketTtsDownloaderTest, BackfillsBosBeforeVoiceOnACacheHit) {
    // All required names are cached and only bos_before_voice.bin is absent, so the requests below
    // are for that one file.
    cachePack(L::english, P::ane);
    const fs::path bos = root() / "constants_bin/bos_before_voice.bin";
    const std::string path = "v2.1/english/constants_bin/bos_before_voice.bin";

    // Not published: a warning, and the root all the same.
    EXPECT_EQ(ensure(L::english, P::ane), root());
    EXPECT_FALSE(fs::exists(bos));
    EXPECT_TRUE(logs.contains("Failed to backfill bos_before_voice.bin for english: Unexpected response (status 404) "
                              "while downloading bos_before_voice.bin (english). Cloned-voice v1 prefill will fail"));

    // A body of the wrong size is not stored.
    hub.addFile(repo, path, std::string(100, '\1'));
    ensure(L::english, P::ane);
    // 100 bytes instead of 4096. Storing them would make the next call take the file as present
    // and stop trying.
    EXPECT_FALSE(fs::exists(bos));
    EXPECT_TRUE(logs.contains("invalidSize(bos_before_voice.bin, expected: 4096, actual: 100)"));

    // Filled with a different byte than the short body, so the content check below proves that
    // this version was stored.
    hub.addFile(repo, path, std::string(4096, '\2'));
    ensure(L::english, P::ane);
    EXPECT_EQ(hubtest::readFile(bos), std::string(4096, '\2'));
    EXPECT_TRUE(logs.contains("Backfilling bos_before_voice.bin for cached english pack..."));
    EXPECT_TRUE(logs.contains("Wrote bos_before_voice.bin (4096 bytes)"));
    // One request for each of the three attempts: not found, wrong size, stored. Failures are not
    // remembered, so each call tries again.
    EXPECT_EQ(hub.requestCount(hubtest::LocalHub::resolveTarget(repo, path)), 3u);
    ensure(L::english, P::ane);
    // Still 3, because the file is on disk now and the fourth call has no reason to ask.
    EXPECT_EQ(hub.requestCount(hubtest::LocalHub::resolveTarget(repo, path)), 3u);
}

TEST_F(PocketTtsDownloaderTest, CloningAssetsOnlyFor24LayerPacks) {
    const std::string projection = "v2.1/german_24l/constants_bin/speaker_proj_weight.bin";
    hub.addFile(repo, "v2.1/german_24l/constants_bin/bos_before_voice.bin", std::string(4096, '\1'));
    hub.addFile(repo, "v2.1/english/constants_bin/bos_before_voice.bin", std::string(4096, '\1'));
    // One byte short of the 131072 that are expected.
    hub.addFile(repo, projection, std::string(131071, '\1'));
    // Both packs count as cached, so the calls below only fetch extra files and the request counts
    // stay easy to read.
    cachePack(L::german24L, P::gpu);
    cachePack(L::english, P::gpu);

    ensure(L::english, P::gpu);
    EXPECT_EQ(hub.requestCount(hubtest::LocalHub::resolveTarget(repo, "encoder_recover_pinv.bin")), 0u);
    EXPECT_EQ(hub.requests().size(), 1u);  // bos_before_voice only

    // The projection has the wrong size and the inverse is not published: both only log.
    ensure(L::german24L, P::gpu);
    EXPECT_FALSE(fs::exists(root(L::german24L) / "constants_bin/speaker_proj_weight.bin"));
    EXPECT_TRUE(logs.contains("No speaker_proj_weight.bin for german_24l (invalidSize(speaker_proj_weight.bin, expected: "
                              "131072, actual: 131071)); voice cloning there is unaffected or unsupported."));
    EXPECT_TRUE(logs.contains("Failed to fetch encoder_recover_pinv.bin: Unexpected response (status 404) while "
                              "downloading encoder_recover_pinv.bin. Non-English live voice cloning will not re-project"));

    // An inverse of the wrong size is not stored either, so a later load fetches it again.
    hub.addFile(repo, "encoder_recover_pinv.bin", std::string(131071, '\2'));
    ensure(L::german24L, P::gpu);
    EXPECT_FALSE(fs::exists(repoDir() / "encoder_recover_pinv.bin"));
    EXPECT_TRUE(logs.contains("Failed to fetch encoder_recover_pinv.bin: invalidSize(encoder_recover_pinv.bin, expected: "
                              "131072, actual: 131071). Non-English live voice cloning will not re-project"));

    hub.addFile(repo, projection, std::string(131072, '\1'));
    hub.addFile(repo, "encoder_recover_pinv.bin", std::string(131072, '\2'));
    // With both bodies at the right size, the files that failed before are fetched and stored by
    // an ordinary repeat of the call.
    ensure(L::german24L, P::gpu);
    // The two files live at different levels: the projection belongs to one language and goes in
    // its constants_bin, while the inverse is shared and goes in the repository root.
    EXPECT_EQ(fs::file_size(root(L::german24L) / "constants_bin/speaker_proj_weight.bin"), 131072u);
    EXPECT_EQ(fs::file_size(repoDir() / "encoder_recover_pinv.bin"), 131072u);
    EXPECT_TRUE(logs.contains("Backfilled speaker_proj_weight.bin for german_24l (131072 bytes)"));
    EXPECT_TRUE(logs.contains("Wrote encoder_recover_pinv.bin (131072 bytes)"));
}

TEST_F(PocketTtsDownloaderTest, StatePlacementNeedsItsModel) {
    publishPack();
    // publishPack() offers no pocket_state bundle, so the download runs through and the check for
    // the required model fails afterwards.
    const auto error = thrown<PocketTTSError>([&] { ensure(L::english, P::aneState); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PocketTTSError::Kind::modelNotFound);
    // The message contains the full target path, which differs in each run because the directory
    // is temporary.
    const std::string path = (root() / "pocket_state.mlmodelc").string();
    EXPECT_EQ(error->detail(), "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
                               "upstream. Install the multifunction state artifact pocket_flowlm_mf_state.mlmodelc as "
                               "pocket_state.mlmodelc at " + path + ".");
    // What was downloaded before the error stays on disk.
    EXPECT_TRUE(fs::exists(root() / "mimi_decoder.mlmodelc/model.mil"));
}

TEST_F(PocketTtsDownloaderTest, Voices) {
    pockettest::VoiceFile small;
    // One layer and no sequence rows keep the file small, so that its size can be set exactly by
    // padding the header.
    small.layers = 1;
    small.seqLen = 0;
    const std::size_t base = small.bytes().size();
    const auto sized = [&](std::size_t size) {
        auto file = small;
        // Pads the header by the missing bytes, so the file is exactly size bytes long. The size
        // must not be below base, since the unsigned subtraction would wrap round to a huge
        // number.
        file.headerPadding = size - base;
        return file.bytes();
    };
    // ensureVoice() is called without ensureModels() here, so the directory has to be made by the
    // test.
    fs::create_directories(root() / "constants_bin");
    hub.addFile(repo, "v2.1/english/constants_bin/ab.safetensors", sized(131072));
    hub.addFile(repo, "v2.1/english/constants_bin/cd.safetensors", sized(1023));
    hub.addFile(repo, "v2.1/english/constants_bin/bad.safetensors", "not a voice");

    // The space and the exclamation mark are dropped from the name, so this asks for
    // ab.safetensors.
    auto voice = Downloader::ensureVoice("a b!", L::english, root());
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 1u);
    EXPECT_TRUE(logs.contains("Downloading voice 'ab' for english from HuggingFace (ab.safetensors)..."));
    // 131072 / 1024 = 128.
    EXPECT_TRUE(logs.contains("Downloaded voice 'ab' (128 KB)"));
    Downloader::ensureVoice("cd", L::english, root());
    // The size is divided as whole numbers, so 1023 bytes round down to 0 KB.
    EXPECT_TRUE(logs.contains("Downloaded voice 'cd' (0 KB)"));

    // Present files are read without a request.
    hub.clearRequests();
    Downloader::ensureVoice("ab", L::english, root());
    EXPECT_TRUE(hub.requests().empty());

    // The download itself succeeds and the contents are rejected when they are read. The file must
    // not stay behind, or later calls would find it and fail without asking the hub again.
    const auto bad = thrown<PocketTtsConstantsLoader::LoadError>([&] { Downloader::ensureVoice("bad", L::english, root()); });
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->kind(), PocketTtsConstantsLoader::LoadError::Kind::invalidSize);
    EXPECT_FALSE(fs::exists(root() / "constants_bin/bad.safetensors"));

    // A voice that is not published surfaces as the HTTP status, unlike the extra files above,
    // whose 404 is only logged.
    const auto missing = thrown<AssetDownloader::Error>([&] { Downloader::ensureVoice("zz", L::english, root()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->statusCode(), 404);

    // None of these characters survives the cleaning of the name. The empty result is refused, and
    // the message quotes the name as it was given.
    const auto invalid = thrown<PocketTTSError>([&] { Downloader::ensureVoice("?!-", L::english, root()); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->description(), "Processing failed: Invalid voice name: ?!-");

    HFClient::setOfflineMode(true);
    // Takes a name that is not cached, since a file on disk would be read without the network. The
    // error is the one for disabled networking and not a 404.
    const auto offline = thrown<DownloadError>([&] { Downloader::ensureVoice("cd2", L::english, root()); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->kind(), DownloadError::Kind::networkDisabled);
}

TEST_F(PocketTtsDownloaderTest, MimiEncoder) {
    // A listing without files leaves the encoder missing.
    hub.pushFault(hubtest::LocalHub::treeTarget(repo, "mimi_encoderv2.mlmodelc"),
                  hubtest::LocalHub::Reply{200, "[]", "application/json"});
    // An empty listing is a valid answer with nothing to fetch, so the failure comes from checking
    // afterwards that the encoder exists.
    const auto missing = thrown<PocketTTSError>([&] { Downloader::ensureMimiEncoder(temp.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Download failed: Failed to download Mimi encoder model");

    hub.addFile(repo, "mimi_encoderv2.mlmodelc/model.mil", "program");
    // The prepared empty listing was used up by the first call, so this one sees the published
    // file.
    EXPECT_EQ(Downloader::ensureMimiEncoder(temp.path()), repoDir() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(repoDir() / "mimi_encoderv2.mlmodelc/model.mil"));
    EXPECT_TRUE(logs.contains("Downloading Mimi encoder for voice cloning..."));
    hub.clearRequests();
    Downloader::ensureMimiEncoder(temp.path());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Mimi encoder found in cache"));
}

TEST_F(PocketTtsDownloaderTest, DefaultBaseIsTheSpeechCache) {
    // With no base directory given, the path is built from HOME, so pointing HOME at the temporary
    // directory makes the result predictable and keeps the real cache out of the test.
    hubtest::ScopedEnv home("HOME", temp.path().string());
    EXPECT_EQ(Downloader::repositoryDirectory(std::nullopt), temp.path() / ".cache/ostrelline/Models/pocket-tts");
}

}  // namespace
}  // namespace ostrelline
