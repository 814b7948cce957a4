#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The Supertonic3 engine: multilingual text to mono speech in a preset voice
/// style. Long texts are cut into chunks (70 characters, 57 for Korean and
/// Japanese), each synthesised in turn and joined with silence.
///
/// A member mutex guards the store and the synthesizer, which a call reads at
/// its start; models run outside it. A `cleanup()` during a call makes that
/// call's next model use fail with `notInitialized`.
class Supertonic3Manager {
public:
    using Result = Supertonic3Synthesizer::Result;

    /// Nothing is loaded. Without a noise source the synthesizer draws from
    /// the system's generator.
    explicit Supertonic3Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                                coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaults(),
                                Supertonic3Synthesizer::NoiseSource noiseSource = {});

    Supertonic3Manager(const Supertonic3Manager&) = delete;
    Supertonic3Manager& operator=(const Supertonic3Manager&) = delete;

    /// A manager for `cacheDirectory`, initialised.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaults());

    /// Loads a new store and the character table, then builds the
    /// synthesizer; does nothing when ready. A failure leaves the manager as it was.
    void initialize();
    bool isAvailable() const;
    /// The chunks' samples joined by `silenceDuration` of zeros; the duration
    /// is the chunks' durations plus one silence between each two. A negative
    /// or non-finite `silenceDuration` is `inferenceFailed` of stage "input".
    Result synthesize(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                      int totalSteps, float speed, float silenceDuration);
    /// Unloads the models and forgets the store and the synthesizer.
    void cleanup();

    /// The chunk limit of a language (exact codes "ko" and "ja": 57, else 70).
    static int maxChunkLength(const std::string& language);
    /// The chunks of a text for a language: the chunker's, each cut further
    /// (at blanks, else between characters) until the encoder sees all of it.
    static std::vector<std::string> chunks(const std::string& text, const std::string& language);

private:
    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const Supertonic3Synthesizer::NoiseSource noiseSource_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace ostrelline
