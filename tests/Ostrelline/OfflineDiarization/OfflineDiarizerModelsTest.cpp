// The offline model set loaded offline from written model directories, and the PLDA parameters file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerModels.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;

namespace {

/// Offline mode on, the data home in a temporary folder, the set written to
/// <data home>/Ostrelline/Models/speaker-diarization.
class OfflineModelSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        HFClient::setOfflineMode(true);
        writeOfflineModelSet(repoFolder());
    }
    // The switch is set through a static call and outlives the fixture, so it is turned off again
    // for the tests that run after this one.
    void TearDown() override { HFClient::setOfflineMode(false); }

    fs::path root() const { return tmp.path() / "data" / "Ostrelline" / "Models"; }
    fs::path repoFolder() const { return root() / "speaker-diarization"; }

    // Must stay declared before dataHome, whose initializer reads tmp.path(). Members are
    // initialized in declaration order.
    testsupport::TemporaryDirectory tmp{"offline-models"};
    ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    LogCapture logs;
};

// Builds a configuration that asks for the given units, so a test can check which models follow
// the request.
std::shared_ptr<coreml::MLModelConfiguration> configurationWith(MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    configuration->allowLowPrecisionAccumulationOnGPU = false;
    return configuration;
}

}  // namespace

TEST_F(OfflineModelSetTest, DefaultsLoadFromTheModelsRootWithRequestedUnits) {
    struct Case {
        // Null stands for a call without arguments, which has to end up with the .all units.
        std::shared_ptr<coreml::MLModelConfiguration> configuration;
        MLComputeUnits units;
        const char* label;
    };
    const Case cases[] = {{nullptr, MLComputeUnits::all, ".all"},
                          {configurationWith(MLComputeUnits::cpuAndNeuralEngine), MLComputeUnits::cpuAndNeuralEngine,
                           ".cpuAndNeuralEngine"}};
    // Holds because dataHome points XDG_DATA_HOME at the temporary folder; the loads below pass no
    // directory and rely on it.
    EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), root());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, the second case could pass on lines logged by the first.
        logs.clear();
        const auto set = c.configuration ? OfflineDiarizerModels::load(std::nullopt, c.configuration)
                                         : OfflineDiarizerModels::load();
        EXPECT_EQ(set.segmentationModel->configuration()->computeUnits, c.units);
        EXPECT_EQ(set.embeddingModel->configuration()->computeUnits, c.units);
        EXPECT_EQ(set.pldaRhoModel->configuration()->computeUnits, c.units);
        // The filter bank model stays on the CPU whatever units the caller asks for.
        EXPECT_EQ(set.fbankModel->configuration()->computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(set.pldaPsi, std::vector<double>(128, 1.0));
        EXPECT_GT(set.compilationDuration, 0.0);
        EXPECT_TRUE(logs.contains("Loading offline diarization models from " + root().string()));
        // The expected text starts at the "s" that follows a measured time, since the number
        // itself changes from run to run.
        EXPECT_TRUE(logs.contains(std::string("s, computeUnits: segmentation/embedding/plda=") + c.label +
                                  ", fbank=.cpuOnly)"));
        EXPECT_TRUE(logs.contains("Offline diarization models ready (compile: "));
    }
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(MLComputeUnits::cpuAndGPU), ".cpuAndGPU");
    // 9 matches no named unit, so the label has to fall back to ".unknown".
    EXPECT_EQ(OfflineDiarizerModels::computeUnitsLabel(static_cast<MLComputeUnits>(9)), ".unknown");
}

TEST_F(OfflineModelSetTest, AMissingModelIsNamedAndNothingIsRemoved) {
    // Takes one model out of an otherwise complete set, so the error can be traced to that folder
    // by name.
    fs::remove_all(repoFolder() / "Embedding.mlmodelc");
    try {
        OfflineDiarizerModels::load(root());
        FAIL() << "loaded without the embedding model";
    } catch (const DownloadError& error) {
        EXPECT_NE(error.description().find("Embedding.mlmodelc"), std::string::npos) << error.description();
    }
    // Offline mode forbids a new download, so the models that are still there must survive the
    // failure.
    EXPECT_TRUE(fs::exists(repoFolder() / "Segmentation.mlmodelc"));
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. "));
}

TEST_F(OfflineModelSetTest, ParametersFileErrorsFailTheLoad) {
    // "psi" is present but lacks "data_base64", so the file is found and parsed and then fails in
    // decoding.
    writeText(repoFolder() / "plda-parameters.json", R"({"tensors":{"psi":{}}})");
    const auto error = errorOf([&] { OfflineDiarizerModels::load(root()); });
    EXPECT_EQ(error.description(), "Processing failed: Failed to decode PLDA psi parameters");
    EXPECT_TRUE(fs::exists(repoFolder() / "plda-parameters.json"));
}

// MARK: The parameters file

namespace {

/// Little-endian float32 bytes of 1.5 and -2.0.
const std::string kTwoValues = "AADAPwAAAMA=";

// The text goes into the JSON without escaping. A "\\n" in a C++ literal therefore reaches the
// parser as the JSON escape \n and becomes a real line break inside the base64 value.
std::string withData(const std::string& base64) {
    return R"({"tensors":{"psi":{"data_base64":")" + base64 + R"("}}})";
}

}  // namespace

TEST(PLDAParameters, DecodingTable) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> values;  // empty: the error below
        std::string error;
    };
    // Two errors are kept apart: this one for a wrong structure or bad base64, the next for data
    // that decodes properly but holds no whole value.
    const std::string decode = "Processing failed: Failed to decode PLDA psi parameters";
    const std::string empty = "Processing failed: PLDA psi tensor is empty";
    // A value takes four bytes and a remainder is dropped: 10 bytes give 10 / 4 = 2 values with 2
    // bytes left over, and 3 bytes give none, which is the "empty" error. Nine base64 characters
    // are two groups of four plus one, and that last one carries 6 bits, too few for a byte, so
    // the text is refused.
    const Case cases[] = {
        {"two values", withData(kTwoValues), {1.5, -2.0}, ""},
        {"10 bytes: two values", withData("AADAPwAAAMABAg=="), {1.5, -2.0}, ""},
        {"line breaks and blanks skipped", withData("AADA\\nPwAA\\r\\nAM A="), {1.5, -2.0}, ""},
        {"other keys ignored", R"({"x":1,"tensors":{"mu":[1],"psi":{"shape":[9],"data_base64":")" + kTwoValues +
                                   R"("}}})",
         {1.5, -2.0}, ""},
        {"3 bytes", withData("AQID"), {}, empty},
        {"empty text", withData(""), {}, empty},
        {"no data_base64", R"({"tensors":{"psi":{"data":"AQID"}}})", {}, decode},
        {"data_base64 a number", R"({"tensors":{"psi":{"data_base64":4}}})", {}, decode},
        {"tensors an array", R"({"tensors":[{"psi":{"data_base64":"AQID"}}]})", {}, decode},
        {"psi a string", R"({"tensors":{"psi":"AQID"}})", {}, decode},
        {"top level an array", R"([1, 2])", {}, decode},
        {"a lone 6-bit group", withData("AADAPwAAA"), {}, decode},
        {"padding before the end", withData("AA==AADAPwAA"), {}, decode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(c.text), c.values);
        } else {
            EXPECT_EQ(errorOf([&] { OfflineDiarizerModels::decodePLDAPsi(c.text); }).description(), c.error);
        }
    }
    // Text that is not complete JSON fails in the parser, and its JsonError comes through without
    // being turned into the decode message used in the table.
    EXPECT_THROW(OfflineDiarizerModels::decodePLDAPsi("{\"tensors\": "), platform::json::JsonError);
    // The writer the tests and the fuzz seeds use round-trips.
    EXPECT_EQ(OfflineDiarizerModels::decodePLDAPsi(pldaParametersJson({0.25f, 3.0f, -1.0f})),
              (std::vector<double>{0.25, 3.0, -1.0}));
}

TEST(PLDAParameters, SearchOrder) {
    const testsupport::TemporaryDirectory tmp("plda-search");
    const fs::path dir = tmp.path();
    // With no candidate present, the error names the directory that was searched.
    EXPECT_EQ(errorOf([&] { OfflineDiarizerModels::loadPLDAPsi(dir); }).description(),
              "Processing failed: PLDA parameters file not found in " + dir.string());
    // A folder of that name is no file.
    fs::create_directories(dir / "plda-parameters.json");
    // Listed from the lowest to the highest priority, each with its own value so the result shows
    // which file was read.
    const std::vector<std::pair<std::string, float>> candidates = {{"speaker-diarization-offline", 4.0f},
                                                                   {"speaker-diarization-coreml", 3.0f},
                                                                   {"speaker-diarization", 2.0f}};
    for (const auto& [folder, value] : candidates) {
        writeText(dir / folder / "plda-parameters.json", pldaParametersJson({value}));
        // Files from earlier rounds stay in place, so each new folder has to win over those before
        // it. In the last round 4, 3 and 2 are all on disk and 2 is returned.
        EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir), std::vector<double>{value}) << folder;
    }
    // The folder has to go before a file can take its name. That file, directly in the searched
    // directory, then wins over all three subfolders.
    fs::remove(dir / "plda-parameters.json");
    writeText(dir / "plda-parameters.json", pldaParametersJson({1.0f}));
    EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir), std::vector<double>{1.0});
}
