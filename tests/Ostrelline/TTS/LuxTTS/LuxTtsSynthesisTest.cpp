/*
 * Runs the synthesizer, the model store and the downloader on small written models whose output
 * can be computed by hand. loadedStore() writes a model set and loads it, and a LuxTtsSynthesizer
 * built on that store takes prompt ids, text ids, prompt samples, speed and seed. In the existing
 * comments P is the prompt's frames, G the generated frames and W their sum; G is P divided by the
 * prompt tokens, times the text tokens, divided by the speed. The tests then compare samples,
 * frame counts and exact messages, follow the store through loading, unloading and a failed load,
 * and check where the downloader looks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "LuxTtsTestModels.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;
namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = LuxTtsError::Kind;

namespace {

/// `count` samples whose mean square is exactly 0.01 (one in a hundred is 1).
std::vector<float> promptAt01(std::size_t count) {
    std::vector<float> audio(count, 0.0f);
    // The mean square is exact only for a multiple of 100: 25600 samples hold 256 ones and 120000
    // hold 1200, but 150 samples would hold 2 and give 0.0133.
    for (std::size_t i = 0; i < count; i += 100) audio[i] = 1.0f;
    return audio;
}

std::vector<int64_t> ids(std::size_t count, int64_t id = 1) { return std::vector<int64_t>(count, id); }

class LuxTtsTest : public hubtest::HubTest {
protected:
    // The files are written for the same variant that the store then asks for, so a test changes
    // both through `options`.
    std::shared_ptr<LuxTtsModelStore> loadedStore(const luxtest::ModelSetOptions& options = {},
                                                  std::optional<MLComputeUnits> override = std::nullopt) {
        luxtest::writeModelSet(base, options);
        auto store = std::make_shared<LuxTtsModelStore>(base, options.variant, override);
        store->loadIfNeeded();
        return store;
    }
    template <typename Body>
    LuxTtsError failure(Body body) {
        auto error = hubtest::thrown<LuxTtsError>(body);
        return error ? *error : LuxTtsError::notInitialized();
    }

    hubtest::TemporaryDirectory home{"lux-home"};
    hubtest::ScopedEnv homeEnv{"HOME", home.path().string()};
    fs::path base = temp.path() / "models";
};

}  // namespace

TEST_F(LuxTtsTest, SynthesisThroughWrittenModels) {
    auto store = loadedStore();
    LuxTtsSynthesizer synthesizer(store);
    // 25600 samples: P = 100 frames; 20 + 30 tokens at speed 1: W = 250, G = 150, bucket 282.
    const auto prompt = promptAt01(25600);
    const auto result = synthesizer.synthesize(ids(20, 1), ids(30, 2), prompt, 1.0f, 0);
    EXPECT_EQ(result.sampleRate, 48000);
    EXPECT_EQ(result.promptFrames, 100);
    EXPECT_EQ(result.generatedFrames, 150);
    EXPECT_EQ(result.featuresLength, 250);
    // Each frame gives 512 samples at 48 kHz and the last frame is dropped: 512 · 149 = 76288, the
    // number in the log line below.
    ASSERT_EQ(result.samples.size(), 512u * 150 - 512);
    EXPECT_TRUE(logs.contains("LuxTTS synth: prompt 100 frames, generated 150 frames (bucket 282), 76288 samples @48kHz"));

    // The final state of frame f is its noise plus the embedding of its token
    // (5 frames per token: frames 100..249 belong to tokens 20..49, id 2).
    const auto noise = LuxTtsSynthesizer::initialNoise(0, 250 * 100);
    for (int64_t j : {0, 1, 77, 148}) {  // the last frame, 149, lies past the 512 · (G − 1) samples kept
        // The noise is laid out as rows of 100 values, one row per frame, and the first value of a
        // row is used. Generated frame j follows the 100 prompt frames: for j = 148 that is row
        // 248, index 24800. The 2.0 is the embedding of id 2.
        const float state = noise[static_cast<std::size_t>((100 + j) * 100)] + 2.0f;
        const float expected = std::clamp(0.1f * state, -1.0f, 1.0f);
        EXPECT_NEAR(result.samples[static_cast<std::size_t>(j * 512)], expected, 1e-5f) << j;
        // The 512 samples of a frame are equal, so the first and last of the block are compared.
        // For j = 148 the last is 75776 + 511 = 76287, the final sample kept.
        EXPECT_EQ(result.samples[static_cast<std::size_t>(j * 512 + 511)], result.samples[static_cast<std::size_t>(j * 512)]);
    }
    // Seed 0 stands for 0xDEADBEEFCAFEBABE; another seed gives other noise.
    EXPECT_EQ(synthesizer.synthesize(ids(20, 1), ids(30, 2), prompt, 1.0f, 0xDEADBEEFCAFEBABEULL).samples,
              result.samples);
    EXPECT_NE(synthesizer.synthesize(ids(20, 1), ids(30, 2), prompt, 1.0f, 5).samples, result.samples);

    // RMS exactly 0.1: no gain and no output scaling; half of it: the output is halved.
    std::vector<float> quiet = prompt;
    // The RMS drops to 0.05, so the prompt is raised to 0.1 before the models see it and the
    // output is scaled back by 0.05 / 0.1 = 0.5.
    for (float& s : quiet) s *= 0.5f;
    const auto halved = synthesizer.synthesize(ids(20, 1), ids(30, 2), quiet, 1.0f, 0);
    ASSERT_EQ(halved.samples.size(), result.samples.size());
    // 997 shares no factor with 512, so the checked positions wander through the frames instead of
    // hitting the same offset each time.
    for (std::size_t i = 0; i < result.samples.size(); i += 997)
        EXPECT_FLOAT_EQ(halved.samples[i], result.samples[i] * 0.5f) << i;

    // The prompt is cut to 120000 samples after decoding: a loud 120001st sample changes nothing.
    std::vector<float> five = promptAt01(120000);
    // Below an RMS of 0.1 the gain is in play, which makes the next check sharper: if the extra
    // sample were counted, the RMS would rise from 0.05 to about 2.9 and the result would change.
    for (float& s : five) s *= 0.5f;
    std::vector<float> longer = five;
    longer.push_back(1000.0f);
    const auto cut = synthesizer.synthesize(ids(10, 1), ids(2, 2), five, 1.0f, 3);
    // 120000 samples at 256 per frame are 468.75 frames, which come out as 469.
    EXPECT_EQ(cut.promptFrames, 469);
    EXPECT_EQ(synthesizer.synthesize(ids(10, 1), ids(2, 2), longer, 1.0f, 3).samples, cut.samples);
}

TEST_F(LuxTtsTest, ShortVocoderOutputAndBucket555) {
    auto store = loadedStore({.longVocoder = false});
    LuxTtsSynthesizer synthesizer(store);
    // P = 100, 100 + 141 tokens at speed 0.5: G = 282 (bucket 282), output L = 282 samples.
    const auto at282 = synthesizer.synthesize(ids(100), ids(141), promptAt01(25600), 0.5f, 1);
    EXPECT_EQ(at282.generatedFrames, 282);
    // The vocoder yields fewer samples than the 512 · 281 = 143872 that could be kept, so the
    // result is as long as its output.
    EXPECT_EQ(at282.samples.size(), 282u);
    // 10 + 29 tokens at speed 1: G = 290, bucket 555.
    const auto at555 = synthesizer.synthesize(ids(10), ids(29), promptAt01(25600), 1.0f, 1);
    // 10 frames per token times 29 tokens is 290, just past the bucket of 282.
    EXPECT_EQ(at555.generatedFrames, 290);
    // The length follows the bucket, not the 290 frames: all 555 output samples lie below the
    // limit of 512 · 289.
    EXPECT_EQ(at555.samples.size(), 555u);
    EXPECT_TRUE(logs.contains("(bucket 555)"));
}

TEST_F(LuxTtsTest, InputChecks) {
    auto store = loadedStore();
    LuxTtsSynthesizer synthesizer(store);
    const auto prompt = promptAt01(25600);
    struct Case {
        std::string name;
        std::vector<int64_t> promptIds, textIds;
        std::vector<float> audio;
        float speed;
        Kind kind;
        std::string text;
    };
    // The prompt has 100 frames, from which the durations follow. 10 prompt and 100 text tokens
    // give 1000 generated frames, 1100 in all; this also exceeds the largest bucket, so the
    // message shows that the total is checked first. 5 and 28 tokens give 20 · 28 = 560 frames,
    // which fit the total but not the bucket. 100 and 1 token give a single frame.
    const std::vector<Case> cases = {
        {"no prompt ids", {}, ids(3), prompt, 1, Kind::tokenizerFailed, "prompt produced no tokens"},
        {"no text ids", ids(3), {}, prompt, 1, Kind::tokenizerFailed, "text produced no tokens"},
        {"no samples", ids(3), ids(3), {}, 1, Kind::invalidPromptAudio, "no samples"},
        {"speed 0", ids(3), ids(3), prompt, 0, Kind::invalidPromptAudio, "speed must be > 0 (got 0.0)"},
        {"speed -1.5", ids(3), ids(3), prompt, -1.5f, Kind::invalidPromptAudio, "speed must be > 0 (got -1.5)"},
        {"speed nan", ids(3), ids(3), prompt, NAN, Kind::invalidPromptAudio, "speed must be > 0 (got nan)"},
        {"speed inf", ids(3), ids(3), prompt, INFINITY, Kind::invalidPromptAudio, "speed must be > 0 (got inf)"},
        {"id beyond 32 bits", ids(3), {1, int64_t{1} << 31}, prompt, 1, Kind::tokenizerFailed,
         "token id 2147483648 does not fit 32 bits"},
        {"silent", ids(3), ids(3), std::vector<float>(25600, 0.0f), 1, Kind::invalidPromptAudio,
         "prompt audio is silent"},
        {"short", ids(3), ids(3), std::vector<float>(127, 0.5f), 1, Kind::invalidPromptAudio,
         "prompt too short for one mel frame"},
        {"256 tokens", ids(200), ids(56), prompt, 1, Kind::inputTooLong, "prompt + text tokens 256 + pad slot > 256"},
        {"over 1024 frames", ids(10), ids(100), prompt, 1, Kind::inputTooLong,
         "features length 1100 > 1024 frames (shorter text or shorter prompt required)"},
        {"overflowing duration", ids(10), ids(100), prompt, 1e-38f, Kind::inputTooLong, ""},
        {"one frame", ids(100), ids(1), prompt, 1, Kind::tokenizerFailed,
         "estimated only 1 generated frames \u2014 text too short"},
        {"556 frames", ids(5), ids(28), prompt, 1, Kind::inputTooLong,
         "generated frames 560 exceed the largest vocoder bucket (555)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = failure([&] { synthesizer.synthesize(c.promptIds, c.textIds, c.audio, c.speed, 1); });
        EXPECT_EQ(error.kind(), c.kind);
        // An empty text leaves the message unchecked. This serves the tiny speed: 1000 / 1e-38 is
        // 1e41, beyond the range of a float, and only the kind of error matters there.
        if (!c.text.empty()) {
            EXPECT_EQ(error.text(), c.text);
        }
    }
    // 200 + 5 tokens: W = 100 + 3 < U fails only after the text encoder; 255 tokens pass the token check.
    const auto degenerate = failure([&] { synthesizer.synthesize(ids(200), ids(5), prompt, 1.0f, 1); });
    EXPECT_EQ(degenerate.kind(), Kind::degenerateDuration);
    EXPECT_EQ(degenerate.featuresLength(), 103);
    // 255 tokens and the pad slot make exactly 256, the most allowed. They yield 100 / 250 · 5 = 2
    // generated frames, enough to pass the check that refuses one, and so the call gets as far as
    // the comparison of 102 frames with 255 tokens.
    EXPECT_EQ(failure([&] { synthesizer.synthesize(ids(250), ids(5), prompt, 1.0f, 1); }).kind(),
              Kind::degenerateDuration);
}

TEST_F(LuxTtsTest, WrongEmbeddingLayoutIsReported) {
    auto store = loadedStore({.embedRows = 8});
    // 10 + 2 tokens and the pad slot need 13 rows, but this encoder returns 8; reading on would
    // run past its output.
    const auto error = failure([&] { LuxTtsSynthesizer(store).synthesize(ids(10), ids(2), promptAt01(25600), 1, 1); });
    EXPECT_EQ(error.description(),
              "LuxTTS inference failed at TextEncoder: unexpected output layout: shape [1, 8, 100] strides [800, 100, 1] "
              "dtype 65568 for 13\u00D7100 read");
}

TEST_F(LuxTtsTest, StoreUnitsCachingAndFailures) {
    auto store = loadedStore({.variant = "ane"});
    EXPECT_EQ(store->textEncoder()->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store->fmDecoder()->configuration()->computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    // loadIfNeeded() loads the encoder and the decoder but no vocoder; each vocoder waits for its
    // first request.
    EXPECT_FALSE(logs.contains("Loaded vocoder/"));
    const auto v400 = store->vocoder(400);
    EXPECT_EQ(v400->configuration()->computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(logs.contains("Loaded vocoder/Vocoder555.mlmodelc"));
    EXPECT_EQ(store->vocoder(400), v400);
    // Lengths 400 and 555 both use the Vocoder555 file, yet they give different objects: the cache
    // goes by the requested length, not by the file.
    EXPECT_NE(store->vocoder(555), v400);
    EXPECT_EQ(store->repoDirectory(), base / "luxtts");
    EXPECT_EQ(store->tokenizer()->vocabSize(), 3u);

    // A vocoder missing at synthesis time is reported by its relative name.
    fs::remove_all(base / "luxtts/vocoder/Vocoder282.mlmodelc");
    // 282 has not been requested from this store before, so it must come from disk; a length
    // already cached would not notice the missing file.
    const auto missing = failure([&] { store->vocoder(282); });
    EXPECT_EQ(missing.description(), "LuxTTS model file not found: vocoder/Vocoder282.mlmodelc");

    store->unload();
    EXPECT_EQ(failure([&] { store->textEncoder(); }).kind(), Kind::notInitialized);
    EXPECT_EQ(failure([&] { store->tokenizer(); }).kind(), Kind::notInitialized);
    EXPECT_NE(store->vocoder(555), nullptr);  // the folder stays known

    LuxTtsModelStore fresh(base, "gpu");
    EXPECT_EQ(failure([&] { fresh.vocoder(282); }).kind(), Kind::notInitialized);
    EXPECT_EQ(failure([&] { fresh.fmDecoder(); }).kind(), Kind::notInitialized);

    // Clears away the "ane" set and the deleted vocoder, so that the next store starts from a
    // complete new set.
    fs::remove_all(base);
    auto overridden = loadedStore({}, MLComputeUnits::cpuOnly);
    EXPECT_EQ(overridden->textEncoder()->configuration()->computeUnits, MLComputeUnits::cpuOnly);
    // The override replaces the units of the vocoder too, which are otherwise chosen apart from
    // those of the encoder and decoder.
    EXPECT_EQ(overridden->vocoder(282)->configuration()->computeUnits, MLComputeUnits::cpuOnly);

    // A load that fails part-way (the decoder unreadable) keeps nothing; once the file is back, it loads again.
    LuxTtsModelStore partial(base, "gpu");
    const fs::path decoder = base / "luxtts" / ModelNames::LuxTts::fmDecoderFile("gpu");
    fs::rename(decoder, base / "kept-decoder");
    // An empty directory under the decoder's name still counts as present, so the load gets as far
    // as opening it and reports a corrupted model instead of a missing file.
    fs::create_directories(decoder);
    EXPECT_EQ(failure([&] { partial.loadIfNeeded(); }).kind(), Kind::corruptedModel);
    EXPECT_THROW(partial.textEncoder(), LuxTtsError);
    // The vocoder file is on disk, so this throws because the failed load left no folder known.
    // After unload() above, the same kind of request succeeds.
    EXPECT_THROW(partial.vocoder(282), LuxTtsError);
    fs::remove_all(decoder);
    fs::rename(base / "kept-decoder", decoder);
    // The same store object is used again, to show that a failed load does not block a later one.
    partial.loadIfNeeded();
    EXPECT_NE(partial.fmDecoder(), nullptr);
}

TEST_F(LuxTtsTest, DownloaderPresenceVariantsAndRoots) {
    luxtest::writeModelSet(base);
    int progressCalls = 0;
    EXPECT_EQ(LuxTtsResourceDownloader::ensureModels(base, "gpu", [&](const DownloadProgress&) { ++progressCalls; }),
              base / "luxtts");
    // With all files in place nothing is fetched, so neither the progress callback nor the hub is
    // touched.
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("LuxTTS assets found in cache at " + (base / "luxtts").string()));

    // An unknown name, a path, a wrong case and an empty name: the variant must match exactly
    // before it becomes part of a file name.
    for (const std::string variant : {"cpu", "../gpu", "GPU", ""}) {
        SCOPED_TRACE(variant);
        LuxTtsModelStore store(std::nullopt, variant);
        const auto error = failure([&] { store.loadIfNeeded(); });
        EXPECT_EQ(error.description(), "LuxTTS model download failed: invalid variant '" + variant + "'");
    }
    EXPECT_TRUE(hub.requests().empty());
    // Without a base folder the default root under HOME applies, and a refused variant must not
    // even create it. This check has to come before the model set is written there below.
    EXPECT_FALSE(fs::exists(home.path() / ".cache"));

    // The "ane" files are missing: a download is tried (and fails on the empty hub).
    const auto error = failure([&] { LuxTtsResourceDownloader::ensureModels(base, "ane"); });
    EXPECT_EQ(error.kind(), Kind::downloadFailed);
    EXPECT_FALSE(hub.requests().empty());

    const fs::path root = home.path() / ".cache/ostrelline/Models";
    luxtest::writeModelSet(root);
    // HOME points to the temporary folder, so the default root is the one just filled and no
    // download is needed.
    EXPECT_EQ(LuxTtsResourceDownloader::ensureModels(std::nullopt, "gpu"), root / "luxtts");
}
