#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsModelStore.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// What one LuxTTS synthesis gives.
struct LuxTtsSynthesisResult {
    /// Mono audio clipped to [-1, 1].
    std::vector<float> samples;
    /// Always 48000.
    int64_t sampleRate;
    /// Mel frames of the (cut) prompt.
    int64_t promptFrames;
    /// Frames synthesised for the text.
    int64_t generatedFrames;
    /// promptFrames + generatedFrames, the frames the decoder worked on.
    int64_t featuresLength;
};

/// The numerical core of LuxTTS voice cloning: prompt loudness and mel
/// features, the duration estimate, the text encoder, four flow-matching
/// decoder steps from seeded Gaussian noise, and the vocoder of the smallest
/// frame bucket that fits. Keeps nothing between calls, which may overlap.
class LuxTtsSynthesizer {
public:
    explicit LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store, AppLogger logger = AppLogger("LuxTtsSynthesizer"));

    /// `promptAudio24k` is mono at 24 kHz (cut to 5 s); seed 0 stands for
    /// 0xDEADBEEFCAFEBABE. Fails with `LuxTtsError`.
    LuxTtsSynthesisResult synthesize(const std::vector<int64_t>& promptTokenIds, const std::vector<int64_t>& textTokenIds,
                                     std::vector<float> promptAudio24k, float speed, uint64_t seed) const;

    /// The first vocoder bucket of at least G frames; none above 555.
    static std::optional<int64_t> vocoderBucket(int64_t generatedFrames);
    /// W × 100 standard-normal values from the seed (SplitMix64, 53-bit
    /// uniforms, the cosine branch of Box–Muller in double, then rounded).
    static std::vector<float> initialNoise(uint64_t seed, std::size_t count);
    /// The first `rowCount` rows of `rowLength` floats of a float32 output of
    /// rank 2 or more whose last stride is 1, row i at i × its second-to-last
    /// stride; any other layout is `inferenceFailed(stage, ...)`.
    static void copyRows(const coreml::MLMultiArray& array, float* destination, int64_t rowCount, int64_t rowLength,
                         const std::string& stage);

    const std::shared_ptr<LuxTtsModelStore>& store() const { return store_; }

private:
    AppLogger logger_;
    std::shared_ptr<LuxTtsModelStore> store_;
};

}  // namespace ostrelline
