/*
 * Checks the engine that keeps its attention cache in a Core ML state shared by a prefill and a
 * generate function. Resets write half-precision snapshots into that state, prefill and
 * generateFrame move the position on, and captureSnapshot reads everything back for comparison.
 * The scripted model fills the cache with the position it has reached, so a value read back tells
 * which call wrote last. Refused input must leave the state and the position as they were. The
 * conversion from voice snapshots and the stride check are tested without a model.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsStateEngine.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"

namespace ostrelline {
namespace {

using Engine = PocketTtsStateEngine;
using StateError = Engine::StateError;
using pockettest::failure;
using pockettest::RecordingModel;
using testsupport::TemporaryDirectory;

class PocketTtsStateEngineTest : public ::testing::Test {
protected:
    // Writes one model to disk and loads it twice, once per function name, each behind a recorder.
    // A second model in the same test takes another name so that it gets its own directory.
    PocketTtsStateModels models(const pockettest::StateModelOptions& options = {}, const std::string& name = "pocket_state") {
        const auto path = pockettest::writeStateModel(temp.path() / (name + ".mlmodelc"), options);
        const auto load = [&](const char* function) {
            auto configuration = std::make_shared<coreml::MLModelConfiguration>();
            configuration->functionName = function;
            return std::make_shared<RecordingModel>(coreml::MLModel::load(path, configuration));
        };
        prefill = load("prefill");
        generate = load("generate");
        return {prefill, generate};
    }

    TemporaryDirectory temp{"pocket-state"};
    // These point at the recorders of the latest models() call; a test that builds a second engine
    // no longer sees the first one's calls here.
    std::shared_ptr<RecordingModel> prefill, generate;
};

// Builds a snapshot whose layers and buffers differ, so that swapped or shifted buffers show up in
// a comparison. The mask clears the sign and two exponent bits, which keeps each pattern a finite
// half below 1. For i = 200 in layer 0, k is 1400 masked to 376 and v is 600, which the mask
// leaves alone.
Engine::Fp16Snapshot patterned(int layers, float position) {
    Engine::Fp16Snapshot s;
    for (int l = 0; l < layers; ++l) {
        std::vector<std::uint16_t> k(Engine::bufferValues), v(Engine::bufferValues);
        for (std::size_t i = 0; i < k.size(); ++i) {
            k[i] = static_cast<std::uint16_t>((i * 7 + l) & 0x3BFF);
            v[i] = static_cast<std::uint16_t>((i * 3 + l) & 0x3BFF);
        }
        s.kBuffers.push_back(k);
        s.vBuffers.push_back(v);
    }
    s.position = position;
    return s;
}

TEST_F(PocketTtsStateEngineTest, ZeroResetAndCapture) {
    Engine engine(models(), 6);
    engine.resetToZero();
    auto zero = engine.captureSnapshot();
    EXPECT_EQ(zero.kBuffers.size(), 6u);
    EXPECT_EQ(zero.vBuffers[5], std::vector<std::uint16_t>(Engine::bufferValues, 0));
    EXPECT_EQ(zero.position, 0.0f);

    const auto s = patterned(6, 37);
    engine.reset(s);
    EXPECT_EQ(engine.position(), 37.0f);
    // The round trip is compared bit for bit, position included.
    EXPECT_EQ(engine.captureSnapshot(), s);
}

TEST_F(PocketTtsStateEngineTest, PrefillInBlocksSharingOneState) {
    Engine engine(models(), 6);
    engine.resetToZero();
    // Zero rows make no model call at all.
    engine.prefill({}, 0);
    EXPECT_TRUE(prefill->calls().empty());

    // The state made by the generate function serves the prefill function.
    engine.prefill(std::vector<float>(1024 * 10, 1.0f), 257);
    // Blocks hold 256 rows, so 257 rows become calls of 256 and 1, the second starting at position
    // 256. Only 10 rows of data were given; row 10 of the first block reads 0 because missing rows
    // are filled with zeros.
    const auto calls = prefill->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]->multiArrayValue("valid_len")->floatValue(0), 256.0f);
    EXPECT_EQ(calls[1]->multiArrayValue("valid_len")->floatValue(0), 1.0f);
    EXPECT_EQ(calls[1]->multiArrayValue("position")->floatValue(0), 256.0f);
    EXPECT_EQ(calls[0]->multiArrayValue("conditioning")->floatValue(10 * 1024), 0.0f);
    EXPECT_EQ(engine.position(), 257.0f);
    EXPECT_EQ(platform::dsp::halfToFloat(engine.captureSnapshot().kBuffers[0][100]), 257.0f);

    // 257 rows and 256 more pass the 512 rows of the cache.
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.prefill({}, 256); }),
              "Processing failed: PocketTTS state prefill of 256 rows at position 257 exceeds the cache capacity 512");
    // 257 + 256 = 513 is one row too many, and the refusal comes before any call, so the count
    // stays at 2.
    EXPECT_EQ(prefill->calls().size(), 2u);
}

TEST_F(PocketTtsStateEngineTest, PrefillWithoutNewPositionCountsRows) {
    // This model does not report a new position, so the engine has to add the rows itself: 0 +
    // 126.
    Engine engine(models({.newPosition = false}), 6);
    engine.resetToZero();
    engine.prefill(std::vector<float>(1024), 126);
    EXPECT_EQ(prefill->calls().size(), 1u);
    EXPECT_EQ(engine.position(), 126.0f);
}

TEST_F(PocketTtsStateEngineTest, GeneratesFrames) {
    Engine engine(models(), 6);
    engine.resetToZero();
    std::vector<float> sequence(32, 0.5f), noise(32);
    // Noise equal to its index makes the order visible: the scripted latent is sequence plus
    // noise, so element 31 is 0.5 + 31.
    for (std::size_t i = 0; i < 32; ++i) noise[i] = static_cast<float>(i);
    for (int i = 0; i < 3; ++i) {
        const auto frame = engine.generateFrame(sequence, noise);
        EXPECT_EQ(frame.latent[31], 31.5f);
        // The scripted logit is the position minus 8. The values -8, -7 and -6 show that each
        // frame moves the position on by one.
        EXPECT_EQ(frame.eosLogit, static_cast<float>(i) - 8);
    }
    EXPECT_EQ(engine.position(), 3.0f);
    EXPECT_EQ(platform::dsp::halfToFloat(engine.captureSnapshot().vBuffers[0][0]), 3.0f);

    Engine missing(models({.latentFinal = false}, "no_latent"), 6);
    missing.resetToZero();
    EXPECT_EQ(failure<StateError>([&] { missing.generateFrame(sequence, noise); }), "missingOutput(latent_final)");
    // A frame without its latent does not count: the position stays where it was.
    EXPECT_EQ(missing.position(), 0.0f);
}

TEST_F(PocketTtsStateEngineTest, BufferMismatchBeforeAnyWrite) {
    // Four rows make buffers of 4 * 1024 = 4096 values where a full cache has 512 * 1024 = 524288.
    // Prefill is used without a reset, since a reset to full-size zeros is the very thing that
    // must fail here.
    Engine engine(models({.layers = 2, .rows = 4}), 2);
    engine.prefill(std::vector<float>(1024), 3);  // k_cache0 is now 3 everywhere
    // Turns a StateError into a tuple, so kind, buffer name and both sizes can be compared at
    // once.
    const auto error = [&](auto body) {
        try {
            body();
        } catch (const StateError& e) {
            return std::make_tuple(e.kind(), e.name(), e.expected(), e.actual());
        }
        // Reached when nothing was thrown. The empty name matches neither expectation below, so a
        // missing error fails the test.
        return std::make_tuple(StateError::Kind::missingOutput, std::string(), std::int64_t{0}, std::int64_t{0});
    };
    EXPECT_EQ(error([&] { engine.resetToZero(); }),
              std::make_tuple(StateError::Kind::stateBufferMismatch, std::string("k_cache0"), std::int64_t{524288},
                              std::int64_t{4096}));
    auto snapshot = engine.captureSnapshot();
    EXPECT_EQ(platform::dsp::halfToFloat(snapshot.kBuffers[0][0]), 3.0f);
    EXPECT_EQ(engine.position(), 3.0f);
    // A snapshot right for layer 0 but not for layer 1 writes nothing either.
    snapshot.kBuffers[0].assign(4096, 0);
    // Layer 0 now has the right size and layer 1 does not. If sizes were checked while writing,
    // k_cache0 would already be zero; it must still read 3.
    snapshot.vBuffers[1].resize(10);
    EXPECT_EQ(std::get<1>(error([&] { engine.reset(snapshot); })), "v_cache1");
    EXPECT_EQ(platform::dsp::halfToFloat(engine.captureSnapshot().kBuffers[0][0]), 3.0f);
}

TEST(PocketTtsStateSnapshots, FromVoiceSnapshots) {
    PocketTtsVoiceCacheSnapshot s;
    s.cacheSeqLen = 2;
    for (int l = 0; l < 2; ++l) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        // A layer stores all its keys and then all its values, 1024 floats per row each. With 2
        // rows the values start at 2 * 1024 = 2048.
        layer.cache.assign(2 * 2048, 1.5f);
        layer.cache[2048] = 2.0f;  // the first value
        layer.offset = 9 + l;
        s.layers.push_back(layer);
    }
    const auto half = Engine::fp16Snapshot(s, 2);
    ASSERT_EQ(half.kBuffers.size(), 2u);
    // Two rows fill indexes 0 to 2047 of a buffer; from 2048 on it is padded with zeros up to full
    // capacity.
    EXPECT_EQ(half.kBuffers[1][2047], platform::dsp::floatToHalf(1.5f));
    EXPECT_EQ(half.kBuffers[1][2048], 0);
    EXPECT_EQ(half.vBuffers[0][0], platform::dsp::floatToHalf(2.0f));
    EXPECT_EQ(half.position, 9.0f);  // the first layer's offset, not the row count

    // Both the layer count and the length are wrong for a 6-layer model, and the message shows
    // that the layer count is checked first.
    s.cacheSeqLen = 513;
    EXPECT_EQ(failure<PocketTTSError>([&] { Engine::fp16Snapshot(s, 6); }),
              "Processing failed: voice snapshot layer count 2 != model layer count 6");
    EXPECT_EQ(failure<PocketTTSError>([&] { Engine::fp16Snapshot(s, 2); }),
              "Processing failed: voice snapshot seqLen 513 exceeds capacity 512");
    // 512 rows are allowed, so the next check speaks: 512 * 2048 = 1048576 floats are needed and
    // the layer still has 4096.
    s.cacheSeqLen = 512;
    EXPECT_EQ(failure<PocketTTSError>([&] { Engine::fp16Snapshot(s, 2); }),
              "Processing failed: voice snapshot layer 0 has 4096 floats, expected 1048576");
    for (auto& layer : s.layers) layer.cache.assign(512 * 2048, 0.25f);
    EXPECT_NO_THROW(Engine::fp16Snapshot(s, 2));
    // A snapshot without rows is valid and gives buffers of zeros.
    s.cacheSeqLen = 0;
    for (auto& layer : s.layers) layer.cache.clear();
    EXPECT_EQ(Engine::fp16Snapshot(s, 2).vBuffers[1], std::vector<std::uint16_t>(Engine::bufferValues, 0));

    // Size-1 axes are not skipped.
    EXPECT_TRUE(Engine::isContiguous(std::vector<std::int64_t>{1, 512, 16, 64}, std::vector<std::int64_t>{524288, 1024, 64, 1}));
    // Axis 1 has 2 elements, so axis 0 would need stride 2. The 5 is refused even though that axis
    // has size 1.
    EXPECT_FALSE(Engine::isContiguous(std::vector<std::int64_t>{1, 2}, std::vector<std::int64_t>{5, 1}));
    EXPECT_TRUE(Engine::isContiguous(std::vector<std::int64_t>{}, std::vector<std::int64_t>{}));
    // Shape and strides of different rank are never contiguous.
    EXPECT_FALSE(Engine::isContiguous(std::vector<std::int64_t>{2}, std::vector<std::int64_t>{}));
}

TEST_F(PocketTtsStateEngineTest, PreparesVoices) {
    Engine engine(models(), 6);
    PocketTtsVoiceData cloned;
    cloned.promptLength = 3;
    cloned.audioPrompt.assign(3 * 1024, 0.5f);
    EXPECT_EQ(failure<PocketTTSError>([&] { engine.prepareVoice(cloned, std::vector<float>(1000)); }),
              "Processing failed: bos_before_voice has 1000 floats, expected 1024");
    const auto snapshot = engine.prepareVoice(cloned, std::vector<float>(1024, 1.0f));
    // One bos row and three voice rows bring the position to 4.
    EXPECT_EQ(snapshot.position, 4.0f);
    EXPECT_EQ(platform::dsp::halfToFloat(snapshot.kBuffers[0][0]), 4.0f);
    // The refused vector made no call, and the four rows fit in one block.
    EXPECT_EQ(prefill->calls().size(), 1u);
    // The first row holds the bos value 1.0 and not the voice's 0.5.
    EXPECT_EQ(prefill->calls()[0]->multiArrayValue("conditioning")->floatValue(0), 1.0f);
}

}  // namespace
}  // namespace ostrelline
