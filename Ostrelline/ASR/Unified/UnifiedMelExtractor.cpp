// The log-mel front end of the Unified encoders, with per-band normalisation.
#include "Ostrelline/ASR/Unified/UnifiedMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {
// Turns a window of samples into the normalised log-mel matrix and valid-frame count that the
// encoder takes. make fixes the spectrogram settings and the matrix width; features then computes
// the spectrogram, pads it to that width, and has normalizeBandMajor scale and transpose it.
// validFrames decides how many leading frames carry real audio, and both the statistics and the
// reported length use that one number.
constexpr int kSampleRate = 16000;
constexpr int kFFTSize = 512;
constexpr int kHopLength = 160;
constexpr int kWindowLength = 400;
constexpr float kPreemphasis = 0.97f;
constexpr float kLogFloor = 5.9604645e-8f;  // 2^-24
constexpr float kStdEpsilon = 1e-5f;
}  // namespace

UnifiedMelExtractor UnifiedMelExtractor::make(int nMels, int windowSamples) {
    VELMORA_PRECONDITION(nMels > 0 && windowSamples >= 0, "UnifiedMelExtractor needs bands and a window length");
    UnifiedMelExtractor extractor;
    extractor.mel =
        std::make_shared<AudioMelSpectrogram>(kSampleRate, nMels, kFFTSize, kHopLength, kWindowLength, kPreemphasis, 1,
                                              kLogFloor, AudioMelSpectrogram::LogFloorMode::additive, false);
    extractor.nMels = nMels;
    extractor.hopLength = kHopLength;
    extractor.windowSamples = windowSamples;
    // Centre padding gives one frame more than the whole hops: 16000 samples make 16000 / 160 + 1
    // = 101 frames.
    extractor.totalFrames = windowSamples / kHopLength + 1;
    return extractor;
}

int UnifiedMelExtractor::validFrames(int validCount) const {
    // The extra centred frame is not counted as valid: 16000 real samples in a 16000-sample window
    // give 100 of 101 frames. Fewer than one hop of samples gives 0.
    return std::min(totalFrames, std::max(validCount, 0) / hopLength);
}

void UnifiedMelExtractor::normalizeBandMajor(std::span<const float> frameMajor, int totalFrames, int nMels,
                                             int validFrames, std::span<float> out) {
    const std::size_t bands = static_cast<std::size_t>(nMels);
    const std::size_t frames = static_cast<std::size_t>(totalFrames);
    VELMORA_PRECONDITION(frameMajor.size() >= frames * bands && out.size() >= frames * bands,
                         "mel normalisation buffers too small");
    // Zeroing first covers both the early return below and the frames past the valid ones, which
    // the last loop never writes.
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(frames * bands), 0.0f);
    const std::size_t valid = static_cast<std::size_t>(std::clamp(validFrames, 0, totalFrames));
    if (valid < 1) return;

    // Sums run frame by frame in order, in single precision, one per band.
    std::vector<float> mean(bands, 0.0f);
    for (std::size_t f = 0; f < valid; ++f) {
        const float* row = frameMajor.data() + f * bands;
        for (std::size_t b = 0; b < bands; ++b) mean[b] += row[b];
    }
    const float count = static_cast<float>(valid);
    for (float& m : mean) m /= count;

    std::vector<float> squares(bands, 0.0f);
    for (std::size_t f = 0; f < valid; ++f) {
        const float* row = frameMajor.data() + f * bands;
        for (std::size_t b = 0; b < bands; ++b) {
            const float d = row[b] - mean[b];
            squares[b] += d * d;
        }
    }
    // This is the sample variance, dividing by n - 1. A single valid frame would divide by zero,
    // so it uses 1; its deviations are 0 and the frame normalises to 0.
    const float divisor = valid > 1 ? static_cast<float>(valid - 1) : 1.0f;
    std::vector<float> stdev(bands);
    // The epsilon is added after the root, so a band with constant values divides 0 by 1e-5 and
    // yields 0 rather than NaN.
    for (std::size_t b = 0; b < bands; ++b) stdev[b] = std::sqrt(squares[b] / divisor) + kStdEpsilon;

    // Scales and transposes in one pass. With 2 bands, 3 frames of which 2 are valid, and band 0
    // holding 1 and 3, the mean is 2 and the deviation about 1.414, so band 0 becomes about
    // -0.707, 0.707, 0.
    for (std::size_t b = 0; b < bands; ++b) {
        float* dst = out.data() + b * frames;
        for (std::size_t f = 0; f < valid; ++f) dst[f] = (frameMajor[f * bands + b] - mean[b]) / stdev[b];
    }
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window, int validCount) const {
    VELMORA_PRECONDITION(mel != nullptr, "UnifiedMelExtractor used without its spectrogram");
    auto spectrogram =
        mel->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::int64_t{totalFrames});
    // An empty window yields a single frame of zeros: pad to the full matrix.
    spectrogram.mel.resize(static_cast<std::size_t>(totalFrames) * static_cast<std::size_t>(nMels), 0.0f);
    const int valid = validFrames(validCount);

    auto melArray = MLMultiArray::make({1, nMels, totalFrames}, MLMultiArrayDataType::float32);
    normalizeBandMajor(spectrogram.mel, totalFrames, nMels, valid,
                       std::span<float>(melArray->data<float>(), static_cast<std::size_t>(melArray->count())));
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    // The encoder is told the same count that bounded the statistics, so it can tell the zeroed
    // frames from real ones.
    length->data<std::int32_t>()[0] = valid;
    return {std::move(melArray), std::move(length)};
}

}  // namespace ostrelline
