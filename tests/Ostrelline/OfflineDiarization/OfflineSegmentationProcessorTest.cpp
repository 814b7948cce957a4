/*
 * Runs the offline segmentation processor over short synthetic signals and checks its windows,
 * batches, decoded speakers, errors and log messages. The written models only reshape audio into
 * logits, so a test picks the winning class of a frame by raising one sample, and expected
 * log-probabilities can be computed straight from the signal. Where the model's answer itself is
 * under test, a scripted model returns prepared arrays instead. A recording wrapper keeps the
 * input shapes, in which a warm-up prediction of one window comes before the real batches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineSegmentationProcessor.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScriptedModel;
using velmora::testsupport::StderrCapture;
using Shapes = std::vector<std::vector<int64_t>>;
using Floats = std::vector<float>;

namespace {

/// Sample i is sin(0.37 i) + 0.01 i, so every window has its own content.
std::vector<float> distinctSamples(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = std::sin(0.37f * float(i)) + 0.01f * float(i);
    return samples;
}

/// The log-softmax rows of a window of the small configuration starting at `start`.
std::vector<Floats> expectedLogProbs(const std::vector<float>& samples, std::size_t start) {
    // Rebuilds in plain code what the model and processor should give for one window: 70 samples
    // cut into 10 rows of 7 logits, then normalised row by row. The row and class counts are fixed
    // here, so this fits only the small configuration.
    std::vector<Floats> rows(10, Floats(7));
    for (std::size_t f = 0; f < 10; ++f) {
        Floats logits(7);
        for (std::size_t k = 0; k < 7; ++k) {
            const std::size_t i = start + f * 7 + k;
            // A window that runs past the end of the audio is padded with zeros. With 100 samples,
            // the window starting at 98 has two real values and 68 zeros.
            logits[k] = i < samples.size() ? samples[i] : 0.0f;
        }
        // Taking the maximum out first keeps exp from overflowing; log(sum(exp(v))) equals m +
        // log(z), which is what gets subtracted from each logit.
        float m = logits[0];
        for (float v : logits) m = std::max(m, v);
        double z = 0;
        for (float v : logits) z += std::exp(double(v - m));
        for (std::size_t k = 0; k < 7; ++k) rows[f][k] = logits[k] - (m + float(std::log(z)));
    }
    return rows;
}

// ASSERT_EQ returns from this helper only, so a size mismatch prevents reading past the end of a
// row but lets the calling test go on. It also requires the void return type.
void expectRowsNear(const std::vector<Floats>& actual, const std::vector<Floats>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t f = 0; f < actual.size(); ++f) {
        ASSERT_EQ(actual[f].size(), expected[f].size());
        for (std::size_t k = 0; k < actual[f].size(); ++k) EXPECT_NEAR(actual[f][k], expected[f][k], 1e-5) << f << "," << k;
    }
}

struct Fixture {
    // Declared before the model so that it is destroyed after it: the directory stays on disk for
    // as long as the fixture holds the model loaded from it.
    testsupport::TemporaryDirectory tmp;
    std::shared_ptr<RecordingModel> model;
    explicit Fixture(SegmentationLayout layout = {}) {
        model = std::make_shared<RecordingModel>(
            coreml::MLModel::load(writeSegmentation(tmp.path() / "Segmentation.mlmodelc", layout)), "audio");
    }
};

/// A model whose every prediction returns `outputs`.
std::shared_ptr<ScriptedModel> answering(std::vector<std::pair<std::string, coreml::MLFeatureValue>> outputs) {
    // The lambda keeps its own copy of the outputs because it runs after this function has
    // returned. Each call wraps them in a new provider, so the warm-up and the real batches get
    // the same answer.
    return std::make_shared<ScriptedModel>([outputs](const coreml::MLFeatureProvider&) {
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(outputs);
    });
}

std::shared_ptr<coreml::MLMultiArray> zeros(std::vector<int64_t> shape,
                                            coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32) {
    return coreml::MLMultiArray::make(std::move(shape), type);
}

}  // namespace

// A window starts at every step that still lies inside the audio, so the count is the sample count
// divided by the step, rounded up. Here a window is 160000 samples (10 s) and a step 32000 (2 s):
// 400000 samples give 12.5 steps, hence 13 windows, the last at 24 s.
TEST(OfflineSegmentationProcessor, WindowPlansAtTheDefaultSize) {
    testsupport::TemporaryDirectory tmp;
    // The model's window length is frames times classes, and 20000 × 8 gives the 160000 samples of
    // the default window. Changing one number without the other breaks that match.
    const auto model = coreml::MLModel::load(
        writeSegmentation(tmp.path() / "S.mlmodelc", {.frames = 20000, .classes = 8}));
    const OfflineSegmentationProcessor processor;
    const OfflineDiarizerConfig config;
    struct Case {
        std::size_t samples;
        std::vector<double> offsets;
    };
    const Case cases[] = {
        {1, {0}},
        {160000, {0, 2, 4, 6, 8}},
        {400000, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> samples(c.samples, 0.0f);
        samples[0] = 3.0f;  // frame 0, class 0 of the first window
        const auto out = processor.process(ArrayAudioSampleSource(samples), *model, config);
        EXPECT_EQ(out.chunkOffsets, c.offsets);
        EXPECT_EQ(out.numChunks, static_cast<std::int64_t>(c.offsets.size()));
        EXPECT_EQ(out.numFrames, 20000);
        EXPECT_EQ(out.numSpeakers, 3);
        EXPECT_DOUBLE_EQ(out.frameDuration, 10.0 / 20000);
        // The lone sample leads the first window; the rest of it is silence.
        EXPECT_GT(out.logProbs[0][0][0], out.logProbs[0][0][1]);
        EXPECT_FLOAT_EQ(out.logProbs[0][1][0], out.logProbs[0][1][1]);
    }
}

// With a ratio of 0.2 neighbouring windows share 56 of their 70 samples, with 1.0 they share none.
// Both must match rows computed from the signal afresh, so samples left over from an earlier
// window would show up as a difference.
TEST(OfflineSegmentationProcessor, ShiftedWindowsHoldTheSameSamplesAsFreshOnes) {
    const auto samples = distinctSamples(200);
    for (const double stepRatio : {0.2, 1.0}) {
        SCOPED_TRACE(stepRatio);
        Fixture fixture;
        auto config = smallWindows();
        config.segmentation.stepRatio = stepRatio;
        const std::size_t step = stepRatio < 1 ? 14 : 70;
        const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *fixture.model, config);
        // Rounds up: 200 samples give 15 windows at step 14 and 3 at step 70. The last ones start
        // at 196 and 140 and are partly padding.
        const std::size_t windows = (200 + step - 1) / step;
        ASSERT_EQ(out.logProbs.size(), windows);
        for (std::size_t w = 0; w < windows; ++w) {
            SCOPED_TRACE(w);
            // Offsets are in seconds, so the start sample is divided by the rate of 70; window 3
            // at step 14 starts at 42 / 70 = 0.6 s.
            EXPECT_DOUBLE_EQ(out.chunkOffsets[w], double(w * step) / 70.0);
            expectRowsNear(out.logProbs[w], expectedLogProbs(samples, w * step));
        }
    }
}

TEST(OfflineSegmentationProcessor, FortyWindowsRunAsTwoPooledBatches) {
    Fixture fixture;
    StderrCapture stderrText;
    // 39 × 14 + 1 = 547 samples: the one sample beyond 39 full steps is enough to start a fortieth
    // window.
    const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(distinctSamples(39 * 14 + 1)),
                                                            *fixture.model, smallWindows());
    const std::string err = stderrText.finish();
    EXPECT_EQ(out.numChunks, 40);
    // The first shape is the warm-up; the 40 windows then go out as 32, the largest batch this
    // model admits, and the remaining 8.
    EXPECT_EQ(fixture.model->shapes(), (Shapes{{1, 1, 70}, {32, 1, 70}, {8, 1, 70}}));
    EXPECT_NE(err.find("[Profiling] Segmentation timings: windows=40 prepareTotal="), std::string::npos) << err;
    // The first and last occurrence being the same means that the line was written exactly once.
    // The check before it is needed, since both searches also agree when nothing is found.
    EXPECT_EQ(err.find("[Profiling]"), err.rfind("[Profiling]"));
}

TEST(OfflineSegmentationProcessor, AModelOfFullBatchesOnlyTakesTheRestOneByOne) {
    // The shapes {1, 32}: 40 windows are a batch of 32, then eight of one.
    Fixture fixture({.batchesOfOneOr32 = true});
    const auto samples = distinctSamples(39 * 14 + 1);
    const auto out =
        OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *fixture.model, smallWindows());
    EXPECT_EQ(out.numChunks, 40);
    Shapes expected{{1, 1, 70}, {32, 1, 70}};
    // Ten entries in all: the warm-up, the batch of 32 and eight single windows appended here.
    expected.resize(10, {1, 1, 70});
    EXPECT_EQ(fixture.model->shapes(), expected);
    // These are the first and last windows of the full batch and of the single runs, where a wrong
    // index in joining the two would show.
    for (std::size_t w : {0u, 31u, 32u, 39u}) expectRowsNear(out.logProbs[w], expectedLogProbs(samples, w * 14));
}

TEST(OfflineSegmentationProcessor, CancellationStopsBeforeTheNextBatch) {
    // One window per prediction: cancelled while window 2 is handed out, no fourth window is predicted.
    Fixture single({.batchOfOne = true});
    const platform::CancellationToken token;
    // The token is not an argument of process, so it takes effect through this scope, which has to
    // stay alive during the call.
    const platform::CancellationScope scope(token);
    std::vector<std::int64_t> handed;
    EXPECT_THROW((void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource(distinctSamples(100)), *single.model,
                                                              smallWindows(),
                                                              [&](const SegmentationChunk& chunk) {
                                                                  handed.push_back(chunk.chunkIndex);
                                                                  if (chunk.chunkIndex == 2) token.cancel();
                                                                  // The handler keeps asking to proceed, so it is the
                                                                  // cancelled token and not the handler's answer that
                                                                  // ends the run. The 100 samples would otherwise give
                                                                  // 8 windows.
                                                                  return SegmentationChunkContinuation::proceed;
                                                              }),
                 platform::CancellationError);
    EXPECT_EQ(handed, (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(single.model->shapes().size(), 4u);  // the warm-up and three windows
}

TEST(OfflineSegmentationProcessor, DecodesThePowersetAndChoosesTheOutput) {
    // Frame 0: classes 2 and 4 tie (speaker 1 only); frame 1: class 5 (speakers 0 and 2); the rest silence.
    std::vector<float> samples(70, 0.0f);
    // Sample f × 7 + k is class k of frame f. In a tie the lower class wins, so frame 0 decodes as
    // class 2; class 4 would have added a second speaker.
    samples[2] = samples[4] = 5.0f;
    samples[7 + 5] = 5.0f;
    for (std::size_t f = 2; f < 10; ++f) samples[f * 7] = 5.0f;
    const auto config = [] {
        auto c = smallWindows();
        // Keeps the 70 samples to a single window; the step of 14 would make five, four of them
        // padded.
        c.segmentation.stepRatio = 1.0;
        return c;
    }();
    // The same result is expected from each layout: the usual output, a negated "log_probs"
    // declared ahead of it, an output under another name, and half-precision values. Reading the
    // negated array would turn the winning class of each frame into the losing one.
    for (const SegmentationLayout& layout :
         {SegmentationLayout{}, SegmentationLayout{.withLogProbs = true}, SegmentationLayout{.outputName = "scores"},
          SegmentationLayout{.fp16Output = true}}) {
        SCOPED_TRACE(layout.outputName + (layout.withLogProbs ? " with log_probs" : ""));
        Fixture fixture(layout);
        const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *fixture.model, config);
        ASSERT_EQ(out.speakerWeights.size(), 1u);
        EXPECT_EQ(out.speakerWeights[0][0], (Floats{0, 1, 0}));
        EXPECT_EQ(out.speakerWeights[0][1], (Floats{1, 0, 1}));
        EXPECT_EQ(out.speakerWeights[0][2], (Floats{0, 0, 0}));
        // Frame 1 has one logit of 5 and six of 0, so the winner's log-probability is 5 - ln(e^5 +
        // 6), about -0.040. It shows that logits are normalised whatever the output is called.
        EXPECT_NEAR(out.logProbs[0][1][5], 5.0f - std::log(std::exp(5.0f) + 6.0f), 1e-5);
    }
}

// Stopping ends only the calls to the handler. The windows are still all predicted and returned,
// unlike with cancellation, which throws.
TEST(OfflineSegmentationProcessor, HandlerStopsButEveryWindowIsReturned) {
    Fixture fixture;
    const auto samples = distinctSamples(100);
    std::vector<SegmentationChunk> received;
    const auto out = OfflineSegmentationProcessor().process(
        ArrayAudioSampleSource(samples), *fixture.model, smallWindows(), [&](const SegmentationChunk& chunk) {
            received.push_back(chunk);
            return SegmentationChunkContinuation::stop;
        });
    EXPECT_EQ(out.numChunks, 8);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].chunkIndex, 0);
    // The chunk given to the handler has to match the entry of the same window in the final
    // output, both in its log-probabilities and its decoded weights.
    EXPECT_EQ(received[0].logProbs, out.logProbs[0]);
    EXPECT_EQ(received[0].speakerWeights, out.speakerWeights[0]);
    EXPECT_DOUBLE_EQ(received[0].frameDuration, 0.1);

    std::vector<std::int64_t> indexes;
    (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *fixture.model, smallWindows(),
                                                 [&](const SegmentationChunk& chunk) {
                                                     indexes.push_back(chunk.chunkIndex);
                                                     return SegmentationChunkContinuation::proceed;
                                                 });
    // Without a stop, each of the 8 windows is handed over once and in order.
    EXPECT_EQ(indexes, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(OfflineSegmentationProcessor, BatchOfOneAndShortOutputs) {
    // A model whose "audio" takes one window at a time may answer [F, C].
    Fixture single({.batchOfOne = true});
    const auto samples = distinctSamples(100);
    const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *single.model, smallWindows());
    EXPECT_EQ(out.numChunks, 8);
    // One warm-up and eight windows, each in a prediction of its own.
    EXPECT_EQ(single.model->shapes(), Shapes(9, {1, 1, 70}));
    expectRowsNear(out.logProbs[7], expectedLogProbs(samples, 98));

    // Fewer windows than the batch: refused, never decoded in part.
    const ArrayAudioSampleSource three(distinctSamples(40));
    // An array without a batch dimension counts as one window, so it satisfies a batch of one but
    // not this batch of three.
    const auto rank2 = answering({{"segments", zeros({10, 7})}});
    EXPECT_EQ(errorOf([&] { (void)OfflineSegmentationProcessor().process(three, *rank2, smallWindows()); }).detail(),
              "Segmentation output holds 1 windows for a batch of 3");
    const auto rank3 = answering({{"segments", zeros({2, 10, 7})}});
    EXPECT_EQ(errorOf([&] { (void)OfflineSegmentationProcessor().process(three, *rank3, smallWindows()); }).detail(),
              "Segmentation output holds 2 windows for a batch of 3");
}

TEST(OfflineSegmentationProcessor, RefusedInputAndOutputs) {
    const ArrayAudioSampleSource audio(distinctSamples(10));  // one window
    Fixture fixture;
    const auto empty = errorOf([&] {
        (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource({}), *fixture.model, smallWindows());
    });
    EXPECT_EQ(empty.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    // Empty audio is refused before the model is used at all, so not even the warm-up is recorded.
    EXPECT_TRUE(fixture.model->shapes().empty());

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, coreml::MLFeatureValue>> outputs;
        std::string detail;
    };
    const Case cases[] = {
        {"no array", {{"count", coreml::MLFeatureValue::fromInt64(3)}, {"label", coreml::MLFeatureValue::fromString("x")}},
         "Segmentation model missing expected multiarray output. Available: [\"count\", \"label\"]"},
        {"rank 4", {{"segments", zeros({1, 1, 10, 7})}}, "Unexpected segmentation output shape [1, 1, 10, 7]"},
        {"rank 1", {{"segments", zeros({70})}}, "Unexpected segmentation output shape [70]"},
        {"no frames", {{"segments", zeros({1, 0, 7})}}, "Segmentation output shape [1, 0, 7] has no frames or classes"},
        {"no classes", {{"segments", zeros({1, 10, 0})}}, "Segmentation output shape [1, 10, 0] has no frames or classes"},
        {"int32", {{"segments", zeros({1, 10, 7}, coreml::MLMultiArrayDataType::int32)}},
         "Segmentation output has unsupported data type 131104"},
    };
    // The audio is valid and fills one window, so each failure comes from the model's answer
    // alone. The exact detail text is compared, which ties these cases to the wording of the
    // messages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto model = answering(c.outputs);
        const auto error = errorOf([&] { (void)OfflineSegmentationProcessor().process(audio, *model, smallWindows()); });
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_EQ(error.detail(), c.detail);
    }
}

TEST(OfflineSegmentationProcessor, MoreThanEightClassesAndAFailingWarmup) {
    // Nine classes; frame 0 is won by class 8, which decodes as every speaker.
    int calls = 0;
    auto model = std::make_shared<ScriptedModel>([&](const coreml::MLFeatureProvider&) -> std::shared_ptr<coreml::MLFeatureProvider> {
        // The first call is the warm-up. Its failure is logged and the run goes on, so the second
        // call must deliver the real answer.
        if (calls++ == 0) throw std::runtime_error("not yet");
        std::vector<float> logits(10 * 9, 0.0f);
        // Index 8 is class 8 of frame 0 in rows of nine. The other nine frames are all zeros, a
        // tie that class 0 wins, so they decode as silence.
        logits[8] = 4.0f;
        // The list type is spelled out because make_shared cannot deduce it from bare braces.
        return std::make_shared<coreml::MLDictionaryFeatureProvider>(std::initializer_list<std::pair<std::string, coreml::MLFeatureValue>>{
            {"segments", coreml::MLMultiArray::fromValues({1, 10, 9}, coreml::MLMultiArrayDataType::float32, logits)}});
    });
    LogCapture log;
    const auto out = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(distinctSamples(10)), *model,
                                                            smallWindows());
    EXPECT_EQ(out.speakerWeights[0][0], (Floats{1, 1, 1}));
    EXPECT_TRUE(log.contains("Segmentation warmup skipped due to error: not yet"));
    EXPECT_TRUE(log.contains("Segmentation model returned 9 classes but only 8 powerset entries available"));
    // Class 8 stays out of the histogram: 9 silent frames of 9 counted.
    EXPECT_TRUE(log.contains("Segmentation histogram: speechFrames=0 totalFrames=9 speechRatio=0.000"));
}

TEST(OfflineSegmentationProcessor, Diagnostics) {
    // One window: frames 0-4 speaker 0 with certainty, frames 5-9 silence with certainty.
    std::vector<float> samples(70, 0.0f);
    for (std::size_t f = 0; f < 10; ++f) samples[f * 7 + (f < 5 ? 1 : 0)] = 100.0f;
    Fixture fixture({.batchOfOne = true});
    auto config = smallWindows();
    config.segmentation.stepRatio = 1.0;
    // Has to exist before the run, since the messages are read back from it afterwards.
    LogCapture log;
    (void)OfflineSegmentationProcessor().process(ArrayAudioSampleSource(samples), *fixture.model, config);
    const auto messages = log.messages("OfflineSegmentation");
    // The figures follow from five speech frames in ten: the silence probability is near 0 on five
    // frames and near 1 on the others, averaging 0.500, and five frames of 0.1 s give 0.5 s of
    // speech. A logit of 100 against six zeros makes the winner's probability round to 1.000, so
    // every threshold counts all five.
    const std::vector<std::string> expected = {
        "Offline segmentation: chunkSize=70, stepSize=70, totalSamples=70",
        "Chunk 0 speaker frame counts: [5, 0, 0]",
        "Segmentation histogram: speechFrames=5 totalFrames=10 speechRatio=0.500 avgNonSpeechProb=0.500",
        "Segmentation mask speech frames = 5 / 10 (ratio=0.500, speechSeconds\u22480.5s)",
        "Winning speaker probability stats: count=5, avg=1.000, min=1.000, max=1.000",
        "Winning probability distribution \u22650.500:5, \u22650.700:5, \u22650.800:5, \u22650.900:5, \u22650.950:5, "
        "\u22650.980:5, \u22650.990:5, \u22650.995:5, \u22650.999:5",
        "Empty-class probability on speech frames: avg=0.000",
    };
    // The extra message is the timings line. Its durations differ from run to run, so it is
    // checked separately and only by its beginning. A wrong count has to stop the test here,
    // before the loop indexes messages.
    ASSERT_EQ(messages.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(messages[i], expected[i]);
    EXPECT_EQ(messages.back().rfind("Segmentation timings: windows=1 prepareTotal=", 0), 0u);
}
