/*
 * Drives the downloader's fetch-or-reuse rules against a local hub. A test puts files on the hub,
 * on disk or both, calls an ensure method, then checks the returned path, the bytes on disk, the
 * requests the hub counted and the log lines. Required assets report failure by throwing, while
 * optional ones give an empty result and log what is lost. The hub's request list, the log and the
 * static offline switch carry over from step to step within a test, so they are cleared or flipped
 * back where a later check depends on them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "KokoroHubFixture.hpp"
#include "Ostrelline/ModelHub/AssetDownloader.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"

using namespace ostrelline;
using hubtest::LocalHub;
using hubtest::readFile;
using hubtest::thrown;
using hubtest::writeFile;
namespace fs = std::filesystem;

using Downloader = KokoroAneResourceDownloader;

// Adds nothing to the base, which supplies the hub, the log and the path helpers used below.
// TEST_F takes the suite name from the class, so the subclass gives these tests a name of their
// own.
class KokoroAneDownloaderTest : public kokorotest::KokoroHubTest {};

// Offline mode turns an attempted fetch into a networkDisabled error, so the call can only return
// the directory if the files on disk are enough for it.
TEST_F(KokoroAneDownloaderTest, ModelsFoundInCacheWithoutNetwork) {
    cache(KokoroAneVariant::english);
    HFClient::setOfflineMode(true);
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::english, models), repoDirectory(KokoroAneVariant::english));
    EXPECT_TRUE(logs.contains("Kokoro models (english) found in cache at " +
                              repoDirectory(KokoroAneVariant::english).string()));
    EXPECT_TRUE(hub.requests().empty());
}

// For each variant the hub and the cache are both complete, then one cached file is removed. That
// single gap has to be noticed and filled from the hub.
TEST_F(KokoroAneDownloaderTest, OneMissingFileDownloadsTheRepository) {
    for (auto variant : KokoroAneVariants::allCases()) {
        publish(variant);
        cache(variant);
        // The default voice pack goes missing.
        const auto files = kokorotest::modelSetFiles(variant);
        // The .bin suffix alone would also match the coremldata.bin entries in the file list, so
        // those are ruled out to make sure the file taken away is the voice pack.
        const auto voice = std::find_if(files.begin(), files.end(), [](const auto& file) {
            return file.first.ends_with(".bin") && !file.first.ends_with("coremldata.bin");
        });
        ASSERT_NE(voice, files.end());
        const fs::path missing = repoDirectory(variant) / voice->first;
        fs::remove(missing);
        // Clearing here ties the message checked below to this variant's call.
        logs.clear();
        EXPECT_EQ(Downloader::ensureModels(variant, models), repoDirectory(variant));
        const std::string raw(KokoroAneVariants::rawValue(variant));
        EXPECT_TRUE(logs.contains("Downloading Kokoro models (" + raw + ") from HuggingFace...")) << raw;
        EXPECT_EQ(readFile(missing), voice->second) << raw;
        EXPECT_EQ(readFile(repoDirectory(variant) / "vocab.json"), R"({"a": 1, " ": 2})");
    }
}

TEST_F(KokoroAneDownloaderTest, ModelsUnderTheCacheRootByDefault) {
    publish(KokoroAneVariant::japanese);
    // With no directory argument the models go under the home directory's cache root, so this path
    // is built from home and not from the models directory the other tests pass in.
    const fs::path expected = home.path() / ".cache/ostrelline/Models/kokoro-82m-coreml/ANE-ja";
    EXPECT_EQ(Downloader::ensureModels(KokoroAneVariant::japanese), expected);
    EXPECT_TRUE(fs::exists(expected / "voices/jf_alpha.bin"));

    // One missing file makes the cache incomplete, and offline it can't be refilled. The models
    // are required, so the error reaches the caller as a DownloadError and is not wrapped in a
    // KokoroAneError.
    HFClient::setOfflineMode(true);
    fs::remove(expected / "vocab.json");
    auto error = thrown<DownloadError>([&] { Downloader::ensureModels(KokoroAneVariant::japanese); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::networkDisabled);
}

TEST_F(KokoroAneDownloaderTest, VoicePackPaths) {
    struct Row {
        const char* voice;
        KokoroAneVariant variant;
        const char* local;
        const char* remote;
    };
    // Characters that don't belong in a voice name are dropped before either path is built:
    // "bf_emma !" becomes bf_emma, and "../jf_alpha" becomes jf_alpha, which keeps the file inside
    // voices/. English packs sit directly in the repository directory, the packs of the two other
    // variants in a voices subdirectory.
    const Row rows[] = {
        {"af_heart", KokoroAneVariant::english, "af_heart.bin", "ANE/af_heart.bin"},
        {"bf_emma !", KokoroAneVariant::english, "bf_emma.bin", "ANE/bf_emma.bin"},
        {"zf_001", KokoroAneVariant::mandarin, "voices/zf_001.bin", "ANE-zh/voices/zf_001.bin"},
        {"../jf_alpha", KokoroAneVariant::japanese, "voices/jf_alpha.bin", "ANE-ja/voices/jf_alpha.bin"},
    };
    for (const Row& row : rows) {
        hub.addFile(kokorotest::hubRepo, row.remote, kokorotest::voicePackBytes(1));
        const fs::path repo = repoDirectory(row.variant);
        // Both records restart for each row, so the count of one request below belongs to this
        // voice alone.
        hub.clearRequests();
        logs.clear();
        EXPECT_EQ(Downloader::ensureVoicePack(row.voice, repo, row.variant), repo / row.local) << row.voice;
        EXPECT_EQ(hub.requestCount(LocalHub::resolveTarget(kokorotest::hubRepo, row.remote)), 1u) << row.voice;
        EXPECT_EQ(readFile(repo / row.local), kokorotest::voicePackBytes(1));
        EXPECT_TRUE(logs.contains("KB)")) << row.voice;

        hub.clearRequests();
        EXPECT_EQ(Downloader::ensureVoicePack(row.voice, repo, row.variant), repo / row.local);
        EXPECT_TRUE(hub.requests().empty()) << "present files are never fetched again";
    }
    // The loop clears the log for each row, so these lines come from the last one. They show the
    // cleaned name, not "../jf_alpha", and the size is 130560 floats * 4 bytes = 522240 bytes, or
    // 510 KB.
    EXPECT_TRUE(logs.contains("Downloaded voice pack 'jf_alpha' (510 KB)"));
    EXPECT_TRUE(logs.contains("Downloading voice pack 'jf_alpha' (japanese) from HuggingFace..."));

    // No character of this name survives the cleaning, so there is no file to ask for. The error
    // quotes the name as the caller passed it.
    auto error = thrown<KokoroAneError>(
        [&] { Downloader::ensureVoicePack("?! .", repoDirectory(KokoroAneVariant::english), KokoroAneVariant::english); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::downloadFailed);
    EXPECT_EQ(error->description(), "KokoroAne download failed: Invalid voice name: ?! .");
}

// Three failures in a row on the same voice: wrong content, an error status, then no network. Each
// surfaces as a different error type or kind, and the directory must still be empty after all of
// them.
TEST_F(KokoroAneDownloaderTest, VoicePackFetchFailuresWriteNothing) {
    const fs::path repo = repoDirectory(KokoroAneVariant::english);
    const std::string target = LocalHub::resolveTarget(kokorotest::hubRepo, "ANE/af_bella.bin");

    // The text is 16 bytes, which divides evenly into 4 floats. It therefore passes as whole
    // floats and fails on the element count, hence "got 4".
    hub.addFile(kokorotest::hubRepo, "ANE/af_bella.bin", "not a voice pack");
    auto invalid = thrown<KokoroAneError>([&] { Downloader::ensureVoicePack("af_bella", repo, KokoroAneVariant::english); });
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->kind(), KokoroAneError::Kind::invalidVoicePack);
    EXPECT_EQ(invalid->text(), "expected 130560 fp32 elements, got 4");

    // The queued reply is served in place of the file, which is still published on the hub.
    hub.pushFault(target, LocalHub::Reply{404, "gone"});
    auto status = thrown<AssetDownloader::Error>(
        [&] { Downloader::ensureVoicePack("af_bella", repo, KokoroAneVariant::english); });
    ASSERT_TRUE(status);
    EXPECT_EQ(status->description(), "Unexpected response (status 404) while downloading af_bella voice pack");

    HFClient::setOfflineMode(true);
    auto offline = thrown<DownloadError>([&] { Downloader::ensureVoicePack("af_bella", repo, KokoroAneVariant::english); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->kind(), DownloadError::Kind::networkDisabled);

    // The rejected pack and the 404 each cost one request; the offline call never reached the hub.
    EXPECT_EQ(hub.requestCount(target), 2u);
    // is_empty throws for a path that doesn't exist, so this check also needs the directory itself
    // to be there.
    EXPECT_TRUE(fs::is_empty(repo)) << "no file, no temporary left";
}

// The dictionary files are handled one by one: what is on disk stays, what is missing is fetched.
// They come from assets/ on the hub but are stored in g2p/ locally.
TEST_F(KokoroAneDownloaderTest, MandarinDictionary) {
    const fs::path repo = repoDirectory(KokoroAneVariant::mandarin);
    hub.addFile(kokorotest::hubRepo, "ANE-zh/assets/pinyin_phrases.bin", "phrases");
    hub.addFile(kokorotest::hubRepo, "ANE-zh/assets/pinyin_single.bin", "singles");
    // The local text differs from the hub's "singles", so an overwrite would show up in the check
    // below.
    writeFile(repo / "g2p/pinyin_single.bin", "kept");
    EXPECT_EQ(Downloader::ensureMandarinG2P(repo), repo / "g2p");
    EXPECT_EQ(readFile(repo / "g2p/pinyin_phrases.bin"), "phrases");
    EXPECT_EQ(readFile(repo / "g2p/pinyin_single.bin"), "kept");
    EXPECT_EQ(hub.requests().size(), 1u);
    EXPECT_TRUE(logs.contains(
        "Downloading Mandarin G2P asset 'pinyin_phrases.bin' from Harrowmere/kokoro-82m-coreml/ANE-zh/assets/..."));
    EXPECT_TRUE(logs.contains("Cached pinyin_phrases.bin (0 KB)"));

    // The dictionary is required, so a missing file offline throws, unlike the jieba tables in the
    // next test.
    fs::remove(repo / "g2p/pinyin_phrases.bin");
    HFClient::setOfflineMode(true);
    auto offline = thrown<DownloadError>([&] { Downloader::ensureMandarinG2P(repo); });
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->kind(), DownloadError::Kind::networkDisabled);
}

// The three tables are only useful as a set: the first one that can't be had ends the call with an
// empty result instead of an error.
TEST_F(KokoroAneDownloaderTest, JiebaTablesAreOptional) {
    const fs::path repo = repoDirectory(KokoroAneVariant::mandarin);
    for (const char* name : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"}) {
        // Each file holds its own name, so content saved under the wrong name would be visible.
        hub.addFile(kokorotest::hubRepo, std::string("ANE-zh/assets/") + name, name);
    }
    hub.pushFault(LocalHub::resolveTarget(kokorotest::hubRepo, "ANE-zh/assets/jieba_hmm_start.bin"),
                  LocalHub::Reply{404, "missing"});
    EXPECT_FALSE(Downloader::ensureMandarinJiebaHmm(repo));
    EXPECT_TRUE(logs.contains("Jieba HMM asset 'jieba_hmm_start.bin' unavailable (Unexpected response (status 404) "
                              "while downloading jieba HMM asset jieba_hmm_start.bin); HMM segmentation disabled."));
    EXPECT_EQ(hub.requests().size(), 1u) << "the later files are not tried";

    // Being offline is treated like any other failed fetch here: an empty result, no exception and
    // no request.
    HFClient::setOfflineMode(true);
    EXPECT_FALSE(Downloader::ensureMandarinJiebaHmm(repo));
    EXPECT_EQ(hub.requests().size(), 1u);
    HFClient::setOfflineMode(false);

    // The queued 404 was used up by the first call, so the same file now downloads. An earlier
    // failure is not remembered.
    EXPECT_EQ(Downloader::ensureMandarinJiebaHmm(repo), repo / "g2p");
    EXPECT_EQ(readFile(repo / "g2p/jieba_hmm_emit.bin"), "jieba_hmm_emit.bin");
    EXPECT_TRUE(logs.contains("Downloading jieba HMM asset 'jieba_hmm_trans.bin' from "
                              "Harrowmere/kokoro-82m-coreml/ANE-zh/assets/..."));
}

// The classifier has two kinds of parts. The CoreML bundle has to be on disk already, while the
// text files beside it are fetched when missing.
TEST_F(KokoroAneDownloaderTest, PolyphoneClassifierNeedsItsBundle) {
    const fs::path repo = repoDirectory(KokoroAneVariant::mandarin);
    writeFile(repo / "g2pw/vocab.txt", "[PAD]\n");
    writeFile(repo / "g2pw/POLYPHONIC_CHARS.txt", "");
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(repo));
    EXPECT_TRUE(logs.contains("g2pW CoreML bundle missing at " + (repo / "g2pw/g2pw.mlmodelc").string() +
                              " \xE2\x80\x94 Mandarin G2P will run dict-only"));
    EXPECT_TRUE(hub.requests().empty());

    // A bundle directory holding just model.mil is enough to get past the bundle check, so the
    // next failure comes from the text file.
    writeFile(repo / "g2pw/g2pw.mlmodelc/model.mil", kokorotest::milText(true));
    fs::remove(repo / "g2pw/POLYPHONIC_CHARS.txt");
    EXPECT_FALSE(Downloader::ensureMandarinG2pw(repo)) << "not on the hub";
    EXPECT_TRUE(logs.contains("g2pW asset 'POLYPHONIC_CHARS.txt' unavailable (Unexpected response (status 404) while "
                              "downloading Mandarin g2pW asset POLYPHONIC_CHARS.txt) \xE2\x80\x94 Mandarin G2P will "
                              "run dict-only"));

    hub.addFile(kokorotest::hubRepo, "ANE-zh/g2pw/POLYPHONIC_CHARS.txt", "\xE8\xA1\x8C\n");
    EXPECT_EQ(Downloader::ensureMandarinG2pw(repo), repo / "g2pw");
    EXPECT_EQ(readFile(repo / "g2pw/POLYPHONIC_CHARS.txt"), "\xE8\xA1\x8C\n");
    EXPECT_TRUE(logs.contains("Cached POLYPHONIC_CHARS.txt (0 KB)"));
}

TEST_F(KokoroAneDownloaderTest, SharedEnglishAssets) {
    // The lexicon and the G2P assets are kept in a kokoro directory of their own under the models
    // root, outside the variant directories.
    const fs::path shared = models / "kokoro";
    writeFile(shared / "us_lexicon_cache.json", "{}");
    EXPECT_EQ(Downloader::ensureEnglishLexicon(models), shared);
    EXPECT_TRUE(hub.requests().empty());

    // Neither on disk nor on the hub: the lexicon is optional, so both this case and the offline
    // one below return an empty result.
    fs::remove(shared / "us_lexicon_cache.json");
    EXPECT_FALSE(Downloader::ensureEnglishLexicon(models));
    EXPECT_TRUE(logs.contains("English lexicon cache unavailable (Unexpected response (status 404) while downloading "
                              "us_lexicon_cache.json) \xE2\x80\x94 falling back to BART G2P only"));
    HFClient::setOfflineMode(true);
    EXPECT_FALSE(Downloader::ensureEnglishLexicon(models));
    HFClient::setOfflineMode(false);

    hub.addFile(kokorotest::hubRepo, "us_lexicon_cache.json", R"({"lower": {}})");
    // Without an argument the file goes under the home cache root, which is a different place from
    // the models directory used above.
    EXPECT_EQ(Downloader::ensureEnglishLexicon(), home.path() / ".cache/ostrelline/Models/kokoro");
    EXPECT_EQ(readFile(home.path() / ".cache/ostrelline/Models/kokoro/us_lexicon_cache.json"), R"({"lower": {}})");

    for (const char* name : {"G2PEncoder.mlmodelc/model.mil", "G2PDecoder.mlmodelc/model.mil", "g2p_vocab.json"}) {
        hub.addFile(kokorotest::hubRepo, name, "x");
    }
    // Drops the lexicon requests, so the count taken below covers the G2P assets only.
    hub.clearRequests();
    Downloader::ensureG2PAssets(models);
    EXPECT_TRUE(logs.contains("Downloading shared kokoro G2P assets from HuggingFace..."));
    EXPECT_TRUE(fs::exists(shared / "G2PDecoder.mlmodelc/model.mil"));
    // The exact number of requests is left open. What matters is that there were some and that the
    // second call adds none.
    const auto requests = hub.requests().size();
    EXPECT_GT(requests, 0u);
    Downloader::ensureG2PAssets(models);
    EXPECT_EQ(hub.requests().size(), requests) << "present: nothing fetched";
}
