/*
 * Checks how Supertonic3 assets are decoded, named and fetched. The plain tests decode
 * configuration and voice files and map each estimator option to its download variant and required
 * file set. The fixture tests then run the downloader against a local hub, with both the model
 * folder and HOME in temporary directories. Recorded requests and log lines show whether a call
 * was served from disk or went to the hub.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "Supertonic3TestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
using ModelNames::NameSet;

namespace {

// Files must be registered with the hub under the repository the downloader asks for, so the tests
// share this one name.
const std::string hubRepo = "Harrowmere/supertonic-3-coreml";

// Gives the error a load throws, or an empty result when it succeeds; callers assert that it is
// set before reading it.
std::optional<Supertonic3Error> loadError(const fs::path& file) {
    return hubtest::thrown<Supertonic3Error>([&] { Supertonic3VoiceStyle::load(file); });
}

}  // namespace

// Unknown keys are ignored at the top level and inside a section, while each of the four known
// numbers has to be there as a positive number.
TEST(Supertonic3Files, ConfigDecoding) {
    const auto config = Supertonic3Config::decode(
        R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "extra": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}, "x": []})");
    EXPECT_EQ(config, (Supertonic3Config{{24000, 256}, {4, 8}}));
    // Encoding must write what decoding reads, so a round trip gives an equal configuration.
    EXPECT_EQ(Supertonic3Config::decode(config.encode()), config);
    EXPECT_EQ(Supertonic3Config::defaults(), (Supertonic3Config{{44100, 512}, {6, 24}}));
    // In order: a missing latent_dim, a number given as a string, a zero, a negative factor, a
    // top-level array and cut-off JSON.
    for (const std::string bad : {
             R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4}})",
             R"({"ae": {"sample_rate": "24000", "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
             R"({"ae": {"sample_rate": 0, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 8}})",
             R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": -4, "latent_dim": 8}})",
             R"([1, 2])", "{"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Supertonic3Config::decode(bad), platform::Error);
    }
}

// The loader compares the dims in the file with the fixed shapes but does not compare the number
// of values with the dims.
TEST(Supertonic3Files, VoiceStyleLoading) {
    hubtest::TemporaryDirectory temp("supertonic-voices");
    const fs::path good = temp.path() / "F3.json";
    hubtest::writeFile(good, supertonictest::voiceFileText({1, 50, 256}, {1, 8, 16}));
    const auto style = Supertonic3VoiceStyle::load(good);
    // The name comes from the file name without its extension, not from the JSON.
    EXPECT_EQ(style.name, "F3");
    // 1 × 50 × 256 = 12800 values, and below 1 × 8 × 16 = 128.
    EXPECT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_EQ(style.dpValues.size(), 128u);
    EXPECT_EQ(style.ttlDims, (std::vector<int64_t>{1, 50, 256}));
    EXPECT_EQ(style.dpValues[127], 0.25f);

    // Fewer numbers than the dims say still load; the tensor maker refuses them later.
    const fs::path fewer = temp.path() / "M1.json";
    // Nested arrays are flattened in reading order, even ragged ones: three values load although
    // the dims call for 12800.
    hubtest::writeFile(fewer, R"({"style_ttl": {"data": [[[1, 2], [3]]], "dims": [1, 50, 256], "type": "float32"},
                                 "style_dp": {"data": [[[4]]], "dims": [1, 8, 16], "type": "float32"}, "extra": 0})");
    const auto partial = Supertonic3VoiceStyle::load(fewer);
    EXPECT_EQ(partial.ttlValues, (std::vector<float>{1, 2, 3}));

    struct Case {
        std::string name, text;
        Supertonic3Error::Kind kind;
        std::string description;
    };
    // Dims must match exactly, including the leading 1. When both tensors are wrong, style_ttl is
    // the one reported, so it is checked first. Swapped dims such as [1, 16, 8] are refused
    // although they also hold 128 values.
    const std::vector<Case> cases = {
        {"noLead.json", supertonictest::voiceFileText({50, 256}, {1, 8, 16}),
         Supertonic3Error::Kind::voiceStyleShapeMismatch,
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
        {"both.json", supertonictest::voiceFileText({1, 50, 255}, {1, 8, 15}),
         Supertonic3Error::Kind::voiceStyleShapeMismatch,
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, 255]"},
        {"dp.json", supertonictest::voiceFileText({1, 50, 256}, {1, 16, 8}),
         Supertonic3Error::Kind::voiceStyleShapeMismatch,
         "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hubtest::writeFile(temp.path() / c.name, c.text);
        const auto error = loadError(temp.path() / c.name);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->description(), c.description);
    }

    // The dims are right here, but style_ttl has no "type", which makes it a decoding failure
    // rather than a shape mismatch.
    const fs::path noType = temp.path() / "noType.json";
    hubtest::writeFile(noType, R"({"style_ttl": {"data": [], "dims": [1, 50, 256]}, "style_dp": {"data": [], "dims": [1, 8, 16], "type": "f"}})");
    // A file that does not decode and one that does not exist share a kind and carry the path as
    // text; only the second text tells them apart.
    for (const fs::path& file : {noType, temp.path() / "missing.json"}) {
        const auto error = loadError(file);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
        EXPECT_EQ(error->text(), file.string());
    }
    // Finding the prefix at position 0 is a starts-with test, which leaves the rest of the
    // decoder's message open.
    EXPECT_EQ(loadError(noType)->secondText().rfind("decode: ", 0), 0u);
}

// fromName accepts "f3" in lower case, while parse takes only the exact spelling: "f3" and "INT6"
// give nothing.
TEST(Supertonic3Files, VoicesQuantizationsAndEstimatorNames) {
    EXPECT_EQ(Supertonic3Voices::allCases().size(), 10u);
    EXPECT_EQ(Supertonic3Voices::defaults(), Supertonic3Voice::m1);
    EXPECT_EQ(Supertonic3Voices::fromName("f3"), Supertonic3Voice::f3);
    EXPECT_EQ(Supertonic3Voices::parse("f3"), std::nullopt);
    EXPECT_EQ(Supertonic3Voices::parse("M5"), Supertonic3Voice::m5);
    EXPECT_EQ(Supertonic3Voices::fileName(Supertonic3Voice::m1), "voice_styles/M1.json");
    EXPECT_EQ(Supertonic3Quantizations::parse("int6"), Q::int6);
    EXPECT_EQ(Supertonic3Quantizations::parse("INT6"), std::nullopt);

    namespace names = ModelNames::Supertonic3;
    // Needed with every estimator option below; only the estimator files differ between variants.
    const NameSet shared{"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                         "unicode_indexer.json"};
    // Copies the shared set before adding to it, so one row cannot leak files into the next.
    const auto with = [&](std::vector<std::string> extra) {
        NameSet all = shared;
        all.insert(extra.begin(), extra.end());
        return all;
    };
    struct Case {
        VE option;
        std::optional<std::string> variant;
        NameSet files;
    };
    // The bucketed option needs its three fixed lengths together, because the length is known only
    // at synthesis. The fp16 option has no variant name, and its single model lies outside the
    // variants folder.
    const std::vector<Case> cases = {
        {VE::defaults(), "ane-int4",
         with({"VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc",
               "VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc",
               "VectorEstimatorVariants/VectorEstimator_L512_int4.mlmodelc"})},
        {VE::dynamic(Q::int6), "dyn-int6", with({"VectorEstimatorVariants/VectorEstimator_int6.mlmodelc"})},
        {VE::dynamic(Q::int8), "dyn-int8", with({"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"})},
        {VE::fp16Dynamic(), std::nullopt, with({"VectorEstimator.mlmodelc"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant.value_or("none"));
        EXPECT_EQ(c.option.downloadVariant(), c.variant);
        EXPECT_EQ(names::requiredFiles(c.option.downloadVariant()), c.files);
    }
    // Equality takes in both the kind of estimator and its quantization.
    EXPECT_FALSE(VE::aneBucketed(Q::int8) == VE::aneBucketed(Q::int4));
    EXPECT_TRUE(VE::fp16Dynamic() == VE::fp16Dynamic());
    EXPECT_FALSE(VE::fp16Dynamic() == VE::dynamic(Q::int8));
    EXPECT_EQ(names::vectorEstimatorName("int4", 256), "VectorEstimator_L256_int4");
}

// Gives each downloader test an empty model folder and an empty home. The member order matters:
// homeEnv reads home.path(), so home has to be constructed first, and reverse destruction ends
// homeEnv before the directory it points to.
class Supertonic3DownloaderTest : public hubtest::HubTest {
protected:
    hubtest::TemporaryDirectory home{"supertonic-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    fs::path base = temp.path() / "models";
    fs::path repoDir = base / "supertonic-3";
};

TEST_F(Supertonic3DownloaderTest, PresentFilesNeedNoNetwork) {
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(std::string("ane-int4")))
        fs::create_directories(repoDir / name);
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(base, std::string("ane-int4")), repoDir);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Supertonic-3 assets found in cache at " + repoDir.string()));
    // With an explicit base, nothing may be created under the default cache in HOME.
    EXPECT_FALSE(fs::exists(home.path() / ".cache" / "ostrelline"));
}

// One absent file is enough to start a download, even when the other required names exist.
TEST_F(Supertonic3DownloaderTest, MissingFileStartsTheDownload) {
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(std::nullopt)) {
        if (name != "tts.json") fs::create_directories(repoDir / name);
    }
    // The content differs from anything on disk, so reading it back proves that the file came from
    // the hub.
    hub.addFile(hubRepo, "tts.json", R"({"ae": {}})");
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(std::nullopt)) {
        if (name != "tts.json") hub.addFile(hubRepo, name + "/coremldata.bin", "");
    }
    hub.addFile(hubRepo, "unicode_indexer.json", "[]");
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(base, std::nullopt), repoDir);
    EXPECT_EQ(hubtest::readFile(repoDir / "tts.json"), R"({"ae": {}})");

    // The repository listing answers 404, and tts.json is removed again because a complete folder
    // would return before asking for the listing.
    hub.pushFault(hubtest::LocalHub::treeTarget(hubRepo), hubtest::LocalHub::Reply{404, "no"});
    fs::remove(repoDir / "tts.json");
    const auto error = hubtest::thrown<Supertonic3Error>(
        [&] { Supertonic3ResourceDownloader::ensureModels(base, std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Supertonic3Error::Kind::downloadFailed);
}

// Without a base the root is derived from HOME, which the fixture redirects. The file holds only
// "{}", so downloadVoiceStyle returns the path of a present voice without parsing it.
TEST_F(Supertonic3DownloaderTest, DefaultRootIsTheSpeechCache) {
    const fs::path root = home.path() / ".cache" / "ostrelline" / "Models" / "supertonic-3";
    hubtest::writeFile(root / "voice_styles" / "F2.json", "{}");
    EXPECT_EQ(Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f2), root / "voice_styles/F2.json");
    EXPECT_TRUE(hub.requests().empty());
}

// M10 begins with the same characters as M1, so a match by bare prefix would fetch it too. The
// whole file name has to match.
TEST_F(Supertonic3DownloaderTest, VoiceFetchTakesOnlyThatVoice) {
    const std::string voice = supertonictest::voiceFileText({1, 50, 256}, {1, 8, 16});
    hub.addFile(hubRepo, "voice_styles/M1.json", voice);
    hub.addFile(hubRepo, "voice_styles/M2.json", voice);
    hub.addFile(hubRepo, "voice_styles/M10.json", voice);
    const auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m1, base);
    EXPECT_EQ(style.name, "M1");
    EXPECT_TRUE(fs::exists(repoDir / "voice_styles/M1.json"));
    EXPECT_FALSE(fs::exists(repoDir / "voice_styles/M2.json"));
    EXPECT_FALSE(fs::exists(repoDir / "voice_styles/M10.json"));
    // Goes further than the missing file: M2 was not even requested.
    EXPECT_EQ(hub.requestCount(hubtest::LocalHub::resolveTarget(hubRepo, "voice_styles/M2.json")), 0u);

    // F5 is not on the hub. A download that brings nothing is noticed by looking for the file
    // afterwards, and the message names the voice.
    const auto missing = hubtest::thrown<Supertonic3Error>(
        [&] { Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f5, base); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "Supertonic3 download failed: voice F5 missing after download");
}

// Presence wins over content: the hub offers a valid F1, yet the broken copy on disk is loaded and
// its error reported. A bad voice file stays until something else removes it.
TEST_F(Supertonic3DownloaderTest, PresentMalformedVoiceIsNotFetchedAgain) {
    hubtest::writeFile(repoDir / "voice_styles/F1.json", "not json");
    hub.addFile(hubRepo, "voice_styles/F1.json", supertonictest::voiceFileText({1, 50, 256}, {1, 8, 16}));
    const auto error = hubtest::thrown<Supertonic3Error>(
        [&] { Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::f1, base); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Supertonic3Error::Kind::voiceStyleLoadFailed);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Supertonic-3 voice F1 found in cache"));
}
