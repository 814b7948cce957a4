// The offline Sortformer diarizer: overlapping windows over a whole recording, stitched and merged into a timeline.
#include "Ostrelline/EndToEndDiarization/OfflineSortformerDiarizer.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "Ostrelline/EndToEndDiarization/Diarizer.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerSpeakerStitcher.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"

namespace ostrelline {

// Turns a whole recording into a speaker timeline by running the model on overlapping windows and
// blending their outputs. Loading fills the optional model set, and both processing entry points
// end in one routine that throws until this has happened. There the audio becomes frame-major mel
// features, and each window's speaker columns are matched to the rows gathered so far before they
// are averaged in. The mutex is held for the entire run because all windows reuse the model set's
// input arrays.
OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig ? *timelineConfig
                                     : DiarizerTimelineConfig::defaults(OfflineSortformerConfig::numSpeakers,
                                                                        config.frameDurationSeconds())),
      melSpectrogram_(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f, AudioMelSpectrogram::LogFloorMode::additive,
                      false) {}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard guard(lock_);
    return models_.has_value();
}

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath, coreml::MLComputeUnits computeUnits) {
    // Loading can take long, so it finishes before the lock is taken and neither processing nor
    // `isAvailable` waits for it.
    OfflineSortformerModels models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(coreml::MLComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler) {
    OfflineSortformerModels models =
        OfflineSortformerModels::loadFromHuggingFace(config_, std::nullopt, computeUnits, progressHandler);
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard guard(lock_);
    models_.emplace(std::move(models));
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(std::span<const float> samples,
                                                                             std::optional<double> sourceSampleRate) {
    return processSamples(samples, sourceSampleRate);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL) {
    const std::vector<float> samples =
        AudioConverter(static_cast<double>(config_.sampleRate), false).resampleAudioFile(audioFileURL);
    // The file was already converted to the configured rate, so no source rate is passed on.
    return processSamples(samples, std::nullopt);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processSamples(std::span<const float> input,
                                                                            std::optional<double> sourceSampleRate) {
    // Held until the timeline is returned, so a second recording, a model swap and `isAvailable`
    // all wait for this run.
    std::lock_guard guard(lock_);
    if (!models_) throw SortformerError::notInitialized();
    const std::vector<float> samples = samplesAtTargetRate(input, sourceSampleRate, config_.sampleRate);
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const auto features =
        melSpectrogram_.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const std::int64_t B = OfflineSortformerConfig::melFeatures;
    // Takes the smaller of the reported frame count and the rows the buffer really holds, so that
    // no slice below reads past its end; 12800 values make 100 rows of 128.
    const std::int64_t T =
        std::min<std::int64_t>(features.numFrames, static_cast<std::int64_t>(features.mel.size()) / B);
    if (T < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const std::int64_t W = OfflineSortformerConfig::windowOutputFrames;
    const std::int64_t S = OfflineSortformerConfig::subsamplingFactor;
    const std::int64_t N = OfflineSortformerConfig::numSpeakers;
    const std::int64_t M = W * S;
    // Capping the overlap at 383 keeps the hop at one output frame or more; a hop of zero would
    // repeat the same window forever. The default 100 gives (384 - 100) * 8 = 2272 mel frames.
    const std::int64_t overlap = std::clamp<std::int64_t>(config_.overlapOutputFrames, 0, W - 1);
    const std::int64_t hop = (W - overlap) * S;
    // Rounds up so that a partial last group of mel frames still gets an output row: 3001 mel
    // frames give 376.
    const std::int64_t total = (T + S - 1) / S;

    std::vector<float> global(static_cast<std::size_t>(total * N), 0.0f);
    std::vector<bool> filled(static_cast<std::size_t>(total), false);
    std::int64_t start = 0;
    std::int64_t windows = 0;
    // With 5000 mel frames and the default overlap, windows start at 0 and 2272. The second holds
    // 2728 mel frames, or 341 output frames, and fills rows 284 to 624 of 625.
    while (true) {
        const std::int64_t remaining = T - start;
        const std::int64_t valid = std::min(remaining, M);
        const std::span<const float> slice(features.mel.data() + start * B, static_cast<std::size_t>(valid * B));
        const std::vector<float> preds = models_->runOffline(slice, valid);
        const std::int64_t outFrames = std::min((valid + S - 1) / S, W);
        // Exact, because the hop is a multiple of the subsampling factor.
        const std::int64_t outStart = start / S;
        // Checked before any indexing below; surplus values at the end are ignored.
        if (static_cast<std::int64_t>(preds.size()) < N * outFrames)
            throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(preds.size()) +
                                                   " values, the window needs " + std::to_string(N * outFrames));

        std::vector<std::int64_t> perm(static_cast<std::size_t>(N));
        std::iota(perm.begin(), perm.end(), 0);
        if (windows > 0 && overlap >= 1 && total - outStart >= 0) {
            // Compares only rows that both sides have. In the 5000-frame example this is min(341,
            // 341, 100) = 100, the rows 284 to 383 written by the first window.
            const std::int64_t ov = std::min({total - outStart, outFrames, overlap});
            if (ov >= 1) {
                const std::vector<float> globalRows(global.begin() + outStart * N, global.begin() + (outStart + ov) * N);
                const std::vector<float> windowRows(preds.begin(), preds.begin() + ov * N);
                perm = SortformerSpeakerStitcher::alignment(globalRows, windowRows, ov, N);
            }
        }
        for (std::int64_t j = 0; j < outFrames && outStart + j < total; ++j) {
            const std::int64_t f = outStart + j;
            for (std::int64_t s = 0; s < N; ++s) {
                // `perm[s]` is the global column that receives the window's speaker `s`; for the
                // first window, or without overlap, it stays the identity.
                float& g = global[static_cast<std::size_t>(f * N + perm[static_cast<std::size_t>(s)])];
                const float v = preds[static_cast<std::size_t>(j * N + s)];
                // A running average, not an equal one: above 192 frames of overlap a row can be
                // met by three windows, and values a, b, c then end as a/4 + b/4 + c/2.
                g = filled[static_cast<std::size_t>(f)] ? (g + v) * 0.5f : v;
            }
            // Set only after all speakers of the row are written; any earlier, the remaining
            // speakers of a new row would be averaged with the initial zero.
            filled[static_cast<std::size_t>(f)] = true;
        }
        ++windows;
        if (remaining < M) break;
        start += hop;
        // Prevents an empty window: 3072 mel frames without overlap fill one window exactly, and
        // the next start equals the end.
        if (start >= T) break;
    }
    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(total) +
                 " frames");
    return std::make_shared<DiarizerTimeline>(global, timelineConfig_, true);
}

}  // namespace ostrelline
