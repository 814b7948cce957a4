// The streaming Sortformer model wrapper: a written model through the runtime, scripted outputs, compute units, hub.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/OfflineSortformerModels.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::lit::str;

/// The fastV2_1 contract: the speaker probabilities are the chunk's first four bands, the embeddings the FIFO in
/// half precision, the chunk length passed through.
void buildStreamingModel(testsupport::ModelBuilder& model, bool withMetadata) {
    auto& f = model.function();
    auto chunk = f.input("chunk", "fp32", {1, 112, 128});
    auto chunkLengths = f.input("chunk_lengths", "int32", {1});
    f.input("spkcache", "fp32", {1, 188, 512});
    f.input("spkcache_lengths", "int32", {1});
    auto fifo = f.input("fifo", "fp32", {1, 40, 512});
    f.input("fifo_lengths", "int32", {1});
    // Row s holds a single 1 at column s, so output s of the linear op copies band s unchanged.
    // Speaker 2, for instance, sets pick[258] and reads band 2.
    std::vector<double> pick(4 * 128, 0.0);
    for (int s = 0; s < 4; ++s) pick[static_cast<std::size_t>(s * 128 + s)] = 1.0;
    f.output(f.op("linear", {{"x", chunk}, {"weight", f.constant("fp32", {4, 128}, pick)}}, "fp32", {1, 112, 4},
                  "speaker_preds_out"));
    // Echoing the length lets a test read back the number the wrapper wrote into the input array,
    // after any clamping.
    f.output(f.op("identity", {{"x", chunkLengths}}, "int32", {1}, "chunk_pre_encoder_lengths_out"));
    f.output(f.op("cast", {{"x", fifo}, {"dtype", str("fp16")}}, "fp16", {1, 40, 512}, "chunk_pre_encoder_embs_out"));
    if (withMetadata) {
        model.setUserDefined("chunk_len", "6");
        model.setUserDefined("chunk_left_context", "1");
        // The explicit plus sign must parse as 7; the runtime test expects it in third place of
        // the embedded config.
        model.setUserDefined("chunk_right_context", "+7");
        model.setUserDefined("fifo_len", "40");
        model.setUserDefined("spkcache_len", "188");
    }
}

/// A model whose outputs are the given arrays, whatever the inputs.
std::shared_ptr<velmora::testsupport::ScriptedModel> scripted(
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> outputs,
    std::map<std::string, std::string> metadata = {}) {
    coreml::MLModelDescription description;
    description.metadata.creatorDefined = std::move(metadata);
    // The lambda holds its own copy of the list, so the arrays live as long as the model. Each
    // prediction builds a new provider around those same arrays.
    return std::make_shared<velmora::testsupport::ScriptedModel>(description, [outputs](const coreml::MLFeatureProvider&) {
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& [name, array] : outputs) provider->set(name, array);
        return provider;
    });
}

std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, MLMultiArrayDataType type, std::vector<float> v) {
    return MLMultiArray::fromValues(std::move(shape), type, v);
}

}  // namespace

TEST(SortformerModels, WrittenModelRunsThroughTheRuntime) {
    // Declared before the models, so it is destroyed after them.
    velmora::testsupport::TemporaryDirectory tmp;
    testsupport::ModelBuilder model;
    buildStreamingModel(model, true);
    const fs::path package = testsupport::writePackage(model, tmp.path() / "Sortformer.mlpackage");
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerModels models = SortformerModels::load(config, package, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.mainModel()->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_GE(models.compilationDuration(), 0.0);
    // Field order is chunk length, left context, right context, FIFO length, cache length,
    // matching the strings written by buildStreamingModel.
    const SortformerModels::EmbeddedConfig expected{6, 1, 7, 40, 188};
    EXPECT_EQ(models.embeddedConfig(), expected);

    // The first chunk of a stream has no left context: 104 of 112 frames, the tail must read as zero.
    std::vector<float> chunk(104 * 128);
    // Each value is the frame number plus a quarter per band. Quarters are exact in float, so the
    // checks below can compare with EXPECT_EQ: frame 103, band 3 gives 103 + 0.75 = 103.75.
    for (int t = 0; t < 104; ++t)
        for (int b = 0; b < 128; ++b) chunk[static_cast<std::size_t>(t * 128 + b)] = static_cast<float>(t + b * 0.25);
    std::vector<float> fifo(50 * 512, 0.5f);  // longer than the array: cut to 40 rows
    fifo[0] = 1.25f;
    const auto out = models.runMainModel(chunk, 104, {}, 0, fifo, 40, config);
    ASSERT_EQ(out.predictions.size(), 112u * 4u);
    EXPECT_EQ(out.predictions[0], 0.0f);
    EXPECT_EQ(out.predictions[103 * 4 + 3], 103.75f);
    // Band 1 of a filled frame would be at least 0.25, so a zero here can only come from padding.
    for (int t = 104; t < 112; ++t) EXPECT_EQ(out.predictions[static_cast<std::size_t>(t * 4 + 1)], 0.0f);
    EXPECT_EQ(out.chunkLength, 104);
    ASSERT_EQ(out.chunkEmbeddings.size(), 40u * 512u);
    EXPECT_EQ(out.chunkEmbeddings[0], 1.25f);  // widened from half precision
    // The last value belongs to row 39, the last row that fits. It must still be the caller's 0.5,
    // not padding.
    EXPECT_EQ(out.chunkEmbeddings.back(), 0.5f);

    // A second, shorter step clears what the first left behind; a negative length counts as 0.
    const auto again = models.runMainModel(std::vector<float>(128, 2.0f), -3, {}, 0, {}, 0, config);
    EXPECT_EQ(again.chunkLength, 0);
    EXPECT_EQ(again.predictions[0], 2.0f);
    // Frame 1, band 0 was 1.0 in the first run, and this step supplies only frame 0. A zero proves
    // the old chunk contents do not leak into a shorter step.
    EXPECT_EQ(again.predictions[4], 0.0f);
    // The same check for the FIFO: the first run left 1.25 here, and the empty input must replace
    // it with zero.
    EXPECT_EQ(again.chunkEmbeddings[0], 0.0f);

    testsupport::ModelBuilder bare;
    buildStreamingModel(bare, false);
    // The constructor takes an already loaded model and a compilation time, bypassing load().
    // Without the metadata keys the embedded config is absent, which is not an error.
    const SortformerModels plain(config, coreml::MLModel::load(bare.write(tmp.path() / "Bare.mlmodelc")), 0.0);
    EXPECT_FALSE(plain.embeddedConfig().has_value());
}

TEST(SortformerModels, EmbeddedConfigNeedsEveryKeyAsAnInteger) {
    // The negative fifo_len is deliberate: parsing asks only for a whole number and applies no
    // range check, so -40 is returned as it stands.
    const std::map<std::string, std::string> good = {{"chunk_len", "340"}, {"chunk_left_context", "1"},
                                                     {"chunk_right_context", "40"}, {"fifo_len", "-40"},
                                                     {"spkcache_len", "188"}};
    struct Row {
        std::string key, value;
        bool parses;
    };
    // The first row has no key and changes nothing, which proves the base map parses. The others
    // each spoil one value: a word, an empty string, a leading space, a decimal, a number too
    // large for 64 bits (about 1e20 against a limit near 9.2e18) and a sign without digits.
    const std::vector<Row> rows = {{"", "", true},           {"fifo_len", "forty", false}, {"fifo_len", "", false},
                                   {"fifo_len", " 40", false}, {"fifo_len", "4.0", false},
                                   {"fifo_len", "99999999999999999999", false}, {"spkcache_len", "-", false}};
    for (const Row& row : rows) {
        // A fresh copy per row keeps one bad value from carrying over, so a failed parse can be
        // blamed on that row's key alone.
        auto metadata = good;
        if (!row.key.empty()) metadata[row.key] = row.value;
        const SortformerModels models(SortformerConfig::defaults(), scripted({}, metadata), 0.0);
        EXPECT_EQ(models.embeddedConfig().has_value(), row.parses) << row.key << "=" << row.value;
    }
    // An absent key is a separate case from the empty value tried above; both must leave the
    // config unset.
    auto missing = good;
    missing.erase("chunk_len");
    EXPECT_FALSE(SortformerModels(SortformerConfig::defaults(), scripted({}, missing), 0.0).embeddedConfig());
    EXPECT_EQ(SortformerModels(SortformerConfig::defaults(), scripted({}, good), 0.0).embeddedConfig()->fifoLen, -40);
}

TEST(SortformerModels, ANullModelIsRefusedAsALoadFailure) {
    // Reduces the caught error to its kind. If nothing was thrown the result is nullopt, so the
    // comparison fails cleanly instead of dereferencing an empty result.
    const auto kindOf = [](const std::function<void()>& make) {
        const auto error = hubtest::thrown<SortformerError>(make);
        return error ? std::optional(error->kind()) : std::nullopt;
    };
    EXPECT_EQ(kindOf([] { SortformerModels(SortformerConfig::defaults(), nullptr, 0.0); }),
              SortformerError::Kind::modelLoadFailed);
    EXPECT_EQ(kindOf([] { OfflineSortformerModels(OfflineSortformerConfig::offlineV2_1(), nullptr, 0.0); }),
              SortformerError::Kind::modelLoadFailed);
}

TEST(SortformerModels, OutputNamesAndTypes) {
    const auto f32 = MLMultiArrayDataType::float32;
    const auto f16 = MLMultiArrayDataType::float16;
    // The sample values are exact in both float32 and float16, so one set of expectations serves
    // the rows of either type.
    const auto preds = floats({1, 2}, f32, {0.25f, 0.75f});
    const auto length = floats({1}, MLMultiArrayDataType::int32, {3});
    const auto embs = floats({1, 2}, f32, {1.5f, -2.0f});
    const auto embs16 = floats({1, 2}, f16, {1.5f, -2.0f});
    using Outputs = std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>>;
    struct Row {
        Outputs outputs;
        std::string error;  // empty: runs
    };
    // Names with and without the _out suffix both work, even mixed. The element type counts too:
    // an array of the wrong type is treated as missing, as with half-precision speaker_preds or
    // float lengths. Half-precision embeddings are accepted under chunk_pre_encoder_embs_out but
    // not under the plain name, hence the different text in the last row.
    const std::vector<Row> rows = {
        {{{"speaker_preds_out", preds}, {"chunk_pre_encoder_lengths_out", length}, {"chunk_pre_encoder_embs_out", embs}}, ""},
        {{{"speaker_preds", preds}, {"chunk_pre_encoder_lengths", length}, {"chunk_pre_encoder_embs", embs}}, ""},
        {{{"speaker_preds", preds}, {"chunk_pre_encoder_lengths", length}, {"chunk_pre_encoder_embs_out", embs16}}, ""},
        {{{"speaker_preds", embs16}, {"chunk_pre_encoder_lengths", length}, {"chunk_pre_encoder_embs", embs}},
         "Inference failed: Missing speaker_preds or speaker_preds_out"},
        {{{"speaker_preds", preds}, {"chunk_pre_encoder_lengths", preds}, {"chunk_pre_encoder_embs", embs}},
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {{{"speaker_preds", preds}, {"chunk_pre_encoder_lengths", length}, {"chunk_pre_encoder_embs", embs16}},
         "Inference failed: Missing chunk_pre_encoder_embs_out"},
    };
    for (const Row& row : rows) {
        const SortformerModels models(SortformerConfig::defaults(), scripted(row.outputs), 0.0);
        try {
            const auto out = models.runMainModel({}, 0, {}, 0, {}, 0, SortformerConfig::defaults());
            // Reaching this point in a row that expects an error fails here, while a throw in a
            // row that should run fails in the catch, where the description is compared with an
            // empty string. Neither outcome can pass unnoticed.
            EXPECT_EQ(row.error, "");
            EXPECT_EQ(out.predictions, (std::vector<float>{0.25f, 0.75f}));
            EXPECT_EQ(out.chunkLength, 3);
            EXPECT_EQ(out.chunkEmbeddings, (std::vector<float>{1.5f, -2.0f}));
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.description(), row.error);
        }
    }
}

TEST(SortformerModels, InputsAreCutPaddedAndCounted) {
    // With no outputs scripted the run must end in an error, but only after the model was called.
    // The recorded call therefore still shows the inputs the wrapper prepared.
    const auto model = scripted({});
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerModels models(config, model, 0.0);
    EXPECT_THROW(models.runMainModel(std::vector<float>(200 * 128, 1.0f), 5000000000, std::vector<float>(10, 3.0f), 2,
                                     {}, 7, config),
                 SortformerError);
    const auto call = model->calls().at(0);
    const auto chunk = call->multiArrayValue("chunk");
    EXPECT_EQ(chunk->shape(), (std::vector<int64_t>{1, 112, 128}));
    // 200 frames were offered and 112 fit, so the very last element must hold real data.
    EXPECT_EQ(chunk->floatValue(112 * 128 - 1), 1.0f);
    const auto spkcache = call->multiArrayValue("spkcache");
    EXPECT_EQ(spkcache->shape(), (std::vector<int64_t>{1, 188, 512}));
    // The ten supplied values fill only part of the first 512-wide row; everything from index 10
    // on is zero.
    EXPECT_EQ(spkcache->floatValue(9), 3.0f);
    EXPECT_EQ(spkcache->floatValue(10), 0.0f);
    EXPECT_EQ(call->multiArrayValue("fifo")->shape(), (std::vector<int64_t>{1, 40, 512}));
    // 5000000000 does not fit the int32 input, so it saturates at the largest int32 rather than
    // wrapping.
    EXPECT_EQ(call->multiArrayValue("chunk_lengths")->intValue(0), 2147483647);
    // Cache and FIFO lengths are passed on as given and not derived from the data: ten values are
    // less than one row, yet the length stays 2, and the empty FIFO keeps its 7.
    EXPECT_EQ(call->multiArrayValue("spkcache_lengths")->intValue(0), 2);
    EXPECT_EQ(call->multiArrayValue("fifo_lengths")->intValue(0), 7);
    const SortformerConfig high = SortformerConfig::highContextV2_1();
    EXPECT_EQ(SortformerModels(high, model, 0.0).mainModel(), model);
}

TEST(SortformerModels, ComputeUnitsFromMemory) {
    velmora::testsupport::LogCapture logs;
    const std::uint64_t gib = 1ull << 30;
    // Integer arithmetic for 7.9 GiB, just under the 8 GiB boundary; multiplying before dividing
    // keeps the fraction.
    const std::uint64_t small = gib * 79 / 10;
    SortformerConfig palettized = SortformerConfig::highContextV2_1();
    palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    // Same settings as the preset but with no named variant, so the memory rule must not apply to
    // it.
    SortformerConfig handMade = SortformerConfig::highContextV2_1();
    handMade.modelVariant.reset();
    struct Row {
        SortformerConfig config;
        std::uint64_t memory;
        MLComputeUnits units;
    };
    // CPU only is chosen when three things hold together: a high-context variant, a precision
    // other than palettized, and memory below 8 GiB. Exactly 8 GiB already gets all units.
    const std::vector<Row> rows = {
        {SortformerConfig::highContextV2_1(), small, MLComputeUnits::cpuOnly},
        {SortformerConfig::highContextV2(), small, MLComputeUnits::cpuOnly},
        {SortformerConfig::highContextV2_1(), 8 * gib, MLComputeUnits::all},
        {palettized, small, MLComputeUnits::all},
        {SortformerConfig::fastV2_1(), small, MLComputeUnits::all},
        {handMade, small, MLComputeUnits::all},
    };
    for (const Row& row : rows) EXPECT_EQ(SortformerModels::recommendedComputeUnits(row.config, row.memory), row.units);
    // One warning for each of the two CPU-only rows and none for the other four.
    EXPECT_EQ(logs.count("Loading large fp16 "), 2u);
    EXPECT_TRUE(logs.contains(
        "Loading large fp16 highContextV2_1 head on a 7.9GB device with .cpuOnly to avoid the multi-minute ANE compile "
        "hang. Use SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits "
        "explicitly to override."));
    const auto configuration = SortformerModels::defaultConfiguration();
    EXPECT_TRUE(configuration->allowLowPrecisionAccumulationOnGPU);
}

class SortformerHubTest : public hubtest::HubTest {};

TEST_F(SortformerHubTest, LoadsTheVariantBundleThroughTheHub) {
    // The source and the cache are separate directories, so a bundle found in the cache must have
    // come through the hub.
    velmora::testsupport::TemporaryDirectory source;
    velmora::testsupport::TemporaryDirectory cache;
    testsupport::ModelBuilder model;
    buildStreamingModel(model, true);
    const fs::path written = model.write(source.path() / "model.mlmodelc");
    // The published path has to match what the loader derives from the variant and the precision,
    // so changing either in the config below means changing this path.
    hubtest::publishFolder(hub, "Harrowmere/diar-streaming-sortformer-coreml", written,
                           "v3/palettized/Sortformer_v2.1.mlmodelc");
    SortformerConfig config = SortformerConfig::fastV2_1();
    config.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    const SortformerModels models = SortformerModels::loadFromHuggingFace(config, cache.path());
    EXPECT_TRUE(fs::exists(cache.path() / "sortformer/v3/palettized/Sortformer_v2.1.mlmodelc"));
    EXPECT_EQ(models.mainModel()->configuration()->computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(models.embeddedConfig().has_value());

    // Without a variant there is no bundle to choose, so loading must fail even though the cache
    // is already filled.
    config.modelVariant.reset();
    const auto error = hubtest::thrown<SortformerError>([&] { SortformerModels::loadFromHuggingFace(config, cache.path()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
}

}  // namespace ostrelline
