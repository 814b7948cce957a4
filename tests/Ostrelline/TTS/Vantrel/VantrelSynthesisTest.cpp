/*
 * Tests Vantrel below the manager: the symbol table, durations and fade as plain functions, then
 * the synthesizer and the model store on written models. Tokens go through the encoder, whose
 * log-durations become frame counts; the total picks a synthesizer bucket, and noise from the seed
 * is added to the means before the audio is made, clamped and faded. The written models make the
 * mean a multiple of the token id, so single samples can be predicted. The store has to be loaded
 * before a synthesizer uses it, which the fixture's store() takes care of.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/SplitMix64.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelConstants.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelModelStore.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelResourceDownloader.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelSymbols.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelSynthesizer.hpp"
#include "VantrelTestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
using coreml::MLComputeUnits;
namespace fs = std::filesystem;

namespace {

template <typename Body>
VantrelError vantrelError(Body body) {
    auto error = hubtest::thrown<VantrelError>(body);
    return error ? *error : VantrelError::notInitialized();
}

// Keeps the models under a temporary folder and starts offline; a test that wants downloads
// switches offline mode off itself.
class VantrelTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        HubTest::SetUp();
        HFClient::setOfflineMode(true);
    }
    fs::path folder(VantrelVariant variant) const { return models / VantrelVariants::repo(variant).folderName(); }
    std::shared_ptr<VantrelModelStore> store(VantrelVariant variant, const vantreltest::EncoderOptions& options = {}) {
        // Each call writes the variant's set anew before loading it, so a later call with other
        // options replaces the files an earlier store was loaded from.
        vantreltest::writeModelSet(folder(variant), VantrelConstants::interChannels(variant), options);
        auto result = std::make_shared<VantrelModelStore>(variant, models, MLComputeUnits::cpuOnly);
        result->loadIfNeeded();
        return result;
    }

    fs::path models = temp.path() / "models";
};

}  // namespace

TEST(VantrelTables, SymbolsVariantsAndErrors) {
    EXPECT_EQ(VantrelSymbols::symbols().size(), 178u);
    // One key fewer than there are symbols, so one symbol is in the list twice and shares a single
    // id.
    EXPECT_EQ(VantrelSymbols::scalarToID().size(), 177u);
    // A 0 stands before, between and after the ids, so n ids become 2n + 1, and no ids still give
    // one token.
    EXPECT_EQ(VantrelSymbols::intersperse(std::vector<int32_t>{}), std::vector<int32_t>{0});
    EXPECT_EQ(VantrelSymbols::intersperse(std::vector<int32_t>{5}), (std::vector<int32_t>{0, 5, 0}));
    EXPECT_EQ(VantrelSymbols::intersperse(std::vector<int32_t>{5, 7}), (std::vector<int32_t>{0, 5, 0, 7, 0}));
    struct Row {
        const char* text;
        std::vector<int32_t> ids;
    };
    // Text is read scalar by scalar: a combining mark has an id of its own, and a scalar outside
    // the table, such as the euro sign, is dropped without an error.
    const Row rows[] = {
        {"ab?", {43, 44, 6}}, {"'", {176}}, {"\u20AC", {}}, {"a\u0329", {43, 175}}, {"_ \u1D7B", {0, 16, 177}},
    };
    for (const Row& row : rows) EXPECT_EQ(VantrelSymbols::sequence(row.text), row.ids) << row.text;

    EXPECT_EQ(VantrelVariants::parse("micro"), VantrelVariant::micro);
    EXPECT_EQ(VantrelVariants::parse("nano"), VantrelVariant::nano);
    // Names are matched with their case, and anything unknown gives no variant.
    EXPECT_EQ(VantrelVariants::parse("Micro"), std::nullopt);
    EXPECT_EQ(VantrelVariants::parse(""), std::nullopt);
    EXPECT_EQ(VantrelConstants::interChannels(VantrelVariant::micro), 192);
    EXPECT_EQ(VantrelConstants::interChannels(VantrelVariant::nano), 128);
    EXPECT_EQ(VantrelVariants::repo(VantrelVariant::nano).folderName(), "vantrel-v2-coreml/nano");

    const std::pair<VantrelError, const char*> errors[] = {
        {VantrelError::downloadFailed("x"), "Vantrel model download failed: x"},
        {VantrelError::modelFileNotFound("encoder.mlmodelc"), "Vantrel model file not found: encoder.mlmodelc"},
        {VantrelError::corruptedModel("a", "b"), "Vantrel model a failed to load: b"},
        {VantrelError::phonemizationFailed("p"), "Vantrel phonemization failed: p"},
        {VantrelError::inputProcessingFailed("i"), "Vantrel input processing failed: i"},
        {VantrelError::durationOverflow(2049, 2048),
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {VantrelError::predictionFailed("q"), "Vantrel CoreML prediction failed: q"},
        {VantrelError::notInitialized(), "Vantrel backend is not initialized; call initialize() first."},
    };
    for (const auto& [error, text] : errors) EXPECT_EQ(error.description(), text);
}

TEST(VantrelTables, DurationsAndFade) {
    struct Row {
        float logw, speed;
        int frames;
    };
    // The rows fit exp(logw) / speed rounded up: speed 0.5 turns 1 frame into 2, speed 2 gives 0.5
    // and so 1, and 3.5 becomes 4. Rounding up keeps even exp(-30) at one frame.
    for (const Row row : {Row{0, 1, 1}, Row{0, 0.5f, 2}, Row{0, 2, 1}, Row{-30, 1, 1}, Row{std::log(3.5f), 1, 4}}) {
        EXPECT_EQ(VantrelSynthesizer::durations(std::vector<float>{row.logw}, row.speed), std::vector<int>{row.frames})
            << row.logw << " " << row.speed;
    }
    const auto overflow = vantrelError([&] { VantrelSynthesizer::durations(std::vector<float>{20.0f}, 1); });
    EXPECT_EQ(overflow.kind(), VantrelError::Kind::durationOverflow);
    // exp(20) is about 485.2 million, so the error carries the real count and not one cut to a
    // limit.
    EXPECT_GT(overflow.frames(), 485000000);
    // A log-duration the encoder could not compute is its failure, not a long duration.
    for (const float logw : {std::nanf(""), INFINITY, -INFINITY}) {
        // The bad value is second, so the message must name token 1. Minus infinity is refused as
        // well, though exp would turn it into a harmless-looking 0.
        const auto error = vantrelError([&] { VantrelSynthesizer::durations(std::vector<float>{0.0f, logw}, 1); });
        EXPECT_EQ(error.kind(), VantrelError::Kind::predictionFailed) << logw;
        EXPECT_EQ(error.text(), "logw " + std::string(std::isnan(logw) ? "nan" : logw > 0 ? "inf" : "-inf") +
                                    " at token 1 is not finite");
    }

    // The ramp is 120 samples or half the length, whichever is less; for one sample that is 0, so
    // nothing changes.
    std::vector<float> one = {0.5f};
    VantrelSynthesizer::edgeFade(one);
    EXPECT_EQ(one, std::vector<float>{0.5f});
    std::vector<float> samples(200, 1.0f);
    VantrelSynthesizer::edgeFade(samples);
    EXPECT_EQ(samples.front(), 0.0f);
    EXPECT_EQ(samples.back(), 0.0f);
    // With 200 samples the ramp is 100 long: index 50 is half way up, 149 is its mirror, and 100
    // lies 99 steps from the end.
    EXPECT_FLOAT_EQ(samples[50], 0.5f);
    EXPECT_FLOAT_EQ(samples[149], 0.5f);
    EXPECT_FLOAT_EQ(samples[100], 0.99f);
    std::vector<float> odd(201, 1.0f);
    VantrelSynthesizer::edgeFade(odd);
    EXPECT_EQ(odd[100], 1.0f);  // the centre of an odd length is left alone
    std::vector<float> long500(500, 1.0f);
    VantrelSynthesizer::edgeFade(long500);
    // Here the ramp has its full 120 samples: index 60 is half way and 120 is the first at full
    // level.
    EXPECT_FLOAT_EQ(long500[60], 0.5f);
    EXPECT_EQ(long500[120], 1.0f);
}

TEST_F(VantrelTest, SynthesisThroughTheRuntime) {
    for (VantrelVariant variant : VantrelVariants::allCases()) {
        const VantrelSynthesizer synthesizer(store(variant), variant);
        // Interspersed, these are 0, 50, 0, 150, 0, 60, 0, with means of 0, 0.5, 0, 1.5, 0, 0.6
        // and 0.
        const std::vector<int32_t> tokens = VantrelSymbols::intersperse(std::vector<int32_t>{50, 150, 60});  // 7 tokens
        // Noise scale 0: the latent is each token's mean over its frames, 1 frame per token at speed 1.
        const auto audio = synthesizer.synthesize(tokens, 0, 1, 1);
        ASSERT_EQ(audio.size(), 7u * 256u);
        EXPECT_EQ(audio.front(), 0.0f);
        EXPECT_EQ(audio.back(), 0.0f);
        for (std::size_t t = 1; t < 6; ++t) {
            const float mean = static_cast<float>(tokens[t]) * 0.01f;
            // Reads the middle of each frame. The fade touches just the first and last 120
            // samples, so the frames from 1 to 5 are unchanged by it.
            EXPECT_FLOAT_EQ(audio[t * 256 + 128], std::min(mean, 1.0f)) << t;  // 1.5 is clamped to 1
        }
        // Half speed: two frames per token.
        EXPECT_EQ(synthesizer.synthesize(tokens, 0, 0.5f, 1).size(), 14u * 256u);

        // The same seed gives the same audio; seed 0 stands for the increment.
        const auto noisy = synthesizer.synthesize(tokens, 1, 1, 0);
        EXPECT_EQ(synthesizer.synthesize(tokens, 1, 1, 0x9e3779b97f4a7c15ULL), noisy);
        EXPECT_EQ(synthesizer.synthesize(tokens, 1, 1, 0), noisy);
        // Without this check the equalities above would also hold if the seed were ignored.
        EXPECT_NE(synthesizer.synthesize(tokens, 1, 1, 2), noisy);
    }
}

TEST_F(VantrelTest, SeededNoiseFillsChannelPairs) {
    // The synthesizer adds channel 1 to channel 0, so each pair's sine companion shows next to its
    // cosine; a small noise scale keeps the sum inside [-1, 1].
    vantreltest::writeModelSet(folder(VantrelVariant::nano), 128);
    // Replaces one synthesizer of the set just written, so it has to come after writeModelSet and
    // before the store loads.
    vantreltest::writeSynthesizer(folder(VantrelVariant::nano), 128, 256, 1);
    auto nano = std::make_shared<VantrelModelStore>(VantrelVariant::nano, models, MLComputeUnits::cpuOnly);
    nano->loadIfNeeded();
    const VantrelSynthesizer synthesizer(nano, VantrelVariant::nano);
    // Three tokens of id 0 have mean 0, so the audio is the scaled noise alone; three frames fit
    // the 256 bucket that was replaced.
    const auto audio = synthesizer.synthesize(std::vector<int32_t>{0, 0, 0}, 0.01f, 1, 42);
    // Frame 1: its first pair follows the 64 pairs of frame 0.
    SplitMix64 generator{42};
    // The top 24 bits plus one give 1 to 2^24, which a float holds exactly, so the result lies in
    // (0, 1]. Zero cannot occur, which the logarithm below needs.
    const auto uniform = [&] { return static_cast<float>((generator.next() >> 40) + 1) * 0x1.0p-24f; };
    // 128 channels take 128 draws per frame, two for each pair, so this moves the generator to the
    // start of frame 1. It fails if the noise is filled channel by channel instead.
    for (int value = 0; value < 128; ++value) (void)uniform();
    const float u1 = uniform(), u2 = uniform();
    // The Box-Muller transform: two uniform values give a radius and an angle, whose cosine and
    // sine fill the two channels of a pair.
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float expected = 0.01f * (r * std::cos(u2 * 6.283185f)) + 0.01f * (r * std::sin(u2 * 6.283185f));
    EXPECT_NEAR(audio[256 + 128], expected, 1e-6f);
}

TEST_F(VantrelTest, SynthesisFaults) {
    auto micro = store(VantrelVariant::micro);
    const VantrelSynthesizer synthesizer(micro, VantrelVariant::micro);
    // 512 is the largest token count allowed; one more is the first row below.
    EXPECT_EQ(synthesizer.synthesize(std::vector<int32_t>(512, 43), 0, 1, 0).size(), 512u * 256u);
    struct Row {
        std::function<void()> call;
        const char* description;
    };
    // The last row passes the token check and fails later: at speed 0.1 each of the 300 tokens
    // takes 10 frames.
    const Row rows[] = {
        {[&] { synthesizer.synthesize(std::vector<int32_t>(513, 43), 0, 1, 0); },
         "Vantrel input processing failed: token count 513 out of range (1...512)"},
        {[&] { synthesizer.synthesize(std::vector<int32_t>{}, 0, 1, 0); },
         "Vantrel input processing failed: token count 0 out of range (1...512)"},
        {[&] { synthesizer.synthesize(std::vector<int32_t>(300, 43), 0, 0.1f, 0); },
         "Predicted duration 3000 frames exceeds the largest bucket (2048); shorten the input chunk."},
    };
    for (const Row& row : rows) EXPECT_EQ(vantrelError(row.call).description(), row.description);
    // NaN needs a row of its own, because every ordered comparison with it is false and a plain
    // test for speed <= 0 would let it pass.
    for (float speed : {0.0f, -1.0f, std::nanf(""), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(vantrelError([&] { synthesizer.synthesize(std::vector<int32_t>{43}, 0, speed, 0); }).kind(),
                  VantrelError::Kind::inputProcessingFailed);
    }

    struct ModelRow {
        vantreltest::EncoderOptions options;
        const char* description;
    };
    // exp(-200) underflows to 0 in float, so rounding up cannot save it as it does exp(-30), and
    // five tokens add up to no frames.
    const ModelRow modelRows[] = {
        {{.logw = -200}, "Vantrel input processing failed: predicted zero total duration"},
        {{.shortLogw = true}, "Vantrel CoreML prediction failed: output 'logw' holds 4 values, expected at least 5"},
        {{.integerLogw = true}, "Vantrel CoreML prediction failed: unsupported dtype for 'logw'"},
    };
    for (const ModelRow& row : modelRows) {
        // A new store for each row, since store() writes the encoder with that row's options.
        const VantrelSynthesizer faulty(store(VantrelVariant::nano, row.options), VantrelVariant::nano);
        EXPECT_EQ(vantrelError([&] { faulty.synthesize(std::vector<int32_t>(5, 43), 0, 1, 0); }).description(),
                  row.description);
    }
}

TEST_F(VantrelTest, StoreBucketsAndDownloads) {
    struct Row {
        long long frames;
        int bucket;
    };
    // The smallest bucket that holds the frames is taken: 256 still fits the first, 257 moves to
    // 384, and 1025 goes straight to 2048.
    for (const Row row : {Row{1, 256}, Row{0, 256}, Row{256, 256}, Row{257, 384}, Row{1024, 1024}, Row{1025, 2048},
                          Row{2048, 2048}}) {
        EXPECT_EQ(VantrelModelStore::bucketFor(row.frames), row.bucket) << row.frames;
    }
    const auto overflow = vantrelError([] { VantrelModelStore::bucketFor(2049); });
    EXPECT_EQ(overflow.frames(), 2049);
    EXPECT_EQ(overflow.maxFrames(), 2048);

    VantrelModelStore fresh(VantrelVariant::micro, models, MLComputeUnits::cpuOnly);
    // Nothing is loaded on demand before loadIfNeeded; both getters refuse.
    EXPECT_EQ(vantrelError([&] { fresh.encoder(); }).kind(), VantrelError::Kind::notInitialized);
    EXPECT_EQ(vantrelError([&] { fresh.synthesizer(1); }).kind(), VantrelError::Kind::notInitialized);

    // Nine files present: no download (offline).
    auto nano = store(VantrelVariant::nano);
    EXPECT_TRUE(logs.contains("Vantrel nano models found in cache at " + folder(VantrelVariant::nano).string()));
    EXPECT_TRUE(logs.contains("Vantrel nano encoder loaded from " + folder(VantrelVariant::nano).string()));
    const auto first = nano->synthesizer(300);
    EXPECT_EQ(first.frames, 384);
    EXPECT_TRUE(logs.contains("Vantrel nano synthesizer bucket f384 loaded"));
    // With the folder gone, only the model kept in memory can answer. 300 and 384 frames share a
    // bucket, so the same model must come back.
    fs::remove_all(folder(VantrelVariant::nano) / "synthesizer_f384.mlmodelc");
    EXPECT_EQ(nano->synthesizer(384).model, first.model);  // cached, the disk is not read again

    // One file missing: the whole repository is downloaded.
    HFClient::setOfflineMode(false);
    // Published from the local folder, so this has to run before the folder is removed.
    hubtest::publishFolder(hub, "Harrowmere/vantrel-v2-coreml", folder(VantrelVariant::nano), "nano");
    // The 384 model was deleted above and so is not among the published files; this adds an entry
    // for it.
    hub.addFile("Harrowmere/vantrel-v2-coreml", "nano/synthesizer_f384.mlmodelc/coremldata.bin", "");
    fs::remove_all(folder(VantrelVariant::nano));
    EXPECT_EQ(VantrelResourceDownloader::ensureModels(VantrelVariant::nano, models), folder(VantrelVariant::nano));
    EXPECT_TRUE(logs.contains("Downloading Vantrel nano CoreML models from HuggingFace\u2026"));
    EXPECT_TRUE(fs::exists(folder(VantrelVariant::nano) / "encoder.mlmodelc/model.mil"));

    // A missing encoder is named by its file name (a dangling link passes the presence check).
    fs::remove_all(folder(VantrelVariant::nano) / "encoder.mlmodelc");
    // The link's name is there although its target is not, so the check finds all the files and
    // the fault shows only when the encoder is loaded.
    fs::create_directory_symlink(temp.path() / "nowhere", folder(VantrelVariant::nano) / "encoder.mlmodelc");
    VantrelModelStore missing(VantrelVariant::nano, models, MLComputeUnits::cpuOnly);
    EXPECT_EQ(vantrelError([&] { missing.loadIfNeeded(); }).description(),
              "Vantrel model file not found: encoder.mlmodelc");

    HFClient::setOfflineMode(true);
    // No micro model has been written in this test, so the files would have to be downloaded,
    // which offline mode forbids.
    const auto failed = vantrelError([&] { VantrelResourceDownloader::ensureModels(VantrelVariant::micro, models); });
    EXPECT_EQ(failed.kind(), VantrelError::Kind::downloadFailed);
}
