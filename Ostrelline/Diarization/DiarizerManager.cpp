// The chunked diarizer: chunk plan, per-chunk segmentation, embeddings, speaker identities and timed segments.
#include "Ostrelline/Diarization/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, which system time changes don't move, so a timing can't
// come out negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

/// A frame whose speaker values add up to this or more counts as overlapped.
constexpr float kOverlapLimit = 2.0f;

DiarizerError notInitialized() { return DiarizerError(DiarizerError::Kind::notInitialized); }

}  // namespace

// The speaker database gets two thresholds derived from the one base value: the default 0.7 gives
// 0.84 (× 1.2) and 0.56 (× 0.8). They are worked out once here, and config_ has no setter, so
// another threshold needs a new manager or a replaced speaker database.
DiarizerManager::DiarizerManager(DiarizerConfig config)
    : config_(config),
      speakerManager_(config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
                      config.minEmbeddingUpdateDuration) {}

// Null before initialize and after cleanup.
std::shared_ptr<coreml::MLModel> DiarizerManager::segmentationModel() const {
    return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(DiarizerModels models) {
    logger_.info("Initializing diarization system");
    // The extractor takes the embedding model before the set is moved into models_ below; after
    // that move the parameter may no longer hold it. An extractor put in earlier through
    // setEmbeddingExtractor is replaced.
    embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
    logger_.info("EmbeddingExtractor initialized with embedding model");
    models_.emplace(std::move(models));
}

void DiarizerManager::cleanup() {
    models_.reset();
    logger_.info("Diarization resources cleaned up");
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers) {
    speakerManager_.initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

std::vector<float> DiarizerManager::extractSpeakerEmbedding(std::span<const float> samples) {
    // Both need checking because they change independently: cleanup drops the models but leaves
    // the extractor, and setEmbeddingExtractor can set or clear one at any time.
    if (!embeddingExtractor_ || !models_) throw notInitialized();
    // The mask must have one value per segmentation frame, so the count is read from dimension 1
    // of the declared shape of "segments". A missing output and an output without an array
    // constraint both end as a null pointer and share the error below.
    const auto* output = models_->segmentationModel->modelDescription().output("segments");
    const auto* constraint = output && output->multiArrayConstraint ? &*output->multiArrayConstraint : nullptr;
    if (!constraint || constraint->shape.size() <= 1 || constraint->shape[1] < 1) {
        throw DiarizerError::processingFailed("Cannot determine segmentation frame count from model output shape");
    }
    // A single row of ones stands for one speaker active in every frame. The 10 passed below is
    // fixed here and does not follow config_.minActiveFramesCount.
    const std::vector<std::vector<float>> masks = {std::vector<float>(static_cast<std::size_t>(constraint->shape[1]), 1.0f)};
    auto embeddings = embeddingExtractor_->getEmbeddings(samples, masks, 10.0f);
    if (embeddings.empty()) throw DiarizerError(DiarizerError::Kind::embeddingExtractionFailed);
    return std::move(embeddings.front());
}

DiarizerManager::ChunkPlan DiarizerManager::planChunks(std::int64_t sampleRate) const {
    const double chunkSeconds = std::round(static_cast<double>(config_.chunkDuration));
    const double overlapSeconds = std::round(static_cast<double>(config_.chunkOverlap));
    const double rate = static_cast<double>(sampleRate);
    const double chunkSize = chunkSeconds * rate;
    const double overlapSize = overlapSeconds * rate;
    const double step = chunkSize - overlapSize;
    // A chunk longer than the model's input would step over audio the model never
    // sees, a step of none would never end, and a negative overlap skips audio
    // between chunks.
    const bool runnable = std::isfinite(chunkSeconds) && std::isfinite(overlapSeconds) && sampleRate > 0 &&
                          chunkSize > 0 && chunkSize <= static_cast<double>(modelSamples) && step > 0 &&
                          step <= chunkSize;
    if (!runnable) {
        throw DiarizerError::processingFailed(
            "Invalid chunk plan: chunkDuration " + platform::numbers::describe(config_.chunkDuration) +
            " s and chunkOverlap " + platform::numbers::describe(config_.chunkOverlap) + " s at " +
            std::to_string(sampleRate) + " Hz give chunks of " + platform::numbers::describe(chunkSize) +
            " samples every " + platform::numbers::describe(step) +
            " (a chunk needs 1 to 160000 samples and a step of 1 up to the chunk size)");
    }
    // Converting only now matters: a NaN or out-of-range double has no defined integer value. Here
    // both are whole numbers from 1 to 160000, so nothing is cut off.
    return {static_cast<std::int64_t>(chunkSize), static_cast<std::int64_t>(step)};
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate,
                                                              double atTime, const ProgressHandler& progressHandler) {
    if (!models_) throw notInitialized();
    // Each chunk is segmented with this copy, so resetting models_ from the progress callback does
    // not pull the model away in the middle of the call.
    const DiarizerModels models = *models_;
    const ChunkPlan plan = planChunks(sampleRate);

    std::vector<float> processBuffer(static_cast<std::size_t>(std::max<std::int64_t>(plan.chunkSize, 1)), 0.0f);
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings totals;
    const auto count = static_cast<std::int64_t>(samples.size());
    // Chunks start at multiples of the step until the audio runs out. 400000 samples with a chunk
    // and step of 160000 start at 0, 160000 and 320000, the last one holding 80000. Empty audio
    // runs no chunk and yields no segments.
    for (std::int64_t start = 0; start < count; start += plan.step) {
        const std::int64_t length = std::min(count - start, plan.chunkSize);
        const double chunkOffset = atTime + static_cast<double>(start) / static_cast<double>(sampleRate);
        ChunkResult chunk = processChunkWithSpeakerTracking(
            samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)), chunkOffset, models,
            plan.chunkSize, processBuffer);
        // Segments are appended as each chunk delivers them, without merging: speech that crosses
        // a chunk border stays as separate segments.
        for (auto& segment : chunk.segments) segments.push_back(std::move(segment));
        totals.segmentation += chunk.timings.segmentation;
        totals.embedding += chunk.timings.embedding;
        totals.clustering += chunk.timings.clustering;
        if (progressHandler) {
            // The last step usually reaches past the end, so it is capped: 320000 + 160000 against
            // 400000 samples reports 1, not 1.2.
            progressHandler(static_cast<double>(std::min(start + plan.step, count)) / static_cast<double>(count));
        }
    }
    // Reports completion for empty audio too, where the loop never calls the handler.
    if (progressHandler) progressHandler(1.0);
    const auto postStart = Clock::now();
    const double postProcessing = secondsSince(postStart);

    DiarizationResult result;
    result.segments = std::move(segments);
    if (!config_.debugMode) return result;
    std::map<std::string, std::vector<float>> database;
    // Covers everyone in the database, including speakers from earlier calls or seeded ones that
    // this audio never contained.
    for (const auto& [id, speaker] : speakerManager_.getAllSpeakers()) database[id] = speaker.currentEmbedding;
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models.compilationDuration, 0, totals.segmentation, totals.embedding,
                                     totals.clustering, postProcessing);
    return result;
}

DiarizerManager::ChunkResult DiarizerManager::processChunkWithSpeakerTracking(std::span<const float> chunk,
                                                                              double chunkOffset,
                                                                              const DiarizerModels& models,
                                                                              std::int64_t processSize,
                                                                              std::vector<float>& processBuffer) {
    const auto start = Clock::now();
    const auto size = static_cast<std::size_t>(processSize);
    if (processBuffer.size() != size) processBuffer.assign(size, 0.0f);
    // The buffer is reused from chunk to chunk. Without clearing it, a short last chunk would be
    // followed by the tail of the previous one; 80000 samples in a 160000 buffer must be followed
    // by 80000 zeros.
    std::fill(processBuffer.begin(), processBuffer.end(), 0.0f);
    std::copy_n(chunk.begin(), std::min(chunk.size(), size), processBuffer.begin());
    const std::span<const float> audio(processBuffer.data(), size);

    ChunkResult result;
    const auto segmentation =
        segmentationProcessor_.getSegments(audio, *models.segmentationModel, modelSamples).segments;
    result.timings.segmentation = secondsSince(start);

    const auto embeddingStart = Clock::now();
    // Checked only after segmentation, so models without an extractor fail during the first chunk
    // rather than at the start of the call.
    if (!embeddingExtractor_) throw notInitialized();
    const auto& frames = segmentation.front();
    const std::size_t speakers = frames.empty() ? 0 : frames.front().size();
    // Turns the frame-by-speaker table into one row per speaker, as the extractor takes them.
    std::vector<std::vector<float>> masks(speakers, std::vector<float>(frames.size(), 0.0f));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        float total = 0;
        for (const float v : frames[f]) total += v;
        // An overlapped frame stays 0 in every mask, keeping mixed voices out of the embeddings.
        // Values of 1, 1, 0 add up to 2 and are skipped; 1, 0, 0 is copied.
        if (total >= kOverlapLimit) continue;
        for (std::size_t s = 0; s < speakers; ++s) masks[s][f] = frames[f][s];
    }
    const auto embeddings = embeddingExtractor_->getEmbeddings(audio, masks, config_.minActiveFramesCount);
    result.timings.embedding = secondsSince(embeddingStart);

    const auto clusteringStart = Clock::now();
    // Summed from the frames rather than the masks, so overlapped speech still counts towards a
    // speaker's activity.
    const std::vector<float> activities = calculateSpeakerActivities(frames);
    // An identity stays empty when a speaker is too quiet, has a rejected embedding or is not
    // assigned by the database; createTimedSegments then drops that speaker's segments.
    std::vector<std::string> identities(speakers);
    for (std::size_t s = 0; s < speakers && s < embeddings.size(); ++s) {
        // The comparison is strict: with the default of 10, an activity of exactly 10 gets no
        // identity. Writing it negated also rejects NaN.
        if (!(activities[s] > config_.minActiveFramesCount)) continue;
        if (!validateEmbedding(embeddings[s])) continue;
        // An activity of 200 frames at 0.016875 s per frame is 3.375 s of speech.
        const float speechDuration = activities[s] * static_cast<float>(frameStep);
        if (auto speaker = speakerManager_.assignSpeaker(embeddings[s], speechDuration)) identities[s] = speaker->id;
    }
    result.timings.clustering = secondsSince(clusteringStart);

    // The window begins at the chunk's absolute offset, so segment times need no later shift.
    const SlidingWindow window{chunkOffset, frameDuration, frameStep};
    result.segments = createTimedSegments(frames, window, embeddings, identities, activities);
    return result;
}

// Adds up each speaker's column; with values of 0 and 1 this is the number of active frames.
std::vector<float> DiarizerManager::calculateSpeakerActivities(const std::vector<std::vector<float>>& frames) {
    std::vector<float> activities(frames.empty() ? 0 : frames.front().size(), 0.0f);
    for (const auto& frame : frames) {
        for (std::size_t s = 0; s < activities.size() && s < frame.size(); ++s) activities[s] += frame[s];
    }
    return activities;
}

// Scans each speaker's frames for unbroken active runs and turns every run that passes the checks
// in emit into a segment.
std::vector<TimedSpeakerSegment> DiarizerManager::createTimedSegments(
    const std::vector<std::vector<float>>& binarizedSegments, const SlidingWindow& slidingWindow,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& speakerActivities) const {
    const auto frameCount = static_cast<std::int64_t>(binarizedSegments.size());
    const double chunkEnd = slidingWindow.time(frameCount);
    std::vector<TimedSpeakerSegment> segments;

    // The run covers frames from up to but not including to. A run closes after the frame that
    // opened it, so the division by its length below is never by zero.
    const auto emit = [&](std::size_t speaker, std::int64_t from, std::int64_t to, double endTime) {
        if (speaker >= speakerIds.size() || speakerIds[speaker].empty() || speaker >= embeddings.size()) return;
        const auto startSeconds = static_cast<float>(slidingWindow.time(from));
        const auto endSeconds = static_cast<float>(endTime);
        // Each run must reach the minimum length alone; short runs of one speaker are not added
        // together.
        if (endSeconds - startSeconds < config_.minSpeechDuration) return;
        const auto& embedding = embeddings[speaker];
        float squares = 0;
        for (const float v : embedding) squares += v * v;
        // Embedding length scales the quality up to a cap: a norm of 5 gives 0.5, and 10 or more
        // gives 1.
        const float normFactor = std::min(std::sqrt(squares) / 10.0f, 1.0f);
        const float quality = speakerActivities[speaker] / static_cast<float>(to - from) * normFactor;
        segments.emplace_back(speakerIds[speaker], embedding, startSeconds, endSeconds, quality);
    };

    for (std::size_t s = 0; s < speakerActivities.size(); ++s) {
        if (speakerActivities[s] < config_.minActiveFramesCount) continue;
        std::int64_t open = -1;  // the first frame of the open segment, -1 for none
        for (std::int64_t f = 0; f < frameCount; ++f) {
            const auto& frame = binarizedSegments[static_cast<std::size_t>(f)];
            bool othersTalk = false;
            for (std::size_t other = 0; other < frame.size(); ++other) {
                if (other != s && frame[other] > 0.3f) othersTalk = true;
            }
            // While another speaker is above 0.3, half the usual level is enough. A value of 0.2
            // is inactive alone but active beside a 0.5.
            const float threshold = othersTalk ? 0.15f : 0.3f;
            const bool active = s < frame.size() && frame[s] > threshold;
            if (active && open < 0) {
                open = f;
            } else if (!active && open >= 0) {
                emit(s, open, f, slidingWindow.time(f));
                open = -1;
            }
        }
        // A run still open at the last frame has no inactive frame to close it, so it ends with
        // the chunk.
        if (open >= 0) emit(s, open, frameCount, chunkEnd);
    }
    // Runs were collected speaker by speaker, so they need ordering by time; equal starts keep the
    // order of the local speakers.
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

}  // namespace ostrelline
