#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3LatentSampler.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace ostrelline {

/// One chunk of text in one language and voice to mono samples: duration
/// predictor, text encoder, the vector estimator once per denoising step from
/// Gaussian noise, and the vocoder. The models are read from the store when
/// they are needed; nothing of a call is kept, so calls may overlap.
class Supertonic3Synthesizer {
public:
    /// Uniform values in [0, 1) for the starting noise.
    using NoiseSource = Supertonic3LatentSampler::UniformSource;

    struct Result {
        std::vector<float> samples;
        /// The speed-scaled predicted duration in seconds.
        float duration;
    };

    /// Without a noise source each thread draws from its own generator seeded
    /// from the system.
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           NoiseSource noiseSource = {});

    /// A negative `totalSteps` or a speed that is not a number is
    /// `inferenceFailed` of stage "input"; a duration that is not finite, or one
    /// needing more than 2048 latent frames, is `inferenceFailed` of stage
    /// "duration_predictor".
    Result infer(const std::string& text, const std::string& language, const Supertonic3VoiceStyle& style,
                 int totalSteps, float speed) const;

    const std::shared_ptr<Supertonic3ModelStore>& store() const { return store_; }
    const Supertonic3UnicodeProcessor& processor() const { return processor_; }

    /// The default source: a per-thread generator seeded from the system.
    static float systemUniform();

private:
    AppLogger logger_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    NoiseSource noiseSource_;
};

}  // namespace ostrelline
