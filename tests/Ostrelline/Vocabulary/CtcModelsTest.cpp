/*
 * Checks the parts of CtcModels that need no model runtime: variant names, the default folder and
 * configuration, the presence check, vocabulary parsing and the error for a missing model. The
 * tests work on temporary folders holding at most empty model directories and a small vocab.json,
 * so no model is ever run. Failures are checked by error kind and text, because callers see which
 * file was missing and where.
 */
#include "Ostrelline/Vocabulary/CtcModels.hpp"

#include <gtest/gtest.h>

#include "Ostrelline/Foundation/AsrModelsError.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::TemporaryDirectory;

TEST(CtcModelsTest, Variants) {
    EXPECT_EQ(allCtcModelVariants(), (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
    EXPECT_EQ(parseCtcModelVariant("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(parseCtcModelVariant("ctc06b"), CtcModelVariant::ctc06b);
    // Parsing is case-sensitive, and an unknown name gives nullopt rather than an error.
    EXPECT_EQ(parseCtcModelVariant("CTC110M"), std::nullopt);
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    // The raw value carries the owner prefix, while the folder name is the bare repository name
    // that local paths end in.
    EXPECT_EQ(repo(CtcModelVariant::ctc110m).rawValue(), "Harrowmere/parakeet-ctc-110m-coreml");
    EXPECT_EQ(repo(CtcModelVariant::ctc06b).folderName(), "parakeet-ctc-0.6b-coreml");
}

TEST(CtcModelsTest, DefaultCacheDirectoryAndConfiguration) {
    const TemporaryDirectory home("ctc-home");
    // Must be set before the directory is asked for, since the expected path is built from this
    // variable.
    const velmora::testsupport::ScopedEnv dataHome("XDG_DATA_HOME", home.path().string());
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
              home.path() / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Ostrelline")) << "nothing is created";

    const auto configuration = CtcModels::defaultConfiguration();
    EXPECT_EQ(configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
}

TEST(CtcModelsTest, ModelsExistNeedsAllThreeEntries) {
    const TemporaryDirectory folder("ctc-models");
    EXPECT_FALSE(CtcModels::modelsExist(folder.path()));
    // Empty directories are enough here: the check looks at presence, not content, so a folder
    // that passes it can still fail to load.
    std::filesystem::create_directories(folder.path() / "MelSpectrogram.mlmodelc");
    std::filesystem::create_directories(folder.path() / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder.path())) << "no vocab.json";
    folder.write("vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(folder.path()));
}

TEST(CtcModelsTest, VocabularyFile) {
    const TemporaryDirectory folder("ctc-vocab");
    // Keys must be whole integers that fit an int. "+7" and "-2" count, while "x", " 3", "3 " and
    // 99999999999 (above 2147483647) are skipped one by one. A value that is not a string, as in
    // {"0": 5, "1": "b"}, empties the whole result, and so does a top level that is not an object.
    const struct {
        std::string json;
        std::unordered_map<int, std::string> vocabulary;
    } cases[] = {
        {R"({"0": "\u2581a", "1": "b", "x": "skipped"})", {{0, "\u2581a"}, {1, "b"}}},
        {R"({"+7": "plus", "-2": "minus", " 3": "blank", "3 ": "trailing", "99999999999": "overflow"})",
         {{7, "plus"}, {-2, "minus"}}},
        {R"({"0": 5, "1": "b"})", {}},
        {R"(["a", "b"])", {}},
        {R"(42)", {}},
    };
    for (const auto& c : cases) {
        folder.write("vocab.json", c.json);
        EXPECT_EQ(CtcModels::loadVocabulary(folder.path()), c.vocabulary) << c.json;
    }
    // Malformed JSON throws, unlike well-formed JSON of the wrong shape, which gives an empty
    // vocabulary.
    folder.write("vocab.json", R"({"0": "a")");
    EXPECT_THROW(CtcModels::loadVocabulary(folder.path()), platform::Error) << "truncated JSON";

    // A fresh folder is needed because the first one still holds the truncated vocab.json.
    const TemporaryDirectory empty("ctc-empty");
    try {
        CtcModels::loadVocabulary(empty.path());
        FAIL() << "expected modelNotFound";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.description(),
                  "ASR model 'vocab.json' not found at: " + (empty.path() / "vocab.json").string());
    }
}

TEST(CtcModelsTest, DirectLoadNamesTheMissingModel) {
    const TemporaryDirectory folder("ctc-direct");
    try {
        CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
        FAIL() << "expected modelNotFound";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        // Both models are absent from the empty folder, and the front end is the one reported.
        EXPECT_EQ(error.message(), "MelSpectrogram");
        EXPECT_EQ(error.locationPath(), (folder.path() / "MelSpectrogram.mlmodelc").string());
    }
}

}  // namespace
}  // namespace ostrelline
