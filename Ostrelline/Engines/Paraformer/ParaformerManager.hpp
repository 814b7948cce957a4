#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Engines/Paraformer/ParaformerModels.hpp"
#include "Ostrelline/Engines/Paraformer/ParaformerTimestamps.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The offline Paraformer recognizer: the preprocessor's feature frames (at
/// most 512) run through the encoder at a bucket length, the CIF weight
/// predictor weighs every encoder frame, integrate-and-fire turns the frames
/// into at most 128 token embeddings, and the decoder scores every token
/// position at once; the text, or timed segments, come from its arg-max.
///
/// Thread-safe: one transcription at a time (a mutex).
class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    ParaformerManager(const ParaformerManager&) = delete;
    ParaformerManager& operator=(const ParaformerManager&) = delete;

    /// `ParaformerModels::downloadAndLoad`, then a manager over them.
    static std::shared_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    /// Reads any audio file, converts it to 16 kHz mono and transcribes it.
    std::string transcribe(const std::filesystem::path& audioURL);
    /// Transcribes 16 kHz mono samples in -1 ... 1; no fired token gives "".
    std::string transcribe(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
    /// The timed pieces of the transcript (all samples count for the times).
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);

    const ParaformerModels& models() const { return models_; }

    /// The pieces of the first `tokenCount` positions' arg-max (ids 0 to 2
    /// and unknown ids left out), joined, "▁" as a space, trimmed.
    static std::string decode(const coreml::MLMultiArray& logits, std::int64_t tokenCount,
                              const std::unordered_map<int, std::string>& vocabulary);

private:
    struct Decoded {
        std::shared_ptr<coreml::MLMultiArray> logits;  // null when no token fired
        std::int64_t tokenCount = 0;
        std::vector<float> alphas;
    };
    Decoded runUnlocked(std::span<const float> audio);

    ParaformerModels models_;
    std::mutex mutex_;
};

}  // namespace ostrelline
