#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The LuxTTS voice-cloning engine: speaks English text, phoneme strings or
/// token ids in the voice of a short reference recording.
///
/// A member mutex guards the fields, which a call reads at its start; model
/// work runs outside it. The G2P is built once, on the first text request,
/// and stays (also after a failed call). Each `initialize()` uses a new store;
/// a `cleanup()` during a call makes that call's next model fetch fail with
/// `notInitialized`.
class LuxTtsManager {
public:
    LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                  std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    LuxTtsManager(const LuxTtsManager&) = delete;
    LuxTtsManager& operator=(const LuxTtsManager&) = delete;

    static std::unique_ptr<LuxTtsManager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, std::string variant,
        std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isAvailable() const;
    /// The G2P, built from the bundled data on first use.
    std::shared_ptr<const LuxTtsG2p> englishG2p();

    LuxTtsSynthesisResult synthesize(const std::string& text, const std::filesystem::path& promptAudio,
                                     const std::string& promptText, float speed, uint64_t seed);
    LuxTtsSynthesisResult synthesizePhonemes(const std::string& phonemes, const std::filesystem::path& promptAudio,
                                             const std::string& promptPhonemes, float speed, uint64_t seed);
    LuxTtsSynthesisResult synthesizeTokenIds(const std::vector<int64_t>& tokenIds,
                                             const std::filesystem::path& promptAudio,
                                             const std::vector<int64_t>& promptTokenIds, float speed, uint64_t seed);
    /// Unloads the store's models and forgets the store and synthesizer; the G2P stays.
    void cleanup();

    /// The store of the last successful `initialize()` (none before).
    std::shared_ptr<LuxTtsModelStore> store() const;

private:
    std::shared_ptr<LuxTtsModelStore> requireStore() const;
    std::shared_ptr<const LuxTtsSynthesizer> requireSynthesizer() const;
    LuxTtsSynthesisResult fromPhonemes(const std::shared_ptr<LuxTtsModelStore>& store, const std::string& phonemes,
                                       const std::filesystem::path& promptAudio, const std::string& promptPhonemes,
                                       float speed, uint64_t seed);
    static std::vector<float> loadPrompt(const std::filesystem::path& promptAudio);

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;

    /// Taken while the G2P is built, so it is built once.
    std::mutex g2pMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<LuxTtsModelStore> store_;
    std::shared_ptr<const LuxTtsSynthesizer> synthesizer_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace ostrelline
