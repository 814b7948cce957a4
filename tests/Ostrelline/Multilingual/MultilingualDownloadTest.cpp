// Multilingual variants on disk and from the local hub: language families,
// paths, the stray-blank tokenizer test and its repair, offline refusals,
// completing a partial variant, and download-then-preload.
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/Ostrelline/Multilingual/MultilingualTestModels.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using Engine = StreamingNemotronMultilingualAsrManager;
using hubtest::readFile;
using hubtest::ScopedEnv;
using hubtest::writeFile;

// Checks how a variant directory is found, fetched, completed and repaired, against a hub fixture
// and a temporary models root. A test fills the hub with publish() or the disk with cache(), calls
// downloadVariant or downloadAndPreloadShared, and then compares the files on disk, the requests
// the hub recorded and the captured log. The hub or the cache has to be filled before the engine
// call, since that call decides from what it finds there. The first two tests stand apart and
// check the language mapping and the tokenizer test directly.
const std::string kGoodTokenizer = "{\"101\": \"\xE2\x96\x81hello\", \"1024\": \"<blank>\"}";
// The stray entry is id 5, because the blank belongs at 1024. The repair tests tell the old file
// from the new one by comparing whole texts, so the two constants must stay different.
const std::string kCorruptTokenizer = "{\"5\": \"<blank>\", \"101\": \"\xE2\x96\x81hello\", \"1024\": \"<blank>\"}";

TEST(MultilingualVariants, LanguageFamilies) {
    // "EN" and "Pt" show that letter case does not matter.
    for (const char* code : {"en", "EN", "Pt", "es", "fr", "it", "de"})
        EXPECT_EQ(Engine::languageDirectory(code), "latin") << code;
    // The whole code has to match: "en-US" and "english" begin with a latin code but still fall to
    // the multilingual family, as does an empty code.
    for (const char* code : {"en-US", "ja", "", "zh", "english"})
        EXPECT_EQ(Engine::languageDirectory(code), "multilingual") << code;
}

class MultilingualDownloadTest : public hubtest::HubTest {
protected:
    fs::path root() const { return temp.path() / "Models"; }
    // This is the layout downloadVariant is expected to use: a family directory, then the chunk
    // length. The length is fixed because these tests ask for 160 throughout.
    fs::path variantDir(const std::string& family = "latin") const {
        return root() / "nemotron-multilingual" / family / "160ms";
    }
    std::string repo() const { return Repo(Repo::nemotronMultilingual).remotePath(); }
    /// The hub's copy of latin/160ms, a healthy tokenizer and a package the download must skip.
    void publish() {
        // The source tree lies outside root(), so publishing does not also fill the cache.
        const fs::path source = temp.path() / "source";
        testing::writeMultilingualDirectory(source);
        writeFile(source / "tokenizer.json", kGoodTokenizer);
        // With no package on the hub, the test that packages are skipped would pass without
        // proving anything.
        testing::writeMultilingualDecoder(source / "decoder.mlpackage", {}, true);
        hubtest::publishFolder(hub, repo(), source, "latin/160ms");
    }
    /// A complete cached variant with the given tokenizer text.
    void cache(const std::string& tokenizer) {
        testing::writeMultilingualDirectory(variantDir());
        // Written second, so that it replaces any tokenizer.json from the directory writer.
        writeFile(variantDir() / "tokenizer.json", tokenizer);
    }
    // Counts file fetches by the "/resolve/" in their path and leaves out other requests, so a
    // test can state exactly how many files were downloaded.
    std::size_t resolveRequests() const {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            if (request.path.find("/resolve/") != std::string::npos) ++count;
        return count;
    }
    // This is a substring match, so the text can be a full file path or just an extension such as
    // ".mlpackage", which also matches files inside a package.
    std::size_t requestsFor(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& request : hub.requests())
            if (request.path.find(text) != std::string::npos) ++count;
        return count;
    }
};

TEST_F(MultilingualDownloadTest, CorruptBlankEntryTable) {
    testing::MultilingualTestGeometry g;
    writeFile(temp.path() / "metadata.json", g.metadataJson());
    // The blank id here is 1024. A "<blank>" under another numeric key is corrupt, and "+7" counts
    // as a number. A key that is no number is passed over, while a value that is not a string, an
    // array or broken JSON makes the answer false.
    const struct {
        std::string tokenizer;
        bool corrupt;
    } cases[] = {
        {kGoodTokenizer, false},
        {kCorruptTokenizer, true},
        {"{\"+7\": \"<blank>\"}", true},
        {"{\"seven\": \"<blank>\", \"1024\": \"<blank>\"}", false},
        {"{\"5\": \"<blank>\", \"6\": 3}", false},
        {"[\"<blank>\"]", false},
        {"{broken", false},
    };
    for (const auto& row : cases) {
        // The rows share one path, so the answer has to come from the file's present content.
        writeFile(temp.path() / "tokenizer.json", row.tokenizer);
        EXPECT_EQ(Engine::tokenizerHasCorruptBlankEntry(temp.path() / "tokenizer.json", temp.path() / "metadata.json"),
                  row.corrupt)
            << row.tokenizer;
    }
    // Without metadata the blank id is unknown: healthy.
    writeFile(temp.path() / "tokenizer.json", kCorruptTokenizer);
    // The same text was judged corrupt in the table above; the missing metadata alone changes the
    // answer.
    EXPECT_FALSE(Engine::tokenizerHasCorruptBlankEntry(temp.path() / "tokenizer.json", temp.path() / "none.json"));
    // The default blank id is 13087.
    writeFile(temp.path() / "plain.json", "{}");
    writeFile(temp.path() / "tokenizer.json", "{\"13087\": \"<blank>\"}");
    EXPECT_FALSE(Engine::tokenizerHasCorruptBlankEntry(temp.path() / "tokenizer.json", temp.path() / "plain.json"));
}

TEST_F(MultilingualDownloadTest, AHealthyCacheIsUsedWithoutTheHubAtItsPath) {
    cache(kGoodTokenizer);
    // Offline, a needless fetch would fail instead of quietly passing.
    HFClient::setOfflineMode(true);
    EXPECT_EQ(Engine::downloadVariant("FR", 160, root()), variantDir());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Using cached multilingual variant at " + variantDir().string()));

    // Without a root argument the path comes from XDG_DATA_HOME, so it has to be set before the
    // call; this also keeps the test out of the user's real data directory.
    ScopedEnv dataHome("XDG_DATA_HOME", (temp.path() / "data").string());
    const fs::path defaultVariant = temp.path() / "data" / "Ostrelline" / "Models" / "nemotron-multilingual" /
                                    "multilingual" / "160ms";
    testing::writeMultilingualDirectory(defaultVariant);
    EXPECT_EQ(Engine::downloadVariant("ja", 160), defaultVariant);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(MultilingualDownloadTest, MissingVariantIsFetchedWithoutPackages) {
    publish();
    const fs::path dir = Engine::downloadVariant("en", 160, root());
    EXPECT_EQ(dir, variantDir());
    EXPECT_TRUE(fs::exists(dir / "encoder.mlmodelc" / "model.mil"));
    EXPECT_EQ(readFile(dir / "tokenizer.json"), kGoodTokenizer);
    EXPECT_FALSE(fs::exists(dir / "decoder.mlpackage"));
    // Looking at the requests as well as the disk also catches a package that is fetched and then
    // dropped.
    EXPECT_EQ(requestsFor(".mlpackage"), 0u);
    EXPECT_TRUE(logs.contains("Downloading multilingual variant latin/160ms (.mlmodelc only)..."));
}

TEST_F(MultilingualDownloadTest, AnIncompleteVariantIsCompleted) {
    publish();
    // Two of the needed files are present but no models, so the directory must not pass for a
    // complete variant.
    writeFile(variantDir() / "metadata.json", testing::MultilingualTestGeometry().metadataJson());
    writeFile(variantDir() / "tokenizer.json", kGoodTokenizer);
    Engine::downloadVariant("en", 160, root());
    EXPECT_TRUE(fs::exists(variantDir() / "encoder.mlmodelc" / "model.mil"));
    // The file that was already there is not requested again; just the gaps are filled.
    EXPECT_EQ(requestsFor("/resolve/main/latin/160ms/tokenizer.json"), 0u);
}

TEST_F(MultilingualDownloadTest, MissingVariantOfflineThrowsAndLeavesNothingComplete) {
    HFClient::setOfflineMode(true);
    const auto error = hubtest::thrown<DownloadError>([&] { Engine::downloadVariant("en", 160, root()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadError::Kind::networkDisabled);
    // Loading needs metadata.json, so while it is absent the directory cannot be taken for a
    // usable variant.
    EXPECT_FALSE(fs::exists(variantDir() / "metadata.json"));
}

TEST_F(MultilingualDownloadTest, ACorruptTokenizerIsRepairedAlone) {
    publish();
    cache(kCorruptTokenizer);
    EXPECT_EQ(Engine::downloadVariant("en", 160, root()), variantDir());
    EXPECT_EQ(readFile(variantDir() / "tokenizer.json"), kGoodTokenizer);
    EXPECT_FALSE(fs::exists(variantDir() / "tokenizer.json.corrupt"));
    // One tokenizer request and one fetch in total together prove that the sound model files were
    // not downloaded again.
    EXPECT_EQ(requestsFor("/resolve/main/latin/160ms/tokenizer.json"), 1u);
    EXPECT_EQ(resolveRequests(), 1u);
    EXPECT_TRUE(logs.contains("Cached tokenizer.json at " + (variantDir() / "tokenizer.json").string() +
                              " has a corrupt duplicate '<blank>' entry \xE2\x80\x94 re-downloading the fixed file"));
    EXPECT_TRUE(logs.contains("Repaired tokenizer.json for latin/160ms"));
}

TEST_F(MultilingualDownloadTest, ACorruptTokenizerIsKeptWhenOffline) {
    cache(kCorruptTokenizer);
    HFClient::setOfflineMode(true);
    // A repair that fails is no error: the variant is still returned, with its old tokenizer back
    // in place.
    EXPECT_EQ(Engine::downloadVariant("en", 160, root()), variantDir());
    EXPECT_EQ(readFile(variantDir() / "tokenizer.json"), kCorruptTokenizer);
    EXPECT_FALSE(fs::exists(variantDir() / "tokenizer.json.corrupt"));
    EXPECT_TRUE(logs.contains("Could not re-download tokenizer.json ("));
    EXPECT_TRUE(logs.contains("); keeping the cached copy"));

    // A repair cut short leaves only the set-aside copy: it is put back first.
    fs::rename(variantDir() / "tokenizer.json", variantDir() / "tokenizer.json.corrupt");
    // The set-aside copy gets the good text so that the restored file needs no repair afterwards.
    // Without the restore, tokenizer.json would be missing and could not be fetched offline.
    writeFile(variantDir() / "tokenizer.json.corrupt", kGoodTokenizer);
    EXPECT_EQ(Engine::downloadVariant("en", 160, root()), variantDir());
    EXPECT_EQ(readFile(variantDir() / "tokenizer.json"), kGoodTokenizer);
}

TEST_F(MultilingualDownloadTest, DownloadAndPreloadShared) {
    publish();
    const auto shared = Engine::downloadAndPreloadShared("de", 160, root());
    EXPECT_TRUE(shared.encoder && shared.decoder && shared.joint);
    EXPECT_EQ(shared.config.chunkMs, 160);
    // The raw token keeps its leading U+2581 word mark, and id 101 shows that the published
    // tokenizer was the one loaded.
    EXPECT_EQ(shared.tokenizer->rawToken(101), "\xE2\x96\x81hello");
}

}  // namespace
}  // namespace ostrelline
