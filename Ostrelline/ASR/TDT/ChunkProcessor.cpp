// Long-audio transcription: chunk dispatch on a pool of engine copies, the
// merge of the chunk token lists and the final result.
#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/TaskGroup.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

constexpr int64_t F = ChunkProcessor::kFrameSamples;

/// One planned chunk job: the samples it reads and what its pass is told.
struct ChunkJob {
    int64_t readStart = 0;
    int64_t readEnd = 0;
    int64_t contextSamples = 0;
    int64_t chunkStart = 0;  // the global sample the window's first frame stands for
    bool isLastChunk = false;
    std::optional<int> emitAfterFrame;
    std::optional<double> progressAfterDispatch;
};

/// The pool: position 0 is the given engine, the others are copies of it
/// over the same loaded models. Without a model set only the engine itself.
struct WorkerPool {
    std::vector<std::unique_ptr<ChunkWindowDecoder>> copies;
    std::vector<ChunkWindowDecoder*> workers;

    WorkerPool(ChunkWindowDecoder& engine, int64_t requested, const AppLogger& logger) {
        workers.push_back(&engine);
        for (int64_t i = 1; i < requested; ++i) {
            auto copy = engine.makeWindowDecoderCopy();
            if (!copy) {
                copies.clear();
                workers.resize(1);
                return;
            }
            workers.push_back(copy.get());
            copies.push_back(std::move(copy));
        }
        logger.debug("ChunkProcessor using worker pool of size " + std::to_string(workers.size()));
    }
};

/// Reports the chunks' progress values in chunk order as their chunks are
/// taken, whichever thread takes them. The handler runs outside every lock:
/// the thread that finds no report running becomes the reporter and passes
/// on, besides its own, the values that other threads mark meanwhile; those
/// go on with their chunks at once. Never two handler calls at a time.
class ChunkOrderProgress {
public:
    ChunkOrderProgress(const std::vector<ChunkJob>& jobs, const ChunkProcessor::ProgressHandler& handler)
        : jobs_(jobs), handler_(handler), taken_(jobs.size(), false) {}

    void taken(std::size_t index) {
        std::unique_lock lock(mutex_);
        taken_[index] = true;
        if (reporting_ || !handler_) return;
        reporting_ = true;
        struct Done {
            bool& reporting;
            std::unique_lock<std::mutex>& lock;
            ~Done() {
                if (!lock.owns_lock()) lock.lock();
                reporting = false;
            }
        } done{reporting_, lock};
        while (true) {
            std::vector<double> values;
            for (; next_ < jobs_.size() && taken_[next_]; ++next_) {
                if (const auto& progress = jobs_[next_].progressAfterDispatch) values.push_back(*progress);
            }
            if (values.empty()) return;
            lock.unlock();
            for (const double value : values) handler_(value);
            lock.lock();
        }
    }

private:
    const std::vector<ChunkJob>& jobs_;
    const ChunkProcessor::ProgressHandler& handler_;
    std::mutex mutex_;
    std::vector<bool> taken_;
    std::size_t next_ = 0;
    bool reporting_ = false;
};

}  // namespace

std::vector<FrameToken> ChunkProcessor::decodeWindow(ChunkWindowDecoder& engine, std::vector<float> samples,
                                                     int64_t maxModelSamples, int decoderLayers,
                                                     const WindowDecode& window, std::optional<Language> language,
                                                     bool misalignedThrows) {
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    state.reset();
    if (static_cast<int64_t>(samples.size()) < maxModelSamples) {
        samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    }
    ChunkWindowDecoder::InferenceOptions options;
    options.originalLength = window.originalLength;
    options.actualAudioFrames = window.actualAudioFrames;
    options.contextFrameAdjustment = window.contextFrameAdjustment;
    options.isLastChunk = window.isLastChunk;
    options.globalFrameOffset = window.globalFrameOffset;
    options.language = language;
    options.emitTokensAfterGlobalFrame = window.emitTokensAfterGlobalFrame;
    options.initialTimeIndexOverride = window.initialTimeIndexOverride;
    const auto [hypothesis, encoderLength] = engine.executeMLInferenceWithTimings(samples, state, options);

    if (hypothesis.ySequence.empty() || encoderLength == 0) return {};
    const std::size_t n = hypothesis.ySequence.size();
    if (hypothesis.timestamps.size() != n || hypothesis.tokenConfidences.size() != n) {
        if (misalignedThrows) {
            throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
        }
        return {};
    }
    const bool haveDurations = hypothesis.tokenDurations.size() == n;
    std::vector<FrameToken> tokens;
    tokens.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        tokens.push_back({hypothesis.ySequence[k], hypothesis.timestamps[k], hypothesis.tokenConfidences[k],
                          haveDurations ? hypothesis.tokenDurations[k] : 0});
    }
    return tokens;
}

ASRResult ChunkProcessor::makeResult(const ChunkWindowDecoder& engine, const std::vector<FrameToken>& tokens,
                                     Clock::time_point startTime) const {
    const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const FrameToken& token : tokens) {
        ids.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
        durations.push_back(token.duration);
    }
    ASRResult result;
    result.text = engine.convertTokensToText(ids);
    result.tokenTimings = engine.createTokenTimings(ids, timestamps, confidences, durations);
    result.confidence = engine.calculateConfidence(
        static_cast<int>(ids.size()), platform::text::trimmingWhitespaceAndNewlines(result.text).empty(), confidences);
    result.duration = static_cast<double>(totalSamples) / static_cast<double>(engine.chunkSettings().sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult ChunkProcessor::process(ChunkWindowDecoder& engine, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language) const {
    const ChunkWindowDecoder::ChunkSettings settings = engine.chunkSettings();
    const std::optional<AsrModelVersion> version = settings.modelVersion;
    const bool melContext = settings.melChunkContext;
    const int decoderLayers = settings.decoderLayerCount;
    if (settings.dualDecodeArbitration && !melContext && version == AsrModelVersion::v3) {
        // That road decodes in sequence on the engine itself: no copies.
        return processWithDualDecodeArbitration(engine, {&engine}, decoderLayers, kMaxModelSamples,
                                                AsrModelVersion::v3, startTime, progressHandler, language);
    }
    WorkerPool pool(engine, std::max<int64_t>(settings.parallelChunkConcurrency, 1), logger);

    // Plan every chunk before any is decoded; the plan depends only on the audio.
    const ChunkLayout layout = chunkLayout(melContext, version);
    const bool silenceAligned =
        (version == AsrModelVersion::v3 && !melContext) || layout.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> starts =
        silenceAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                   layout.warmupPrefixSamples > 0)
                       : regularChunkStarts(layout.strideSamples);
    const bool trimming = version == AsrModelVersion::v3 || version == AsrModelVersion::tdtJa;
    const int64_t speechEnd = trimming ? speechEndSamples() : totalSamples;

    std::vector<ChunkJob> jobs;
    ChunkStartDecision decision = starts.front();
    for (std::size_t i = 0; decision.start < totalSamples; ++i) {
        const int64_t start = decision.start;
        int64_t prefix = i > 0 && decision.useWarmupPrefix ? std::min(start, layout.warmupPrefixSamples) : 0;
        if (trimming) {
            // The final chunk reaches back over earlier audio so that its
            // window ends at the speech end and is as full as it can be.
            const int64_t remaining = std::min(totalSamples, speechEnd) - start;
            if (start + std::max(layout.chunkSamples - prefix, F) >= totalSamples && start >= 1 && remaining >= 1) {
                const int64_t back = (layout.chunkSamples - remaining) / F * F;
                if (back >= 1) prefix = std::max(prefix, std::min(back, start / F * F));
            }
        }
        const int64_t main = std::max(layout.chunkSamples - prefix, F);
        const int64_t nominalEnd = start + main;
        const int64_t end = std::min(nominalEnd, totalSamples);
        if (start >= end) break;
        const int64_t readEnd = trimming && nominalEnd >= totalSamples ? std::min(end, speechEnd) : end;
        if (start >= readEnd) break;  // audio after the speech end is never decoded on its own

        ChunkJob job;
        job.contextSamples = prefix < 1 && i > 0 ? layout.melContextSamples : 0;
        job.readStart = start - std::max(prefix, job.contextSamples);
        job.readEnd = readEnd;
        // Token frames count from where the window's audio starts, context
        // frame or warm-up included: the decoder stamps a token with the
        // window's offset plus its local frame, so a token gets the same
        // global frame whichever chunk emits it.
        job.chunkStart = job.readStart;
        job.isLastChunk = nominalEnd >= totalSamples;
        if (prefix >= 1) job.emitAfterFrame = static_cast<int>(start / F);
        if (!job.isLastChunk) {
            job.progressAfterDispatch =
                std::clamp(static_cast<double>(end) / static_cast<double>(totalSamples), 0.0, 1.0);
        }
        jobs.push_back(job);
        if (job.isLastChunk) break;
        decision = i + 1 < starts.size() ? starts[i + 1] : ChunkStartDecision{start + layout.strideSamples, false};
    }

    // Decode: at most one chunk per worker at a time; each result lands in
    // its chunk's slot, so the merge order is the chunk order.
    std::vector<std::vector<FrameToken>> slots(jobs.size());
    std::mutex poolMutex;
    std::deque<ChunkWindowDecoder*> freeWorkers(pool.workers.begin(), pool.workers.end());
    ChunkOrderProgress progress(jobs, progressHandler);
    platform::forEachConcurrently(jobs.size(), pool.workers.size(), [&](std::size_t index) {
        const ChunkJob& job = jobs[index];
        platform::checkCancellation();
        std::vector<float> samples = readSamples(job.readStart, job.readEnd - job.readStart);
        ChunkWindowDecoder* worker;
        {
            std::lock_guard lock(poolMutex);
            worker = freeWorkers.front();  // never empty: one thread holds at most one worker
            freeWorkers.pop_front();
        }
        struct Release {
            std::mutex& mutex;
            std::deque<ChunkWindowDecoder*>& free;
            ChunkWindowDecoder* worker;
            ~Release() {
                std::lock_guard lock(mutex);
                free.push_back(worker);
            }
        } release{poolMutex, freeWorkers, worker};
        progress.taken(index);

        if (samples.empty()) return;
        const auto count = static_cast<int64_t>(samples.size());
        WindowDecode window;
        window.originalLength = count;
        window.actualAudioFrames =
            static_cast<int>(std::ceil(static_cast<double>(count - job.contextSamples) / static_cast<double>(F)));
        window.contextFrameAdjustment = static_cast<int>(job.contextSamples / F);
        window.isLastChunk = job.isLastChunk;
        window.globalFrameOffset = static_cast<int>(job.chunkStart / F);
        window.emitTokensAfterGlobalFrame = job.emitAfterFrame;
        if (job.emitAfterFrame) window.initialTimeIndexOverride = 0;
        slots[index] = decodeWindow(*worker, std::move(samples), kMaxModelSamples, decoderLayers, window, language,
                                    /*misalignedThrows=*/true);
    });

    // Merge in chunk order. A single decoded chunk has no seam: it gets the
    // timestamp repair only.
    std::vector<FrameToken> tokens;
    if (slots.size() == 1) {
        tokens = enforceMonotonicTimestamps(std::move(slots.front()));
    } else if (slots.size() > 1) {
        const Vocabulary vocabulary = engine.vocabulary();
        const auto spliceSafe = spliceSafeTokenIds(vocabulary);
        const auto caseVariants = caseVariantCanonicalIds(vocabulary);
        tokens = std::move(slots.front());
        for (std::size_t i = 1; i < slots.size(); ++i) tokens = mergeChunks(tokens, slots[i], spliceSafe, caseVariants);
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(tokens)), vocabulary);
        if (tokens.size() > 1 && settings.seamGapRepair) {
            const Vocabulary repairVocabulary = engine.vocabulary();
            const float threshold = adaptiveSpeechRmsThreshold();
            tokens = repairSeamGaps(std::move(tokens), engine, decoderLayers, kMaxModelSamples,
                                    settings.seamGapRepairMinGapSeconds, threshold,
                                    spliceSafeTokenIds(repairVocabulary), repairVocabulary, language);
        }
    }
    return makeResult(engine, tokens, startTime);
}

}  // namespace ostrelline
