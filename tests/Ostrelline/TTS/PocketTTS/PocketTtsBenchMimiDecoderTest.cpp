// The benchmark's Mimi decoder must be the real decoder's shape: its 24
// streaming states found by the engine's discovery and carried from frame
// to frame (a lighter decoder made the per-frame figure understate the cost).

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "bench/PocketTtsMimiDecoder.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using ostrelline::PocketTtsMimiKeys;
using ostrelline::PocketTtsSynthesizer;

TEST(PocketTtsBenchMimiDecoderTest, CarriesAllTwentyFourStatesFromFrameToFrame) {
    velmora::testsupport::TemporaryDirectory temp("mimi-bench");
    const auto dir = temp.path() / "mimi_decoder.mlmodelc";
    speechbench::writeMimiDecoder(dir);
    auto model = coreml::MLModel::load(dir);
    const auto keys = PocketTtsMimiKeys::discover(*model);
    ASSERT_EQ(keys.stateMapping.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(keys.stateMapping[i].first, PocketTtsMimiKeys::stateInputNames()[i]);
        EXPECT_EQ(keys.stateMapping[i].second, "mimi_state_" + std::to_string(i + 1));
    }
    EXPECT_EQ(keys.stateShapes.at("upsample_partial"), (std::vector<std::int64_t>{1, 512, 16}));
    EXPECT_EQ(keys.stateShapes.at("attn1_cache"), (std::vector<std::int64_t>{2, 1, 8, 250, 64}));
    EXPECT_EQ(keys.stateShapes.at("res2_conv1_prev"), (std::vector<std::int64_t>{1, 32, 0}));

    auto state = PocketTtsSynthesizer::loadMimiInitialState(temp.path(), keys);
    state.tensors.at("conv0_first")->data<float>()[0] = 1.0f;
    const std::vector<float> latent(32, 0.25f);
    for (int frame = 1; frame <= 2; ++frame) {
        const auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, state, *model, keys);
        ASSERT_EQ(samples.size(), 1920u);
        for (const float s : samples) ASSERT_TRUE(std::isfinite(s));
        EXPECT_EQ(state.tensors.at("attn0_offset")->data<float>()[0], 16.0f * float(frame));
        EXPECT_EQ(state.tensors.at("conv0_first")->data<float>()[0], 0.0f);
    }
    // The window holds the two frames' keys in its last 32 rows.
    const auto& cache = *state.tensors.at("attn0_cache");
    const float* keysOfHeadZero = cache.data<float>();
    EXPECT_EQ(keysOfHeadZero[(250 - 33) * 64], 0.0f);
    EXPECT_NE(keysOfHeadZero[(250 - 32) * 64], 0.0f);
}

}  // namespace
