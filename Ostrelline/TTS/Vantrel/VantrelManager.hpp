#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelConstants.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelModelStore.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelSynthesizer.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelVariant.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The Vantrel engine's front door: English text (through the StyleTTS2
/// phonemizer over the shared lexicon and G2P model) or IPA of any length to
/// 24 kHz mono samples. Phonemes are cut into chunks of at most 240
/// characters, synthesised with seed + chunk index and joined with pauses
/// chosen by the punctuation ending the previous chunk. A front end that
/// cannot be set up only warns: IPA synthesis still works.
///
/// A mutex guards the fields; calls read them at their start and run
/// outside it (a `cleanup()` during a call makes its next chunk fail with
/// `notInitialized`). Overlapping initialisations are coalesced.
class VantrelManager {
public:
    static constexpr int sampleRate = VantrelConstants::sampleRate;

    VantrelManager(VantrelVariant variant, std::optional<std::filesystem::path> directory = std::nullopt,
                   coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                   float noiseScale = VantrelConstants::defaultNoiseScale,
                   float speed = VantrelConstants::defaultSpeed);

    /// A manager with the default noise scale and speed, initialised.
    static std::unique_ptr<VantrelManager> downloadAndCreate(
        VantrelVariant variant, std::optional<std::filesystem::path> directory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    bool isAvailable() const;
    void initialize();
    std::vector<float> synthesize(std::string_view text, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed = 0);
    void cleanup();

    /// Silence before a chunk, by the last character of the previous one
    /// (spaces and tabs ignored): ? 6720, ! 5760, . 5280, ; 3840, : 3120, , 2160, else 1920.
    static int pauseSamples(std::string_view previousChunk);

private:
    AppLogger logger_;
    const VantrelVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;

    std::mutex initializeMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<VantrelModelStore> store_;
    std::shared_ptr<const VantrelSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace ostrelline
