// The embedding stage: windows through FBANK in batches, one masked embedding per local speaker, PLDA in batches.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"
#include "Ostrelline/OfflineDiarization/WeightInterpolation.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

using Clock = std::chrono::steady_clock;
using coreml::MLMultiArrayDataType;
using platform::numbers::format;

// A speaker counts as active in a frame only above this weight. The overlap test and the search
// for an embedding's first and last frame both use it, so the two agree on what active means.
constexpr float activeWeight = 0.001f;

// What a window needs after its FBANK batch has run. Entry i of `pendingInfos_` belongs to entry i
// of `pendingInputs_`, so the two are always filled and cleared together.
struct OfflineChunkBatchInfo {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> speakerWeights;
};

// The mask is stored at the segmentation's frame count, before resampling, because that is the
// form `processSpeaker` compares.
struct CachedSpeakerEmbedding {
    std::vector<float> mask;
    std::vector<float> embedding;
};

// Adds up in double to limit rounding over many frames. A NaN weight makes the total NaN, which
// the callers' `!(sum > 0)` tests treat as empty.
double sum(const std::vector<float>& values) {
    double total = 0;
    for (float v : values) total += v;
    return total;
}

/// Cosine of two masks; 0 for different lengths or a zero norm.
double maskCosine(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0;
    double dot = 0, normA = 0, normB = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * double(b[i]);
        normA += double(a[i]) * double(a[i]);
        normB += double(b[i]) * double(b[i]);
    }
    const double norms = std::sqrt(normA) * std::sqrt(normB);
    return norms > 0 ? dot / norms : 0;
}

/// One run of the embedding stage: its pending batches, counters and timers.
class ExtractionRun {
public:
    // Keeps references to the extractor, its configuration and the source, so all of them must
    // outlive the run. Members are initialized in declaration order: `config_` has to stay ahead
    // of `pldaFlushSize_`, and `windowSamples_` ahead of `window_`, as the later ones read the
    // earlier ones.
    ExtractionRun(const OfflineEmbeddingExtractor& extractor, const AudioSampleSource& source)
        : extractor_(extractor),
          config_(extractor.config),
          source_(source),
          sampleCount_(source.sampleCount()),
          windowSamples_(extractor.config.samplesPerWindow()),
          fbankBatchSize_(std::min<std::int64_t>(extractor.modelBatchLimit, 32)),
          pldaFlushSize_(std::max<std::int64_t>(1, std::min(extractor.modelBatchLimit, config_.embedding.batchSize))),
          window_(static_cast<std::size_t>(windowSamples_), 0.0f) {
        results_.reserve(static_cast<std::size_t>(8 * std::max<std::int64_t>(config_.embedding.batchSize, 1)));
    }

    // Can be used once per object, because the results are moved out at the end. They come in the
    // order in which chunks arrived and, within a chunk, by speaker index.
    std::vector<TimedEmbedding> run(platform::ThrowingChannel<SegmentationChunk>& stream) {
        try {
            extractor_.performEmbeddingWarmup();
        } catch (const std::exception& error) {
            // Warm-up is optional, so a standard exception from it is logged and extraction goes
            // on.
            extractor_.logger.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
        }
        while (true) {
            // Checked once per chunk. When it throws, the run ends and both the pending batches
            // and the results gathered so far are dropped.
            platform::checkCancellation();
            auto chunk = stream.next();
            if (!chunk) break;
            receive(std::move(*chunk));
        }
        // The order matters: the last, partly filled FBANK batch can still add embeddings for
        // PLDA, so the PLDA flush must follow it, and the report needs the final counters.
        runFbankBatch();
        flushPlda();
        report();
        return std::move(results_);
    }

private:
    void receive(SegmentationChunk chunk) {
        const auto frames = static_cast<std::int64_t>(chunk.speakerWeights.size());
        if (frames == 0) return;
        const double windowSeconds = config_.segmentation.windowDurationSeconds;
        // Without a usable frame duration, the window length is spread evenly over the frames: 500
        // frames in a 10 s window give 0.02 s each.
        const double frameDuration = chunk.frameDuration > 0 ? chunk.frameDuration : windowSeconds / double(frames);
        // An offset that is NaN or infinite is replaced by the chunk index times the window
        // length, as if windows followed one another without overlap.
        const double start = std::isfinite(chunk.chunkOffsetSeconds) ? chunk.chunkOffsetSeconds
                                                                     : windowSeconds * double(chunk.chunkIndex);
        const double rate = static_cast<double>(config_.segmentation.sampleRate);
        // The saturating cast and the clamp keep an extreme offset within the recording. At 16000
        // Hz an offset of 1.5 s gives sample 24000; with a 160000-sample window and a
        // 100000-sample recording, `last` is 100000 and 76000 samples count as real audio.
        const std::int64_t first =
            std::clamp<std::int64_t>(platform::saturatingCast<std::int64_t>(std::round(start * rate)), 0, sampleCount_);
        const std::int64_t last = std::min(sampleCount_, platform::saturatingAdd(first, windowSamples_));
        // A window that starts at or after the end of the recording is dropped here, before
        // anything is queued, so it yields no embedding and is not counted.
        if (last <= first) return;
        // The buffer is reused for each window. Clearing it keeps samples of the previous window
        // out of any part that the copy does not write, such as the tail beyond the end of the
        // recording.
        std::fill(window_.begin(), window_.end(), 0.0f);
        source_.copySamples(window_, first, windowSamples_);
        pendingInputs_.push_back(extractor_.prepareFbankInput(window_.data(), last - first));
        pendingInfos_.push_back({chunk.chunkIndex, start, frameDuration, std::move(chunk.speakerWeights)});
        ++windows_;
        if (static_cast<std::int64_t>(pendingInputs_.size()) >= fbankBatchSize_) runFbankBatch();
    }

    void runFbankBatch() {
        // Also makes the closing call from `run` harmless when the last window has just completed
        // a batch.
        if (pendingInputs_.empty()) return;
        const auto started = Clock::now();
        const auto features = extractor_.runFbankBatch(pendingInputs_);
        fbankTime_ += Clock::now() - started;
        ++fbankBatches_;
        // Relies on the extractor returning one feature array per input, in input order.
        for (std::size_t i = 0; i < pendingInfos_.size(); ++i) processChunk(pendingInfos_[i], features[i]);
        if (config_.embedding.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity) {
            // Cached embeddings are reused only among windows of one FBANK batch, so the batch
            // size affects how many model runs are saved.
            maskCache_.clear();
        }
        pendingInputs_.clear();
        pendingInfos_.clear();
    }

    void processChunk(const OfflineChunkBatchInfo& info, const std::shared_ptr<coreml::MLMultiArray>& features) {
        const auto& weights = info.speakerWeights;
        const auto frames = static_cast<std::int64_t>(weights.size());
        // The first frame decides the number of speakers for the chunk; extra columns in a later,
        // longer row are not copied.
        const auto speakers = frames > 0 ? static_cast<std::int64_t>(weights.front().size()) : 0;
        if (frames == 0 || speakers == 0) return;
        std::int64_t minimumFrames = 1;
        if (info.frameDuration > 0) {
            // Rounds up, so the minimum duration is fully covered: 0.05 s at 0.02 s per frame is
            // 2.5 and becomes 3 frames. The result is never below 1.
            const double needed = std::ceil(config_.embedding.minSegmentDurationSeconds / info.frameDuration);
            minimumFrames = std::max<std::int64_t>(1, platform::saturatingCast<std::int64_t>(needed));
        }
        // Row-major [frames, speakers], then one mask row per speaker; a short row counts missing speakers as 0.
        const auto F = static_cast<std::size_t>(frames);
        const auto S = static_cast<std::size_t>(speakers);
        rowMajor_.assign(F * S, 0.0f);
        for (std::size_t f = 0; f < F; ++f) {
            std::copy_n(weights[f].begin(), std::min(S, weights[f].size()), rowMajor_.begin() + std::ptrdiff_t(f * S));
        }
        // Afterwards each speaker's weights lie side by side and can be copied as one block. With
        // 3 frames and 2 speakers, frame 1 of speaker 1 moves from index 1 * 2 + 1 = 3 to index 1
        // * 3 + 1 = 4.
        transposed_.assign(S * F, 0.0f);
        for (std::size_t f = 0; f < F; ++f) {
            for (std::size_t s = 0; s < S; ++s) transposed_[s * F + f] = rowMajor_[f * S + s];
        }
        // Worked out once per chunk and shared by all its speakers. It stays all false when
        // overlap is not excluded.
        std::vector<bool> overlap(F, false);
        if (config_.embedding.excludeOverlap) {
            for (std::size_t f = 0; f < F; ++f) {
                std::size_t active = 0;
                for (std::size_t s = 0; s < S; ++s) active += rowMajor_[f * S + s] > activeWeight ? 1 : 0;
                overlap[f] = active >= 2;
            }
        }
        // `processSpeaker` takes the frame count from the size of `mask_`, so the resize has to
        // come before the loop.
        mask_.resize(F);
        for (std::size_t s = 0; s < S; ++s) processSpeaker(info, features, s, overlap, minimumFrames);
    }

    // Turns one local speaker of one window into at most one pending embedding. `used` stays at
    // the segmentation's frame count for the cache, the time span and the result, while only the
    // resampled copy goes to the model.
    void processSpeaker(const OfflineChunkBatchInfo& info, const std::shared_ptr<coreml::MLMultiArray>& features,
                        std::size_t s, const std::vector<bool>& overlap, std::int64_t minimumFrames) {
        const std::size_t F = mask_.size();
        ++maskEvaluations_;
        auto phase = Clock::now();
        // Adds the time since the previous lap to one total and starts the next phase, so a step
        // without its own lap is charged to whichever lap comes next.
        const auto lap = [&phase](Clock::duration& total) {
            const auto now = Clock::now();
            total += now - phase;
            phase = now;
        };
        std::copy_n(transposed_.begin() + std::ptrdiff_t(s * F), F, mask_.begin());
        // Written as a negation so that a NaN sum is rejected along with zero.
        if (!(sum(mask_) > 0)) {
            lap(maskTime_);
            ++emptyMasks_;
            return;
        }
        std::vector<float> clean = mask_;
        if (config_.embedding.excludeOverlap) {
            for (std::size_t f = 0; f < F; ++f) {
                if (overlap[f]) clean[f] = 0;
            }
        }
        const double cleanSum = sum(clean);
        // Speakers whose weight outside overlap adds up to less than a fifth of the window are
        // skipped, before the fallback below is considered. With 100 frames and a minimum of 30, a
        // clean sum of 15 is dropped, 25 falls back to the full mask and 30 uses the clean one.
        if (cleanSum < 0.2 * double(F)) {
            lap(maskTime_);
            ++emptyMasks_;
            return;
        }
        std::vector<float> used;
        if (cleanSum >= double(minimumFrames)) {
            used = std::move(clean);
        } else {
            // The fallback brings the overlapped frames back in. With overlap exclusion off, both
            // masks are equal, so only the counter changes.
            used = mask_;
            ++fallbackMasks_;
        }
        const double usedSum = sum(used);
        lap(maskTime_);

        const std::int64_t targetFrames = extractor_.weightFrameCount;
        std::vector<float> resampled =
            static_cast<std::int64_t>(F) == targetFrames
                ? used
                : WeightInterpolation::InterpolationCoefficients(static_cast<std::int64_t>(F), targetFrames)
                      .interpolate(used);
        lap(resampleTime_);
        // Tested again because the model sees the resampled weights, and those could sum to zero
        // even though the original mask did not.
        if (!(sum(resampled) > 0)) {
            ++emptyMasks_;
            return;
        }

        std::vector<float> embedding;
        const bool similaritySkip =
            config_.embedding.skipStrategy.kind == OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity;
        // With the skip strategy off this is the end iterator, so the test below fails and the
        // model always runs. The key is the speaker's index within its window.
        const auto cached = similaritySkip ? maskCache_.find(s) : maskCache_.end();
        if (cached != maskCache_.end() &&
            maskCosine(used, cached->second.mask) >= double(config_.embedding.skipStrategy.threshold)) {
            embedding = cached->second.embedding;
            ++skippedMasks_;
        } else {
            embedding = extractor_.runEmbeddingModel(features, extractor_.prepareWeightsInput(resampled));
            lap(embeddingTime_);
            // Stored only after a model run. A cache hit leaves the entry alone, so later masks
            // are still compared with the mask that the embedding was really computed from, and
            // small differences cannot add up from window to window.
            if (similaritySkip) maskCache_[s] = {used, embedding};
        }

        std::int64_t startFrame = 0, endFrame = 0;
        bool found = false;
        // The span runs from the first active frame to the last, so pauses between them are
        // included.
        for (std::size_t f = 0; f < F; ++f) {
            if (used[f] > activeWeight) {
                if (!found) startFrame = static_cast<std::int64_t>(f);
                endFrame = static_cast<std::int64_t>(f);
                found = true;
            }
        }
        if (!found) endFrame = startFrame;
        ++validMasks_;
        weightSum_ += usedSum;
        TimedEmbedding pending;
        pending.chunkIndex = info.chunkIndex;
        pending.speakerIndex = static_cast<std::int64_t>(s);
        pending.startFrame = startFrame;
        pending.endFrame = endFrame;
        // The end time uses `endFrame + 1` because the last frame is part of the span. Frames 5 to
        // 9 of 0.02 s in a window at 10 s run from 10.1 s to 10.2 s.
        pending.startTime = info.chunkOffsetSeconds + info.frameDuration * double(startFrame);
        pending.endTime = info.chunkOffsetSeconds + info.frameDuration * double(endFrame + 1);
        pending.frameWeights = std::move(used);
        // The copy for PLDA must be made before the next line moves the vector away.
        // `pendingEmbeddings_` and `pendingItems_` grow together, one entry each per embedding.
        pendingEmbeddings_.push_back(embedding);
        pending.embedding256 = std::move(embedding);
        pendingItems_.push_back(std::move(pending));
        if (static_cast<std::int64_t>(pendingEmbeddings_.size()) >= pldaFlushSize_) flushPlda();
    }

    void flushPlda() {
        if (pendingEmbeddings_.empty()) return;
        const auto started = Clock::now();
        auto rho = extractor_.pldaTransform.transform(pendingEmbeddings_);
        pldaTime_ += Clock::now() - started;
        projected_ += static_cast<std::int64_t>(rho.size());
        ++pldaBatches_;
        // Checked before any pairing, since projections are matched to items by position and a
        // different count would attach them to the wrong speakers or run past the end.
        if (rho.size() != pendingItems_.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pendingItems_.size()) + ", got " +
                                                            std::to_string(rho.size()) + ")");
        }
        // Only here does an item receive its `rho128` and enter the results, so nothing reaches
        // the caller without its projection.
        for (std::size_t i = 0; i < rho.size(); ++i) {
            pendingItems_[i].rho128 = std::move(rho[i]);
            results_.push_back(std::move(pendingItems_[i]));
        }
        pendingEmbeddings_.clear();
        pendingItems_.clear();
    }

    void report() const {
        const auto& logger = extractor_.logger;
        if (validMasks_ == 0) {
            logger.debug("Embedding extractor produced no valid speaker masks");
        } else {
            // `meanActiveFrames` is the mean sum of mask weights, so fractional weights make it
            // differ from a plain count of active frames.
            logger.debug("Embedding masks generated: " + std::to_string(results_.size()) + " (meanActiveFrames=" +
                         format("%.2f", weightSum_ / double(validMasks_)) + ", fallbackMasks=" +
                         std::to_string(fallbackMasks_) + ", emptyMasks=" + std::to_string(emptyMasks_) + ")");
        }
        if (windows_ == 0 && maskEvaluations_ == 0 && projected_ == 0) return;
        // A divisor of zero reports 0 per unit instead of dividing.
        const auto part = [](const char* name, Clock::duration total, const char* per, std::int64_t divisor) {
            const double ms = profiling::milliseconds(total);
            return std::string(name) + "Total=" + format("%.2f", ms) + "ms (" + per + "=" +
                   format("%.3f", divisor > 0 ? ms / double(divisor) : 0.0) + "ms)";
        };
        std::string line = "Embedding timings: " + part("fbank", fbankTime_, "perWindow", windows_) + ", " +
                           part("maskPrep", maskTime_, "perEval", maskEvaluations_) + ", " +
                           part("resample", resampleTime_, "perValid", validMasks_) + ", " +
                           part("embedding", embeddingTime_, "perValid", validMasks_) + ", " +
                           part("plda", pldaTime_, "perValid", validMasks_) + ", batches(fbank=" +
                           std::to_string(fbankBatches_) + ", plda=" + std::to_string(pldaBatches_) + ")";
        if (skippedMasks_ > 0) line += ", skipped=" + std::to_string(skippedMasks_) + "/" + std::to_string(validMasks_);
        logger.debug(line);
        OfflineEmbeddingExtractor::emitProfileLog(line);
    }

    const OfflineEmbeddingExtractor& extractor_;
    const OfflineDiarizerConfig& config_;
    const AudioSampleSource& source_;
    const std::int64_t sampleCount_;
    const std::int64_t windowSamples_;
    const std::int64_t fbankBatchSize_;
    const std::int64_t pldaFlushSize_;
    std::vector<float> window_;
    std::vector<float> rowMajor_, transposed_, mask_;
    std::vector<std::shared_ptr<coreml::MLMultiArray>> pendingInputs_;
    std::vector<OfflineChunkBatchInfo> pendingInfos_;
    std::vector<std::vector<float>> pendingEmbeddings_;
    std::vector<TimedEmbedding> pendingItems_;
    std::vector<TimedEmbedding> results_;
    // Filled only under the mask similarity strategy, with one entry per local speaker index.
    std::map<std::size_t, CachedSpeakerEmbedding> maskCache_;
    Clock::duration fbankTime_{}, maskTime_{}, resampleTime_{}, embeddingTime_{}, pldaTime_{};
    std::int64_t windows_ = 0, fbankBatches_ = 0, maskEvaluations_ = 0, validMasks_ = 0, emptyMasks_ = 0,
                 fallbackMasks_ = 0, skippedMasks_ = 0, pldaBatches_ = 0, projected_ = 0;
    double weightSum_ = 0;
};

}  // namespace

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& audioSource, platform::ThrowingChannel<SegmentationChunk>& segmentationStream) const {
    // Batches, counters and cache live in a temporary made for this call, so none of them carries
    // over to the next one.
    return ExtractionRun(*this, audioSource).run(segmentationStream);
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation) const {
    const ArrayAudioSampleSource source(audio);
    platform::ThrowingChannel<SegmentationChunk> stream;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // Chunks without weights are left out, but the others keep their original index `i`, so
        // chunk indices in the results can have gaps.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        // A chunk without a recorded offset is placed at its index times the window length, so
        // chunk 3 with a 10 s window starts at 30 s.
        const double offset = index < segmentation.chunkOffsets.size()
                                  ? segmentation.chunkOffsets[index]
                                  : double(i) * config.segmentation.windowDurationSeconds;
        stream.yield(SegmentationChunk{i, offset, segmentation.frameDuration,
                                       index < segmentation.logProbs.size() ? segmentation.logProbs[index]
                                                                            : std::vector<std::vector<float>>{},
                                       segmentation.speakerWeights[index]});
    }
    // Every chunk is queued before extraction starts on this same thread, so the stream must
    // accept them all without a reader. Finishing it is what lets the reading loop in `run` come
    // to an end.
    stream.finish();
    return extractEmbeddings(source, stream);
}

}  // namespace ostrelline
