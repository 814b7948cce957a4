/*
 * Pins the fixed values around speech synthesis: the names of the compute unit presets, the
 * wording of the errors, the place of the cache folder, and the language codes with the voices
 * that imply them. Most tests walk a table of inputs and expected values, and two of the tables
 * also fix the order in which allCases() lists its values. The cache tests point HOME at a
 * temporary folder before they call ensure(), so the real home folder is not touched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Ostrelline/TextFrontEnd/G2PModel.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "Ostrelline/TextFrontEnd/MultilingualG2PModel.hpp"
#include "Ostrelline/TextFrontEnd/SentencePieceTokenizer.hpp"
#include "Ostrelline/TextFrontEnd/TTSError.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "Ostrelline/TextFrontEnd/TtsComputeUnitPreset.hpp"
#include "Ostrelline/TextFrontEnd/TtsConstants.hpp"
#include "platform/foundation/Regex.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using Preset = TtsComputeUnitPreset;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;

// A preset has two spellings, a raw value and a command line value, and each must lead back to the
// same preset.
TEST(TtsComputeUnitPresetTest, RawAndCommandLineValues) {
    struct Row {
        Preset preset;
        const char* raw;
        const char* cli;
        // Empty for the presets that do not stand for a single compute unit setting: the default
        // one and aneTailGpu.
        std::optional<coreml::MLComputeUnits> units;
    };
    const std::vector<Row> rows = {
        {Preset::default_, "default", "default", std::nullopt},
        {Preset::allAne, "allAne", "all-ane", coreml::MLComputeUnits::cpuAndNeuralEngine},
        {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", coreml::MLComputeUnits::cpuAndGPU},
        {Preset::cpuOnly, "cpuOnly", "cpu-only", coreml::MLComputeUnits::cpuOnly},
        {Preset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // The loop indexes both lists with the same counter, so a difference in length has to stop the
    // test here. A new preset needs a row at the same position as in allCases().
    ASSERT_EQ(TtsComputeUnitPresets::allCases().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].raw);
        EXPECT_EQ(TtsComputeUnitPresets::allCases()[i], rows[i].preset);
        EXPECT_EQ(TtsComputeUnitPresets::rawValue(rows[i].preset), rows[i].raw);
        EXPECT_EQ(TtsComputeUnitPresets::parse(rows[i].raw), rows[i].preset);
        EXPECT_EQ(TtsComputeUnitPresets::cliValue(rows[i].preset), rows[i].cli);
        EXPECT_EQ(TtsComputeUnitPresets::fromCliValue(rows[i].cli), rows[i].preset);
        EXPECT_EQ(TtsComputeUnitPresets::uniformUnits(rows[i].preset), rows[i].units);
    }
}

// Case is ignored and several short names are accepted, but blanks are not trimmed: "cpu" is read
// and " cpu" is not.
TEST(TtsComputeUnitPresetTest, CommandLineTextsIgnoreCase) {
    // Raw values are not accepted as a rule. "cpuOnly", "cpuAndGpu" and "aneTailGpu" are
    // understood, while "allAne" is not, since that preset goes by "ane", "neural-engine" and
    // "all-ane" here.
    const std::vector<std::pair<const char*, std::optional<Preset>>> cases = {
        {"DEFAULT", Preset::default_},     {"ane", Preset::allAne},          {"Neural-Engine", Preset::allAne},
        {"cpuandgpu", Preset::cpuAndGpu},  {"GPU", Preset::cpuAndGpu},       {"CPU-Only", Preset::cpuOnly},
        {"cpu", Preset::cpuOnly},          {"cpuOnly", Preset::cpuOnly},     {"cpuAndGpu", Preset::cpuAndGpu},
        {"aneTailGpu", Preset::aneTailGpu}, {"M5", Preset::aneTailGpu},      {"allAne", std::nullopt},
        {"all", std::nullopt},             {"", std::nullopt},               {" cpu", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(TtsComputeUnitPresets::fromCliValue(text), expected);
    }
    // parse() is the strict counterpart: it wants the raw value in its exact case and refuses the
    // command line spelling "cpu-only".
    for (const char* raw : {"cpu-only", "CPUONLY", "Default", ""}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(TtsComputeUnitPresets::parse(raw), std::nullopt);
    }
}

// The texts are compared in full, so a change of wording, quotes or punctuation in any of these
// errors has to be made here too.
TEST(TtsErrorDescriptionsTest, EveryCase) {
    // An underlying error of another type, wrapped so that predictionFailed can carry it. Its own
    // description, "The value “(” is invalid.", has to appear at the end of the outer one; the ICU
    // code name does not.
    const auto failure = std::make_exception_ptr(platform::RegexError("(", "U_REGEX_MISMATCHED_PAREN"));
    // The limit of 510 belongs to the message and is not passed in; the row with 9 shows that the
    // text is built without comparing the count with it. unexpectedOutputShape takes the expected
    // shape first and the actual one second. The encoder and decoder failures of both G2P models
    // are built without a detail, and their texts end without one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TTSError::downloadFailed("no network").description(), "Download failed: no network"},
        {TTSError::corruptedModel("Kokoro").description(), "Model Kokoro is corrupted"},
        {TTSError::modelNotFound("Kokoro").description(), "Model Kokoro not found"},
        {TTSError::processingFailed("bad").errorDescription(), "Processing failed: bad"},
        {KokoroAneError::modelNotLoaded("albert").description(),
         "KokoroAne model 'albert' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("x").description(), "KokoroAne download failed: x"},
        {KokoroAneError::vocabMissing("/m/vocab.json").description(), "KokoroAne vocab.json not found at /m/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "bad key").description(),
         "KokoroAne vocab.json at /m/vocab.json is malformed: bad key"},
        {KokoroAneError::voicePackMissing("/v/af.bin").description(), "KokoroAne voice pack not found at /v/af.bin."},
        {KokoroAneError::invalidVoicePack("short").description(), "KokoroAne voice pack is invalid: short"},
        {KokoroAneError::phonemeSequenceTooLong(600).description(),
         "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {KokoroAneError::phonemeSequenceTooLong(9).description(), "KokoroAne phoneme sequence has 9 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("no han").description(), "KokoroAne input processing failed: no han"},
        {KokoroAneError::acousticFramesExceedCap(900, 800).description(),
         "KokoroAne PostAlbert produced T_a=900 frames > MAX_FRAMES=800. Chunk the input."},
        {KokoroAneError::predictionFailed("vocoder", failure).description(),
         "KokoroAne stage 'vocoder' failed: The value \u201C(\u201D is invalid."},
        {KokoroAneError::unexpectedOutputShape("tail", "[1, 2]", "[1, 3]").description(),
         "KokoroAne stage 'tail' returned unexpected shape (expected [1, 2], got [1, 3])."},
        {KokoroAneError::nonFiniteModelOutput("noise", "x").description(),
         "KokoroAne stage 'noise' returned non-finite values in 'x'. The CoreML runtime mis-executed the model on this "
         "OS (seen on iOS 27 betas)."},
        {KokoroAneError::audioConversionFailed("rate").description(), "KokoroAne audio conversion failed: rate"},
        {G2PModel::G2PModelError(G2PModel::G2PModelError::Kind::vocabLoadFailed, "x").description(),
         "Failed to load G2P g2p_vocab.json: x"},
        {G2PModel::G2PModelError(G2PModel::G2PModelError::Kind::modelLoadFailed, "y").description(),
         "Failed to load G2P CoreML model: y"},
        {G2PModel::G2PModelError(G2PModel::G2PModelError::Kind::encoderPredictionFailed).description(),
         "G2P encoder prediction failed."},
        {G2PModel::G2PModelError(G2PModel::G2PModelError::Kind::decoderPredictionFailed).description(),
         "G2P decoder prediction failed."},
        {MultilingualG2PError(MultilingualG2PError::Kind::modelLoadFailed, "z").description(),
         "Failed to load multilingual G2P CoreML model: z"},
        {MultilingualG2PError(MultilingualG2PError::Kind::encoderPredictionFailed).description(),
         "Multilingual G2P encoder prediction failed."},
        {MultilingualG2PError(MultilingualG2PError::Kind::decoderPredictionFailed).description(),
         "Multilingual G2P decoder prediction failed."},
    };
    // No trace label is needed, since a failed comparison prints both texts and so names the row.
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
    EXPECT_EQ(std::string(TtsConstants::recommendedVoice), "af_heart");
}

// The error holds its cause as an exception_ptr. Copying that shares the cause, which is still
// whole, and of its own type, when taken from the copy.
TEST(TtsErrorDescriptionsTest, PredictionFailureKeepsItsUnderlyingErrorWhenCopied) {
    const auto original = KokoroAneError::predictionFailed(
        "albert", std::make_exception_ptr(TTSError::processingFailed("inner")));
    const KokoroAneError copy = original;  // NOLINT: the copy is the point
    // The descriptions nest: the stage name comes from the outer error, and the rest is the full
    // description of the inner one.
    EXPECT_EQ(copy.description(), "KokoroAne stage 'albert' failed: Processing failed: inner");
    try {
        // Rethrowing is the way to get back to the typed error. An exception of a different type
        // would pass the handler below and fail the test.
        std::rethrow_exception(copy.underlying());
    } catch (const TTSError& inner) {
        // detail() is the bare text, without the "Processing failed: " that description() puts in
        // front.
        EXPECT_EQ(inner.detail(), "inner");
    }
}

TEST(TtsCacheDirectoryTest, MakesTheRootOnceUnderHome) {
    TemporaryDirectory home;
    // Declared after the temporary folder, so it is destroyed first and HOME no longer points
    // there when the folder goes away.
    ScopedEnv env("HOME", home.path().string());
    const fs::path expected = home.path() / ".cache" / "ostrelline";
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // The write time is taken between the two calls. If the second ensure() removed and remade the
    // folder, or put something into it, the time could change.
    const auto stamp = fs::last_write_time(expected);
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_EQ(fs::last_write_time(expected), stamp);
    // Comes after the time comparison, because a folder created inside the cache root would change
    // the root's write time.
    EXPECT_EQ(KokoroAssetDirectory::ensureRoot(), expected / "Models" / "kokoro");
}

// Covers the two ways a plain file can be in the way: at the cache path itself and at its parent.
TEST(TtsCacheDirectoryTest, AnExistingFileCountsAsPresentAndABlockedPathFails) {
    TemporaryDirectory home;
    ScopedEnv env("HOME", home.path().string());
    fs::create_directories(home.path() / ".cache");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // ensure() looks. ensure() accepts whatever exists at the path, even a regular file, and
    // returns the path without an error.
    std::ofstream(home.path() / ".cache" / "ostrelline") << "x";
    EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "ostrelline");

    TemporaryDirectory blocked;
    // With a file named .cache no folder can be created below it, and that failure must reach the
    // caller as a PlatformError.
    std::ofstream(blocked.path() / ".cache") << "not a folder";
    // Replaces HOME a second time within the same test. The two scopes end in reverse order, so
    // the inner one is undone before the outer one.
    ScopedEnv other("HOME", blocked.path().string());
    EXPECT_THROW(TtsCacheDirectory::ensure(), platform::PlatformError);
}

// Three mappings are checked: language to code, code back to language, and voice name to language.
TEST(MultilingualG2PLanguageTest, CodesPrefixesAndVoices) {
    // The rows follow the order of allCases(), which the loop below compares by index.
    const std::vector<std::pair<MultilingualG2PLanguage, const char*>> codes = {
        {MultilingualG2PLanguage::americanEnglish, "eng-us"}, {MultilingualG2PLanguage::britishEnglish, "eng-uk"},
        {MultilingualG2PLanguage::spanish, "spa"},             {MultilingualG2PLanguage::french, "fra"},
        {MultilingualG2PLanguage::hindi, "hin"},               {MultilingualG2PLanguage::italian, "ita"},
        {MultilingualG2PLanguage::japanese, "jpn"},            {MultilingualG2PLanguage::brazilianPortuguese, "por-bz"},
        {MultilingualG2PLanguage::mandarinChinese, "cmn"}};
    // Stops the test on a different length, because the loop would otherwise read past the shorter
    // list.
    ASSERT_EQ(MultilingualG2PLanguages::allCases().size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(MultilingualG2PLanguages::allCases()[i], codes[i].first);
        EXPECT_EQ(MultilingualG2PLanguages::charsiuCode(codes[i].first), codes[i].second);
        EXPECT_EQ(MultilingualG2PLanguages::parse(codes[i].second), codes[i].first);
    }
    // The prefix is the code in angle brackets followed by a colon and one blank; the trailing
    // blank is part of it.
    EXPECT_EQ(MultilingualG2PLanguages::prefix(MultilingualG2PLanguage::americanEnglish), "<eng-us>: ");
    // Codes are matched in their exact case, unlike the command line presets above.
    EXPECT_EQ(MultilingualG2PLanguages::parse("ENG-US"), std::nullopt);

    // The first letter gives the language and the second must be "f" or "m". "zm" is enough by
    // itself, "a" is too short, "kf_x" has an unknown language letter, and "ax_y" fails on its
    // second letter. Upper case is refused.
    const std::vector<std::pair<const char*, std::optional<MultilingualG2PLanguage>>> voices = {
        {"af_heart", MultilingualG2PLanguage::americanEnglish}, {"am_adam", MultilingualG2PLanguage::americanEnglish},
        {"bf_emma", MultilingualG2PLanguage::britishEnglish},   {"em_alex", MultilingualG2PLanguage::spanish},
        {"ff_siwis", MultilingualG2PLanguage::french},          {"hm_omega", MultilingualG2PLanguage::hindi},
        {"if_sara", MultilingualG2PLanguage::italian},          {"jf_alpha", MultilingualG2PLanguage::japanese},
        {"pm_santa", MultilingualG2PLanguage::brazilianPortuguese}, {"zf_001", MultilingualG2PLanguage::mandarinChinese},
        {"zm", MultilingualG2PLanguage::mandarinChinese},        {"a", std::nullopt},
        {"", std::nullopt},                                      {"AF_heart", std::nullopt},
        {"kf_x", std::nullopt},                                  {"ax_y", std::nullopt},
    };
    for (const auto& [voice, expected] : voices) {
        SCOPED_TRACE(voice);
        EXPECT_EQ(MultilingualG2PLanguages::fromKokoroVoice(voice), expected);
    }
}

}  // namespace
}  // namespace ostrelline
