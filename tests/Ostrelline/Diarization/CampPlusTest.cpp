// The CAM++ embedder through written model pairs: scaling, normalisation, packages, missing outputs and the hub.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "Ostrelline/Diarization/CampPlusEmbedder.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
using hubtest::thrown;

/// CamPlusPreprocessor: "waveform" [1, N] → "features" [1, N] = waveform / 32768.
/// CamPlusPlus: "feats" [1, N] → "embedding" [1, 192], value j = mean(feats) × (j + 1)
/// (in half precision when `halfOutput`).
void writePair(const fs::path& folder, bool packages = false, bool halfOutput = false) {
    ModelBuilder preprocessor;
    {
        auto& f = preprocessor.function();
        const Var waveform = f.input("waveform", "fp32", {1, -1});
        // The length must stay flexible, since the tests send 160, 1600 and 8000 samples through
        // the same pair of models.
        f.rangeShape("waveform", {{1, 1}, {1, -1}});
        f.output(f.op("mul", {{"x", waveform}, {"y", lit::f32(1.0 / 32768.0)}}, "fp32", {1, -1}, "features"));
    }
    ModelBuilder network;
    {
        auto& f = network.function();
        const Var feats = f.input("feats", "fp32", {1, -1});
        f.rangeShape("feats", {{1, 1}, {1, -1}});
        // Keeping the reduced axis gives shape [1, 1], which broadcasts against the 192 ramp
        // values to [1, 192].
        const Var mean = f.op("reduce_mean", {{"x", feats}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(true)}},
                              "fp32", {1, 1});
        std::vector<double> ramp(192);
        for (std::size_t j = 0; j < ramp.size(); ++j) ramp[j] = static_cast<double>(j + 1);
        // The output name belongs to whichever operation comes last: this product, or the cast
        // that follows it in half precision.
        const Var values = f.op("mul", {{"x", mean}, {"y", f.constant("fp32", {192}, ramp)}}, "fp32", {1, 192},
                                halfOutput ? "" : "embedding");
        f.output(halfOutput ? f.op("cast", {{"x", values}, {"dtype", lit::str("fp16")}}, "fp16", {1, 192}, "embedding")
                            : values);
    }
    // Both forms hold the same two networks; only the compiled .mlmodelc form counts for
    // modelsExist, as the package test shows.
    if (packages) {
        testsupport::writePackage(preprocessor, folder / "CamPlusPreprocessor.mlpackage");
        testsupport::writePackage(network, folder / "CamPlusPlus.mlpackage");
    } else {
        preprocessor.write(folder / "CamPlusPreprocessor.mlmodelc");
        network.write(folder / "CamPlusPlus.mlmodelc");
    }
}

/// The unit-length ramp 1, 2, …, 192.
std::vector<float> unitRamp() {
    // The squares of 1 to 192 add up to 2377760, so the length is about 1542 and the values run
    // from about 0.00065 to 0.1245. The network returns the ramp times the mean of its input, and
    // normalising cancels any positive mean, so each constant positive waveform should give this
    // vector whatever its level or length.
    std::vector<float> ramp(192);
    float squares = 0;
    for (std::size_t j = 0; j < ramp.size(); ++j) {
        ramp[j] = static_cast<float>(j + 1);
        squares += ramp[j] * ramp[j];
    }
    for (float& v : ramp) v /= std::sqrt(squares);
    return ramp;
}

// Runs the compiled models from waveform to unit vector, including the case where there is no
// length to divide by.
TEST(CampPlusTest, EmbeddingsAreUnitLengthAndZeroStaysFinite) {
    const testsupport::TemporaryDirectory dir("campplus");
    writePair(dir.path());
    EXPECT_TRUE(CampPlusModels::modelsExist(dir.path()));
    const CampPlusModels models = CampPlusModels::load(dir.path());
    // The two models are loaded with different compute units: the preprocessor stays on the CPU,
    // and the network may also use the GPU.
    EXPECT_EQ(models.preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.model->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    CampPlusEmbedder embedder(models);

    const std::vector<float> embedding = embedder.embed(std::vector<float>(1600, 0.25f));
    const std::vector<float> expected = unitRamp();
    ASSERT_EQ(embedding.size(), CampPlusEmbedder::embeddingDim);
    for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_NEAR(embedding[j], expected[j], 1e-6) << j;
    EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-5);

    // Silence gives a zero mean and thus an all-zero embedding. Dividing by its norm of 0 would
    // produce NaN, which would fail the equality below, so the zeros must come back unchanged.
    const std::vector<float> silent = embedder.embed(std::vector<float>(1600, 0.0f));
    ASSERT_EQ(silent.size(), 192u);
    for (const float v : silent) EXPECT_EQ(v, 0.0f);

    // A file goes through the converter at 16 kHz first.
    const fs::path file = dir.path() / "voice.wav";
    // Half a second of the same constant level. It is longer than the first waveform, yet the
    // expected direction is the same.
    velmora::testsupport::writeAudioFile(file, {std::vector<float>(8000, 0.25f)}, 16000);
    const std::vector<float> fromFile = embedder.embed(file);
    EXPECT_NEAR(CampPlusEmbedder::cosine(fromFile, expected), 1.0f, 1e-4);
}

// The function is a plain dot product over the shorter length: 100 × 1 × 0.5 = 50, with no
// division by the norms. The result is a true cosine only for unit-length inputs, such as the
// embedder's own output. An empty vector gives 0.
TEST(CampPlusTest, Cosines) {
    const std::vector<float> a(192, 1.0f), b(100, 0.5f);
    EXPECT_EQ(CampPlusEmbedder::cosine({}, a), 0.0f);
    EXPECT_EQ(CampPlusEmbedder::cosine(a, b), 50.0f);  // only the first 100 positions
    EXPECT_EQ(CampPlusEmbedder::cosine(b, a), 50.0f);
}

// Covers loading from packages and the errors that name a missing model or a missing output.
TEST(CampPlusTest, PackagesCompiledAndMissingPiecesNamed) {
    const testsupport::TemporaryDirectory packages("campplus-packages");
    writePair(packages.path(), /*packages=*/true, /*halfOutput=*/true);
    // Compiled models are absent here, yet the load below succeeds, so a false answer does not
    // mean that the folder is unusable.
    EXPECT_FALSE(CampPlusModels::modelsExist(packages.path()));
    CampPlusEmbedder embedder(CampPlusModels::load(packages.path()));
    const std::vector<float> embedding = embedder.embed(std::vector<float>(1600, 0.25f));
    // The network answers in half precision, so the embedder must convert the values, and rounding
    // calls for a wider tolerance than in the full-precision test.
    EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, unitRamp()), 1.0f, 1e-3);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(packages.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left.size(), 2u) << "no compiled copy left beside the packages";

    const testsupport::TemporaryDirectory empty("campplus-empty");
    // Both models are missing, but the error names the preprocessor, the first one required.
    const auto missing = thrown<ASRError>([&] { CampPlusModels::load(empty.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->description(), "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");

    // Builds a model that ignores its input and returns one [1, 192] array under the given name.
    // Only the pointer to the name is captured, which works because the callers pass string
    // literals.
    const auto answering = [](const char* name) {
        return std::make_shared<velmora::testsupport::ScriptedModel>([name](const coreml::MLFeatureProvider&) {
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set(name, coreml::MLMultiArray::make({1, 192}, coreml::MLMultiArrayDataType::float32));
            return out;
        });
    };
    struct Case {
        CampPlusModels models;
        const char* message;
    };
    // Each row breaks one stage. The second needs a correct "features" output, or the run would
    // stop before it reached the network.
    const Case cases[] = {
        {CampPlusModels(answering("fbank"), answering("embedding")), "CAM++ preprocessor produced no `features`"},
        {CampPlusModels(answering("features"), answering("output")), "CAM++ produced no `embedding`"},
    };
    for (const Case& c : cases) {
        CampPlusEmbedder scripted(c.models);
        const auto error = thrown<ASRError>([&] { scripted.embed(std::vector<float>(16, 0.1f)); });
        ASSERT_TRUE(error);
        // message() is the bare text, while description(), checked above, puts "ASR processing
        // failed: " in front of it.
        EXPECT_EQ(error->message(), c.message);
    }
}

// Publishes a compiled model pair on the test hub and redirects the data folder, so downloads need
// no real server and leave the user's own models alone.
class CampPlusHubTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The base must be set up first, because publishing below relies on its hub.
        hubtest::HubTest::SetUp();
        const testsupport::TemporaryDirectory source("campplus-source");
        writePair(source.path());
        hubtest::publishFolder(hub, Repo(Repo::campPlus).remotePath(), source.path());
    }
    // Built after the base class, whose temporary folder it uses, and kept for the whole test, so
    // each download and load resolves to the same place.
    hubtest::ScopedEnv dataHome{"XDG_DATA_HOME", (temp.path() / "data").string()};
};

// Goes through three states in order: nothing on disk, models present, and a forced download over
// existing models.
TEST_F(CampPlusHubTest, DownloadsWhenMissingOrForced) {
    const fs::path expected = temp.path() / "data" / "Ostrelline" / "Models" / "campplus";
    EXPECT_EQ(CampPlusModels::download(false), expected);
    EXPECT_TRUE(CampPlusModels::modelsExist(expected));
    EXPECT_TRUE(logs.contains("Downloading CAM++ models from HuggingFace..."));

    // Forgets the requests of the first download, so the empty list below proves that loading used
    // the copy on disk.
    hub.clearRequests();
    CampPlusEmbedder embedder = CampPlusEmbedder::load();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("CAM++ models already present at: " + expected.string()));
    EXPECT_TRUE(logs.contains("Loaded CAM++ speaker-embedding models"));
    EXPECT_EQ(embedder.embed(std::vector<float>(160, 0.5f)).size(), 192u);

    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // download. Its absence afterwards shows that a forced download replaces the folder and does
    // not merely overwrite the known files.
    std::ofstream(expected / "stale.bin") << "old";
    EXPECT_EQ(CampPlusModels::download(true), expected);
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(expected / "stale.bin"));
    EXPECT_TRUE(CampPlusModels::modelsExist(expected));
}

// The first call has to download; after the request list is cleared, the second must find the
// models on disk and contact the hub no more.
TEST_F(CampPlusHubTest, DownloadAndLoadFetchesOnceThenLoads) {
    const CampPlusModels models = CampPlusModels::downloadAndLoad();
    EXPECT_TRUE(logs.contains("Loaded CAM++ speaker-embedding models"));
    EXPECT_EQ(CampPlusEmbedder(models).embed(std::vector<float>(160, 0.5f)).size(), 192u);
    hub.clearRequests();
    (void)CampPlusModels::downloadAndLoad();
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace ostrelline
