// The offline diarizer manager: model preparation with its fallback and warm-up, and the concurrent run of the two stages.
#include "Ostrelline/OfflineDiarization/OfflineDiarizerManager.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/LoadRecovery.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Ostrelline/OfflineDiarization/OfflineSegmentationProcessor.hpp"
#include "Ostrelline/OfflineDiarization/PLDATransform.hpp"
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Channel.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using profiling::secondsSince;

/// A thread joined when the object ends, so no path leaves one running.
class JoinedThread {
public:
    // The thread starts inside this constructor, so whatever the body refers to must already exist
    // and must outlive this object.
    template <typename Body>
    explicit JoinedThread(Body body) : thread_(std::move(body)) {}
    // Deleting the copy operations also suppresses the implicit moves, so the object stays where
    // it was built; this is why the optional further down is filled with emplace.
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    // Destroying a joinable std::thread would call std::terminate. Joining instead blocks until
    // the body returns, so code that leaves early must first give the body a reason to stop.
    ~JoinedThread() { join(); }
    void join() {
        // After an explicit join() the thread is no longer joinable, which makes the destructor's
        // second call a no-op.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

/// The chunk count a run expects: max(1, ⌈samples ÷ step⌉), without overflow.
std::int64_t expectedChunkCount(std::int64_t samples, std::int64_t step) {
    // An empty source still expects one chunk, and a non-positive step never reaches the division.
    if (samples <= 0 || step <= 0) return 1;
    // Rounds up by way of the remainder, because samples + step − 1 could overflow. For 100000
    // samples and a step of 32000, 3 remainder 4000 gives 4.
    return std::max<std::int64_t>(1, samples / step + (samples % step != 0 ? 1 : 0));
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config) : config_(std::move(config)) {}

// Models handed in here are not prewarmed, and they make a later prepareModels() return early
// unless a redownload is forced.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) { storeModels(std::move(models)); }

void OfflineDiarizerManager::storeModels(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                                           bool forceRedownload) {
    // Models already held win whatever directory or configuration is passed; only forceRedownload
    // gets past this test.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    fs::path base = (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory()).lexically_normal();
    // A normalised path such as "/models/" keeps its trailing separator and so has an empty
    // filename; its parent is "/models". The root is left alone.
    if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(base);
        } catch (const std::exception& error) {
            // A failed purge is not fatal: the load below still runs with whatever is on disk.
            logger_.warning("Failed to purge diarizer cache during forced reload: " + platform::describe(error));
        }
    }

    std::exception_ptr first;
    try {
        auto loaded = OfflineDiarizerModels::load(base, configuration);
        storeModels(std::move(loaded));
        // Prewarming reads the stored set, because loaded has been moved from by now.
        prewarmModelsIfNeeded(*models_);
        logger_.info("Offline diarizer models loaded from " + base.string());
        return;
    } catch (...) {
        // Holding the exception as a pointer lets the fallback run outside this handler and still
        // rethrow the original unchanged.
        first = std::current_exception();
    }
    logger_.error("Initial offline diarizer model load failed: " + platform::describe(first));
    // Offline, cancelled, transient or unrunnable: the cache is not at fault, and deleting
    // it could lose files that cannot be fetched again.
    if (LoadRecovery::keepsCacheAfter(first)) std::rethrow_exception(first);
    logger_.info("Attempting fallback download and compilation");
    try {
        // Clears the cached folder so the second load does not start from the files the first one
        // failed with. If the removal fails, the load is tried anyway.
        purgeDiarizerRepo(base);
    } catch (const std::exception& error) {
        logger_.warning("Failed to remove cached diarizer repo before fallback: " + platform::describe(error));
    }
    try {
        auto loaded = OfflineDiarizerModels::load(base, configuration);
        // Read before the move on the next line takes the contents of loaded.
        const double seconds = loaded.compilationDuration;
        storeModels(std::move(loaded));
        prewarmModelsIfNeeded(*models_);
        logger_.info("Fallback download + compile completed in " + platform::numbers::format("%.2f", seconds) +
                     "s at " + base.string());
    } catch (const std::exception& error) {
        logger_.error("Fallback offline diarizer model load failed: " + platform::describe(error));
        // The caller sees the second failure; the first one appears only in the log.
        throw;
    }
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& base) const {
    const fs::path folder = base / Repo(Repo::diarizer).folderName();
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as existing, and
    // remove_all then deletes the link rather than its target. A missing folder is an ordinary
    // return.
    const auto status = fs::symlink_status(folder, error);
    if (error || !fs::exists(status)) return;
    fs::remove_all(folder);  // a removal error is thrown to the caller
}

// Each warm-up has its own try, so a failure in the segmentation model does not skip the embedding
// stack. Standard exceptions end as debug lines and leave the stored models usable, since a
// warm-up yields no result that a run depends on.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    auto started = Clock::now();
    try {
        prewarmSegmentationModel(*models.segmentationModel);
        logger_.debug("Segmentation model prewarmed in " + platform::numbers::format("%.3f", secondsSince(started)) +
                      "s");
    } catch (const std::exception& error) {
        logger_.debug("Segmentation prewarm skipped: " + platform::describe(error));
    }
    started = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug("Embedding stack prewarmed in " + platform::numbers::format("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& error) {
        logger_.debug("Embedding prewarm skipped: " + platform::describe(error));
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(coreml::MLModel& model) const {
    const std::int64_t window = config_.samplesPerWindow();
    // prepareModels() does not call validate(), so a very short window can arrive here: 0.00001 s
    // × 16000 = 0.16 truncates to 0. prewarmModelsIfNeeded() catches this throw and logs it.
    if (window < 1) throw OfflineDiarizationError::invalidConfiguration("samplesPerWindow must be positive");
    const auto audio = ANEMemoryOptimizer().createAlignedArray({1, 1, window}, coreml::MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(audio)}});
    // The prediction is discarded; only the act of running the model matters.
    model.prediction(provider, coreml::MLPredictionOptions{});
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    const std::int64_t window = config_.samplesPerWindow();
    if (window < 1) throw OfflineDiarizationError::invalidConfiguration("samplesPerWindow must be positive");
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // The smallest consistent input: one window, one frame and one speaker with full weight. The
    // nested vectors and the three counts have to agree.
    SegmentationOutput segmentation;
    segmentation.logProbs = {{{0.0f}}};
    segmentation.speakerWeights = {{{1.0f}}};
    segmentation.numChunks = 1;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 1;
    segmentation.chunkOffsets = {0.0};
    // The single frame spans the whole window, so its duration is the window length, with a floor
    // of one millisecond.
    segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    // The audio is exactly one window of silence, matching the single chunk at offset 0, and the
    // embeddings are dropped.
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(window), 0.0f), segmentation);
}

// MARK: Runs

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio, const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audio), progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& file, const ProgressCallback& progressCallback) {
    auto made = AudioSourceFactory().makeDiskBackedSource(file, config_.segmentation.sampleRate);
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    struct Cleanup {
        const DiskBackedAudioSampleSource& source;
        // Runs once cluster() has returned or thrown. The guard is declared after source and so is
        // destroyed before it, which keeps its reference valid.
        ~Cleanup() { source.cleanup(); }
    } cleanup{*source};
    return cluster(prepare(source, made.loadDuration, progressCallback));
}

PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio, const ProgressCallback& progressCallback) {
    // The samples are already in memory, so the loading time is 0.
    return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0.0, progressCallback);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds,
                                                    const ProgressCallback& progressCallback) {
    // Comes first so that a bad configuration fails before any model is downloaded or loaded.
    config_.validate();
    if (!audioSource) throw OfflineDiarizationError::processingFailed("No audio source");
    if (!models_) prepareModels(std::nullopt, nullptr, false);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");

    const auto wallStart = Clock::now();
    // The step computation can itself throw, which is harmless here because no thread has started.
    // With the default step of 32000, 320000 samples give 10 expected chunks.
    const std::int64_t expected = expectedChunkCount(audioSource->sampleCount(), config_.samplesPerStep());
    // The stages work on their own copies; neither touches the manager.
    const OfflineDiarizerConfig config = config_;
    const OfflineDiarizerModels models = *models_;
    const ProgressCallback progress = progressCallback;
    platform::ThrowingChannel<SegmentationChunk> queue;
    // Fresh tokens: cancelling the caller does not stop the stages.
    const platform::CancellationToken segmentationToken, embeddingToken;

    // These results are plain variables: each is written by one stage thread and read here only
    // after that thread is joined. They and the queue are declared outside the block below, so
    // they outlive both threads, which capture them by reference.
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> embeddings;
    double segmentationSeconds = 0, embeddingSeconds = 0;
    std::exception_ptr segmentationError, embeddingError;
    {
        JoinedThread segmentationThread([&] {
            const platform::CancellationScope scope(segmentationToken);
            try {
                const OfflineSegmentationProcessor processor;
                const auto started = Clock::now();
                segmentation = processor.process(
                    *audioSource, *models.segmentationModel, config, [&](const SegmentationChunk& chunk) {
                        // Called on the segmentation thread, not on the caller's. The index counts
                        // from 0, so the first of 10 chunks reports (1, 10).
                        if (progress) progress(chunk.chunkIndex + 1, expected);
                        // A terminated queue accepts no further chunks, so segmentation stops
                        // instead of computing windows nobody will read.
                        return queue.yield(chunk) == platform::ChannelYieldResult::terminated
                                   ? SegmentationChunkContinuation::stop
                                   : SegmentationChunkContinuation::proceed;
                    });
                // Marks the end of the stream, so the extractor can finish instead of waiting for
                // another chunk.
                queue.finish();
                segmentationSeconds = secondsSince(started);
            } catch (...) {
                segmentationError = std::current_exception();
                // Passes the failure on to the consumer as well, which would otherwise keep
                // waiting. The exception must not leave the thread body, as that would terminate
                // the process.
                queue.finish(segmentationError);
            }
        });
        // Optional because starting this thread can itself fail, and that case needs handling
        // while the first thread is already running.
        std::optional<JoinedThread> embeddingThread;
        try {
            embeddingThread.emplace([&] {
                const platform::CancellationScope scope(embeddingToken);
                try {
                    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                              PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                                              config);
                    // Starts after the extractor is built but includes the time spent waiting for
                    // chunks. The two stage times therefore overlap and can add up to more than
                    // the wall time.
                    const auto started = Clock::now();
                    embeddings = extractor.extractEmbeddings(*audioSource, queue);
                    embeddingSeconds = secondsSince(started);
                } catch (...) {
                    embeddingError = std::current_exception();
                }
            });
        } catch (...) {
            // No second thread: stop the first before it is joined.
            segmentationToken.cancel();
            queue.finish(std::current_exception());
            // Unwinding destroys segmentationThread, whose destructor waits for the stage to wind
            // down before the locals it uses disappear.
            throw;
        }
        segmentationThread.join();
        // A segmentation error takes precedence, because the embedding stage may have failed
        // merely from receiving that same error through the queue.
        if (segmentationError) {
            segmentationToken.cancel();
            embeddingToken.cancel();
            queue.finish(segmentationError);
            embeddingThread->join();
            std::rethrow_exception(segmentationError);
        }
        embeddingThread->join();
        if (embeddingError) {
            segmentationToken.cancel();
            embeddingToken.cancel();
            queue.finish(embeddingError);
            std::rethrow_exception(embeddingError);
        }
    }

    logger_.debug("Segmentation completed in " + platform::numbers::describe(segmentationSeconds) + "s (async)");
    logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                  platform::numbers::describe(embeddingSeconds) + "s (async)");
    PreparedDiarization prepared;
    // The result shares ownership of the source, so the samples stay available for clustering
    // after the caller lets go of its own pointer.
    prepared.audioSource = std::move(audioSource);
    prepared.segmentation = std::move(segmentation);
    prepared.timedEmbeddings = std::move(embeddings);
    prepared.audioLoadingSeconds = audioLoadingSeconds;
    prepared.segmentationSeconds = segmentationSeconds;
    prepared.embeddingExtractionSeconds = embeddingSeconds;
    // Covers both concurrent stages but not model preparation, which ended before wallStart. Fully
    // overlapping stages of 4 s and 5 s give about 5 s here, not 9.
    prepared.prepareWallSeconds = secondsSince(wallStart);
    return prepared;
}

}  // namespace ostrelline
