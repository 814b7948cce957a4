/*
 * Follows one speech frame from random numbers to sound: seeded draws become 32 noise values, the
 * flow decoder combines them with a transformer output into a latent, and the Mimi decoder turns
 * the latent into 1920 samples. The models are written into a temporary directory and do simple
 * arithmetic, so expected values can be worked out by hand. A Mimi call replaces tensors in the
 * state it is given, so the order of calls inside a test decides the expected numbers. Failure
 * cases compare the whole error text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Ostrelline/TTS/PocketTTS/SeededRNG.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"

namespace ostrelline {
namespace {

using pockettest::failure;
using S = PocketTtsSynthesizer;
using testsupport::TemporaryDirectory;

TEST(SeededRNG, SplitMixSeedingAndGoldenSequence) {
    // The first four SplitMix64 outputs from 0, the published reference values.
    const SeededRNG zero(0);
    EXPECT_EQ(zero.state[0], 0xe220a8397b1dcdafULL);
    EXPECT_EQ(zero.state[1], 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(zero.state[2], 0x06c45d188009454fULL);
    EXPECT_EQ(zero.state[3], 0xf88bb8a8724c81ecULL);

    // Equal seeds must give equal sequences and a neighbouring seed another one; the fixed numbers
    // also pin the generator's step, which comparing a with b alone could not do.
    SeededRNG a(42), b(42), c(43);
    std::vector<std::uint64_t> sequence;
    for (int i = 0; i < 4; ++i) {
        sequence.push_back(a.next());
        EXPECT_EQ(sequence.back(), b.next());
    }
    EXPECT_NE(sequence[0], c.next());
    EXPECT_EQ(sequence, (std::vector<std::uint64_t>{1546998764402558742ULL, 6990951692964543102ULL, 12544586762248559009ULL,
                                                    17057574109182124193ULL}));

    SeededRNG draws(7);
    for (int i = 0; i < 1000; ++i) {
        const float u = draws.uniformClosed();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
    }
}

TEST(SeededRNG, NoiseOfOneFrame) {
    SeededRNG rng(5), reference(5);
    const auto silent = S::sampleNoise(0.0f, rng);
    EXPECT_EQ(silent, std::vector<float>(32, 0.0f));
    // Two draws for each of the 32 values make 64. Comparing whole generator states shows that the
    // temperature does not shift the numbers later frames receive.
    for (int i = 0; i < 64; ++i) reference.uniformClosed();
    EXPECT_EQ(rng.state, reference.state);  // temperature 0 still takes its 64 draws

    SeededRNG again(5);
    const auto noise = S::sampleNoise(0.7f, again);
    const float golden[] = {-0.182019f, 0.200083f, -0.167148f, -0.715936f};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(noise[i], golden[i], 1e-6) << i;
    // The largest magnitude, at a draw of 0: finite, about 14.37 × √T.
    const float largest = std::sqrt(0.7f) * std::sqrt(-2.0f * logf(0.0f + 1.4e-45f));
    // The logarithm of 1.4e-45 is about -103.28, so √(2 × 103.28) ≈ 14.37; without the tiny addend
    // a draw of 0 would give infinity.
    EXPECT_NEAR(largest / std::sqrt(0.7f), 14.37f, 0.01f);
    // 200 frames of 32 values; a NaN would fail the comparison too.
    SeededRNG many(9);
    for (int frame = 0; frame < 200; ++frame)
        for (const float value : S::sampleNoise(0.7f, many)) ASSERT_LE(std::fabs(value), largest);
}

class PocketTtsDecoding : public ::testing::Test {
protected:
    TemporaryDirectory temp{"pocket-decoding"};
};

TEST_F(PocketTtsDecoding, FlowDecoderAddsTheTransformerHead) {
    auto decoder = coreml::MLModel::load(pockettest::writeFlowDecoder(temp.path() / "flow_decoder_fused.mlmodelc"));
    std::vector<float> transformer(1024);
    for (std::size_t i = 0; i < transformer.size(); ++i) transformer[i] = static_cast<float>(i);
    const auto out = pockettts::floatArray({1, 1, 1024}, transformer);
    // Two generators with one seed: the first is used up inside flowDecode, the second rebuilds
    // the same noise, so the sums can be compared exactly.
    SeededRNG rng(11), noiseRng(11);
    const auto latent = S::flowDecode(*out, 0.7f, *decoder, rng);
    const auto noise = S::sampleNoise(0.7f, noiseRng);
    ASSERT_EQ(latent.size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(latent[i], noise[i] + static_cast<float>(i));

    // Another output name is read all the same.
    auto other = coreml::MLModel::load(pockettest::writeFlowDecoder(temp.path() / "other.mlmodelc", "latent"));
    SeededRNG quiet(1);
    EXPECT_EQ(S::flowDecode(*out, 0.0f, *other, quiet)[31], 31.0f);

    EXPECT_EQ(failure([&] { S::flowDecode(*pockettts::floatArray({1, 1000}), 0.7f, *decoder, quiet); }),
              "Processing failed: transformer output holds 1000 values, expected 1024");
}

TEST_F(PocketTtsDecoding, MimiStateCarriesFromFrameToFrame) {
    auto decoder = coreml::MLModel::load(pockettest::writeMimiDecoder(temp.path() / "mimi_decoder.mlmodelc"));
    const auto keys = PocketTtsMimiKeys::discover(*decoder);
    ASSERT_EQ(keys.stateMapping.size(), 3u);

    // attn0_cache from its file; attn0_offset's file has the wrong size; conv0_prev is empty.
    const auto init = temp.path() / "pack" / "constants_bin" / "mimi_init_state";
    pockettest::writeFile(init / "attn0_cache.bin", pockettest::floatBytes({1, 2, 3, 4, 5, 6}));
    pockettest::writeFile(init / "attn0_offset.bin", pockettest::floatBytes({9, 9}));
    pockettest::writeFile(init / "conv0_prev.bin", "not read");
    auto state = S::loadMimiInitialState(temp.path() / "pack", keys);
    EXPECT_EQ(state.tensors.at("attn0_cache")->toFloats(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Two floats do not fit the one-value tensor, so it starts at zero instead of the load
    // failing.
    EXPECT_EQ(state.tensors.at("attn0_offset")->toFloats(), (std::vector<float>{0}));
    EXPECT_EQ(state.tensors.at("conv0_prev")->count(), 0);

    std::vector<float> latent(32);
    for (std::size_t i = 0; i < 32; ++i) latent[i] = static_cast<float>(i);
    const auto frame0 = S::runMimiDecoder(latent, state, *decoder, keys);
    ASSERT_EQ(frame0.size(), 1920u);
    // Sample 33 is expected to be latent[1] = 1 plus the offset: 1 + 0 now, 1 + 1 in the next
    // frame.
    EXPECT_EQ(frame0[33], 1.0f);
    const auto frame1 = S::runMimiDecoder(latent, state, *decoder, keys);
    EXPECT_EQ(frame1[33], 2.0f);  // the offset came back as 1
    // Each call adds 1 to the cache, so two frames turn 1 into 3 and 6 into 8.
    EXPECT_EQ(state.tensors.at("attn0_cache")->toFloats(), (std::vector<float>{3, 4, 5, 6, 7, 8}));

    auto halfDecoder = coreml::MLModel::load(pockettest::writeMimiDecoder(temp.path() / "mimi16.mlmodelc", true));
    // Nothing was written under "none", so the state starts at zero and sample 5 is the latent
    // value alone, rounded to half precision.
    auto halfState = S::loadMimiInitialState(temp.path() / "none", keys);
    latent[5] = 0.1f;
    EXPECT_EQ(S::runMimiDecoder(latent, halfState, *halfDecoder, keys)[5], 0.099975586f);  // fp16 of 0.1
}

TEST_F(PocketTtsDecoding, MimiFailures) {
    auto decoder = coreml::MLModel::load(pockettest::writeMimiDecoder(temp.path() / "mimi_decoder.mlmodelc"));
    auto keys = PocketTtsMimiKeys::discover(*decoder);
    auto state = S::loadMimiInitialState(temp.path(), keys);
    const std::vector<float> latent(32, 1.0f);

    // The copy has its own tensor map, so the erase leaves `state` whole for the cases below.
    auto missing = state;
    missing.tensors.erase("attn0_offset");
    EXPECT_EQ(failure([&] { S::runMimiDecoder(latent, missing, *decoder, keys); }),
              "Processing failed: Mimi state missing tensor 'attn0_offset'");

    // A state output missing after the audio: no audio, the earlier pairs already replaced.
    const auto before = state.tensors.at("attn0_cache");
    // Pair 0 is attn0_cache and pair 1 attn0_offset; renaming the second output lets the first
    // pair be stored before the failure.
    auto broken = keys;
    broken.stateMapping[1].second = "gone";
    EXPECT_EQ(failure([&] { S::runMimiDecoder(latent, state, *decoder, broken); }),
              "Processing failed: Missing Mimi state output: gone (for attn0_offset)");
    EXPECT_NE(state.tensors.at("attn0_cache"), before);

    auto noAudio = keys;
    noAudio.audioOutput = "out_2";
    EXPECT_EQ(failure([&] { S::runMimiDecoder(latent, state, *decoder, noAudio); }),
              "Processing failed: Output out_2 holds 1 values, expected 1920");
    // A name the model does not output has its own message, apart from that of an output with the
    // wrong size.
    noAudio.audioOutput = "nothing";
    EXPECT_EQ(failure([&] { S::runMimiDecoder(latent, state, *decoder, noAudio); }),
              "Processing failed: Missing Mimi audio output");
}

}  // namespace
}  // namespace ostrelline
