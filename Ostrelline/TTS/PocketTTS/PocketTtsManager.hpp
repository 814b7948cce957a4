#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/PocketTtsModelPlacement.hpp"
#include "Ostrelline/ModelHub/PocketTtsPrecision.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace ostrelline {

/// The PocketTTS engine for one language pack: initialise once, then speak
/// text as WAV data, as a detailed result, as a frame stream, through a live
/// session or into a file; clone, save and load voices. Every synthesis
/// binds the manager's store for the synthesizer and runs outside the
/// manager's lock (which guards `isInitialized` and the default voice,
/// read before any work), so several may run at once.
class PocketTtsManager {
public:
    using SynthesisResult = PocketTtsSynthesizer::SynthesisResult;
    using FrameStream = PocketTtsSynthesizer::FrameStream;

    /// Makes the store; nothing is loaded or downloaded.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;
    /// Loads the store (downloading what is missing); a failure leaves the
    /// manager as it was.
    void initialize();
    void setDefaultVoice(std::string voice);
    /// Back to not initialized; the store keeps everything it loaded.
    void cleanup();

    /// An absent voice is the default voice at the time of the call.
    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                         int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    SynthesisResult synthesizeDetailed(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                       float temperature = PocketTtsConstants::temperature, bool deEss = true,
                                       int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    FrameStream synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature,
                                    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                    float temperature = PocketTtsConstants::temperature,
                                    int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    /// Synthesizes first, then replaces the file at once (a temporary file
    /// beside it renamed over it): a failure leaves an existing file as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true,
                          int maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    /// Whether the pack's Mimi encoder is on disk (false before the store loaded).
    bool isVoiceCloningAvailable() const;
    /// Cloning loads the encoder itself and works without `initialize()`.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& url);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& url) const;

private:
    /// The voice to use, after the not-initialized check.
    std::string resolveVoice(const std::optional<std::string>& voice) const;
    void requireInitialized() const;
    std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed);

    const AppLogger logger_;
    const PocketTtsLanguage language_;
    const std::unique_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace ostrelline
