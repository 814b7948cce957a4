/*
 * Feeds hand-made segmentation windows to the embedding extractor and checks the masks, times,
 * vectors and batch counts that come out. Small FBank, embedding and PLDA models are written to
 * disk, loaded and wrapped so that the shapes of their inputs can be read afterwards. Most tests
 * push their windows through extract(), which fills and finishes a channel before the extractor
 * reads it. The audio is a rising ramp, so the mean of a feature bin tells which sample a window
 * was read from. Log lines and the profiling text on stderr show what the results do not, such as
 * empty masks and skipped embeddings.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Ostrelline/OfflineDiarization/WeightInterpolation.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/Ostrelline/OfflineDiarization/OfflineTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"

using namespace ostrelline;
using namespace ostrelline::offlinetest;
using velmora::testsupport::LogCapture;
using velmora::testsupport::StderrCapture;
using Floats = std::vector<float>;
using Weights = std::vector<Floats>;  // [frame][local speaker]
using Shapes = std::vector<std::vector<int64_t>>;

namespace {

// The three test models with the folder they are loaded from. The folder is declared first and so
// is destroyed last, after the members that hold the models. The string given to each wrapper
// names the model input to record.
struct Models {
    testsupport::TemporaryDirectory tmp;
    std::shared_ptr<RecordingModel> fbank, embedding, plda;
    Models() {
        fbank = std::make_shared<RecordingModel>(coreml::MLModel::load(writeFbank(tmp.path() / "F.mlmodelc")), "audio");
        embedding =
            std::make_shared<RecordingModel>(coreml::MLModel::load(writeEmbedding(tmp.path() / "E.mlmodelc")), "weights");
        plda = std::make_shared<RecordingModel>(coreml::MLModel::load(writePldaRho(tmp.path() / "P.mlmodelc")),
                                                "embedding");
    }
    // The extractor shares the wrapped models, so shapes() also shows the calls it makes to them,
    // warm-up included.
    OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& config) const {
        return OfflineEmbeddingExtractor(fbank, embedding, PLDATransform(plda, std::vector<double>(128, 1.0)), config);
    }
};

/// The small windows with every surviving mask kept (one frame is enough).
OfflineDiarizerConfig lenient() {
    auto config = smallWindows();
    config.embedding.minSegmentDurationSeconds = 0;
    return config;
}

/// `frames` rows of three local speakers; speaker s is `levels[s]` on frames [from[s], to[s]).
Weights activity(std::size_t frames, std::vector<std::array<float, 3>> spans) {
    Weights w(frames, Floats(3, 0.0f));
    // Speakers without a span stay silent. A span of {0, 0, 0} does the same while keeping the
    // index of the speakers after it. A row has three places, so no more than three spans may be
    // given.
    for (std::size_t s = 0; s < spans.size(); ++s) {
        const auto [from, to, level] = spans[s];
        for (auto f = static_cast<std::size_t>(from); f < static_cast<std::size_t>(to) && f < frames; ++f) w[f][s] = level;
    }
    return w;
}

// With the default of 0.1 s per frame, the ten rows most tests use make up one 1 s window.
SegmentationChunk chunk(std::int64_t index, double offset, Weights weights, double frameDuration = 0.1) {
    return SegmentationChunk{index, offset, frameDuration, {}, std::move(weights)};
}

std::vector<TimedEmbedding> extract(const OfflineEmbeddingExtractor& extractor, const std::vector<float>& samples,
                                    std::vector<SegmentationChunk> chunks) {
    platform::ThrowingChannel<SegmentationChunk> stream;
    for (auto& c : chunks) stream.yield(std::move(c));
    // Finishing before extraction lets one thread do both sides: the extractor drains the queued
    // windows, then sees the end and does not wait for more.
    stream.finish();
    return extractor.extractEmbeddings(ArrayAudioSampleSource(samples), stream);
}

// Sample i is 0.01 × i, so no two windows with different starts inside the audio share the same
// bin means.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.01f * float(i);
    return samples;
}

/// The mean of feature bin k over the 10 frames of the window starting at `first`.
float binMean(const std::vector<float>& samples, std::size_t first, std::size_t k) {
    float total = 0;
    for (std::size_t f = 0; f < 10; ++f) {
        // Frames are 7 samples apart, so ten of them span a 70-sample window, and samples past the
        // end count as zero. For first = 140 and k = 0 the indices run 140, 147, up to 203, with a
        // mean of 171.5, which gives 1.715.
        const std::size_t i = first + f * 7 + k;
        total += i < samples.size() ? samples[i] : 0.0f;
    }
    return total / 10;
}

}  // namespace

TEST(OfflineEmbeddingExtraction, EmptyStreamGivesNothingAndNoTimings) {
    const Models models;
    LogCapture log;
    StderrCapture stderrText;
    EXPECT_TRUE(extract(models.extractor(lenient()), ramp(140), {}).empty());
    // Nothing was embedded, so no timing report may be printed.
    EXPECT_EQ(stderrText.finish().find("[Profiling]"), std::string::npos);
    EXPECT_TRUE(log.contains("Embedding extractor produced no valid speaker masks"));
}

TEST(OfflineEmbeddingExtraction, SkippedWindowsEmptyMasksAndTheEmbedding) {
    const Models models;
    const auto samples = ramp(140);
    LogCapture log;
    StderrCapture stderrText;
    // 140 samples are 2 s at 70 per second. An offset of 5 s would be sample 350, so window 1 has
    // no audio to read.
    const auto result = extract(models.extractor(lenient()), samples,
                                {chunk(0, 0.0, activity(10, {{0, 10, 1}, {0, 0, 0}, {0, 1, 1}})),
                                 chunk(1, 5.0, activity(10, {{0, 10, 1}})),  // starts past the audio
                                 chunk(2, 0.0, {}),                          // no rows
                                 chunk(3, 1.0, Weights(10, Floats{}))});     // rows without speakers
    const std::string err = stderrText.finish();
    // The warm-up, then windows 0 and 3 in one batch.
    EXPECT_EQ(models.fbank->shapes().size(), 3u);
    ASSERT_EQ(result.size(), 1u);
    const auto& e = result[0];
    EXPECT_EQ(e.chunkIndex, 0);
    EXPECT_EQ(e.speakerIndex, 0);
    // Frame 0 also holds speaker 2, so it leaves speaker 0's mask.
    const Floats used = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(e.startFrame, 1);
    // The end frame is inclusive while the end time is the end of that frame: (9 + 1) × 0.1 = 1.0
    // s.
    EXPECT_EQ(e.endFrame, 9);
    EXPECT_DOUBLE_EQ(e.startTime, 0.1);
    EXPECT_DOUBLE_EQ(e.endTime, 1.0);
    EXPECT_EQ(e.frameWeights, used);
    ASSERT_EQ(e.embedding256.size(), 256u);
    float resampledSum = 0;
    // The test model returns the sum of its mask weights in element 0. The ten mask frames are
    // stretched to the 589 the model takes, so the expected sum is taken after the same
    // interpolation.
    for (float v : WeightInterpolation::InterpolationCoefficients(10, 589).interpolate(used)) resampledSum += v;
    EXPECT_NEAR(e.embedding256[0], resampledSum, 1e-2);
    // Element 1 + k holds the mean of feature bin k, here bin 4 of the window that starts at
    // sample 0.
    EXPECT_NEAR(e.embedding256[1 + 4], binMean(samples, 0, 4), 1e-5);
    ASSERT_EQ(e.rho128.size(), 128u);
    EXPECT_NEAR(e.rho128[1], expectedRho(e.embedding256, 1), 1e-3);
    // The two empty masks are speaker 1, who is silent, and speaker 2, whose one frame is lost as
    // overlap. Window 3 has no speakers and adds nothing.
    EXPECT_TRUE(log.contains("Embedding masks generated: 1 (meanActiveFrames=9.00, fallbackMasks=0, emptyMasks=2)"));
    // These counts cover the batches of the run; the warm-up call that the wrapped model recorded
    // is not among them.
    EXPECT_NE(err.find("batches(fbank=1, plda=1)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[Profiling] Embedding timings: fbankTotal="), std::string::npos);
}

TEST(OfflineEmbeddingExtraction, OverlapFramesAndFallbackMasks) {
    const Models models;
    // Speaker 0 on frames 0-5, speaker 1 on 4-9: frames 4 and 5 overlap.
    const auto weights = activity(10, {{0, 6, 1}, {4, 10, 1}});
    const auto clean = extract(models.extractor(lenient()), ramp(70), {chunk(0, 0, weights)});
    ASSERT_EQ(clean.size(), 2u);
    EXPECT_EQ(clean[0].frameWeights, (Floats{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(clean[1].frameWeights, (Floats{0, 0, 0, 0, 0, 0, 1, 1, 1, 1}));
    EXPECT_EQ(clean[1].startFrame, 6);

    auto keepOverlap = lenient();
    keepOverlap.embedding.excludeOverlap = false;
    const auto full = extract(models.extractor(keepOverlap), ramp(70), {chunk(0, 0, weights)});
    ASSERT_EQ(full.size(), 2u);
    // With overlap kept, speaker 0 gets back the shared frames 4 and 5.
    EXPECT_EQ(full[0].frameWeights, (Floats{1, 1, 1, 1, 1, 1, 0, 0, 0, 0}));

    // At least 5 frames needed: both clean masks (4 frames) give way to the full ones.
    auto strict = lenient();
    // 0.45 s at 0.1 s per frame is 4.5 frames, rounded up to 5.
    strict.embedding.minSegmentDurationSeconds = 0.45;
    LogCapture log;
    const auto fallback = extract(models.extractor(strict), ramp(70), {chunk(0, 0, weights)});
    ASSERT_EQ(fallback.size(), 2u);
    EXPECT_EQ(fallback[1].frameWeights, (Floats{0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
    // Both fallback masks have six active frames, hence the mean of 6.00. The one empty mask is
    // the silent third speaker.
    EXPECT_TRUE(log.contains("Embedding masks generated: 2 (meanActiveFrames=6.00, fallbackMasks=2, emptyMasks=1)"));
}

TEST(OfflineEmbeddingExtraction, SimilarMasksReuseEmbeddingsWithinOneBatch) {
    const Models models;
    auto config = lenient();
    // Windows 0 and 1 form the first batch and window 2 the second. Window 2 has the same mask as
    // window 0 but is embedded anew, because reuse stops at the end of a batch.
    config.embedding.batchSize = 2;
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f);
    auto nearly = activity(10, {{0, 10, 1}});
    // The cosine is 9.5 / (√10 × √9.25) ≈ 0.988, above the 0.9 limit, so the embedding is reused
    // although the masks differ.
    nearly[9][0] = 0.5f;  // cosine 0.988 with the full mask
    const auto samples = ramp(210);
    StderrCapture stderrText;
    const auto result = extract(models.extractor(config), samples,
                                {chunk(0, 0.0, activity(10, {{0, 10, 1}})), chunk(1, 1.0, nearly),
                                 chunk(2, 2.0, activity(10, {{0, 10, 1}}))});
    const std::string err = stderrText.finish();
    ASSERT_EQ(result.size(), 3u);
    // The warm-up, window 0, then window 2 (the first of the next batch); window 1 reused window 0's.
    EXPECT_EQ(models.embedding->shapes().size(), 3u);
    EXPECT_EQ(result[1].embedding256, result[0].embedding256);
    // Only the embedding is borrowed. Weights and times are still those of window 1 itself.
    EXPECT_EQ(result[1].frameWeights, (Floats{1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f}));
    EXPECT_DOUBLE_EQ(result[1].startTime, 1.0);
    // Window 2 starts at 2 s, which is sample 140.
    EXPECT_NEAR(result[2].embedding256[1], binMean(samples, 140, 0), 1e-5);
    EXPECT_NE(err.find("batches(fbank=2, plda=2), skipped=1/3\n"), std::string::npos) << err;
}

TEST(OfflineEmbeddingExtraction, WindowStartsAndFrameDurations) {
    const Models models;
    // 1500 samples last about 21.4 s, so the window at 20 s, samples 1400 to 1469, lies fully
    // inside the audio.
    const auto samples = ramp(1500);
    auto config = smallWindows();
    // 0.6 on frames 100-299 of a 589-frame window at 20 s with 0.017 s frames.
    Weights long589(589, Floats(3, 0.0f));
    for (std::size_t f = 100; f < 300; ++f) long589[f][1] = 0.6f;
    const auto result = extract(models.extractor(config), samples,
                                {chunk(3, 20.0, long589, 0.017),
                                 chunk(4, std::numeric_limits<double>::quiet_NaN(), activity(10, {{2, 10, 1}}), 0.0)});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].speakerIndex, 1);
    EXPECT_EQ(result[0].startFrame, 100);
    EXPECT_EQ(result[0].endFrame, 299);
    // The times follow from the offset and the frame duration: 20 + 100 × 0.017 = 21.7, and 20 +
    // 300 × 0.017 = 25.1 for the end of frame 299.
    EXPECT_NEAR(result[0].startTime, 21.7, 1e-9);
    EXPECT_NEAR(result[0].endTime, 25.1, 1e-9);
    // 200 active frames at a weight of 0.6 sum to 120, so the level is passed on as it is and not
    // rounded to 0 or 1.
    EXPECT_NEAR(result[0].embedding256[0], 120, 1e-3);  // no resampling: 589 weights of the model
    EXPECT_NEAR(result[0].embedding256[1], binMean(samples, 1400, 0), 1e-4);
    // NaN start: window 4 of 1 s windows, read from 4 s; frame duration 1 s / 10 frames.
    EXPECT_NEAR(result[1].startTime, 4.2, 1e-12);
    EXPECT_NEAR(result[1].endTime, 5.0, 1e-12);
    EXPECT_NEAR(result[1].embedding256[1 + 2], binMean(samples, 280, 2), 1e-4);
}

TEST(OfflineEmbeddingExtraction, PldaRunsInBatchesOfTheEmbeddingBatchSize) {
    const Models models;
    auto config = lenient();
    // All three speakers are active on the same frames, so excluding overlap would leave their
    // masks without a single frame.
    config.embedding.excludeOverlap = false;
    std::vector<SegmentationChunk> chunks;
    for (std::int64_t w = 0; w < 23; ++w) chunks.push_back(chunk(w, 0.0, activity(10, {{0, 10, 1}, {0, 10, 1}, {0, 10, 1}})));
    chunks.push_back(chunk(23, 0.0, activity(10, {{0, 10, 1}})));
    StderrCapture stderrText;
    const auto result = extract(models.extractor(config), ramp(140), chunks);
    const std::string err = stderrText.finish();
    // 23 windows with three speakers and one window with a single speaker give 23 × 3 + 1 = 70
    // embeddings.
    ASSERT_EQ(result.size(), 70u);
    // Results are ordered by window, then by speaker: index 5 is 1 × 3 + 2, so window 1, speaker
    // 2.
    EXPECT_EQ(result[5].chunkIndex, 1);
    EXPECT_EQ(result[5].speakerIndex, 2);
    EXPECT_EQ(result[69].chunkIndex, 23);
    Shapes batches;
    for (const auto& shape : models.plda->shapes()) {
        // Leaves out calls with a single row, such as a warm-up. No batch of the run has one row,
        // as 70 splits into 32 + 32 + 6.
        if (shape[0] != 1) batches.push_back(shape);
    }
    EXPECT_EQ(batches, (Shapes{{32, 256}, {32, 256}, {6, 256}}));
    EXPECT_NE(err.find("batches(fbank=1, plda=3)\n"), std::string::npos) << err;
    for (const auto& e : result) EXPECT_NEAR(e.rho128[7], expectedRho(e.embedding256, 7), 1e-3);
}

TEST(OfflineEmbeddingExtraction, FromAFinishedSegmentation) {
    const Models models;
    SegmentationOutput segmentation;
    segmentation.numChunks = 3;
    // Window 1 has no rows and gives no result, yet window 2 keeps its own number.
    segmentation.speakerWeights = {activity(10, {{0, 10, 1}}), {}, activity(10, {{0, 0, 0}, {0, 10, 1}})};
    segmentation.chunkOffsets = {0.0};  // window 2 falls back to 2 × 1 s
    segmentation.frameDuration = 0.1;
    const auto result = models.extractor(lenient()).extractEmbeddings(ramp(210), segmentation);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[1].chunkIndex, 2);
    EXPECT_EQ(result[1].speakerIndex, 1);
    EXPECT_DOUBLE_EQ(result[1].startTime, 2.0);
}

TEST(OfflineEmbeddingExtraction, ErrorsEndTheRunUnchanged) {
    const Models models;
    const auto extractor = models.extractor(lenient());
    {
        platform::ThrowingChannel<SegmentationChunk> stream;
        stream.yield(chunk(0, 0.0, activity(10, {{0, 10, 1}})));
        // The error is queued behind a valid window. It has to reach the caller with its text
        // unchanged, and the window already delivered must not turn into a partial result.
        stream.finish(std::make_exception_ptr(OfflineDiarizationError::processingFailed("segmentation broke")));
        try {
            (void)extractor.extractEmbeddings(ArrayAudioSampleSource(ramp(70)), stream);
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.detail(), "segmentation broke");
        }
    }
    {
        platform::CancellationToken token;
        token.cancel();
        platform::CancellationScope scope(token);
        // This channel is left empty and unfinished, so it is the cancellation that has to end the
        // call and not the end of the stream.
        platform::ThrowingChannel<SegmentationChunk> stream;
        EXPECT_THROW((void)extractor.extractEmbeddings(ArrayAudioSampleSource(ramp(70)), stream),
                     platform::CancellationError);
    }
    // A projection that answers with too few values, and an FBANK model that fails its warm-up.
    auto shortPlda = std::make_shared<velmora::testsupport::ScriptedModel>([](const coreml::MLFeatureProvider&) {
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        out->set("rho", coreml::MLMultiArray::make({1, 128}, coreml::MLMultiArrayDataType::float32));
        return out;
    });
    // Makes one FBank call fail. The warm-up takes that failure and merely logs it, so the run
    // still gets as far as the projection.
    models.fbank->failures = 1;
    LogCapture log;
    auto keepOverlap = lenient();
    // Both speakers cover all ten frames. Keeping the overlap gives two masks and so two rows for
    // the projection.
    keepOverlap.embedding.excludeOverlap = false;
    const OfflineEmbeddingExtractor broken(models.fbank, models.embedding, PLDATransform(shortPlda, {}), keepOverlap);
    try {
        (void)extract(broken, ramp(70), {chunk(0, 0.0, activity(10, {{0, 10, 1}, {0, 10, 1}}))});
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        // Two embeddings need 2 × 128 = 256 values, but the scripted model answers with a single
        // row of 128.
        EXPECT_EQ(error.detail(), "PldaRho rho output holds 128 values, expected 256");
    }
    EXPECT_TRUE(log.contains("Embedding warmup skipped due to error: refused"));
}
