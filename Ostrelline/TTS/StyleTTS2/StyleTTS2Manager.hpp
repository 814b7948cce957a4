#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The StyleTTS2 engine's front door: English text, IPA or token ids plus a
/// reference recording whose style is imitated, to 24 kHz mono samples.
/// `initialize()` loads the models, fetches the shared English assets and
/// builds the phonemizer, the reference mel extractor and the synthesizer;
/// `cleanup()` drops them. Text is phonemized and cut into chunks of at most
/// 255 characters whose audio is joined without gaps.
///
/// A mutex guards the four parts only: every call reads what it needs at its
/// start (and the synthesizer again before each chunk, so a `cleanup()`
/// between chunks ends the call with `notInitialized`); models run outside
/// it. Overlapping initialisations are coalesced.
class StyleTTS2Manager {
public:
    using ReferenceMel = StyleTTS2MelExtractor::Mel;

    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndGPU);

    /// A manager over `cacheDirectory`, initialised; its failure is passed on.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuAndGPU);

    bool isAvailable() const;
    void initialize();

    std::vector<float> synthesize(std::string_view text, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    /// IPA encoded as one sequence, never chunked.
    std::vector<float> synthesizeIpa(std::string_view ipa, const std::filesystem::path& referenceAudioURL,
                                     float alpha = StyleTTS2Constants::defaultAlpha,
                                     float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    /// Token ids as given (no pad added).
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, const std::filesystem::path& referenceAudioURL,
                                  float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha = StyleTTS2Constants::defaultAlpha,
                                  float beta = StyleTTS2Constants::defaultBeta, std::uint64_t noiseSeed = 0);
    /// The mel of a recording, for reuse with the mel-taking call (0 frames are returned as such).
    ReferenceMel referenceMel(const std::filesystem::path& url) const;

    void cleanup();

    /// The store while one is kept (tests read its models).
    std::shared_ptr<StyleTTS2ModelStore> store() const;

    /// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown".
    static std::string computeUnitsName(coreml::MLComputeUnits units);

private:
    struct Parts {
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };
    Parts parts() const;
    std::shared_ptr<const StyleTTS2Synthesizer> currentSynthesizer() const;
    /// The reference mel for one call: `unsupportedReferenceAudio` when unreadable or without frames.
    ReferenceMel referenceMelForSynthesis(const StyleTTS2MelExtractor& extractor,
                                          const std::filesystem::path& url) const;
    std::vector<float> synthesizeOne(std::span<const int32_t> ids, const std::filesystem::path& referenceAudioURL,
                                     float alpha, float beta, std::uint64_t noiseSeed) const;
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    std::mutex initializeMutex_;
    mutable std::mutex mutex_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    Parts parts_;
};

}  // namespace ostrelline
