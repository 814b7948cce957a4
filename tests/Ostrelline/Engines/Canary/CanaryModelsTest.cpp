// The Canary model set: presence by precision (partial bundles count as
// missing), the download's hub calls with the hub offline, loading with
// compute units per model, a projection that is only a package, and the
// precision's raw values.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Engines/Canary/CanaryManager.hpp"
#include "Ostrelline/Engines/Canary/CanaryModels.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "tests/Ostrelline/Engines/Canary/CanaryTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using namespace canarytest;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;

// At 10 filled positions and level 0.0 the projection's bump is exp(0) = 1, above the end token's
// constant 0.5, so token 20 wins. At 11 positions the bump drops to exp(-20) and token 3 ends the
// text. The tests expecting "hi" therefore need the first decoding step to see exactly 10 filled
// positions.
const std::vector<Cell> kCells{{10, 0.0, 20}};
const char* kVocabulary = R"({"3": "<|endoftext|>", "20": "\u2581hi"})";

// The model folders are written once for the suite and serve as a source to copy from; a test that
// alters files does so in its own data home. The hub is offline throughout, so a DownloadError is
// the sign that the code tried to reach it.
class CanaryModelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        written = new TemporaryDirectory("canary-set");
        // The empty suffix gives the fp16 names, plain "Encoder" and "Decoder".
        writeFolder(written->path() / "fp16", "", kCells, kVocabulary);
        fs::create_directories(written->path() / "int8");
        // These three names are the same for every precision, so they are copied unchanged; only
        // the encoder and decoder names carry the precision.
        for (const char* name : {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json"}) {
            fs::copy(written->path() / "fp16" / name, written->path() / "int8" / name, fs::copy_options::recursive);
        }
        fs::copy(written->path() / "fp16" / "Encoder.mlmodelc", written->path() / "int8" / "EncoderInt8.mlmodelc",
                 fs::copy_options::recursive);
        fs::copy(written->path() / "fp16" / "Decoder.mlmodelc", written->path() / "int8" / "DecoderInt8.mlmodelc",
                 fs::copy_options::recursive);
    }
    static void TearDownTestSuite() {
        delete written;
        written = nullptr;
    }
    // The offline switch is static and outlives the fixture, so TearDown has to turn it back off
    // for tests that run later in the same process.
    void SetUp() override { ModelHub::setOfflineMode(true); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    /// The default folder filled with the written `precision` folders.
    fs::path folderWith(const std::vector<std::string>& precisions) const {
        const fs::path folder = CanaryModels::defaultDirectory();
        // Deleting here is acceptable only because dataHome has already pointed the default folder
        // into this test's temporary home. Starting empty also lets one test call this repeatedly
        // without leftovers.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& precision : precisions) {
            for (const auto& entry : fs::directory_iterator(written->path() / precision)) {
                // Two precisions share file names such as vocab.json, and copying onto an existing
                // file would throw without skip_existing; the first precision's copy stays. The
                // recursive option is needed because the model bundles are directories.
                fs::copy(entry.path(), folder / entry.path().filename(),
                         fs::copy_options::recursive | fs::copy_options::skip_existing);
            }
        }
        return folder;
    }

    static inline TemporaryDirectory* written = nullptr;
    TemporaryDirectory home{"canary-home"};
    // Must be declared after home, whose path it reads during construction. Members are destroyed
    // in reverse, so home still exists when this one goes.
    ScopedEnv dataHome{"XDG_DATA_HOME", home.path().string()};
};

TEST_F(CanaryModelsTest, TheFolderIsTheRepositoryFolderUnderTheModelsRoot) {
    EXPECT_EQ(CanaryModels::defaultDirectory(), home.path() / "Ostrelline/Models/canary-1b-v2");
    ScopedEnv noData("XDG_DATA_HOME", std::nullopt);
    // A relative HOME is not accepted as a base, so with XDG_DATA_HOME unset as well the models
    // root falls back to the system's temporary directory.
    ScopedEnv noHome("HOME", std::string("relative"));
    EXPECT_EQ(ModelFolder::modelsRootDirectory(), fs::temp_directory_path() / "Ostrelline/Models");
}

TEST_F(CanaryModelsTest, DownloadFetchesOnlyWhatThePrecisionLacks) {
    {
        // int8 complete: no hub call (offline, a call would fail).
        const fs::path folder = folderWith({"int8"});
        LogCapture logs;
        EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));
        EXPECT_EQ(CanaryModels::download(CanaryPrecision::int8), folder);
        EXPECT_TRUE(logs.contains("Canary models already present at: " + folder.string()));
        EXPECT_FALSE(logs.contains("Downloading Canary models"));
    }
    struct Case {
        const char* name;
        std::vector<std::string> present;
        bool force;
        std::string partialFile;
    };
    // Each case must end in a hub call. With only fp16 present the shared files are there but
    // EncoderInt8 and DecoderInt8 are not; in the last case every int8 file is there and the extra
    // .partial file alone makes the set incomplete.
    for (const Case& c : {Case{"only fp16", {"fp16"}, false, ""}, Case{"force without folder", {}, true, ""},
                          Case{"force over a complete folder", {"int8"}, true, ""},
                          Case{"partial bundle", {"int8"}, false, "EncoderInt8.mlmodelc/weights/weight.bin.partial"}}) {
        SCOPED_TRACE(c.name);
        fs::path folder = folderWith(c.present);
        // folderWith always creates the folder, so it is removed again to get a folder that
        // doesn't exist rather than an empty one.
        if (c.present.empty()) fs::remove_all(folder);
        if (!c.partialFile.empty()) {
            std::ofstream(folder / c.partialFile) << "half";
            EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));
        }
        LogCapture logs;
        EXPECT_THROW(CanaryModels::download(CanaryPrecision::int8, c.force), DownloadError);
        EXPECT_TRUE(logs.contains("Downloading Canary models (int8) from HuggingFace..."));
        EXPECT_FALSE(logs.contains("already present"));
        // Forcing removes the old folder before the hub is asked, so a failed forced download
        // leaves no folder behind, even where a complete one stood.
        if (c.force) {
            EXPECT_FALSE(fs::exists(folder));
        }
    }
}

TEST_F(CanaryModelsTest, LoadGivesEachModelItsComputeUnits) {
    using coreml::MLComputeUnits;
    struct Case {
        CanaryPrecision precision;
        MLComputeUnits encoderAndDecoder;
    };
    for (const Case& c : {Case{CanaryPrecision::int8, MLComputeUnits::cpuOnly},
                          Case{CanaryPrecision::fp16, MLComputeUnits::cpuAndNeuralEngine}}) {
        // The raw value doubles as the name of the folder written by SetUpTestSuite and as the
        // text expected in the log line.
        const std::string raw(rawValue(c.precision));
        SCOPED_TRACE(raw);
        LogCapture logs;
        const CanaryModels models = CanaryModels::load(written->path() / raw, c.precision);
        EXPECT_EQ(models.preprocessor->configuration()->computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder->configuration()->computeUnits, c.encoderAndDecoder);
        EXPECT_EQ(models.decoder->configuration()->computeUnits, c.encoderAndDecoder);
        EXPECT_EQ(models.projection->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.tokenizer->decode({20}), "hi");
        // Comparing the whole vector also checks that loading logs exactly one message in this
        // category.
        EXPECT_EQ(logs.messages("CanaryModels"),
                  std::vector<std::string>{"Loaded Canary (encoder/decoder: " + raw + ")"});
    }
}

TEST_F(CanaryModelsTest, AProjectionPackageIsCompiledAndItsCopyRemoved) {
    TemporaryDirectory temporary("canary-tmp");
    // Gives the compiled copy a private temporary directory, so the emptiness check below sees
    // only what this load left there.
    ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    const fs::path folder = folderWith({"fp16"});
    // With the compiled bundle gone, the package written next is the only projection to load.
    fs::remove_all(folder / "Projection.mlmodelc");
    writeProjectionPackage(folder / "Projection.mlpackage", kCells);

    const CanaryModels models = CanaryModels::load(folder, CanaryPrecision::fp16);
    EXPECT_TRUE(fs::is_empty(temporary.path()));
    EXPECT_FALSE(fs::exists(folder / "Projection.mlmodelc"));
    // The loaded projection runs after its compiled copy is gone.
    EXPECT_EQ(CanaryManager(models).transcribe(std::vector<float>{}), "hi");
    // The presence check wants the compiled bundle, so a folder holding just the package loads and
    // yet counts as incomplete.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::fp16));
}

TEST_F(CanaryModelsTest, AModelMissingInBothFormsIsNamed) {
    struct Case {
        std::vector<std::string> remove;
        std::string missing;
    };
    // No folder here holds a package, so removing the .mlmodelc removes both forms. The paired
    // cases fix the lookup order: the projection is checked after the decoder and the
    // preprocessor, so the other model is named when two are missing.
    for (const Case& c :
         {Case{{"Projection.mlmodelc"}, "Projection"}, Case{{"Projection.mlmodelc", "Decoder.mlmodelc"}, "Decoder"},
          Case{{"Projection.mlmodelc", "Preprocessor.mlmodelc"}, "Preprocessor"}}) {
        SCOPED_TRACE(c.missing);
        const fs::path folder = folderWith({"fp16"});
        for (const auto& name : c.remove) fs::remove_all(folder / name);
        try {
            CanaryModels::load(folder, CanaryPrecision::fp16);
            ADD_FAILURE() << "loaded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: Canary model not found: " + c.missing);
        }
    }
    const fs::path folder = folderWith({"fp16"});
    // Valid JSON of the wrong shape: the models are all present, so the failure has to come from
    // the tokenizer, which needs an object of ids.
    std::ofstream(folder / "vocab.json") << R"(["not", "an", "object"])";
    EXPECT_THROW(CanaryModels::load(folder, CanaryPrecision::fp16), TokenizerError);
}

TEST_F(CanaryModelsTest, TheHubRoadLoadsACompleteFolderOffline) {
    folderWith({"int8"});
    const auto canary = CanaryManager::load(CanaryPrecision::int8);
    EXPECT_EQ(canary->prompt(), CanaryConfig::promptEnTranscribePnc);
    EXPECT_EQ(canary->transcribe(std::vector<float>{}), "hi");
    // The int8 folder supplies the shared files but no EncoderInt4 or DecoderInt4, so this load
    // turns to the offline hub and fails.
    EXPECT_THROW(CanaryManager::load(CanaryPrecision::int4), DownloadError);
}

TEST(CanaryPrecision, RawValuesAreExact) {
    EXPECT_EQ(parseCanaryPrecision("int4"), CanaryPrecision::int4);
    EXPECT_EQ(parseCanaryPrecision("fp16"), CanaryPrecision::fp16);
    EXPECT_EQ(parseCanaryPrecision("int8"), CanaryPrecision::int8);
    // Parsing neither folds case nor trims spaces; anything but an exact raw value gives nullopt.
    EXPECT_EQ(parseCanaryPrecision("Int4"), std::nullopt);
    EXPECT_EQ(parseCanaryPrecision(" int4"), std::nullopt);
    EXPECT_EQ(CanaryModels::encoderName(CanaryPrecision::int4), "EncoderInt4");
    EXPECT_EQ(CanaryModels::decoderName(CanaryPrecision::fp16), "Decoder");
    EXPECT_EQ(CanaryModels::decoderName(CanaryPrecision::int8), "DecoderInt8");
}

}  // namespace
}  // namespace ostrelline
