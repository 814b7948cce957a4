/*
 * Runs the synthesis chain on small written models whose arithmetic is simple enough to predict
 * the audio sample by sample. A fixture writes the bundles to a temporary cache, a store loads
 * them, and a synthesizer built on that store turns token ids, a reference mel and a seed into
 * audio. The final written model joins its inputs end to end, so each stage can be read at a known
 * offset in the result. Other tests cover bucket choice, compute units, size checks, and what the
 * store keeps after an unload or a failed load.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"

#include <filesystem>
#include <functional>
#include <numeric>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "StyleTTS2TestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
using coreml::MLComputeUnits;
namespace fs = std::filesystem;

namespace {

using Store = StyleTTS2ModelStore;

/// 80 bands of 3 frames: band b, frame f holds b / 10 + f (so a band's mean is b / 10 + 1).
std::vector<float> referenceMel() {
    // 80 bands times 3 frames, stored band by band, so the frames of one band lie next to each
    // other.
    std::vector<float> mel(240);
    for (int b = 0; b < 80; ++b)
        for (int f = 0; f < 3; ++f) mel[static_cast<std::size_t>(b * 3 + f)] = static_cast<float>(b) / 10 + f;
    return mel;
}

/// The written models' audio for these ids, before the tail trim: ref (128), har (F), x_pre (1024 F).
struct Expected {
    std::vector<float> shiftedTokens;  // the aligned, shifted token ids, F values
    // Unlike the layout above, this count already has the 50 trimmed samples taken off.
    std::size_t length = 0;
};

// Repeats each id for as many frames as its duration, then shifts the row with StyleTTS2GlueOps.
// The ids {0, 50, 83, 16, 0} last 2, 4, 4, 4 and 2 frames, 16 in all.
Expected expectedFor(const std::vector<int32_t>& ids) {
    std::vector<int> asInts(ids.begin(), ids.end());
    std::vector<float> aligned;
    for (std::size_t j = 0; j < ids.size(); ++j)
        aligned.insert(aligned.end(), static_cast<std::size_t>(styletts2test::expectedDurations(asInts)[j]),
                       static_cast<float>(ids[j]));
    Expected e;
    e.shiftedTokens = StyleTTS2GlueOps::hifiganShift(aligned, 1, static_cast<int>(aligned.size()));
    // For 16 frames this is 128 + 16 + 16384 - 50 = 16478 samples.
    e.length = 128 + aligned.size() + 1024 * aligned.size() - 50;
    return e;
}

class StyleTTS2SynthesizerTest : public hubtest::HubTest {
protected:
    void SetUp() override {
        // The base fixture is set up first, so that the offline setting below is made on top of
        // whatever it prepares.
        HubTest::SetUp();
        HFClient::setOfflineMode(true);  // everything comes from the written cache
    }
    // Writes the base bundles again on each call, so a test that wants different options first
    // removes the folder. Bucket bundles are not written here and have to be added separately.
    std::shared_ptr<Store> loadedStore(const styletts2test::ModelOptions& options = {},
                                       MLComputeUnits units = MLComputeUnits::cpuOnly) {
        styletts2test::writeBaseModels(repo, options);
        auto store = std::make_shared<Store>(models, units);
        store->loadIfNeeded();
        return store;
    }
    template <typename Body>
    StyleTTS2Error errorOf(Body body) {
        auto error = hubtest::thrown<StyleTTS2Error>(body);
        // A body that throws nothing yields notInitialized, so a caller expecting another kind
        // sees a failed comparison and not an access to an empty result.
        return error ? *error : StyleTTS2Error::notInitialized();
    }

    fs::path models = temp.path() / "models";
    fs::path repo = models / "styletts2";
    std::vector<float> mel = referenceMel();
};

}  // namespace

TEST_F(StyleTTS2SynthesizerTest, RunsTheChainThroughTheRuntime) {
    const StyleTTS2Synthesizer synthesizer(loadedStore());
    const std::vector<int32_t> ids = {0, 50, 83, 16, 0};
    const Expected expected = expectedFor(ids);

    // alpha = beta = 0: the decoders see the reference style unchanged.
    const auto audio = synthesizer.synthesize(ids, mel, 3, 0, 0, 1);
    ASSERT_EQ(audio.size(), expected.length);
    EXPECT_TRUE(logs.contains("StyleTTS2 alignment: 5 tokens \u2192 16 frames"));
    // The reference encoder adds k to the mean of band k % 80. For k = 81 that is band 1, with
    // mean 1.1, giving 82.1.
    for (int k = 0; k < 128; ++k) EXPECT_FLOAT_EQ(audio[static_cast<std::size_t>(k)], (k % 80) / 10.0f + 1 + k) << k;
    // From here the offsets follow the joined inputs: 128 style values, then one harmonic value
    // per frame, then the 512 rows of x_pre laid out flat.
    const std::size_t frames = expected.shiftedTokens.size();
    for (std::size_t t = 0; t < frames; ++t) {
        EXPECT_EQ(audio[128 + t], 2 * expected.shiftedTokens[t]) << t;       // har: both d channels summed
        EXPECT_EQ(audio[128 + frames + t], expected.shiftedTokens[t]) << t;  // x_pre row 0, first copy
        // Each x_pre row holds the frames twice, so the second copy of row 0 starts one frame
        // count further on.
        EXPECT_EQ(audio[128 + 2 * frames + t], expected.shiftedTokens[t]) << t;
    }

    // alpha = 1: the sampled style, from the seeded noise and the padded BERT features.
    const auto sampled = synthesizer.synthesize(ids, mel, 3, 1, 1, 0);
    StyleTTS2NoiseSource noise(0);
    // The draw order has to match the synthesizer's: 256 initial values, then 1024 for the four
    // auxiliary steps, from one generator. Swapping the two calls would change both arrays.
    const auto init = noise.nextGaussianArray(256);
    const auto aux = noise.nextGaussianArray(1024);
    // The ids add up to 149 and the five mask ones bring the total to 154, which the written
    // sampler adds to each style value.
    const float embedding = 0 + 50 + 83 + 16 + 0 + 5;  // the ids and N ones of the mask; the padding adds nothing
    for (std::size_t k = 0; k < 128; ++k) {
        const float expectedValue = init[k] + (((aux[k] + aux[256 + k]) + aux[512 + k]) + aux[768 + k]) + embedding;
        EXPECT_NEAR(sampled[k], expectedValue, 1e-4f) << k;
    }
    // Seed 0 and this constant must produce identical audio, while seed 1 must not.
    EXPECT_EQ(synthesizer.synthesize(ids, mel, 3, 1, 1, 0xdeadbeefcafebabeULL), sampled);
    EXPECT_NE(synthesizer.synthesize(ids, mel, 3, 1, 1, 1), sampled);
}

TEST_F(StyleTTS2SynthesizerTest, TokenBuckets) {
    struct Row {
        int tokens;
        int padded;
    };
    // The rows sit on the edges of the sizes 57, 64, 128 and 256. A count takes the smallest size
    // that holds it, so 57 still fits the first and 58 moves up to 64.
    for (const Row row : {Row{1, 57}, Row{57, 57}, Row{58, 64}, Row{64, 64}, Row{65, 128}, Row{256, 256}}) {
        EXPECT_EQ(Store::paddedTokens(row.tokens), row.padded) << row.tokens;
    }
    EXPECT_EQ(errorOf([] { Store::paddedTokens(257); }).tokenCount(), 257);

    styletts2test::writeBucketModels(repo, 64);
    auto store = loadedStore();
    // Up to 57 tokens the store hands out its base models themselves, without a separate bucket
    // load.
    EXPECT_EQ(store->bertModel(57), store->bert());
    EXPECT_EQ(store->samplerModel(57), store->fusedDiffusionSampler());
    const StyleTTS2Synthesizer synthesizer(store);
    // 58 is the first length that no longer fits the base models, so this run has to load the
    // 64-token bundles.
    std::vector<int32_t> ids(58, 50);
    const auto audio = synthesizer.synthesize(ids, mel, 3, 1, 1, 3);
    EXPECT_EQ(audio.size(), expectedFor(ids).length);
    StyleTTS2NoiseSource noise(3);
    // Drawing one value and then 255 more leaves the generator where a single draw of 256 would,
    // ready for the auxiliary noise.
    const float first = noise.nextGaussian();
    (void)noise.nextGaussianArray(255);
    const auto aux = noise.nextGaussianArray(1024);
    // The ids and the mask add 58 * 50 + 58 = 2958. Neighbouring fp32 values are about 0.00024
    // apart at that size, so the 1e-4 tolerance of the chain test would be too tight.
    EXPECT_NEAR(audio[0], first + (((aux[0] + aux[256]) + aux[512]) + aux[768]) + 58 * 50 + 58, 1e-2f);
    EXPECT_TRUE(logs.contains("Loaded bert_fp16_t64.mlmodelc"));
    EXPECT_TRUE(logs.contains("Loaded fused_diffusion_sampler_fp16_t64.mlmodelc"));

    // Cached: the files may go, no download is asked for (the hub is offline).
    const auto bucketBert = store->bertModel(60);
    fs::remove_all(repo / "bert_fp16_t64.mlmodelc");
    fs::remove_all(repo / "fused_diffusion_sampler_fp16_t64.mlmodelc");
    EXPECT_EQ(store->bertModel(60), bucketBert);
    EXPECT_NO_THROW(synthesizer.synthesize(std::vector<int32_t>(60, 50), mel, 3, 0.3f, 0.7f, 0));

    // No bucket fits: refused before any model runs (an unloaded store would say notInitialized).
    const StyleTTS2Synthesizer unloaded(std::make_shared<Store>(models, MLComputeUnits::cpuOnly));
    const auto error = errorOf([&] { unloaded.synthesize(std::vector<int32_t>(257, 50), mel, 3, 0, 0, 0); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    // A loaded store refuses an oversized count in the same way, when asked for the model
    // directly.
    EXPECT_EQ(errorOf([&] { store->samplerModel(300); }).tokenCount(), 300);
}

TEST_F(StyleTTS2SynthesizerTest, RefusesInputsAndOutputsThatContradictTheirSizes) {
    const StyleTTS2Synthesizer synthesizer(loadedStore());
    const std::vector<int32_t> ids = {0, 50, 0};
    struct Row {
        const char* stage;
        std::function<void()> call;
    };
    // The three inputs are an empty token list, an empty mel with 0 frames, and a mel of 240
    // values declared as 2 frames, which would need 160.
    const Row rows[] = {
        {"input", [&] { synthesizer.synthesize({}, mel, 3, 0, 0, 0); }},
        {"input", [&] { synthesizer.synthesize(ids, {}, 0, 0, 0, 0); }},
        {"input", [&] { synthesizer.synthesize(ids, mel, 2, 0, 0, 0); }},
    };
    for (const Row& row : rows) {
        const auto error = errorOf(row.call);
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
        EXPECT_EQ(error.text(), row.stage);
    }
    // The alignment message is missing, so the bad input was turned away before the chain got that
    // far.
    EXPECT_FALSE(logs.contains("StyleTTS2 alignment"));

    struct ModelRow {
        styletts2test::ModelOptions options;
        StyleTTS2Error::Kind kind;
        const char* description;
    };
    // The ids {0, 50, 0} last 2 + 4 + 2 = 8 frames. The decoder output should therefore hold 1024
    // * 8 = 8192 values, and the short variant holds half of that.
    const ModelRow modelRows[] = {
        {{.bertThirdOutput = true}, StyleTTS2Error::Kind::inferenceFailed,
         "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {{.shortXPre = true}, StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 decoder_pre tensor shape mismatch: expected 8192 values, got 4096 values"},
        {{.refStyleSize = 255}, StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 ref_encoder tensor shape mismatch: expected 256 values, got 255 values"},
    };
    for (const ModelRow& row : modelRows) {
        // Clearing the folder makes each row start from bundles written with its own options and
        // nothing left from the row before.
        fs::remove_all(repo);
        const StyleTTS2Synthesizer faulty(loadedStore(row.options));
        const auto error = errorOf([&] { faulty.synthesize(ids, mel, 3, 0, 0, 0); });
        EXPECT_EQ(error.kind(), row.kind);
        EXPECT_EQ(error.description(), row.description);
    }
}

TEST_F(StyleTTS2SynthesizerTest, StoreComputeUnitsAndLoading) {
    styletts2test::writeBucketModels(repo, 128);
    using B = Store::BaseModel;
    // The second field holds the units a model gets when CPU and GPU are requested. A CPU-only
    // request overrides it for every row.
    struct Row {
        B model;
        MLComputeUnits gpu;
    };
    const Row rows[] = {
        {B::textEncoder, MLComputeUnits::cpuOnly},        {B::bert, MLComputeUnits::all},
        {B::refEncoder, MLComputeUnits::cpuAndGPU},       {B::fusedDiffusionSampler, MLComputeUnits::all},
        {B::durationPredictor, MLComputeUnits::cpuOnly},  {B::fusedF0nHarSource, MLComputeUnits::cpuOnly},
        {B::decoderPre, MLComputeUnits::cpuAndNeuralEngine}, {B::decoderUpsample, MLComputeUnits::cpuOnly},
    };
    for (MLComputeUnits requested : {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU}) {
        auto store = loadedStore({}, requested);
        const bool cpu = requested == MLComputeUnits::cpuOnly;
        for (const Row& row : rows) {
            EXPECT_EQ(store->base(row.model)->configuration()->computeUnits, cpu ? MLComputeUnits::cpuOnly : row.gpu)
                << Store::fileName(row.model);
        }
        // 100 tokens select the 128 bucket, whose two models follow the same choice as the base
        // bert and sampler.
        EXPECT_EQ(store->bertModel(100)->configuration()->computeUnits, cpu ? MLComputeUnits::cpuOnly : MLComputeUnits::all);
        EXPECT_EQ(store->samplerModel(100)->configuration()->computeUnits,
                  cpu ? MLComputeUnits::cpuOnly : MLComputeUnits::all);
    }

    // A second load neither checks the download nor logs.
    auto store = loadedStore();
    // The first load has logged its models, so the log is emptied to make silence on the second
    // call meaningful.
    logs.clear();
    store->loadIfNeeded();
    EXPECT_TRUE(logs.messages().empty());

    // After unload: nothing is handed out, and buckets load again.
    const auto before = store->bertModel(100);
    store->unload();
    EXPECT_EQ(errorOf([&] { store->textEncoder(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    // A bucket model loads on request even while the base models are gone; those need another
    // loadIfNeeded().
    const auto again = store->bertModel(100);
    EXPECT_NE(again, before);
    store->loadIfNeeded();
    EXPECT_NO_THROW(store->decoderUpsample());
}

TEST_F(StyleTTS2SynthesizerTest, ABucketLoadAcrossAnUnloadIsNotKept) {
    styletts2test::writeBucketModels(repo, 128);
    auto store = loadedStore();
    Store::Model during;
    {
        // unload() runs while the bucket's bundle is being loaded.
        velmora::testsupport::LogTrigger unload("Loaded bert_fp16_t128", [&] { store->unload(); });
        during = store->bertModel(100);
        EXPECT_TRUE(unload.fired());
    }
    // The caller still gets its model, but the unloaded store does not keep it.
    ASSERT_TRUE(during);
    // Without this the line from the first load would satisfy the check below, even if nothing had
    // been loaded again.
    logs.clear();
    const auto again = store->bertModel(100);
    EXPECT_NE(again, during);
    EXPECT_TRUE(logs.contains("Loaded bert_fp16_t128"));
    // With no unload in between, the second model is kept and handed out again.
    EXPECT_EQ(store->bertModel(100), again);
}

TEST_F(StyleTTS2SynthesizerTest, AHalfFailedLoadLeavesTheStoreEmpty) {
    styletts2test::writeBaseModels(repo);
    const fs::path decoderPre = repo / "decoder_pre_fp16.mlmodelc";
    const fs::path aside = temp.path() / "aside.mlmodelc";
    // The real bundle is moved aside rather than deleted, so it can be put back for the successful
    // load later on.
    fs::rename(decoderPre, aside);
    // A dangling link passes the presence check but holds no model: missing after six loads.
    fs::create_directory_symlink(temp.path() / "nowhere", decoderPre);
    auto store = std::make_shared<Store>(models, MLComputeUnits::cpuOnly);
    auto error = errorOf([&] { store->loadIfNeeded(); });
    EXPECT_EQ(error.description(), "StyleTTS2 model file not found: decoder_pre_fp16.mlmodelc");
    // These six come before decoder_pre in the loading order and decoder_upsample comes after it,
    // which is why that one must not be logged.
    for (const char* loaded : {"text_encoder_fp16", "bert_fp16", "ref_encoder_fp16", "fused_diffusion_sampler_fp16",
                               "duration_predictor_fp16", "fused_f0n_har_source"}) {
        EXPECT_TRUE(logs.contains(std::string("Loaded ") + loaded + ".mlmodelc")) << loaded;
    }
    EXPECT_FALSE(logs.contains("Loaded decoder_upsample_fp16.mlmodelc"));
    // Nothing of the half load is kept, so the next call loads again.
    EXPECT_EQ(errorOf([&] { store->textEncoder(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    // This removes the link itself, which frees the name for the real bundle.
    fs::remove(decoderPre);
    fs::rename(aside, decoderPre);
    store->loadIfNeeded();
    EXPECT_NO_THROW(store->decoderPre());

    // An unloadable bundle is named by its file name.
    hubtest::writeFile(repo / "decoder_upsample_fp16.mlmodelc/model.mil", "not a program");
    // A new store is needed because the one above already holds its models and would not read the
    // damaged bundle.
    error = errorOf([&] { std::make_shared<Store>(models, MLComputeUnits::cpuOnly)->loadIfNeeded(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::corruptedModel);
    EXPECT_EQ(error.text(), "decoder_upsample_fp16.mlmodelc");
}
