// Per-language Parakeet model sets on written TDT model folders with the hub
// offline: the presence check, download without and with force, the choice
// of encoder, the load and its log lines, the vocabulary parser and the
// folder-name check.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/AsrModelsError.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/Streaming/ParakeetLanguageModels.hpp"
#include "tests/Ostrelline/ASR/TDT/TdtTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;

// The two widths tell the written encoders apart: Encoder.mlmodelc gets 1024 and
// EncoderFp32.mlmodelc gets 640, so a test can read from the output shape which file was really
// loaded. They only need to differ.
constexpr int kInt8Width = 1024;
constexpr int kFp32Width = 640;

/// A Japanese-style set: joint network, one encoder.
struct TestSet {
    // The load test expects this number back from every set it loads. It does not follow from the
    // written vocabulary, which has just three tokens.
    static constexpr int blankId = 3072;
    // This choice fixes the folder name: models must lie in a folder called parakeet-ja, which is
    // what folder() creates.
    static constexpr Repo repo = Repo::parakeetJa;
    // The name is part of the log lines and error texts that the tests compare in full, so a
    // change here means changing those strings too.
    static constexpr std::string_view displayName = "Parakeet Test";
    static constexpr std::string_view loggerCategory = "ParakeetTest";
    static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
    static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
    static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    // An empty optional, as in NoJointSet, drops the joint from the presence check and from the
    // load, whose log line then ends at the decoder.
    static constexpr std::optional<std::string_view> jointFile = "Jointerv2.mlmodelc";
    // The derived sets redeclare this member and hide it. That works because
    // ParakeetLanguageModels is instantiated with the derived type itself and never reaches it
    // through a TestSet.
    static constexpr bool supportsInt8Encoder = false;
    static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
};
/// Both encoders on offer.
struct Int8Set : TestSet {
    static constexpr bool supportsInt8Encoder = true;
    static constexpr std::optional<std::string_view> encoderFp32File = "EncoderFp32.mlmodelc";
};
/// The int8 choice without a full-precision file.
struct Int8OnlySet : TestSet {
    static constexpr bool supportsInt8Encoder = true;
};
/// A full-precision file named although the set offers no choice.
struct NoChoiceSet : TestSet {
    // The name alone has no effect: with supportsInt8Encoder still false, a download asking for
    // both encoders does not request this file.
    static constexpr std::optional<std::string_view> encoderFp32File = "EncoderFp32.mlmodelc";
};
/// No joint network.
struct NoJointSet : TestSet {
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
};

// The model folder is written once for the suite and treated as read-only; each test works on
// copies below its own root, so deletions in one test cannot reach another.
class ParakeetLanguageModelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        written = new TemporaryDirectory("parakeet-language");
        const fs::path& dir = written->path();
        namespace tdt = testing::tdt;
        tdt::writePreprocessor(dir / "Preprocessor.mlmodelc");
        tdt::writeEncoder(dir / "Encoder.mlmodelc", kInt8Width);
        tdt::writeEncoder(dir / "EncoderFp32.mlmodelc", kFp32Width);
        tdt::writePredictor(dir / "Decoderv2.mlmodelc");
        // There is one joint, written with the width of the int8 encoder, even for cases that load
        // the 640-wide one. The tests only inspect the loaded models and do not run them together.
        tdt::writeJoint(dir / "Jointerv2.mlmodelc", kInt8Width, false);
        // The three entries are the source of every "3 tokens" and vocabulary size of 3 expected
        // below.
        written->write("vocab.json", R"({"0": "a", "1": "b", "2": "c"})");
    }
    static void TearDownTestSuite() {
        delete written;
        // Clearing the pointer matters when the suite runs again in the same process, for example
        // under gtest's repeat option, where SetUpTestSuite fills it anew.
        written = nullptr;
    }

    // Offline mode is a static switch of ModelHub, not a property of one object, so TearDown has
    // to turn it off again for tests outside this fixture.
    void SetUp() override { ModelHub::setOfflineMode(true); }
    void TearDown() override { ModelHub::setOfflineMode(false); }

    /// <root>/parakeet-ja holding the written folder without `leaveOut`.
    fs::path folder(const std::vector<std::string>& leaveOut = {}) const {
        const fs::path target = root.path() / "parakeet-ja";
        // The old copy must go first: fs::copy without an overwrite option fails on files that
        // already exist. As a result, a second call replaces the folder an earlier call returned.
        fs::remove_all(target);
        fs::copy(written->path(), target, fs::copy_options::recursive);
        // remove_all takes model directories as well as the plain vocab.json, and a name that does
        // not exist is no error.
        for (const auto& name : leaveOut) fs::remove_all(target / name);
        return target;
    }

    static int encoderWidth(const coreml::MLModel& encoder) {
        // The width is dimension 1 of the output named "encoder". Both at() calls throw if the
        // name or the dimension is absent, which fails the test instead of reading a wrong value.
        return static_cast<int>(encoder.modelDescription().outputDescriptionsByName().at("encoder")
                                    .multiArrayConstraint->shape.at(1));
    }

    static inline TemporaryDirectory* written = nullptr;
    TemporaryDirectory root{"parakeet-root"};
};

TEST_F(ParakeetLanguageModelsTest, ModelsExistChecksPresenceOfEveryNeededFile) {
    using Check = std::function<bool(const fs::path&)>;
    struct Case {
        const char* name;
        Check check;
        std::vector<std::string> leaveOut;
        bool exists;
    };
    // Each set is a separate template instantiation, so its static function is stored as a
    // std::function to let one table hold them all.
    const Check int8Set = ParakeetLanguageModels<Int8Set>::modelsExist;
    const Check testSet = ParakeetLanguageModels<TestSet>::modelsExist;
    const Check noJoint = ParakeetLanguageModels<NoJointSet>::modelsExist;
    // A set with two encoders needs just one of them: Int8Set passes without Encoder.mlmodelc
    // because EncoderFp32.mlmodelc is left, and fails only without both. TestSet fails on the same
    // folder, since the fp32 file means nothing to it.
    const std::vector<Case> cases{
        {"complete", int8Set, {}, true},
        {"no vocabulary", int8Set, {"vocab.json"}, false},
        {"only the fp32 encoder", int8Set, {"Encoder.mlmodelc"}, true},
        {"only the int8 encoder", int8Set, {"EncoderFp32.mlmodelc"}, true},
        {"no encoder", int8Set, {"Encoder.mlmodelc", "EncoderFp32.mlmodelc"}, false},
        {"no joint", int8Set, {"Jointerv2.mlmodelc"}, false},
        {"no preprocessor", testSet, {"Preprocessor.mlmodelc"}, false},
        {"one encoder wanted", testSet, {"Encoder.mlmodelc"}, false},
        {"no joint needed", noJoint, {"Jointerv2.mlmodelc"}, true},
        {"no decoder", noJoint, {"Decoderv2.mlmodelc"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // folder() builds a fresh copy for every case, so what one case leaves out is back for the
        // next.
        EXPECT_EQ(c.check(folder(c.leaveOut)), c.exists);
    }
    // A folder that does not exist counts as incomplete and gives false, not an exception.
    EXPECT_FALSE(ParakeetLanguageModels<TestSet>::modelsExist(root.path() / "nothing"));
}

TEST_F(ParakeetLanguageModelsTest, ACompleteFolderIsKeptWithoutForceAndDeletedWithIt) {
    // Present but not loadable: only a download that skips the hub succeeds.
    const fs::path target = root.path() / "parakeet-ja";
    // The presence check goes by names alone, so a directory holding one junk file passes for a
    // model.
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}) {
        root.write(fs::path("parakeet-ja") / name / "junk", "not a model");
    }
    root.write("parakeet-ja/vocab.json", "[]");
    {
        LogCapture logs;
        EXPECT_EQ(ParakeetLanguageModels<TestSet>::download(target), target);
        EXPECT_TRUE(logs.contains("Preparing Parakeet Test models at: " + target.string()));
        EXPECT_TRUE(logs.contains("Parakeet Test models already present at: " + target.string()));
        EXPECT_FALSE(logs.contains("Successfully downloaded"));
        // No message in the hub's category confirms that the call returned before reaching the
        // hub.
        EXPECT_TRUE(logs.messages("DownloadUtils").empty());
    }
    EXPECT_TRUE(fs::exists(target / "Encoder.mlmodelc" / "junk"));

    // The last argument is force. It deletes the folder although it is complete, and then the
    // offline hub cannot replace it, hence the DownloadError.
    EXPECT_THROW(ParakeetLanguageModels<TestSet>::download(target, true, false, true), DownloadError);
    // The deletion comes before the fetch, so a failed forced download leaves no folder behind.
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ParakeetLanguageModelsTest, BothEncodersAreFetchedOnlyWhereTheSetOffersBoth) {
    using Download = std::function<fs::path(const fs::path&, bool, bool)>;
    struct Case {
        const char* name;
        Download download;
        bool useInt8, both;
        bool fetchesFp32;
    };
    // The argument serves only for its type. The inner lambda names it inside decltype, which
    // needs no capture, and so gives every set the same signature; force stays false.
    auto of = [](auto set) -> Download {
        return [](const fs::path& dir, bool useInt8, bool both) {
            return decltype(set)::download(dir, useInt8, both, false);
        };
    };
    // The fp32 file is requested when the set offers the choice and names the file, and the caller
    // wants both or not int8. Int8OnlySet with useInt8 false has no such file, so the plain
    // encoder does.
    const std::vector<Case> cases{
        {"int8 and both", of(ParakeetLanguageModels<Int8Set>{}), true, true, true},
        {"int8 alone", of(ParakeetLanguageModels<Int8Set>{}), true, false, false},
        {"fp32 alone", of(ParakeetLanguageModels<Int8Set>{}), false, false, true},
        {"no choice", of(ParakeetLanguageModels<NoChoiceSet>{}), true, true, false},
        {"no fp32 file", of(ParakeetLanguageModels<Int8OnlySet>{}), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the vocabulary the folder is incomplete, so the hub is asked
        // for the models; offline it names what is missing.
        const fs::path target = folder({"vocab.json", "EncoderFp32.mlmodelc"});
        // EncoderFp32.mlmodelc is the only model left out, so the offline hub fails exactly when
        // that file is asked for. The failure is thus the proof of the request.
        if (c.fetchesFp32) {
            try {
                c.download(target, c.useInt8, c.both);
                ADD_FAILURE() << "the full-precision encoder was not asked for";
            } catch (const DownloadError& error) {
                // The list holds the encoder alone although vocab.json is gone too: the hub was
                // asked only for models.
                EXPECT_EQ(error.missing(), std::vector<std::string>{"EncoderFp32.mlmodelc"});
            }
        } else {
            LogCapture logs;
            // All requested models are on disk, so the hub has nothing to fetch and the download
            // succeeds even offline. The vocabulary stays missing and is noticed only at load.
            EXPECT_EQ(c.download(target, c.useInt8, c.both), target);
            EXPECT_TRUE(logs.contains("Successfully downloaded Parakeet Test models"));
        }
    }
}

TEST_F(ParakeetLanguageModelsTest, LoadChoosesTheEncoderAndLogsItsLabel) {
    using Load = std::function<void(const fs::path&, bool, int&, bool&, int&)>;
    struct Case {
        const char* name;
        Load load;
        bool useInt8;
        std::string line;
        int width;
        bool joint;
    };
    // The wrapper hands the values that differ between cases out through references and checks
    // inside what holds for every set, such as the default compute units.
    auto of = [](auto set) -> Load {
        return [](const fs::path& dir, bool useInt8, int& width, bool& joint, int& blank) {
            const auto loaded = decltype(set)::load(dir, useInt8);
            width = encoderWidth(*loaded.encoder);
            joint = loaded.joint != nullptr;
            blank = loaded.blankId;
            EXPECT_EQ(loaded.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
            EXPECT_TRUE(loaded.configuration->allowLowPrecisionAccumulationOnGPU);
            EXPECT_EQ(loaded.vocabulary.size(), 3u);
        };
    };
    // The label follows the request and not the file. Int8OnlySet with useInt8 false logs "fp32"
    // but has no such file, so it loads the 1024-wide encoder. A set without a choice logs
    // "default".
    const std::vector<Case> cases{
        {"int8", of(ParakeetLanguageModels<Int8Set>{}), true,
         "Loaded preprocessor, encoder (int8), decoder, and joint", kInt8Width, true},
        {"fp32", of(ParakeetLanguageModels<Int8Set>{}), false,
         "Loaded preprocessor, encoder (fp32), decoder, and joint", kFp32Width, true},
        {"fp32 label, int8 file", of(ParakeetLanguageModels<Int8OnlySet>{}), false,
         "Loaded preprocessor, encoder (fp32), decoder, and joint", kInt8Width, true},
        {"default", of(ParakeetLanguageModels<NoJointSet>{}), false, "Loaded preprocessor, encoder (default), decoder",
         kInt8Width, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = folder();
        // The capture starts after the copy and just before the load, because the category's
        // messages are compared as a whole list: an extra, missing or reordered line fails.
        LogCapture logs;
        int width = 0, blank = 0;
        bool joint = false;
        c.load(target, c.useInt8, width, joint, blank);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(joint, c.joint);
        EXPECT_EQ(blank, 3072);
        EXPECT_EQ(logs.messages("ParakeetTest"),
                  (std::vector<std::string>{
                      "Loading Parakeet Test models from: " + target.string(), c.line,
                      "Loaded Parakeet Test vocabulary with 3 tokens from " + (target / "vocab.json").string(),
                      "Successfully loaded Parakeet Test models with 3 tokens"}));
    }

    // The configuration is changed before it is passed in, and load must keep this very object
    // instead of falling back to the default one.
    auto cpuOnly = ParakeetLanguageModels<TestSet>::defaultConfiguration();
    cpuOnly->computeUnits = coreml::MLComputeUnits::cpuOnly;
    const auto set = ParakeetLanguageModels<TestSet>::load(folder(), true, cpuOnly);
    EXPECT_EQ(set.configuration, cpuOnly);
    // Checking the decoder shows that the configuration also reached a loaded model and was not
    // merely stored in the result.
    EXPECT_EQ(set.decoder->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST_F(ParakeetLanguageModelsTest, AMissingModelOfTheHubsMapFailsWithItsText) {
    const ParakeetLanguageModelFiles files = ParakeetLanguageModels<TestSet>::files();
    const fs::path target = folder();
    // The hub takes the parent directory and finds the repository's folder below it, so folder()
    // has to run first: offline, the models must already be at root/parakeet-ja.
    const auto loaded = ModelHub::loadModels(Repo::parakeetJa,
                                             {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                                              "Jointerv2.mlmodelc"},
                                             root.path(), coreml::MLComputeUnits::cpuOnly);
    struct Case {
        std::string leaveOut, message;
    };
    // The joint has a message of its own, while the other models share one text that does not say
    // which of them is missing.
    for (const Case& c : {Case{"Jointerv2.mlmodelc", "Failed to load Parakeet Test joint model"},
                          Case{"Decoderv2.mlmodelc",
                               "Failed to load Parakeet Test models (preprocessor, encoder, or decoder missing)"},
                          Case{"Encoder.mlmodelc",
                               "Failed to load Parakeet Test models (preprocessor, encoder, or decoder missing)"}}) {
        SCOPED_TRACE(c.leaveOut);
        // Erasing from a copy keeps the full map for the next case, so exactly one model is
        // missing each time.
        auto partial = loaded;
        partial.erase(c.leaveOut);
        try {
            // The folder on disk is complete, vocabulary included, so the failure can come only
            // from the entry erased from the map.
            parakeet_language_models::assemble(files, partial, target, true, nullptr);
            ADD_FAILURE() << "assembled without " << c.leaveOut;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(error.description(), "Failed to load ASR models: " + c.message);
        }
    }
}

TEST_F(ParakeetLanguageModelsTest, TheVocabularyIsAnArrayOrAnObjectOfStrings) {
    const std::string parseError =
        "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format";
    struct Case {
        const char* json;
        ParakeetLanguageVocabulary tokens;
        bool fails;
    };
    // Keys that are not whole int64 numbers are skipped: "x", "5x", "" and "-" vanish, as does
    // 9223372036854775808, one above the maximum. Of "+5" and "05", the value "q" of "05" stands
    // at 5. A value that is not a string fails the whole file, even beside good entries, while an
    // empty array is a valid, empty vocabulary.
    const std::vector<Case> cases{
        {R"(["a", "b"])", {{0, "a"}, {1, "b"}}, false},
        {R"({"0": "a", "x": "b", "-1": "c"})", {{0, "a"}, {-1, "c"}}, false},
        {R"({"+5": "p", "05": "q", "5x": "r", "": "s", "-": "t"})", {{5, "q"}}, false},
        {R"({"9223372036854775807": "max", "-9223372036854775808": "min", "9223372036854775808": "over"})",
         {{INT64_MAX, "max"}, {INT64_MIN, "min"}},
         false},
        {"[]", {}, false},
        {R"({"0": "a", "1": 2})", {}, true},
        {R"(["a", 1])", {}, true},
        {"42", {}, true},
        {R"("tokens")", {}, true},
        {"{not json", {}, true},
    };
    const ParakeetLanguageModelFiles files = ParakeetLanguageModels<TestSet>::files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Each round overwrites the same file directly in the root. loadVocabulary accepts that
        // folder, so the parakeet-ja name check belongs to the calls above it.
        root.write("vocab.json", c.json);
        if (c.fails) {
            try {
                parakeet_language_models::loadVocabulary(files, root.path());
                ADD_FAILURE() << "parsed";
            } catch (const AsrModelsError& error) {
                // Malformed JSON, a bare number or string and a wrong element type all give this
                // one text.
                EXPECT_EQ(error.description(), parseError);
            }
        } else {
            EXPECT_EQ(parakeet_language_models::loadVocabulary(files, root.path()), c.tokens);
        }
    }

    // A missing file is "vocab.json" not found, whatever the set calls it.
    ParakeetLanguageModelFiles renamed = files;
    // The last case left a vocab.json in the root, so a loader that ignored this field would
    // report a parse error and not a missing file.
    renamed.vocabularyFile = "tokens.json";
    try {
        parakeet_language_models::loadVocabulary(renamed, root.path());
        ADD_FAILURE() << "read a missing file";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.description(), "ASR model 'vocab.json' not found at: " + (root.path() / "tokens.json").string());
    }
    // All models are present here, so the missing vocabulary by itself is enough to make the full
    // load fail.
    EXPECT_THROW(ParakeetLanguageModels<TestSet>::load(folder({"vocab.json"})), AsrModelsError);
}

TEST_F(ParakeetLanguageModelsTest, AMisnamedFolderIsRefusedBeforeAnythingIsDeleted) {
    const fs::path misnamed = root.path() / "elsewhere";
    fs::copy(folder(), misnamed, fs::copy_options::recursive);
    const std::string message = "Failed to load ASR models: Parakeet Test models must be in a folder named "
                                "'parakeet-ja', not " + misnamed.string();
    // The three public entry points must give the same text. The first passes force, which deletes
    // a complete folder when the name is right, so the name has to be checked before that.
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { ParakeetLanguageModels<TestSet>::download(misnamed, true, false, true); },
             [&] { ParakeetLanguageModels<TestSet>::load(misnamed); },
             [&] { ParakeetLanguageModels<TestSet>::downloadAndLoad(misnamed); }}) {
        try {
            attempt();
            ADD_FAILURE() << "accepted " << misnamed;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.description(), message);
        }
        // The check stands after the try block and so runs for each entry point. A surviving
        // model.mil shows that nothing was deleted.
        EXPECT_TRUE(fs::exists(misnamed / "Encoder.mlmodelc" / "model.mil"));
    }
    // A trailing separator names the same folder.
    const auto set = ParakeetLanguageModels<TestSet>::load(folder() / "");
    // For a path ending in a separator, std::filesystem gives an empty filename, so the name check
    // must look past it. Three tokens show that the load went through.
    EXPECT_EQ(set.vocabulary.size(), 3u);
}

TEST_F(ParakeetLanguageModelsTest, DownloadAndLoadNeitherForcesNorFetchesBothEncoders) {
    const fs::path target = folder();
    // Success offline shows that force was off: a forced download would have deleted the folder
    // and failed at the hub.
    const auto set = ParakeetLanguageModels<Int8Set>::downloadAndLoad(target, true);
    EXPECT_EQ(encoderWidth(*set.encoder), kInt8Width);
    EXPECT_TRUE(fs::exists(target / "Encoder.mlmodelc" / "model.mil"));

    // Incomplete without the vocabulary: the hub is asked for one encoder
    // only, so the load gets as far as the vocabulary.
    try {
        ParakeetLanguageModels<Int8Set>::downloadAndLoad(folder({"vocab.json", "EncoderFp32.mlmodelc"}), true);
        ADD_FAILURE() << "loaded without a vocabulary";
    } catch (const AsrModelsError& error) {
        // Had the fp32 encoder been requested as well, a DownloadError would have passed this
        // handler and failed the test.
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
    }
}

TEST_F(ParakeetLanguageModelsTest, TheDefaultDirectoryIsTheRepositoryFolderOfApplicationSupport) {
    // The variable must be set before the first call below, because the default directory is
    // derived from it.
    ScopedEnv dataHome("XDG_DATA_HOME", root.path().string());
    const fs::path expected = root.path() / "Ostrelline/Models/parakeet-ja";
    EXPECT_EQ(ParakeetLanguageModels<TestSet>::defaultCacheDirectory(), expected);
    // fs::copy creates the last directory of the target but not its parents.
    fs::create_directories(expected.parent_path());
    fs::copy(folder(), expected, fs::copy_options::recursive);
    // Without arguments the download must find the copy in the default directory; otherwise the
    // offline hub would make it fail.
    EXPECT_EQ(ParakeetLanguageModels<TestSet>::download(), expected);
    EXPECT_EQ(ParakeetLanguageModels<TestSet>::downloadAndLoad().vocabulary.size(), 3u);
}

}  // namespace
}  // namespace ostrelline
