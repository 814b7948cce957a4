// Streaming voice activity: speech-start and speech-end events over a scripted engine and one written model.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "Ostrelline/VAD/VadError.hpp"
#include "Ostrelline/VAD/VadManager.hpp"
#include "tests/Ostrelline/VAD/VadTestModels.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using Kind = VadStreamEvent::Kind;

/// An engine whose model answers the scripted probabilities in turn.
class ScriptedStream {
public:
    // The script captures `this`, so the object must stay where it was built; the atomic member
    // already rules out copying and moving. Members are built in declared order, which puts
    // `model_` before the engine that takes it.
    explicit ScriptedStream(std::vector<float> probabilities)
        : probabilities_(std::move(probabilities)),
          model_(std::make_shared<velmora::testsupport::ScriptedModel>([this](const coreml::MLFeatureProvider&) {
              auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
              // Each model run takes the next probability, whatever the audio holds, and 0 once
              // the script is used up. The counter never goes back, so one object serves one
              // run().
              const std::size_t call = calls_++;
              const float p = call < probabilities_.size() ? probabilities_[call] : 0.0f;
              out->set("vad_output", coreml::MLMultiArray::fromValues({1, 1}, coreml::MLMultiArrayDataType::float32, {p}));
              out->set("new_hidden_state", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32));
              out->set("new_cell_state", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32));
              return out;
          })),
          engine_(VadConfig::defaults(), model_) {}

    /// Feeds every scripted chunk of `length` samples and returns the events by chunk index.
    std::vector<std::pair<int, VadStreamEvent>> run(int length = 4096, bool returnSeconds = false, int decimals = 1) {
        std::vector<std::pair<int, VadStreamEvent>> events;
        for (int i = 0; i < static_cast<int>(probabilities_.size()); ++i) {
            // The samples can all be zero because the script ignores them; only the chunk length
            // counts, as it advances the sample position.
            const VadStreamResult result = engine_.processStreamingChunk(
                std::vector<float>(static_cast<std::size_t>(length), 0.0f), state, VadSegmentationConfig::defaults(),
                returnSeconds, decimals);
            // This also proves one model run per chunk: an extra run would shift the script by
            // one.
            EXPECT_EQ(result.probability, probabilities_[static_cast<std::size_t>(i)]);
            states.push_back(result.state);
            // The next call must get the returned state, or the position, the trigger and the
            // pending end would start afresh with each chunk.
            state = result.state;
            if (result.event) events.emplace_back(i, *result.event);
        }
        return events;
    }

    VadManager& engine() { return engine_; }
    VadStreamState state = VadStreamState::initial();
    std::vector<VadStreamState> states;

private:
    std::vector<float> probabilities_;
    std::atomic<std::size_t> calls_{0};
    std::shared_ptr<velmora::testsupport::ScriptedModel> model_;
    VadManager engine_;
};

TEST(StreamingVadTest, SpeechStartsPaddedBeforeTheChunk) {
    // Speech in the very first chunk leaves no room for padding, so the start is held at 0.
    ScriptedStream first({0.9f});
    const auto atZero = first.run(4096, true);
    ASSERT_EQ(atZero.size(), 1u);
    EXPECT_EQ(atZero[0].second, (VadStreamEvent{Kind::speechStart, 0, 0.0}));
    EXPECT_TRUE(first.state.triggered);

    for (const auto& [decimals, time] : {std::pair{1, 0.7}, std::pair{3, 0.668}}) {
        // Chunk 3 begins at 12288; less 1600 of padding that is 10688, or 0.668 s at 16000 Hz.
        // Rounding to one decimal changes the time to 0.7 but not the sample index.
        ScriptedStream later({0.1f, 0.1f, 0.1f, 0.9f});
        const auto events = later.run(4096, true, decimals);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, 3);
        EXPECT_EQ(events[0].second, (VadStreamEvent{Kind::speechStart, 10688, time}));
    }
}

TEST(StreamingVadTest, SpeechEndsAfterTheMinimumSilence) {
    // The pending end is the position after the first quiet chunk, 6 × 4096. Silence measured from
    // there is 4096, 8192, then 12288 samples at chunk 8, the first to reach 12000. The reported
    // end goes back to where that quiet chunk began, plus 1600: 22080.
    ScriptedStream stream({0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f});
    const auto events = stream.run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, 8);
    EXPECT_EQ(events[1].second, (VadStreamEvent{Kind::speechEnd, 5 * 4096 + 1600, std::nullopt}));
    EXPECT_EQ(stream.states[5].tempEndSample, 6 * 4096);
    EXPECT_EQ(stream.states[7].tempEndSample, 6 * 4096);
    EXPECT_FALSE(stream.states[8].triggered);
    EXPECT_EQ(stream.states[8].tempEndSample, std::nullopt);
    EXPECT_EQ(stream.states[8].processedSamples, 9 * 4096);
}

TEST(StreamingVadTest, LoudChunkRestartsTheSilence) {
    // Chunk 3 clears the pending end. Had 2 × 4096 been kept, chunk 4 would already measure 12288
    // samples of silence and end the speech there.
    ScriptedStream stream({0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f});
    const auto events = stream.run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(stream.states[2].tempEndSample, 2 * 4096);
    EXPECT_EQ(stream.states[3].tempEndSample, std::nullopt);
    EXPECT_EQ(stream.states[4].tempEndSample, 5 * 4096);
    // 8 × 4096 − 5 × 4096 >= 12000 at chunk 7.
    EXPECT_EQ(events[1].first, 7);
    EXPECT_EQ(events[1].second.sampleIndex, 4 * 4096 + 1600);
}

TEST(StreamingVadTest, BetweenTheThresholdsNothingChanges) {
    // 0.8 lies between the silence (0.7) and the speech (0.85) threshold.
    ScriptedStream stream({0.8f, 0.9f, 0.1f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f});
    const auto events = stream.run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(stream.states[0].triggered);
    // By chunk 7 the pending end is 20480 samples old, well over 12000, yet no end is sent:
    // elapsed time is not enough without a chunk below the silence threshold.
    EXPECT_EQ(stream.states[7].tempEndSample, 3 * 4096);
    EXPECT_TRUE(stream.states[7].triggered);
}

TEST(StreamingVadTest, ShortChunksAndRefusedLongOnes) {
    ScriptedStream stream({0.1f, 0.9f});
    // Positions advance by the 1000 samples given, not by the model's 4096. Chunk 1 starts at
    // 1000, and 1000 − 1600 is raised to 0.
    const auto events = stream.run(1000);
    EXPECT_EQ(stream.states[0].processedSamples, 1000);
    EXPECT_EQ(stream.states[1].processedSamples, 2000);
    ASSERT_EQ(events.size(), 1u);
    // P before the chunk's first sample, no earlier than 0.
    EXPECT_EQ(events[0].second.sampleIndex, 0);
    EXPECT_EQ(events[0].second.time, std::nullopt);

    const VadStreamState before = stream.state;
    try {
        // Streaming refuses one sample too many, where processChunk uses the first 4096 and
        // ignores the rest.
        stream.engine().processStreamingChunk(std::vector<float>(4097, 0.0f), before);
        ADD_FAILURE();
    } catch (const VadError& error) {
        EXPECT_EQ(error.kind(), VadError::Kind::modelProcessingFailed);
        EXPECT_NE(error.detail().find("4097"), std::string::npos) << error.detail();
    }
    EXPECT_EQ(stream.state, before);
}

TEST(StreamingVadTest, WrittenModelCarriesTheModelState) {
    const velmora::testsupport::TemporaryDirectory temp("silero-stream");
    vadtest::writeSileroModel(temp.path() / "silero.mlmodelc");
    VadManager engine(VadConfig::defaults(), coreml::MLModel::load(temp.path() / "silero.mlmodelc"));
    VadStreamState state = engine.makeStreamState();
    EXPECT_EQ(state, VadStreamState::initial());
    const VadStreamResult loud = engine.processStreamingChunk(std::vector<float>(4096, 0.9f), state);
    ASSERT_TRUE(loud.event);
    EXPECT_TRUE(loud.event->isStart());
    EXPECT_EQ(loud.state.modelState.hiddenState, std::vector<float>(128, 1.0f));
    EXPECT_EQ(loud.state.modelState.context, std::vector<float>(64, 0.9f));
    const VadStreamResult quiet = engine.processStreamingChunk(std::vector<float>(4096, 0.0f), loud.state);
    EXPECT_EQ(quiet.probability, 0.0f);
    // The second run adds the context left by the loud chunk, 0.9, to a cell state still at zero,
    // which shows that the model state travels inside the stream state.
    EXPECT_EQ(quiet.state.modelState.cellState, std::vector<float>(128, 0.9f));
    EXPECT_EQ(quiet.state.tempEndSample, 8192);
}

}  // namespace
}  // namespace ostrelline
