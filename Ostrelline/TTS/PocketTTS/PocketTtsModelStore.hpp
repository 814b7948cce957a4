#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/PocketTtsModelPlacement.hpp"
#include "Ostrelline/ModelHub/PocketTtsPrecision.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsMimiKeys.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// Everything one PocketTTS language pack needs at run time: the models of
/// the placement, the constants, the discovered feature names, the voices
/// loaded so far, and for cloning the Mimi encoder and the speaker
/// projection. Files come from `PocketTtsResourceDownloader`; nothing is
/// unloaded. Public methods take the store's lock briefly; downloads and
/// model loads run outside it, and concurrent first loads are coalesced.
class PocketTtsModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                        PocketTtsPrecision precision, PocketTtsModelPlacement placement);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }

    /// Downloads what is missing and loads the placement's models; all or
    /// nothing, so a failed load leaves the store unloaded.
    void loadIfNeeded();

    Model condStep() const;
    Model condPrefill() const;
    bool hasCondPrefill() const;
    Model flowlmStep() const;
    Model flowDecoder() const;
    Model mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    /// The language root.
    std::filesystem::path repoDir() const;
    std::optional<PocketTtsLayerKeys> condLayerKeys() const;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys() const;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys() const;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeys() const;
    std::optional<PocketTtsStateModels> stateModels() const;

    /// A voice by name, read or downloaded once and kept.
    PocketTtsVoiceData voiceData(const std::string& voice);

    void loadMimiEncoderIfNeeded();
    Model mimiEncoder() const;
    /// Whether the encoder is on disk (checks the file only).
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

    /// Test hook: false stands for a system without model state, where the
    /// state placement is refused.
    static void setStatePlacementSupportedForTesting(bool supported);
    /// Whether this system runs stateful models (always, unless a test says otherwise).
    static bool statePlacementSupported();

private:
    struct Loaded;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> loadSpeakerProjection();
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file, std::size_t expectedCount) const;
    /// The encoder, taken under the lock; the cloner runs it outside.
    Model encoderForCloning() const;
    Model requireUnlocked(const Model& model, const std::string& message) const;

    const AppLogger logger_;
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;

    mutable std::mutex mutex_;
    std::mutex loadMutex_;
    Model condStepModel_, condPrefillModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_, mimiEncoderModel_;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_, condPrefillLayerKeys_, flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace ostrelline
