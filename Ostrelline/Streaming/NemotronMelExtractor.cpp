// The log-mel front end of the Nemotron encoders.
#include "Ostrelline/Streaming/NemotronMelExtractor.hpp"

#include <cmath>
#include <cstddef>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Turns the audio samples of a chunk into the log-mel array for a Nemotron encoder. make sets up
// the spectrogram object with fixed parameters, and melSpectrogram runs it and reorders the result
// from frame by frame to bin by bin. A default-constructed extractor holds no spectrogram and
// fails the precondition, so make has to come first.
NemotronMelExtractor NemotronMelExtractor::make(std::int64_t nMels) {
    VELMORA_PRECONDITION(nMels > 0, "NemotronMelExtractor needs at least one mel bin");
    NemotronMelExtractor extractor;
    extractor.mel = std::make_shared<AudioMelSpectrogram>(16000, nMels, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                                          AudioMelSpectrogram::LogFloorMode::additive, false);
    extractor.nMels = nMels;
    // Repeats the hop passed to the spectrogram above as a separate literal, so the two must
    // change together.
    extractor.hopLength = 160;
    return extractor;
}

std::shared_ptr<MLMultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    VELMORA_PRECONDITION(mel != nullptr, "NemotronMelExtractor used without its spectrogram");
    const auto features = mel->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const std::int64_t frames = features.numFrames;
    auto array = MLMultiArray::make({1, nMels, frames}, MLMultiArrayDataType::float32);
    float* out = array->data<float>();
    const auto bins = static_cast<std::size_t>(nMels);
    const auto count = static_cast<std::size_t>(frames);
    for (std::size_t t = 0; t < count; ++t) {
        const float* frame = features.mel.data() + t * bins;
        // With 128 bins and 3 frames, bin 1 of frame 2 moves from index 2 × 128 + 1 = 257 to 1 × 3
        // + 2 = 5.
        for (std::size_t m = 0; m < bins; ++m) out[m * count + t] = frame[m];
    }
    return array;
}

}  // namespace ostrelline
