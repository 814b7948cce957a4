#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/VAD/SpeechSegmentation.hpp"
#include "Ostrelline/VAD/VadSegmentationConfig.hpp"
#include "Ostrelline/VAD/VadTypes.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Voice activity with the Silero model (unified 256 ms conversion): one
/// speech probability per 4096-sample chunk of 16 kHz mono audio, the
/// recurrent state and the last 64 samples carried from chunk to chunk;
/// speech segments from those probabilities, and speech-start and
/// speech-end events for live streams.
///
/// Thread-safe: each operation holds the engine's lock throughout.
/// `makeStreamState()` and the property reads take none.
class VadManager {
public:
    static constexpr int chunkSize = 4096;
    static constexpr int sampleRate = 16000;
    /// 64 context samples followed by the 4096 chunk samples.
    static constexpr int modelInputLength = VadState::contextLength + chunkSize;

    /// Loads the model through the model hub from <modelDirectory or the
    /// default base directory>/Models, downloading it when missing (unless
    /// offline). Hub failures are thrown unchanged; no model under the
    /// expected name is `VadError` modelLoadingFailed.
    explicit VadManager(VadConfig config = VadConfig::defaults(), DownloadProgressHandler progressHandler = {});
    VadManager(VadConfig config, std::optional<std::filesystem::path> modelDirectory,
               DownloadProgressHandler progressHandler = {});
    /// Wraps a model the caller has loaded; loads nothing.
    VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    /// Application Support / "Ostrelline".
    static std::filesystem::path getDefaultBaseDirectory();

    bool isAvailable() const { return vadModel_ != nullptr; }
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    /// The audio of a file, of a PCM buffer or 16 kHz mono samples, one
    /// result per chunk, starting from the zero state. Converter errors are
    /// thrown unchanged.
    std::vector<VadResult> process(const std::filesystem::path& audioURL);
    std::vector<VadResult> process(const platform::audio::AudioPCMBuffer& buffer);
    std::vector<VadResult> process(std::span<const float> samples);
    /// No samples give no results, without touching the model.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples);

    /// One chunk with the previous chunk's state (none: the zero state). The
    /// chunk is run as exactly 4096 samples: a longer one is cut, a shorter
    /// one extended with copies of its last sample (zeros when empty).
    /// Without a model `VadError` notInitialized; any failure of the run is
    /// `VadError` modelProcessingFailed carrying its description.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

    /// Speech segments of 16 kHz mono samples.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults());
    /// Speech segments of results the caller already has (one per chunk of
    /// a recording of `totalSamples`).
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults());
    /// The samples of each segment of `segmentSpeech`.
    std::vector<std::vector<float>> segmentSpeechAudio(
        std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaults());

    /// A fresh stream: `VadStreamState::initial()`.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    /// One step of a live stream: the chunk's probability and at most one
    /// boundary event. A chunk above 4096 samples is refused (`VadError`
    /// modelProcessingFailed naming its length); on any failure the caller's
    /// state is untouched.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaults(),
                                          bool returnSeconds = false, int timeResolution = 1);

    /// The first output named exactly like one of `names` (in their order)
    /// that is an array, else the first feature (in the provider's order)
    /// whose lower-cased name contains a lower-cased name; empty when none.
    static std::shared_ptr<coreml::MLMultiArray> featureValue(const coreml::MLFeatureProvider& provider,
                                                              const std::vector<std::string>& matchingSubstrings);

private:
    void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                          const DownloadProgressHandler& progressHandler);
    std::vector<VadResult> processAudioSamplesUnlocked(std::span<const float> samples);
    VadResult processChunkUnlocked(std::span<const float> chunk, const std::optional<VadState>& inputState);
    /// Probability and next state for exactly 4096 samples.
    VadResult processUnifiedModel(std::span<const float> chunk, const VadState& inputState);
    std::vector<SpeechSampleRange> speechRanges(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                const VadSegmentationConfig& config) const;
    std::vector<VadSegment> segmentResults(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                           const VadSegmentationConfig& config) const;

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace ostrelline
