#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Engines/SenseVoice/SenseVoiceModels.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The offline SenseVoice recognizer: the preprocessor turns the samples
/// (times 32768) into 560-wide feature frames, the encoder takes at most 1800
/// of them zero-padded to a bucket length with the language and
/// text-normalisation ids, and a greedy CTC decode of its logits (the frames
/// plus four query-token frames) gives the text without special tokens.
///
/// Thread-safe: one transcription at a time (a mutex).
class SenseVoiceManager {
public:
    explicit SenseVoiceManager(SenseVoiceModels models, std::int32_t language = SenseVoiceConfig::defaultLanguage,
                               std::int32_t textNorm = SenseVoiceConfig::defaultTextNorm);
    SenseVoiceManager(const SenseVoiceManager&) = delete;
    SenseVoiceManager& operator=(const SenseVoiceManager&) = delete;

    /// `SenseVoiceModels::downloadAndLoad`, then a manager with language 0 and text normalisation 15.
    static std::shared_ptr<SenseVoiceManager> load(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler = {});

    /// Reads any audio file, converts it to 16 kHz mono and transcribes it.
    std::string transcribe(const std::filesystem::path& audioURL);
    /// Transcribes 16 kHz mono samples at full scale.
    std::string transcribe(std::span<const float> audio);

    const SenseVoiceModels& models() const { return models_; }
    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }

    /// Non-blank ids that differ from the id before them (blanks included).
    static std::vector<int> collapse(const std::vector<int>& ids);
    /// The text of the first min(frames, validFrames) logit frames: arg-max,
    /// collapse, pieces, special tokens ("<|...|>") removed, trimmed.
    static std::string decode(const coreml::MLMultiArray& logits, std::int64_t validFrames,
                              const std::unordered_map<int, std::string>& vocabulary);

private:
    std::shared_ptr<coreml::MLMultiArray> runPreprocessorUnlocked(std::span<const float> audio);
    std::pair<std::shared_ptr<coreml::MLMultiArray>, std::int64_t> runEncoderUnlocked(
        const coreml::MLMultiArray& features);

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    std::mutex mutex_;
};

}  // namespace ostrelline
