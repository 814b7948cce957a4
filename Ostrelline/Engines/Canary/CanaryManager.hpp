#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Engines/Canary/CanaryConfig.hpp"
#include "Ostrelline/Engines/Canary/CanaryModels.hpp"

namespace ostrelline {

/// The offline Canary recognizer. Audio of at most 15 s is one window;
/// longer audio is cut into 15 s windows overlapping by 3 s whose token
/// lists are merged at their seams. Each window runs preprocessor and
/// encoder, then greedy decoding with decoder and projection from the prompt
/// until the end-of-sequence token or the decoder's sequence length.
///
/// Thread-safe: one transcription at a time (a mutex); managers built from
/// one model set share its models.
class CanaryManager {
public:
    /// One window: samples [start, end).
    struct Window {
        std::size_t start;
        std::size_t end;
        bool operator==(const Window&) const = default;
    };

    explicit CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt = CanaryConfig::promptEnTranscribePnc);
    CanaryManager(const CanaryManager&) = delete;
    CanaryManager& operator=(const CanaryManager&) = delete;

    /// `CanaryModels::downloadAndLoad`, then a manager with the default prompt.
    static std::shared_ptr<CanaryManager> load(CanaryPrecision precision,
                                               const DownloadProgressHandler& progressHandler = {});

    /// Reads any audio file, converts it to 16 kHz mono and transcribes it.
    std::string transcribe(const std::filesystem::path& audioURL);
    /// Transcribes 16 kHz mono samples; empty input is one window of zeros.
    std::string transcribe(std::span<const float> audio);

    /// The windows of `sampleCount` samples: one up to 240000 samples, else
    /// windows every 192000 samples until one reaches the end.
    static std::vector<Window> windowPlan(std::size_t sampleCount);
    /// The seam merge shared with the other encoder-decoder engines.
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                              int windowTokens, int minMatch);
    /// The decoder's sequence length: the last dimension "input_ids"
    /// declares, else `CanaryConfig::maxDecoderSteps`.
    static int decoderSequenceLength(const coreml::MLModel& decoder);

    const CanaryModels& models() const { return models_; }
    const std::vector<std::int32_t>& prompt() const { return prompt_; }

private:
    std::vector<int> transcribeWindowUnlocked(std::span<const float> audio);
    std::vector<int> greedyDecodeUnlocked(const std::shared_ptr<coreml::MLMultiArray>& embeddings,
                                          const std::shared_ptr<coreml::MLMultiArray>& encoderMask);
    std::string detokenize(const std::vector<int>& tokens) const;

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    std::mutex mutex_;
};

}  // namespace ostrelline
