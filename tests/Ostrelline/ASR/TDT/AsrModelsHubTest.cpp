// Loading, downloading and checking Parakeet TDT model sets against a local
// hub. The models are one-operation programs under the real file names: what
// is tested is which files are asked for, where they land and with which
// compute units they are loaded.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using hubtest::LocalHub;

/// A one-op program that loads and runs.
void writeModel(const fs::path& bundle) {
    // A single relu over a 1x4 float tensor. The function is held by reference, so the input, op
    // and output are added to the model itself and must all be there before write().
    testsupport::ModelBuilder model;
    auto& f = model.function();
    auto x = f.input("x", "fp32", {1, 4});
    f.output(f.op("relu", {{"x", x}}, "fp32", {1, 4}, "y"));
    model.write(bundle);
}

/// The files of each version's folder, as published.
struct VersionFiles {
    AsrModelVersion version;
    // Bundle directory names; writeFolder() writes a small model under each.
    std::vector<std::string> models;
    std::string vocabulary;
};

// The rows differ where the tests look: v3 lists two encoders, tdtCtc110m lists none, and tdtJa
// has its own decoder, joint and vocabulary names. SetUp() publishes one repository per row, so a
// version missing here would be missing on the hub as well.
const VersionFiles kFiles[] = {
    {AsrModelVersion::v2,
     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
     "parakeet_vocab.json"},
    {AsrModelVersion::v3,
     {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
      "JointDecisionv3.mlmodelc"},
     "parakeet_vocab.json"},
    {AsrModelVersion::tdtCtc110m, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
     "parakeet_vocab.json"},
    {AsrModelVersion::tdtJa, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"},
     "vocab.json"},
};

// The reference points into the static table, so it stays valid for the whole run.
const VersionFiles& filesOf(AsrModelVersion version) {
    for (const auto& files : kFiles) {
        if (files.version == version) return files;
    }
    // A version without a row stops the test with an exception instead of leaving an incomplete
    // folder that would fail later for another reason.
    throw std::logic_error("no such version");
}

/// Writes a complete folder of the version (both v3 encoders).
void writeFolder(const fs::path& folder, AsrModelVersion version) {
    const auto& files = filesOf(version);
    for (const auto& model : files.models) writeModel(folder / model);
    hubtest::writeFile(folder / files.vocabulary, R"(["<unk>", "\u2581a", "b"])");
}

std::shared_ptr<coreml::MLModelConfiguration> configurationWith(MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    return configuration;
}

// Each test gets a new fixture with every version published on the local hub and nothing in the
// caches. Three places are kept apart: `published` holds the originals, root() is the cache that
// tests pass in explicitly, and defaultFolder() is where calls without a directory go. The hub,
// the captured logs and `temp` are inherited from HubTest.
class AsrModelsHubTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The base setup runs first because the loop below already publishes to the inherited hub.
        HubTest::SetUp();
        for (const auto& files : kFiles) {
            const fs::path folder = published.path() / std::string(folderOf(files.version));
            writeFolder(folder, files.version);
            hubtest::publishFolder(hub, asr_model_version::repository(files.version).remotePath(), folder);
        }
    }

    static std::string folderOf(AsrModelVersion version) {
        return asr_model_version::repository(version).folderName();
    }
    fs::path root() const { return temp.path() / "Models"; }
    fs::path folder(AsrModelVersion version) const { return root() / folderOf(version); }
    /// Requests for files below one bundle or file of a version's repository.
    std::size_t fetches(AsrModelVersion version, const std::string& file) const {
        // Requests are matched by prefix, so a bundle counts once per file fetched from it.
        // Callers end a bundle name with a slash: "Encoder.mlmodelc/" then covers the files inside
        // that bundle and not those of "EncoderInt4.mlmodelc/".
        const std::string prefix =
            LocalHub::resolveTarget(asr_model_version::repository(version).remotePath(), file);
        std::size_t n = 0;
        for (const auto& request : hub.requests()) n += request.path.starts_with(prefix) ? 1 : 0;
        return n;
    }

    /// The version's default cache folder, under a temporary data home.
    fs::path defaultFolder(AsrModelVersion version) const {
        return temp.path() / "data" / "Ostrelline" / "Models" / folderOf(version);
    }

    // Points the default cache into the temporary directory, so tests that pass no directory
    // neither read nor change the models of the user running them. The initializer may use `temp`
    // because base class members are constructed before this one.
    hubtest::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
    // Kept outside root(), since some tests delete root() between cases and still need the
    // published originals, one of them to compare a downloaded vocabulary with its source.
    hubtest::TemporaryDirectory published{"published"};
};

// The tokens written by writeFolder(), as they look once parsed: E2 96 81 is the UTF-8 form of
// U+2581. The literal is split before "a" because that letter is a hex digit and would otherwise
// be read as part of the \x81 escape.
const TokenVocabulary kVocabulary{{0, "<unk>"}, {1, "\xE2\x96\x81" "a"}, {2, "b"}};

TEST_F(AsrModelsHubTest, LoadAsksTheHubForEachModelOfTheVersion) {
    struct Case {
        AsrModelVersion version;
        ParakeetEncoderPrecision precision;
        std::optional<std::string> encoder;  // the encoder file loaded, none for the fused set
        // The encoder of the other precision, which must not be downloaded. Set for v3 alone, as
        // the other versions publish at most one encoder.
        std::optional<std::string> notFetched;
    };
    const Case cases[] = {
        {AsrModelVersion::v2, ParakeetEncoderPrecision::int8, "Encoder.mlmodelc", std::nullopt},
        {AsrModelVersion::v3, ParakeetEncoderPrecision::int8, "Encoder.mlmodelc", "EncoderInt4.mlmodelc"},
        {AsrModelVersion::v3, ParakeetEncoderPrecision::int4, "EncoderInt4.mlmodelc", "Encoder.mlmodelc"},
        {AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int4, std::nullopt, std::nullopt},
        {AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int4, "Encoder.mlmodelc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(asr_model_version::name(c.version)) + " " + std::string(rawValue(c.precision)));
        // Both v3 cases use the same folder. Without this, Encoder.mlmodelc from the int8 case
        // would still be there in the int4 case and fail its notFetched check. The logs are
        // cleared for the same reason, as the count below is per load.
        fs::remove_all(root());
        logs.clear();
        const AsrModels set = AsrModels::load(folder(c.version), nullptr, c.version, c.precision);
        EXPECT_EQ(set.version, c.version);
        EXPECT_TRUE(set.preprocessor && set.decoder && set.joint);
        EXPECT_EQ(set.encoder != nullptr, c.encoder.has_value());
        EXPECT_FALSE(set.ctcHead);
        EXPECT_EQ(set.vocabulary, kVocabulary);
        // Four loads are the preprocessor, encoder, decoder and joint. The fused set has no
        // encoder and comes to three; its CTC head is not found here and adds none.
        EXPECT_EQ(logs.count("Compiled model "), c.encoder ? 4u : 3u) << "one hub load per model";
        if (c.encoder) {
            EXPECT_TRUE(fs::exists(folder(c.version) / *c.encoder / "coremldata.bin"));
        }
        if (c.notFetched) {
            EXPECT_FALSE(fs::exists(folder(c.version) / *c.notFetched));
        }
        EXPECT_TRUE(logs.contains("Successfully loaded all ASR models with optimized compute units"));
        // The fused set also asks for its optional CTC head, which no repository has here.
        EXPECT_EQ(logs.contains("CTC head model not available: "), !c.encoder);
    }
}

TEST_F(AsrModelsHubTest, ComputeUnitsPerModel) {
    struct Case {
        AsrModelVersion version;
        // Units of the configuration handed to load(); nullopt passes a null configuration, which
        // leaves the choice to the defaults.
        std::optional<MLComputeUnits> configured;
        // Separate override for the encoder, passed as the last argument of load().
        std::optional<MLComputeUnits> encoderUnits;
        MLComputeUnits preprocessor;
        std::optional<MLComputeUnits> encoder;
        MLComputeUnits rest;  // decoder and joint
        const char* logLine;
    };
    // In a split set the preprocessor stays on cpuOnly even when the caller asks for `all`. The
    // encoder takes its override first, then the configured units, then cpuAndNeuralEngine;
    // decoder and joint skip the override. In the fused row the preprocessor follows the
    // configured cpuAndGPU, and the cpuOnly encoder override has no effect on it.
    const Case cases[] = {
        {AsrModelVersion::v3, std::nullopt, std::nullopt, MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndNeuralEngine,
         MLComputeUnits::cpuAndNeuralEngine, "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"},
        {AsrModelVersion::v3, std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly,
         MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
         "Loaded Encoder.mlmodelc with compute units: cpuAndGPU"},
        {AsrModelVersion::v2, MLComputeUnits::all, std::nullopt, MLComputeUnits::cpuOnly, MLComputeUnits::all,
         MLComputeUnits::all, "Loaded Encoder.mlmodelc with compute units: all"},
        {AsrModelVersion::tdtCtc110m, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU,
         std::nullopt, MLComputeUnits::cpuAndGPU, "Loaded Preprocessor.mlmodelc with compute units: cpuAndGPU"},
    };
    // The folders are written locally, so loading must work without the hub; the check after the
    // loop confirms that no request was made.
    ModelHub::setOfflineMode(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        writeFolder(folder(c.version), c.version);
        logs.clear();
        const auto configuration = c.configured ? configurationWith(*c.configured) : nullptr;
        const AsrModels set =
            AsrModels::load(folder(c.version), configuration, c.version, ParakeetEncoderPrecision::int8, c.encoderUnits);
        EXPECT_EQ(set.preprocessor->configuration()->computeUnits, c.preprocessor);
        // An assertion rather than an expectation, because the encoder pointer is dereferenced
        // next.
        ASSERT_EQ(set.encoder != nullptr, c.encoder.has_value());
        if (c.encoder) {
            EXPECT_EQ(set.encoder->configuration()->computeUnits, *c.encoder);
        }
        EXPECT_EQ(set.decoder->configuration()->computeUnits, c.rest);
        EXPECT_EQ(set.joint->configuration()->computeUnits, c.rest);
        // The set keeps the general units, not those chosen for a single model: in the second row
        // the encoder runs on cpuAndGPU while this still reads cpuAndNeuralEngine.
        EXPECT_EQ(set.configuration->computeUnits, c.configured.value_or(MLComputeUnits::cpuAndNeuralEngine));
        EXPECT_TRUE(logs.contains(c.logLine));
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST(AsrModelsComputeUnitsLabel, Labels) {
    // The last two values match no enumerator. They are printed with their number, sign included,
    // so an unexpected setting can still be read in a log.
    const std::pair<MLComputeUnits, const char*> cases[] = {
        {MLComputeUnits::cpuOnly, "cpuOnly"},
        {MLComputeUnits::cpuAndGPU, "cpuAndGPU"},
        {MLComputeUnits::all, "all"},
        {MLComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine"},
        {static_cast<MLComputeUnits>(7), "unknown(7)"},
        {static_cast<MLComputeUnits>(-1), "unknown(-1)"},
    };
    for (const auto& [units, label] : cases) EXPECT_EQ(AsrModels::computeUnitsLabel(units), label);
}

// load() treats the given directory as a neighbour: it takes the parent and appends the version's
// folder name. root()/other-name therefore leads to root()/parakeet-tdt-0.6b-v3, although
// other-name does not exist.
TEST_F(AsrModelsHubTest, TheVersionFolderBesideTheGivenDirectoryIsRead) {
    writeFolder(folder(AsrModelVersion::v3), AsrModelVersion::v3);
    ModelHub::setOfflineMode(true);
    // The second path ends in a separator. A plain parent_path() would strip just that and give
    // the v3 folder itself, so the lookup would go one level too deep.
    for (const fs::path& from : {root() / "other-name", folder(AsrModelVersion::v3) / ""}) {
        SCOPED_TRACE(from.string());
        const AsrModels set = AsrModels::load(from);
        EXPECT_EQ(set.vocabulary, kVocabulary);
        // The log shows the path as the caller gave it, not the folder that was read.
        EXPECT_TRUE(logs.contains("Loading ASR models from: " + from.string()));
    }
    EXPECT_FALSE(fs::exists(root() / "other-name"));
}

TEST_F(AsrModelsHubTest, LoadFailuresPassThrough) {
    const fs::path v3 = folder(AsrModelVersion::v3);
    writeFolder(v3, AsrModelVersion::v3);
    ModelHub::setOfflineMode(true);

    fs::remove(v3 / "parakeet_vocab.json");
    const auto missingVocabulary = hubtest::thrown<AsrModelsError>([&] { AsrModels::load(v3); });
    ASSERT_TRUE(missingVocabulary);
    EXPECT_EQ(missingVocabulary->description(),
              "ASR model 'parakeet_vocab.json' not found at: " + (v3 / "parakeet_vocab.json").string());

    // An unclosed array: the file exists but is not valid JSON, so the error differs from the
    // missing file above.
    hubtest::writeFile(v3 / "parakeet_vocab.json", "[");
    const auto brokenVocabulary = hubtest::thrown<AsrModelsError>([&] { AsrModels::load(v3); });
    ASSERT_TRUE(brokenVocabulary);
    EXPECT_EQ(brokenVocabulary->description(), "Failed to load ASR models: Vocabulary parsing failed");

    // The broken vocabulary is still in place, yet the error is now a DownloadError for the
    // missing model. Models are thus resolved before the vocabulary is parsed.
    fs::remove_all(v3 / "JointDecisionv3.mlmodelc");
    const auto missingJoint = hubtest::thrown<DownloadError>([&] { AsrModels::load(v3); });
    ASSERT_TRUE(missingJoint);
    EXPECT_EQ(missingJoint->kind(), DownloadError::Kind::modelMissing);
    EXPECT_TRUE(fs::exists(v3 / "Decoder.mlmodelc")) << "an offline failure keeps the cache";
}

TEST_F(AsrModelsHubTest, TheCtcHeadOfTheFusedSet) {
    // The head is looked for first inside the fused set's own folder, beside its other models.
    const fs::path local = folder(AsrModelVersion::tdtCtc110m) / "CtcHead.mlmodelc";
    struct Case {
        const char* name;
        bool localCopy;
        bool localCopyBroken;
        bool onTheHub;
        bool loaded;
        std::vector<std::string> logLines;
    };
    // The head is optional, so load() returns a set in each of these cases. A local copy that
    // fails to load is not final: the second row expects both messages, the failed local attempt
    // and then the failed lookup on the offline hub.
    const Case cases[] = {
        {"local", true, false, false, true, {"[Beta] Loaded CTC head model from local directory"}},
        {"broken local copy, hub offline",
         true,
         true,
         false,
         false,
         {"CTC head model found but failed to load: " + local.string(), "CTC head model not available: "}},
        {"from the CTC repository", false, false, true, true, {"[Beta] Loaded CTC head model from HF repo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        writeFolder(folder(AsrModelVersion::tdtCtc110m), AsrModelVersion::tdtCtc110m);
        if (c.localCopy) writeModel(local);
        // Removing just the program file leaves the bundle directory in place, so the head is
        // found and then fails to load, which is a different path from not being found.
        if (c.localCopyBroken) fs::remove(local / "model.mil");
        if (c.onTheHub) {
            // The downloaded head comes from the separate CTC repository, which the fixture does
            // not publish; the repository of the fused set has no head.
            const std::string remote = Repo(Repo::parakeetCtc110m).remotePath();
            for (const char* bundle : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "CtcHead.mlmodelc"}) {
                const fs::path written = published.path() / "ctc" / bundle;
                writeModel(written);
                hubtest::publishFolder(hub, remote, written, bundle);
            }
        }
        ModelHub::setOfflineMode(!c.onTheHub);
        logs.clear();
        const AsrModels set =
            AsrModels::load(folder(AsrModelVersion::tdtCtc110m), configurationWith(MLComputeUnits::cpuAndGPU),
                            AsrModelVersion::tdtCtc110m);
        ASSERT_EQ(set.ctcHead != nullptr, c.loaded);
        if (c.loaded) {
            // The head runs on the units of the caller's configuration.
            EXPECT_EQ(set.ctcHead->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
        }
        EXPECT_FALSE(set.encoder);
        for (const auto& line : c.logLines) EXPECT_TRUE(logs.contains(line)) << line;
    }
}

TEST_F(AsrModelsHubTest, DownloadLeavesACompleteFolderAlone) {
    const fs::path defaults = defaultFolder(AsrModelVersion::v3);
    writeFolder(defaults, AsrModelVersion::v3);
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), defaults);
    // Without arguments, download() means v3 in the default cache folder. The hub is online here,
    // so the empty request list shows that the files on disk were enough.
    EXPECT_EQ(AsrModels::download(), defaults);
    EXPECT_TRUE(logs.contains("ASR models already present at: " + defaults.string()));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AsrModelsHubTest, DownloadFetchesWhatIsMissing) {
    const AsrModelVersion v3 = AsrModelVersion::v3;
    const std::string remote = asr_model_version::repository(v3).remotePath();

    // Complete for int8 but without the int4 encoder.
    writeFolder(folder(v3), v3);
    // The folder now satisfies int8 but not int4, so completeness has to be judged for the
    // requested precision.
    fs::remove_all(folder(v3) / "EncoderInt4.mlmodelc");
    EXPECT_EQ(AsrModels::download(folder(v3), false, v3, ParakeetEncoderPrecision::int4), folder(v3));
    EXPECT_GT(fetches(v3, "EncoderInt4.mlmodelc/"), 0u);
    // The int8 encoder is not fetched again, nor is it needed for int4.
    EXPECT_EQ(fetches(v3, "Encoder.mlmodelc/"), 0u);
    EXPECT_TRUE(AsrModels::modelsExist(folder(v3), v3, ParakeetEncoderPrecision::int4));
    EXPECT_TRUE(logs.contains("Successfully downloaded ASR models"));

    // Every model present, the vocabulary missing: the hub finds nothing to
    // fetch and the vocabulary comes directly.
    fs::remove(folder(v3) / "parakeet_vocab.json");
    // The first download has already made requests, and the counts below are meant for the second
    // one alone.
    hub.clearRequests();
    AsrModels::download(folder(v3), false, v3);
    EXPECT_EQ(hub.requestCount(LocalHub::treeTarget(remote)), 0u);
    EXPECT_EQ(fetches(v3, "parakeet_vocab.json"), 1u);
    EXPECT_EQ(hubtest::readFile(folder(v3) / "parakeet_vocab.json"),
              hubtest::readFile(published.path() / folderOf(v3) / "parakeet_vocab.json"));
    EXPECT_TRUE(logs.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    // The vocabulary is a 25-byte file, which comes to 0 in whole kilobytes.
    EXPECT_TRUE(logs.contains("Downloaded vocabulary parakeet_vocab.json (0 KB)"));

    // Forced with nothing there: as when everything is missing.
    const fs::path v2 = folder(AsrModelVersion::v2);
    EXPECT_EQ(AsrModels::download(v2, true, AsrModelVersion::v2), v2);
    EXPECT_TRUE(AsrModels::modelsExist(v2, AsrModelVersion::v2, ParakeetEncoderPrecision::int8));
}

TEST_F(AsrModelsHubTest, ForceRemovesOnlyTheFolderItFills) {
    const AsrModelVersion ja = AsrModelVersion::tdtJa;
    // The directory passed to download() is not the one it fills. For "abc" the models go to the
    // sibling parakeet-ja, so force must clear that sibling and leave the caller's directory
    // untouched.
    const fs::path callers = root() / "abc";
    hubtest::writeFile(callers / "keep.txt", "the caller's own file");
    writeFolder(folder(ja), ja);
    // A file that is not published, so a later download cannot bring it back. Its presence tells
    // whether the folder was kept or removed.
    hubtest::writeFile(folder(ja) / "stale.txt", "from an old download");

    // Without force, the complete folder beside "abc" is found and kept.
    EXPECT_EQ(AsrModels::download(callers, false, ja), callers);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(folder(ja) / "stale.txt"));

    // The return value is the directory that was passed in, even though the files land beside it.
    // It can be given to modelsExist() as it is, which applies the same sibling rule.
    EXPECT_EQ(AsrModels::download(callers, true, ja), callers);
    EXPECT_TRUE(fs::exists(callers / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder(ja) / "stale.txt"));
    EXPECT_GT(fetches(ja, "Jointerv2.mlmodelc/"), 0u);
    EXPECT_TRUE(AsrModels::modelsExist(callers, ja, ParakeetEncoderPrecision::int8));
}

TEST_F(AsrModelsHubTest, DownloadAndLoad) {
    // Starts from an empty cache, so the models are first fetched into the sibling folder and then
    // loaded from there. "abc" is never created.
    const AsrModels set = AsrModels::downloadAndLoad(root() / "abc", nullptr, AsrModelVersion::tdtJa);
    EXPECT_EQ(set.version, AsrModelVersion::tdtJa);
    EXPECT_EQ(set.vocabulary, kVocabulary);
    EXPECT_TRUE(fs::exists(folder(AsrModelVersion::tdtJa) / "Decoderv2.mlmodelc"));
    EXPECT_FALSE(fs::exists(root() / "abc"));
}

TEST_F(AsrModelsHubTest, ModelsExist) {
    // The version's pattern sits in a parent directory and in upper case. The queried path ends in
    // "models", so the version has to be inferred from the whole path and not just its last
    // element.
    const fs::path ja = temp.path() / "u" / "PARAKEET-JA";
    writeFolder(ja / "parakeet-ja", AsrModelVersion::tdtJa);
    const fs::path plain = temp.path() / "plain";
    writeFolder(plain / "parakeet-tdt-0.6b-v3", AsrModelVersion::v3);
    // Leaves a v3 folder that is complete for int8 alone, which the two explicit precision checks
    // at the end tell apart.
    fs::remove_all(plain / "parakeet-tdt-0.6b-v3" / "EncoderInt4.mlmodelc");
    const fs::path noVocabulary = temp.path() / "no-vocabulary";
    writeFolder(noVocabulary / "parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m);
    // The models are all present, so the false result for this folder comes from the vocabulary
    // alone.
    fs::remove(noVocabulary / "parakeet-tdt-ctc-110m" / "parakeet_vocab.json");

    struct Case {
        // Path given to modelsExist(); its last element is replaced by the version's folder name,
        // so it need not exist.
        fs::path at;
        bool exists;
    };
    const Case inferred[] = {
        {ja / "models", true},                      // tdtJa, matched without regard to case
        {plain / "models", true},                   // no pattern: v3
        {plain / "parakeet-tdt-0.6b-v2", false},    // v2, whose folder is not there
        {noVocabulary / "parakeet-tdt-ctc-110m", false},
    };
    for (const auto& c : inferred) EXPECT_EQ(AsrModels::modelsExist(c.at), c.exists) << c.at;

    EXPECT_TRUE(AsrModels::modelsExist(plain / "x", AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    EXPECT_FALSE(AsrModels::modelsExist(plain / "x", AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AsrModelsHubTest, IsModelValidLoadsEveryModelOfTheDefaultFolder) {
    const AsrModelVersion fused = AsrModelVersion::tdtCtc110m;
    // Nothing has been written to the default folder yet. Validation reports false and does not
    // download, although the hub has the files; the final request check covers this call too.
    EXPECT_FALSE(AsrModels::isModelValid(fused));
    EXPECT_TRUE(logs.contains("Model validation failed: model files not found"));

    writeFolder(defaultFolder(fused), fused);
    EXPECT_TRUE(AsrModels::isModelValid(fused));

    // The decoder bundle still exists, so the check for files passes and the fault shows up when
    // the model is loaded. The log then names the model that failed.
    fs::remove(defaultFolder(fused) / "Decoder.mlmodelc" / "model.mil");
    EXPECT_FALSE(AsrModels::isModelValid(fused));
    EXPECT_TRUE(logs.contains("Model validation failed: Decoder - "));
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace ostrelline
