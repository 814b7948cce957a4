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
#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsModels.hpp"

namespace ostrelline {

/// The NeuTTS engine's front door: text to 24 kHz speech in a preset
/// speaker's voice with an emotion. The models load once (on `initialize()`
/// or the first synthesis) and stay for the manager's life.
///
/// A mutex guards the loaded set, which a synthesis reads at its start;
/// overlapping first loads are coalesced, and every synthesis runs outside
/// the lock with its own decoder state, so syntheses may overlap.
class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        int sampleRate = NeuTtsConstants::sampleRate;
    };

    /// Loads nothing. `directory` is the parent of the repository folder
    /// (default: the speech synthesis cache's "Models").
    explicit NeuTtsManager(std::optional<std::filesystem::path> directory = std::nullopt);

    NeuTtsManager(const NeuTtsManager&) = delete;
    NeuTtsManager& operator=(const NeuTtsManager&) = delete;

    /// Loads the models when they are not loaded yet; a failure leaves the
    /// manager unloaded, so a later call tries again.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isInitialized() const;

    /// No speaker: the default one, the first of the repository's speakers.
    Audio synthesize(const std::string& text, const std::optional<std::string>& speaker = std::nullopt,
                     const std::string& emotion = std::string(NeuTtsConstants::defaultEmotion),
                     float temperature = NeuTtsConstants::temperature, int topK = NeuTtsConstants::topK,
                     uint64_t seed = 0);

private:
    std::shared_ptr<const NeuTtsModels> loadedModels(const DownloadProgressHandler& progressHandler);

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    /// Held while the models load, so concurrent first loads load once.
    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<const NeuTtsModels> models_;
};

}  // namespace ostrelline
