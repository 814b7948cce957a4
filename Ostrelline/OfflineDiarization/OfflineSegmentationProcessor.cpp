// The segmentation stage: window plan and filling, batched predictions, powerset decoding and its diagnostics.
#include "Ostrelline/OfflineDiarization/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Ostrelline/Foundation/VDSPOperations.hpp"
#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using platform::numbers::format;

// Slides a fixed-length window over the audio, runs the windows through the segmentation model in
// batches and decodes each output frame into a row of active local speakers. Window starts are
// planned in rising order, which lets the filling step reuse the overlap with the window before.
// Each decoded window goes to the optional handler first and is then moved into the output, which
// therefore stays in time order. The statistics gathered on the way serve the log lines at the end
// and do not change the result. Cancellation is checked around the model calls.
constexpr std::size_t powersetClasses = 8;
// The width of a mask row. Speaker indices from the powerset table at or above it are ignored.
constexpr std::size_t localSpeakers = 3;
constexpr std::array<double, 9> bucketThresholds = {0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

std::string listText(const std::vector<std::int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

/// The running statistics of one run.
struct Statistics {
    // Counts frames by winning class. Winners beyond the array are left out, so its total can be
    // lower than the number of decoded frames.
    std::array<std::int64_t, powersetClasses> histogram{};
    std::array<double, powersetClasses> probabilitySums{};
    std::array<std::int64_t, bucketThresholds.size()> buckets{};
    // Frames whose decoded class names at least one speaker. `maskSpeechFrames` instead counts by
    // the probability of class 0 and can differ.
    std::int64_t speechFrames = 0;
    double winningSum = 0;
    // The extremes start at the opposite ends of the probability range so that the first speech
    // frame replaces them. They mean nothing until `speechFrames` is above zero.
    double winningMin = 1.0;
    double winningMax = 0.0;
    double silenceSum = 0;
    std::int64_t maskSpeechFrames = 0;
    std::int64_t windows = 0;
    Clock::duration preparation{};
    Clock::duration prediction{};
};

/// The prediction output the decoder reads: "segments", else "log_probs",
/// else the first array among the result's features.
std::shared_ptr<coreml::MLMultiArray> chooseOutput(const coreml::MLFeatureProvider& result) {
    // The order of the names is the order of preference; an absent one falls through to the next.
    for (const char* name : {"segments", "log_probs"}) {
        if (auto array = result.multiArrayValue(name)) return array;
    }
    const auto names = result.featureNames();
    for (const auto& name : names) {
        if (auto array = result.multiArrayValue(name)) return array;
    }
    // The names go into the error text, so a model with other outputs can be recognised from the
    // message alone.
    std::string available = "[";
    for (std::size_t i = 0; i < names.size(); ++i) available += (i ? ", \"" : "\"") + names[i] + "\"";
    throw OfflineDiarizationError::processingFailed("Segmentation model missing expected multiarray output. Available: " +
                                                    available + "]");
}

}  // namespace

// A model that declares no "audio" input or no constraint on it counts as admitting the shape; a
// mismatch would then show up at prediction. The shape must match the one `process` allocates.
bool OfflineSegmentationProcessor::admitsBatch(const coreml::MLModel& segmentationModel, std::int64_t count,
                                               std::int64_t windowSamples) {
    const auto* audio = segmentationModel.modelDescription().input("audio");
    if (!audio || !audio->multiArrayConstraint) return true;
    const std::vector<std::int64_t> shape = {count, 1, windowSamples};
    return audio->multiArrayConstraint->allowsShape(shape);
}

// Chooses between the full batch and single windows and tries nothing in between: a model that
// takes at most half of `maxBatchSize` runs one window at a time.
std::int64_t OfflineSegmentationProcessor::batchSize(const coreml::MLModel& segmentationModel,
                                                     std::int64_t windowSamples) {
    return admitsBatch(segmentationModel, maxBatchSize, windowSamples) ? maxBatchSize : 1;
}

// Plans, fills, predicts and decodes batch by batch until the starts reach the end of the audio.
// The windows of a batch are decoded before the next batch is planned, so `window`, `logits` and
// `logProbabilities` can be reused throughout.
SegmentationOutput OfflineSegmentationProcessor::process(const AudioSampleSource& audioSource,
                                                         coreml::MLModel& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler) const {
    const std::int64_t N = audioSource.sampleCount();
    if (N <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t W = config.samplesPerWindow();
    const std::int64_t S = config.samplesPerStep();
    if (W < 1) throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
    logger.debug("Offline segmentation: chunkSize=" + std::to_string(W) + ", stepSize=" + std::to_string(S) +
                 ", totalSamples=" + std::to_string(N));

    const auto predict = [&](const std::shared_ptr<coreml::MLMultiArray>& input) {
        // The feature name has to be the one `admitsBatch` looks up in the model description.
        const ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
        return segmentationModel.prediction(provider);
    };
    // Runs the model once on silence before the timed loop and discards the result. A standard
    // exception here is only logged, because the same problem would surface again with real
    // windows.
    try {
        auto warmup = memoryOptimizer->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(W), {1, 1, W},
                                                       MLMultiArrayDataType::float32);
        // Fills the whole storage rather than just W values, so no element of the pooled buffer
        // keeps earlier contents.
        std::fill_n(warmup->data<float>(), warmup->storageExtent(), 0.0f);
        (void)predict(warmup);
    } catch (const std::exception& error) {
        logger.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
    // Placed outside the try block so that whatever it throws is not swallowed by the warm-up's
    // catch.
    platform::checkCancellation();

    const std::int64_t batchLimit = batchSize(segmentationModel, W);
    const float onset = config.segmentation.speechOnsetThreshold;
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const double windowSeconds = config.segmentation.windowDurationSeconds;

    SegmentationOutput output;
    output.numSpeakers = static_cast<std::int64_t>(localSpeakers);
    Statistics stats;
    std::vector<float> window(static_cast<std::size_t>(W), 0.0f);
    std::int64_t previousStart = 0;
    bool firstWindow = true;
    // False from the start when no handler was given, and later once the handler asks to stop.
    bool handlerActive = static_cast<bool>(chunkHandler);
    std::int64_t nextStart = 0;
    std::vector<float> logits;
    std::vector<float> logProbabilities;

    // Leaves the samples of one window in `window`, padded with zeros past the end of the audio.
    // It depends on what the previous call left there, so nothing else may write to `window`
    // between calls.
    const auto fillWindow = [&](std::int64_t start) {
        // Shifting is possible only if the windows overlap and this one starts exactly one step
        // after the last. With W = 10 and S = 2, eight samples move to the front and two are read.
        if (S < W && !firstWindow && start == previousStart + S) {
            // The source and target ranges can overlap, which `memmove` allows and `memcpy` does
            // not.
            std::memmove(window.data(), window.data() + S, static_cast<std::size_t>(W - S) * sizeof(float));
            const std::int64_t readFrom = start + (W - S);
            // Near the end fewer than S new samples remain, or none. With N = 101, W = 10, S = 2
            // and start 92, reading begins at 100 and yields one sample; at start 94 it would
            // begin at 102, so the count is held at 0.
            const std::int64_t fresh = std::max<std::int64_t>(0, std::min(N - readFrom, S));
            float* tail = window.data() + (W - S);
            if (fresh > 0) audioSource.copySamples({tail, static_cast<std::size_t>(fresh)}, readFrom, fresh);
            std::fill(tail + fresh, window.data() + W, 0.0f);
        } else {
            // Planned starts lie below N, so at least one sample is read.
            const std::int64_t count = std::min(N - start, W);
            audioSource.copySamples({window.data(), static_cast<std::size_t>(count)}, start, count);
            std::fill(window.data() + count, window.data() + W, 0.0f);
        }
        previousStart = start;
        firstWindow = false;
    };

    while (true) {
        std::vector<std::int64_t> batch;
        while (static_cast<std::int64_t>(batch.size()) < batchLimit && nextStart < N) {
            batch.push_back(nextStart);
            // Compares before adding, so the sum cannot pass N or overflow. With N = 100 and S =
            // 40 the starts are 0, 40 and 80; at 80 the plan jumps to N and ends.
            nextStart = nextStart > N - S ? N : nextStart + S;
        }
        if (batch.empty()) break;
        // A model may admit full batches only (shapes enumerated as {1, 32}):
        // a last, shorter batch then goes one window at a time.
        if (batch.size() > 1 && static_cast<std::int64_t>(batch.size()) < batchLimit &&
            !admitsBatch(segmentationModel, static_cast<std::int64_t>(batch.size()), W)) {
            // Rewinds the plan to the second window so that the ones cut from this batch are
            // planned again. Five leftover windows thus run as five single ones, and each still
            // starts one step after the last, so the shifting in `fillWindow` keeps working.
            nextStart = batch[1];
            batch.resize(1);
        }
        const auto count = static_cast<std::int64_t>(batch.size());
        // Batch size and window length are part of the buffer's name, so each shape has its own
        // pool entry.
        auto input = memoryOptimizer->getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(count) + "_" + std::to_string(W), {count, 1, W},
            MLMultiArrayDataType::float32);

        const auto prepared = Clock::now();
        float* rows = input->data<float>();
        for (std::int64_t i = 0; i < count; ++i) {
            fillWindow(batch[static_cast<std::size_t>(i)]);
            // Rows are placed by the array's own stride, which may be larger than W if its storage
            // is padded.
            std::copy(window.begin(), window.end(), rows + i * input->strides()[0]);
        }
        stats.preparation += Clock::now() - prepared;
        stats.windows += count;

        // Checked just before the model call, so a cancelled run does not start another
        // prediction.
        platform::checkCancellation();
        const auto predicted = Clock::now();
        const auto result = predict(input);
        stats.prediction += Clock::now() - predicted;
        if (!result) throw OfflineDiarizationError::processingFailed("Segmentation model produced no output");

        const auto segments = chooseOutput(*result);
        const auto& shape = segments->shape();
        if (shape.size() != 2 && shape.size() != 3) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " + listText(shape));
        }
        // A two-dimensional output has no batch axis and counts as one window; {4, 100, 7} reads
        // as 4 windows of 100 frames with 7 classes.
        const std::int64_t B = shape.size() == 3 ? shape[0] : 1;
        const std::int64_t F = shape[shape.size() - 2];
        const std::int64_t C = shape[shape.size() - 1];
        if (F < 1 || C < 1) {
            throw OfflineDiarizationError::processingFailed("Segmentation output shape " + listText(shape) +
                                                            " has no frames or classes");
        }
        // Fewer windows than were sent would make the decoding below read past the end of the
        // values. Extra windows are ignored.
        if (B < count) {
            throw OfflineDiarizationError::processingFailed("Segmentation output holds " + std::to_string(B) +
                                                            " windows for a batch of " + std::to_string(count));
        }
        const auto type = segments->dataType();
        if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
            throw OfflineDiarizationError::processingFailed("Segmentation output has unsupported data type " +
                                                            std::to_string(coreml::rawValue(type)));
        }
        // Only reported, not fatal: decoding goes on, with the winning class capped further down.
        if (static_cast<std::size_t>(C) > powerset.size()) {
            logger.error("Segmentation model returned " + std::to_string(C) + " classes but only " +
                         std::to_string(powerset.size()) + " powerset entries available");
        }
        // The frames divide the window evenly: 10 s with 500 frames gives 0.02 s per frame.
        const double frameDuration = windowSeconds / static_cast<double>(F);
        // The copy turns half-precision output into floats as well. The indexing below takes it as
        // packed by window, then frame, then class.
        const std::vector<float> values = segments->toFloats();
        logits.resize(static_cast<std::size_t>(C));
        logProbabilities.resize(static_cast<std::size_t>(C));

        for (std::int64_t j = 0; j < count; ++j) {
            // The running index of the window over all batches. It equals the number already
            // stored, so it must be read before this window's log probabilities are pushed.
            const auto g = static_cast<std::int64_t>(output.logProbs.size());
            // The planned start in seconds: sample 32000 at 16000 Hz lies at 2.0 s.
            // `buildSegments` uses these offsets to place the window on its grid.
            const double offset = static_cast<double>(batch[static_cast<std::size_t>(j)]) / sampleRate;
            std::vector<std::vector<float>> windowLogProbs(static_cast<std::size_t>(F));
            std::vector<std::vector<float>> mask(static_cast<std::size_t>(F), std::vector<float>(localSpeakers, 0.0f));
            for (std::int64_t f = 0; f < F; ++f) {
                // With F = 100 and C = 7, frame 2 of window 1 begins at (100 + 2) * 7 = 714.
                const float* frame = values.data() + (j * F + f) * C;
                std::copy(frame, frame + C, logits.begin());
                std::size_t winner = 0;
                float best = std::numeric_limits<float>::lowest();
                for (std::size_t k = 0; k < logits.size(); ++k) {
                    // The strict comparison gives ties to the lower class and never lets a value
                    // that is not a number win. If nothing wins, class 0 stands.
                    if (logits[k] > best) {
                        best = logits[k];
                        winner = k;
                    }
                }
                // Subtracting the log of the summed exponentials normalises the scores, so the
                // probabilities add up to one. Two equal logits of 0 give 0 - 0.693 each, a
                // probability of 0.5.
                const float lse = VDSPOperations::logSumExp(logits);
                for (std::size_t k = 0; k < logits.size(); ++k) logProbabilities[k] = logits[k] - lse;
                const auto probability = [&](std::size_t k) { return std::exp(logProbabilities[k]); };
                for (std::size_t k = 0; k < std::min(powersetClasses, logits.size()); ++k) {
                    stats.probabilitySums[k] += probability(k);
                }
                if (winner < powersetClasses) ++stats.histogram[winner];
                // A winner beyond the known classes is decoded as the last one: class 9 becomes
                // class 7. It was already left out of the histogram above.
                const std::size_t decoded = std::min<std::size_t>(winner, powersetClasses - 1);
                auto& row = mask[static_cast<std::size_t>(f)];
                bool speech = false;
                for (const std::int64_t speaker : powerset[decoded]) {
                    if (speaker < static_cast<std::int64_t>(localSpeakers)) {
                        // The mask is hard, 1 or 0, whatever the probability. A class that lists
                        // two speakers sets two entries, so the row sum is the number of speakers,
                        // which `buildSegments` averages over windows.
                        row[static_cast<std::size_t>(speaker)] = 1.0f;
                        speech = true;
                    }
                }
                if (speech) {
                    ++stats.speechFrames;
                    const double p = decoded < logits.size() ? probability(decoded) : 0.0;
                    for (std::size_t b = 0; b < bucketThresholds.size(); ++b) {
                        if (p >= bucketThresholds[b]) ++stats.buckets[b];
                    }
                    stats.winningMin = std::min(stats.winningMin, p);
                    stats.winningMax = std::max(stats.winningMax, p);
                    stats.winningSum += p;
                    stats.silenceSum += probability(0);
                }
                // The onset threshold affects the counts for the log here, not the mask, which
                // follows the winning class. With 0.3 for class 0, the speech probability is 0.7
                // and passes an onset of 0.5.
                if (std::clamp(1.0f - static_cast<float>(probability(0)), 0.0f, 1.0f) >= onset) ++stats.maskSpeechFrames;
                windowLogProbs[static_cast<std::size_t>(f)] = logProbabilities;
            }
            output.chunkOffsets.push_back(offset);
            if (handlerActive) {
                // Has to be built before the log probabilities and the mask are moved into the
                // output below, which would leave them empty.
                const SegmentationChunk chunk{g, offset, frameDuration, windowLogProbs, mask};
                // A stop ends only the calls to the handler; the remaining windows are still
                // segmented and returned.
                if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
            }
            if (g == 0) {
                std::vector<std::int64_t> counts(localSpeakers, 0);
                for (const auto& row : mask) {
                    for (std::size_t s = 0; s < localSpeakers; ++s) counts[s] += row[s] >= onset ? 1 : 0;
                }
                logger.debug("Chunk 0 speaker frame counts: " + listText(counts));
            }
            output.logProbs.push_back(std::move(windowLogProbs));
            output.speakerWeights.push_back(std::move(mask));
        }
        output.numFrames = F;
        output.frameDuration = frameDuration;
        platform::checkCancellation();
    }
    output.numChunks = static_cast<std::int64_t>(output.logProbs.size());

    // The total covers frames whose winner fits the histogram, and class 0 is taken as non-speech:
    // 600 of 1000 frames in class 0 give a speech ratio of 0.400.
    std::int64_t total = 0;
    for (const auto count : stats.histogram) total += count;
    if (total > 0) {
        const auto speech = total - stats.histogram[0];
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speech) + " totalFrames=" +
                     std::to_string(total) + " speechRatio=" + format("%.3f", double(speech) / double(total)) +
                     " avgNonSpeechProb=" + format("%.3f", stats.probabilitySums[0] / double(total)));
    }
    // Frames are counted per window, so with overlapping windows the same audio enters more than
    // once and the logged seconds can exceed the real speech time.
    if (stats.maskSpeechFrames > 0) {
        const auto all = output.numChunks * output.numFrames;
        logger.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
                     std::to_string(all) + " (ratio=" + format("%.3f", double(stats.maskSpeechFrames) / double(all)) +
                     ", speechSeconds\u2248" + format("%.1f", output.frameDuration * double(stats.maskSpeechFrames)) +
                     "s)");
    }
    // The check protects the divisions by K and keeps the untouched starting extremes out of the
    // log.
    if (stats.speechFrames > 0) {
        const double K = static_cast<double>(stats.speechFrames);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                     ", avg=" + format("%.3f", stats.winningSum / K) + ", min=" + format("%.3f", stats.winningMin) +
                     ", max=" + format("%.3f", stats.winningMax));
        std::string distribution;
        for (std::size_t b = 0; b < bucketThresholds.size(); ++b) {
            distribution += (b ? ", " : "") + std::string("\u2265") + format("%.3f", bucketThresholds[b]) + ":" +
                            std::to_string(stats.buckets[b]);
        }
        logger.debug("Winning probability distribution " + distribution);
        logger.debug("Empty-class probability on speech frames: avg=" + format("%.3f", stats.silenceSum / K));
    }
    // The preparation time covers filling the batches and the prediction time the model calls in
    // the loop. Warm-up and decoding are in neither.
    if (stats.windows > 0) {
        const double prepare = profiling::milliseconds(stats.preparation);
        const double prediction = profiling::milliseconds(stats.prediction);
        const double windows = static_cast<double>(stats.windows);
        const std::string line = "Segmentation timings: windows=" + std::to_string(stats.windows) + " prepareTotal=" +
                                 format("%.2f", prepare) + "ms (perWindow=" + format("%.4f", prepare / windows) +
                                 "ms) predictionTotal=" + format("%.2f", prediction) + "ms (perWindow=" +
                                 format("%.4f", prediction / windows) + "ms)";
        logger.debug(line);
        profiling::emitProfileLog(line, logger);
    }
    return output;
}

}  // namespace ostrelline
