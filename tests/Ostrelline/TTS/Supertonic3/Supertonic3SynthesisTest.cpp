/*
 * Runs the Supertonic3 pipeline on small generated models whose outputs can be computed by hand.
 * The model store picks and loads the models, and the synthesizer takes a duration from the
 * predictor, draws noise, refines it in the vector estimator and passes it to the vocoder. The
 * manager wraps both and joins text chunks with silence. Seeded noise sources make runs
 * repeatable, so samples can be compared with noise drawn separately. The store has to be loaded,
 * and the manager initialized, before either is used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/SplitMix64.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3MultiArray.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Supertonic3TestModels.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
using Kind = Supertonic3Error::Kind;

namespace {

/// Uniform values from SplitMix64, 24 bits each.
Supertonic3Synthesizer::NoiseSource seeded(uint64_t seed) {
    // Held by shared pointer so that copies of the returned function advance one common state.
    // Each call to seeded starts a new sequence.
    auto generator = std::make_shared<SplitMix64>(SplitMix64{seed});
    // Shifting by 40 keeps the top 24 bits and 16777216 is 2^24, so values lie in [0, 1) and
    // convert to float without rounding.
    return [generator] { return static_cast<float>(generator->next() >> 40) / 16777216.0f; };
}

/// The frames of the small configuration for a duration: 128 samples each.
constexpr float frames(int count) { return static_cast<float>(count) * 0.125f; }

// Writes model sets into a temporary folder and builds stores and synthesizers on them. Tests that
// call loadedStore more than once clear base in between, so files of an earlier option cannot
// satisfy a later one.
class Supertonic3SynthesisTest : public hubtest::HubTest {
protected:
    // Writes the files for the option first, because loadIfNeeded reads them at once; the returned
    // store is ready for use.
    std::shared_ptr<Supertonic3ModelStore> loadedStore(VE option, MLComputeUnits units = MLComputeUnits::all,
                                                       const supertonictest::ModelSetOptions& options = {}) {
        supertonictest::writeModelSet(base, option, options);
        auto store = std::make_shared<Supertonic3ModelStore>(base, units, option);
        store->loadIfNeeded();
        return store;
    }
    // Each call builds a new noise source from the seed, so two synthesizers with the same seed
    // draw the same noise whatever ran before.
    Supertonic3Synthesizer synthesizer(std::shared_ptr<Supertonic3ModelStore> store, uint64_t seed = 7) {
        // Covers code points 0 to 127 and maps each to itself plus 1000, so "a" (97) becomes 1097.
        std::vector<int64_t> table(128);
        for (int i = 0; i < 128; ++i) table[static_cast<std::size_t>(i)] = i + 1000;
        return Supertonic3Synthesizer(std::move(store), Supertonic3UnicodeProcessor(table), seeded(seed));
    }
    // Returns the thrown error by value. If the body throws nothing, emptyText takes its place, so
    // a check for another kind fails instead of reading an empty optional.
    template <typename Body>
    Supertonic3Error failure(Body body) {
        auto error = hubtest::thrown<Supertonic3Error>(body);
        return error ? *error : Supertonic3Error::emptyText();
    }

    fs::path base = temp.path() / "models";
};

}  // namespace

// The store picks the smallest bucket that holds the length: 128 still fits the first, 129 moves
// to 256. Beyond 512 it throws instead of cutting the latent.
TEST_F(Supertonic3SynthesisTest, BucketChoiceAndCaching) {
    auto store = loadedStore(VE::defaults());
    for (const auto& [length, bucket] : std::vector<std::pair<int64_t, int64_t>>{{1, 128}, {128, 128}, {129, 256},
                                                                              {256, 256}, {512, 512}}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(store->vectorEstimator(length).paddedLength, bucket);
    }
    // Lengths 100 and 128 share a bucket and must give the same model object, which shows that it
    // is cached; 300 belongs to the 512 bucket.
    EXPECT_EQ(store->vectorEstimator(100).model, store->vectorEstimator(128).model);
    EXPECT_NE(store->vectorEstimator(100).model, store->vectorEstimator(300).model);
    const auto error = failure([&] { store->vectorEstimator(513); });
    EXPECT_EQ(error.description(),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a "
              "dynamic VectorEstimator");
    // The bucketed estimator runs on the Neural Engine although the store was created with all
    // units; the other models keep the store's setting.
    EXPECT_EQ(store->vectorEstimator(128).model->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store->textEncoder()->configuration()->computeUnits, MLComputeUnits::all);
    EXPECT_EQ(store->config(), supertonictest::smallConfig());
    EXPECT_TRUE(logs.contains("Loaded VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc"));

    // Unloading puts the store back in its uninitialized state: the getters throw rather than load
    // again by themselves.
    store->unload();
    EXPECT_EQ(failure([&] { store->textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(failure([&] { store->vocoder(); }).description(),
              "Supertonic3 manager has not been initialized. Call initialize() first.");
}

// Only the setting "all" is narrowed for the estimator, here to CPU and GPU for a dynamic model.
// An explicit choice such as cpuOnly reaches the estimator unchanged, bucketed or not.
TEST_F(Supertonic3SynthesisTest, ComputeUnitsPerOption) {
    struct Case {
        VE option;
        MLComputeUnits store, estimator;
    };
    for (const auto& c : std::vector<Case>{{VE::dynamic(Q::int8), MLComputeUnits::all, MLComputeUnits::cpuAndGPU},
                                           {VE::dynamic(Q::int6), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
                                           {VE::aneBucketed(Q::int8), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
                                           {VE::fp16Dynamic(), MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU}}) {
        SCOPED_TRACE(c.option.downloadVariant().value_or("fp16"));
        fs::remove_all(base);
        auto store = loadedStore(c.option, c.store);
        EXPECT_EQ(store->durationPredictor()->configuration()->computeUnits, c.store);
        EXPECT_EQ(store->vectorEstimator(5).model->configuration()->computeUnits, c.estimator);
    }
}

// A failed load must leave nothing behind that a getter could return, while an unreadable
// configuration alone does not stop the load.
TEST_F(Supertonic3SynthesisTest, LoadIsAllOrNothingAndConfigFallsBack) {
    supertonictest::writeModelSet(base, VE::dynamic(Q::int8), {.omit = {"Vocoder.mlmodelc"}});
    // An empty directory passes an existence check, so the failure comes from loading the model
    // and is reported as corrupted, not as missing.
    fs::create_directories(base / "supertonic-3" / "Vocoder.mlmodelc");  // present but not loadable
    Supertonic3ModelStore store(base, MLComputeUnits::all, VE::dynamic(Q::int8));
    const auto error = failure([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.kind(), Kind::corruptedModel);
    EXPECT_EQ(error.text(), "Vocoder.mlmodelc");
    // The text encoder's own files were fine, yet it is unavailable because the vocoder failed.
    EXPECT_EQ(failure([&] { store.textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(failure([&] { store.repoDir(); }).kind(), Kind::notInitialized);

    fs::remove_all(base);
    supertonictest::writeModelSet(base, VE::dynamic(Q::int8), {.configText = "{\"ae\": 1}"});
    // The same store object is used again, so a failed load does not block a later attempt.
    store.loadIfNeeded();
    EXPECT_EQ(store.config(), Supertonic3Config::defaults());
    EXPECT_TRUE(logs.contains("Failed to decode tts.json ("));
    EXPECT_TRUE(logs.contains("); using compile-time defaults"));
    // Clearing the log first makes the silence of the second call meaningful: a loaded store does
    // no work.
    logs.clear();
    store.loadIfNeeded();
    EXPECT_FALSE(logs.contains("Loading Supertonic-3 CoreML models"));


    // A bucket file gone after the load is reported by its name.
    fs::remove_all(base);
    auto bucketed = loadedStore(VE::aneBucketed(Q::int8));
    // The load succeeded with this file present. Its removal is noticed only at length 200, so
    // this bucket is opened on first use.
    fs::remove_all(base / "supertonic-3/VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
    const auto missing = failure([&] { bucketed->vectorEstimator(200); });
    EXPECT_EQ(missing.description(),
              "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc");
    // The failed bucket does not harm the others; length 100 still gets the 128 one.
    EXPECT_EQ(bucketed->vectorEstimator(100).paddedLength, 128);
}

// A latent shorter than its bucket is padded for the estimator and cropped before the vocoder, so
// padding must not show in the samples.
TEST_F(Supertonic3SynthesisTest, BucketedPaddingAndCropping) {
    auto store = loadedStore(VE::defaults());
    // 128 frames fill the first bucket exactly, and 129 need padding to 256.
    for (int t : {128, 129}) {
        SCOPED_TRACE(t);
        const auto result = synthesizer(store).infer("hi", "en", supertonictest::voiceStyle(frames(t)), 2, 1.0f);
        // Reference noise from the same source; 2 steps add 0 + 1 + 2 × bias.
        const auto noise = Supertonic3LatentSampler::sampleNoisyLatent({frames(t)}, 1024, 64, 2, 1, seeded(7));
        // Each bucket's model adds its own bias, so the offset tells which one ran: 0 + 1 + 2 × 1
        // = 3 at 128 frames, 0 + 1 + 2 × 2 = 5 at 129.
        const float bias = t <= 128 ? 1.0f : 2.0f;
        // Two channels times t frames: 258 values for 129, where an uncropped result would have
        // 512. The per-sample check also covers the row layout, since the second channel must
        // start at index 129 again, not 256.
        ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(2 * t));
        for (std::size_t i = 0; i < result.samples.size(); ++i)
            ASSERT_NEAR(result.samples[i], noise.noisyLatent[i] + 1.0f + 2 * bias, 1e-5f) << i;
        EXPECT_EQ(result.duration, frames(t));
    }
    // The bucket error reaches the caller through infer with its stage name as text.
    const auto tooLong = failure([&] {
        synthesizer(store).infer("hi", "en", supertonictest::voiceStyle(frames(513)), 1, 1.0f);
    });
    EXPECT_EQ(tooLong.kind(), Kind::inferenceFailed);
    EXPECT_EQ(tooLong.text(), "vector_estimator");
}

TEST_F(Supertonic3SynthesisTest, StepsSpeedAndTrim) {
    auto store = loadedStore(VE::dynamic(Q::int6), MLComputeUnits::all, {.vocoderRepeat = 200});
    // Zero steps: the vocoder gets the masked noise itself; each frame repeated 200 times, cut to 128 per frame.
    const auto zero = synthesizer(store).infer("abc", "en", supertonictest::voiceStyle(frames(3)), 0, 1.0f);
    const auto noise = Supertonic3LatentSampler::sampleNoisyLatent({frames(3)}, 1024, 64, 2, 1, seeded(7));
    // 2 channels × 3 frames × 200 gives 1200 vocoder samples, of which the 3 × 128 = 384 covered
    // by the duration are kept.
    ASSERT_EQ(zero.samples.size(), 384u);
    EXPECT_EQ(zero.samples[0], noise.noisyLatent[0]);
    EXPECT_EQ(zero.samples[199], noise.noisyLatent[0]);
    EXPECT_EQ(zero.samples[200], noise.noisyLatent[1]);

    // The per-character duration: "<en>abc.</en>" is 13 scalars.
    const auto perCharacter = synthesizer(store).infer("abc", "en", supertonictest::voiceStyle(0, 0.25f), 1, 1.0f);
    // 13 × 0.25 s = 3.25 s. The count includes the language tags and the added full stop, not just
    // the three letters.
    EXPECT_EQ(perCharacter.duration, 3.25f);

    struct Case {
        float predicted, speed, duration;
    };
    // Both quantities have a floor of 0.05. A prediction of 0.01 s is raised to 0.05 s; speeds 0
    // and -3 are raised to 0.05, so 1 s becomes 20 s, and no division by zero or negative duration
    // arises. Speed 2 halves 1 s to 0.5 s.
    for (const auto& c : std::vector<Case>{{0.01f, 1.0f, 0.05f},
                                           {1.0f, 0.0f, 1.0f / 0.05f},
                                           {1.0f, -3.0f, 1.0f / 0.05f},
                                           {1.0f, 0.05f, 1.0f / 0.05f},
                                           {1.0f, 2.0f, 0.5f}}) {
        SCOPED_TRACE(c.speed);
        EXPECT_EQ(synthesizer(store).infer("a", "en", supertonictest::voiceStyle(c.predicted), 1, c.speed).duration,
                  c.duration);
    }

    // Equal seeds give identical samples through three steps, and another seed changes them, so
    // the noise source is the only randomness.
    const auto a = synthesizer(store, 11).infer("a", "en", supertonictest::voiceStyle(frames(4)), 3, 1.0f);
    const auto b = synthesizer(store, 11).infer("a", "en", supertonictest::voiceStyle(frames(4)), 3, 1.0f);
    const auto c = synthesizer(store, 12).infer("a", "en", supertonictest::voiceStyle(frames(4)), 3, 1.0f);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_NE(a.samples, c.samples);
}

// The duration sets only an upper limit on the samples. When the vocoder gives fewer, they are
// returned as they are, without zeros added.
TEST_F(Supertonic3SynthesisTest, ShortVocoderOutputIsReturnedWholeAndBadInputsFail) {
    auto store = loadedStore(VE::fp16Dynamic());
    const auto result = synthesizer(store).infer("a", "en", supertonictest::voiceStyle(frames(5)), 1, 1.0f);
    EXPECT_EQ(result.samples.size(), 10u);  // 2 channels × 5 frames, below 640 samples

    // The text of an error depends on its kind: the failing stage for inference errors, the
    // rejected code for a language, the tensor label for a shape.
    struct Case {
        std::string name;
        std::function<void()> body;
        Kind kind;
        std::string stage;
    };
    auto style = supertonictest::voiceStyle(frames(5));
    auto wrongDims = style;
    // The dims stay as they were and only one value is removed, so the mismatch is found when the
    // tensor is made.
    wrongDims.dpValues.pop_back();
    // The bodies capture by reference and run in the loop below, so the store and both styles have
    // to outlive this list.
    const std::vector<Case> cases = {
        {"negative steps", [&] { synthesizer(store).infer("a", "en", style, -1, 1.0f); }, Kind::inferenceFailed, "input"},
        {"nan speed", [&] { synthesizer(store).infer("a", "en", style, 1, NAN); }, Kind::inferenceFailed, "input"},
        {"language", [&] { synthesizer(store).infer("a", "EN", style, 1, 1.0f); }, Kind::unsupportedLanguage, "EN"},
        {"values", [&] { synthesizer(store).infer("a", "en", wrongDims, 1, 1.0f); }, Kind::invalidTensorShape, "tensor"},
        {"infinite duration",
         [&] { synthesizer(store).infer("a", "en", supertonictest::voiceStyle(INFINITY), 1, 1.0f); },
         Kind::inferenceFailed, "duration_predictor"},
        {"over 2048 frames",
         [&] { synthesizer(store).infer("a", "en", supertonictest::voiceStyle(frames(2049)), 1, 1.0f); },
         Kind::inferenceFailed, "duration_predictor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = failure(c.body);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.text(), c.stage);
    }
    EXPECT_EQ(failure([&] { synthesizer(store).infer("a", "en", supertonictest::voiceStyle(NAN), 1, 1.0f); })
                  .description(),
              "Supertonic3 duration_predictor inference failed: non-finite duration");
    // The limit is inclusive: 2048 frames pass, while 2049 fail above.
    EXPECT_NO_THROW(synthesizer(store).infer("a", "en", supertonictest::voiceStyle(frames(2048)), 1, 1.0f));
}

// The makers refuse value counts that do not match the shape, and extraction turns integer and
// half-precision arrays into floats.
TEST(Supertonic3MultiArrays, MakersAndExtraction) {
    try {
        Supertonic3MultiArray::makeFloat32(std::vector<float>{1, 2, 3, 4, 5}, {1, 2, 3});
        ADD_FAILURE();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.description(),
                  "Supertonic3 makeFloat32 tensor shape mismatch: expected 6 (shape [1, 2, 3]), got 5");
    }
    // An empty shape is a scalar: its product of dims is 1, so exactly one value fits and two are
    // refused.
    EXPECT_EQ(Supertonic3MultiArray::makeInt32(std::vector<int32_t>{7}, {})->count(), 1);
    EXPECT_THROW(Supertonic3MultiArray::makeInt32(std::vector<int32_t>{7, 8}, {}), Supertonic3Error);
    const auto ints = Supertonic3MultiArray::makeInt32(std::vector<int32_t>{1, -2}, {2});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*ints), (std::vector<float>{1.0f, -2.0f}));
    const auto half = coreml::MLMultiArray::fromValues({2}, coreml::MLMultiArrayDataType::float16, {0.5f, -1.5f});
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*half), (std::vector<float>{0.5f, -1.5f}));

    // At 1024 Hz with 64 × 2 = 128 samples per frame, 0.25 s is 2 frames and 0.125 s is 1. The
    // batch takes the longer length, and the mask 1, 1, 1, 0 marks the second item's last frame as
    // padding.
    const auto latent = Supertonic3LatentSampler::sampleNoisyLatent({0.25f, 0.125f}, 1024, 64, 2, 1, seeded(3));
    EXPECT_EQ(latent.dims.bsz, 2);
    EXPECT_EQ(latent.dims.channels, 2);
    EXPECT_EQ(latent.dims.length, 2);
    EXPECT_EQ(latent.latentMask, (std::vector<float>{1, 1, 1, 0}));
    // The layout is item, channel, frame: index 5 is 1 × 4 + 0 × 2 + 1, and index 7 is the same
    // frame in the other channel. Both are masked to zero, while index 4, the valid first frame,
    // keeps its noise.
    EXPECT_EQ(latent.noisyLatent[5], 0.0f);
    EXPECT_EQ(latent.noisyLatent[7], 0.0f);
    EXPECT_NE(latent.noisyLatent[4], 0.0f);
}

// Adds nothing to the fixture; the separate name groups the manager's tests.
class Supertonic3ManagerTest : public Supertonic3SynthesisTest {};

// Follows one manager through its life: refused before initialize, usable after it, refused after
// cleanup and usable again once initialized anew.
TEST_F(Supertonic3ManagerTest, ChunksJoinedWithSilence) {
    // 44100 Hz, 441 samples per frame: 0.1 s is 10 frames, 20 vocoder samples.
    supertonictest::writeModelSet(base, VE::dynamic(Q::int8), {.config = {{44100, 441}, {1, 2}}});
    Supertonic3Manager manager(base, MLComputeUnits::cpuOnly, VE::dynamic(Q::int8), seeded(5));
    EXPECT_EQ(failure([&] { manager.synthesize("a", "en", supertonictest::voiceStyle(0.1f), 1, 1.0f, 0.05f); })
                  .description(),
              "Supertonic3 manager has not been initialized. Call initialize() first.");
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(logs.contains("Supertonic-3 ready (compute units: cpuOnly)"));
    // With the log emptied, the next check shows that a second initialize does not load the models
    // again.
    logs.clear();
    manager.initialize();
    EXPECT_FALSE(logs.contains("Loading Supertonic-3"));

    const auto style = supertonictest::voiceStyle(0.1f);
    // The blank lines split the text into three chunks, each synthesized with the same style and
    // so lasting 0.1 s.
    const auto result = manager.synthesize("One.\n\nTwo.\n\nThree.", "en", style, 1, 1.0f, 0.05f);
    // 0.05 s × 44100 = 2205 zeros stand between chunks, none before the first or after the last: 3
    // × 20 + 2 × 2205 = 4470 samples.
    ASSERT_EQ(result.samples.size(), 3 * 20u + 2 * 2205u);
    // The first gap covers 20 to 2224, the second chunk 2225 to 2244 and the second gap 2245 to
    // 4449. The checks at 19 and 2225 catch a gap shifted into a chunk.
    for (std::size_t i = 20; i < 20 + 2205; ++i) ASSERT_EQ(result.samples[i], 0.0f);
    for (std::size_t i = 2245; i < 2245 + 2205; ++i) ASSERT_EQ(result.samples[i], 0.0f);
    EXPECT_NE(result.samples[19], 0.0f);
    EXPECT_NE(result.samples[2225], 0.0f);
    // The gaps count towards the duration: 3 × 0.1 + 2 × 0.05 = 0.4 s.
    EXPECT_FLOAT_EQ(result.duration, 0.4f);

    // A silence of zero is allowed and joins the chunks directly.
    const auto joined = manager.synthesize("One.\n\nTwo.", "en", style, 1, 1.0f, 0.0f);
    EXPECT_EQ(joined.samples.size(), 40u);
    EXPECT_FLOAT_EQ(joined.duration, 0.2f);

    // Text of nothing but white space is its own kind of error, while a negative or non-finite
    // silence is refused even for a single chunk that would need none.
    for (const auto& [text, silence, kind] : std::vector<std::tuple<std::string, float, Kind>>{
             {" \n\t ", 0.05f, Kind::emptyText},
             {"a", -0.5f, Kind::inferenceFailed},
             {"a", INFINITY, Kind::inferenceFailed},
             {"a", NAN, Kind::inferenceFailed}}) {
        EXPECT_EQ(failure([&] { manager.synthesize(text, "en", style, 1, 1.0f, silence); }).kind(), kind);
    }
    EXPECT_EQ(failure([&] { manager.synthesize("a", "JA", style, 1, 1.0f, 0.05f); }).kind(), Kind::unsupportedLanguage);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(failure([&] { manager.synthesize("a", "en", style, 1, 1.0f, 0.05f); }).kind(), Kind::notInitialized);
    manager.initialize();
    // The log was cleared after the first load, so this line can only come from the new one.
    EXPECT_TRUE(logs.contains("Loading Supertonic-3 CoreML models"));
    EXPECT_EQ(manager.synthesize("a", "en", style, 1, 1.0f, 0.05f).samples.size(), 20u);
}

// A bad indexer must fail initialization although the models are good, and a cleanup in the middle
// of a call must end in an ordinary error.
TEST_F(Supertonic3ManagerTest, IndexerFailuresAndCleanupDuringACall) {
    for (const std::string indexer : {"", "{\"a\": 1}"}) {
        fs::remove_all(base);
        supertonictest::writeModelSet(base, VE::dynamic(Q::int8));
        fs::remove(base / "supertonic-3/unicode_indexer.json");
        if (indexer.empty()) fs::create_directories(base / "supertonic-3/unicode_indexer.json");  // unreadable
        else hubtest::writeFile(base / "supertonic-3/unicode_indexer.json", indexer);
        Supertonic3Manager manager(base, MLComputeUnits::all, VE::dynamic(Q::int8));
        // Neither a directory in place of the file nor a JSON object instead of an array may leave
        // the manager half ready.
        EXPECT_EQ(failure([&] { manager.initialize(); }).kind(), Kind::unicodeIndexerLoadFailed);
        EXPECT_FALSE(manager.isAvailable());
    }

    fs::remove_all(base);
    supertonictest::writeModelSet(base, VE::dynamic(Q::int8));
    // The noise source runs between the predictor and the estimator: a cleanup there
    // leaves the call without its next model.
    Supertonic3Manager* target = nullptr;
    // The source is called once for each noise value, so the flag limits the cleanup to the first
    // call.
    bool cleaned = false;
    // Captures target by reference because the manager does not exist yet while its own argument
    // is being built.
    Supertonic3Manager manager(base, MLComputeUnits::all, VE::dynamic(Q::int8), [&] {
        if (!cleaned) {
            cleaned = true;
            target->cleanup();
        }
        return 0.5f;
    });
    // Has to be set before synthesize, the first call here that draws noise and follows the
    // pointer.
    target = &manager;
    manager.initialize();
    // The call looks up its next model after the noise is drawn and finds the manager emptied, so
    // it reports notInitialized.
    EXPECT_EQ(failure([&] { manager.synthesize("a", "en", supertonictest::voiceStyle(0.5f), 1, 1.0f, 0.05f); }).kind(),
              Kind::notInitialized);
}
