// Long audio end to end through the model runtime: a written v3 model
// folder, loaded with the model-set loader, transcribes 30 s of audio in
// three overlapping chunks on a pool of engine copies.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "TdtTestModels.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using namespace testing::tdt;

/// Passes predictions through to a loaded model and records, for each call,
/// the valid sample count and the first sample of the window.
class RecordingModel : public coreml::MLModel {
public:
    struct Call {
        int64_t audioLength;
        float firstSample;
    };

    explicit RecordingModel(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState* state,
                                                       const coreml::MLPredictionOptions& options) override {
        const auto signal = inputs.multiArrayValue("audio_signal");
        const auto length = inputs.multiArrayValue("audio_length");
        if (signal && length) {
            std::lock_guard lock(mutex_);
            calls_.push_back({length->intValue(0), static_cast<float>(signal->value(0))});
        }
        return state ? inner_->prediction(inputs, *state, options) : inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

/// The frame of `audio` whose first sample is `value`, or -1.
int frameStartingWith(const std::vector<float>& audio, float value) {
    for (std::size_t a = 0; a * kSamplesPerFrame < audio.size(); ++a) {
        if (audio[a * kSamplesPerFrame] == value) return static_cast<int>(a);
    }
    return -1;
}

std::string sentences(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += i == 0 ? "hello world. again" : " hello world. again";
    return text;
}

TEST(LongAudioModelTest, ThirtySecondsInThreeChunksThroughWrittenModels) {
    testsupport::TemporaryDirectory directory;
    const auto folder = writeV3ModelFolder(directory.path() / "parakeet-tdt-0.6b-v3");
    ModelHub::setOfflineMode(true);
    AsrModels models = AsrModels::load(folder);
    ModelHub::setOfflineMode(false);
    auto recorder = std::make_shared<RecordingModel>(models.preprocessor);
    models.preprocessor = recorder;

    constexpr int frames = 375;  // 480000 samples, 25 sentences, speech up to the end
    const std::vector<float> audio = markedEventAudio(sentenceEvents(frames));
    AsrManager engine;  // the default configuration: mel context, four workers
    engine.loadModels(models);
    ProgressStream progress = engine.transcriptionProgressStream();
    TdtDecoderState state(engine.decoderLayerCount());
    const ASRResult result = engine.transcribe(audio, state);

    // The chunk table, in frames F of 1280 samples: chunk 0 reads 0 to 186 F;
    // chunk 1 starts at 161 F with one frame of mel context; chunk 2, the last,
    // starts at 322 F and reaches back 133 F to a full window ending at the end.
    struct Row {
        int readStartFrame;
        int64_t samples;
    };
    const Row table[] = {{0, 186 * 1280}, {160, 187 * 1280}, {189, 186 * 1280}};
    std::vector<RecordingModel::Call> calls = recorder->calls();
    ASSERT_EQ(calls.size(), 3u);  // no seam-gap repair window: the timeline has no hole
    std::vector<Row> seen;
    for (const auto& call : calls) seen.push_back({frameStartingWith(audio, call.firstSample), call.audioLength});
    std::sort(seen.begin(), seen.end(), [](const Row& a, const Row& b) { return a.readStartFrame < b.readStartFrame; });
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].readStartFrame, table[i].readStartFrame);
        EXPECT_EQ(seen[i].samples, table[i].samples);
    }
    std::vector<double> values;
    while (auto value = progress.next()) values.push_back(*value);
    ASSERT_EQ(values.size(), 4u);  // the open session, chunks 0 and 1, the end
    EXPECT_DOUBLE_EQ(values[1], 0.496);
    EXPECT_NEAR(values[2], 0.925333, 1e-6);
    EXPECT_EQ(values[3], 1.0);

    // Every sentence once across both seams, with monotonic timings.
    EXPECT_EQ(result.text, sentences(25));
    EXPECT_DOUBLE_EQ(result.duration, 30.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    const auto& timings = *result.tokenTimings;
    ASSERT_EQ(timings.size(), 125u);
    for (std::size_t i = 1; i < timings.size(); ++i) EXPECT_GE(timings[i].startTime, timings[i - 1].startTime) << i;
    // Every chunk gives a token at frame a the start (a − 1) × 0.08 (one
    // frame of emission delay); chunk 1, read from its context frame on,
    // counts its frames from there.
    struct Timed {
        std::size_t sentence;  // the "▁hel" of sentence n lies at frame 15 n + 1
        double start;
    };
    const Timed expected[] = {{5, 75 * 0.08}, {16, 240 * 0.08}, {24, 360 * 0.08}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.sentence);
        const auto& timing = timings[e.sentence * 5];
        EXPECT_EQ(timing.token, " hel");
        EXPECT_NEAR(timing.startTime, e.start, 1e-9);
    }
    EXPECT_FALSE(state.lastToken.has_value());  // the caller's state is not used for long audio
}

TEST(LongAudioModelTest, ChunkTimingsEqualThoseOfWholeWindows) {
    testsupport::TemporaryDirectory directory;
    const auto folder = writeV3ModelFolder(directory.path() / "parakeet-tdt-0.6b-v3");
    ModelHub::setOfflineMode(true);
    const AsrModels models = AsrModels::load(folder);
    ModelHub::setOfflineMode(false);
    AsrManager engine;
    engine.loadModels(models);

    // 40 s in three chunks: 0, 161 F with one frame of mel context, and the
    // last from 322 F reaching back to 314 F.
    constexpr int frames = 500;
    const std::vector<float> audio = markedEventAudio(sentenceEvents(frames));
    TdtDecoderState state(engine.decoderLayerCount());
    const ASRResult chunked = engine.transcribe(audio, state);
    ASSERT_TRUE(chunked.tokenTimings.has_value());
    ASSERT_FALSE(chunked.tokenTimings->empty());

    // Single windows, each starting at a sentence and decoded on its own;
    // their timings shifted by the window's start are the recording's.
    struct Window {
        int first, last;  // frames
        std::vector<TokenTiming> timings;
    };
    std::vector<Window> windows{{0, 187, {}}, {150, 337, {}}, {315, 500, {}}};
    for (auto& window : windows) {
        const std::vector<float> slice(audio.begin() + window.first * kSamplesPerFrame,
                                       audio.begin() + window.last * kSamplesPerFrame);
        TdtDecoderState fresh(engine.decoderLayerCount());
        const ASRResult result = engine.transcribe(slice, fresh);
        ASSERT_TRUE(result.tokenTimings.has_value());
        for (TokenTiming timing : *result.tokenTimings) {
            timing.startTime += window.first * 0.08;
            timing.endTime += window.first * 0.08;
            window.timings.push_back(timing);
        }
    }
    // Each chunked token against the first window that holds it whole (not
    // in the last second of a window that the recording goes on after).
    for (const TokenTiming& timing : *chunked.tokenTimings) {
        SCOPED_TRACE(timing.startTime);
        const auto holder = std::find_if(windows.begin(), windows.end(), [&](const Window& w) {
            return timing.startTime >= w.first * 0.08 &&
                   (w.last == frames || timing.startTime < (w.last - 13) * 0.08);
        });
        ASSERT_NE(holder, windows.end());
        const auto same = std::find_if(holder->timings.begin(), holder->timings.end(), [&](const TokenTiming& t) {
            return t.token == timing.token && std::abs(t.startTime - timing.startTime) < 1e-9;
        });
        ASSERT_NE(same, holder->timings.end()) << timing.token;
        EXPECT_NEAR(same->endTime, timing.endTime, 1e-9) << timing.token;
    }
}

}  // namespace
}  // namespace ostrelline
