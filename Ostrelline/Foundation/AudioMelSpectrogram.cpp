// The configurable log-mel spectrogram.
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Precondition.hpp"
#include "platform/os/Memory.hpp"

namespace ostrelline {

namespace {

// Slaney's mel scale, in single precision: linear below 1 kHz, logarithmic above.
constexpr float fSp = 200.0f / 3.0f;        // 66.666664
// This is the mel value of 1000 Hz, the joint where the linear and logarithmic pieces of both
// conversions meet.
constexpr float minLogMel = 1000.0f / fSp;  // 15.000001
// 27 mel steps span the range from 1000 Hz to 6400 Hz. The quotient is computed on the first call
// and kept, as std::log is not a portable constant expression.
float logStep() {
    static const float step = std::log(6.4f) / 27.0f;  // 0.068751775
    return step;
}

// For example, 500 Hz gives 7.5 on the linear piece, and 8000 Hz gives 15 + ln(8) / 0.06875, about
// 45.25, on the logarithmic one.
float hertzToMel(float f) { return f < 1000.0f ? f / fSp : minLogMel + std::log(f / 1000.0f) / logStep(); }
float melToHertz(float m) { return m < minLogMel ? fSp * m : 1000.0f * std::exp((m - minLogMel) * logStep()); }

// The periodic form divides by the length, the symmetric form by length - 1. For length 4 that is
// 0, 0.5, 1, 0.5 against 0, 0.75, 0.75, 0. A symmetric window of length 1 would compute 0 / 0,
// which is why the constructor demands another length. Length 0 gives an empty window.
std::vector<float> hannWindow(std::int64_t length, bool periodic) {
    std::vector<float> w(static_cast<std::size_t>(length));
    const auto d = static_cast<float>(periodic ? length : length - 1);
    for (std::int64_t i = 0; i < length; ++i)
        w[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / d));
    return w;
}

}  // namespace

AudioMelSpectrogram::AudioMelSpectrogram(std::int64_t sampleRate, std::int64_t nMels, std::int64_t nFFT,
                                         std::int64_t hopLength, std::int64_t winLength, float preemph,
                                         std::int64_t padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0.0f),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max<std::int64_t>(padTo, 1)),
      windowPeriodic_(windowPeriodic) {
    // The later arithmetic relies on these limits: the DFT length and the hop are divisors, and a
    // window longer than the DFT would make the centring offset negative and overrun the frame
    // buffer.
    VELMORA_PRECONDITION(sampleRate > 0, "mel spectrogram: the sample rate must be positive");
    VELMORA_PRECONDITION(nFFT >= 1, "mel spectrogram: the DFT length must be at least 1");
    VELMORA_PRECONDITION(hopLength >= 1, "mel spectrogram: the hop length must be at least 1");
    VELMORA_PRECONDITION(winLength >= 0 && winLength <= nFFT, "mel spectrogram: the window must fit the DFT length");
    VELMORA_PRECONDITION(nMels >= 0, "mel spectrogram: the band count cannot be negative");
    VELMORA_PRECONDITION(windowPeriodic || winLength != 1, "mel spectrogram: a symmetric window needs 0 or 2+ values");

    hannWindow_ = hannWindow(winLength, windowPeriodic);

    // Slaney filterbank with area normalisation.
    const std::int64_t bins = nFFT / 2 + 1;
    const float a = hertzToMel(fMin_);
    const float b = hertzToMel(fMax_);
    // Each triangle takes three neighbouring edges, so nMels bands need nMels + 2 of them. They
    // are evenly spaced in mel, not in hertz: 80 bands at 16000 Hz lie about 0.559 mel apart, so
    // the first edges are 0, 37.2 and 74.5 Hz.
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (std::int64_t k = 0; k < nMels + 2; ++k)
        edges[static_cast<std::size_t>(k)] =
            melToHertz(a + ((b - a) * static_cast<float>(k)) / static_cast<float>(nMels + 1));
    // The frequency of each DFT bin in hertz, such as 31.25 Hz per bin for 16000 Hz and a length
    // of 512.
    std::vector<float> centres(static_cast<std::size_t>(bins));
    for (std::int64_t j = 0; j < bins; ++j)
        centres[static_cast<std::size_t>(j)] =
            (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);

    melFilterbankFlat_.assign(static_cast<std::size_t>(nMels * bins), 0.0f);
    bandStart_.assign(static_cast<std::size_t>(nMels), 0);
    bandEnd_.assign(static_cast<std::size_t>(nMels), 0);
    for (std::int64_t i = 0; i < nMels; ++i) {
        const float lo = edges[static_cast<std::size_t>(i)];
        const float mid = edges[static_cast<std::size_t>(i + 1)];
        const float hi = edges[static_cast<std::size_t>(i + 2)];
        // A triangle of this height over the base hi - lo has area 1, so wide high bands do not
        // outweigh narrow low ones.
        const float s = 2.0f / (hi - lo);
        float* row = melFilterbankFlat_.data() + i * bins;
        // These start values are swapped round so that a row without any non-zero weight ends with
        // start and end both 0. Its range is then empty and bandEnergy returns 0 for it.
        std::int64_t first = bins, last = 0;
        for (std::int64_t j = 0; j < bins; ++j) {
            const float c = centres[static_cast<std::size_t>(j)];
            float weight = 0.0f;
            if (lo <= c && c < mid) weight = s * ((c - lo) / (mid - lo));
            else if (mid <= c && c <= hi) weight = s * ((hi - c) / (hi - mid));
            row[j] = weight;
            if (weight != 0.0f) {
                first = std::min(first, j);
                last = j + 1;
            }
        }
        bandStart_[static_cast<std::size_t>(i)] = std::min(first, last);
        bandEnd_[static_cast<std::size_t>(i)] = last;
    }

    fftSetup_ = platform::dsp::ComplexFFTFloat::make(static_cast<std::size_t>(nFFT));
    // This scratch space is overwritten by every computeFlat and computeFlatTransposed call that
    // produces frames, so such calls must not overlap on one instance. compute allocates its own.
    frame_.assign(static_cast<std::size_t>(nFFT), {0.0f, 0.0f});
    powerSpec_.assign(static_cast<std::size_t>(bins), 0.0f);
}

std::vector<std::vector<float>> AudioMelSpectrogram::getFilterbank() const {
    const std::int64_t bins = nFFT_ / 2 + 1;
    std::vector<std::vector<float>> rows;
    rows.reserve(static_cast<std::size_t>(nMels_));
    for (std::int64_t i = 0; i < nMels_; ++i)
        rows.emplace_back(melFilterbankFlat_.begin() + i * bins, melFilterbankFlat_.begin() + (i + 1) * bins);
    return rows;
}

// The transform runs in place and destroys the frame, so callers must refill it each time. The
// input is real, which makes the upper half of the spectrum mirror the lower, and nFFT / 2 + 1
// bins are enough. Without a DFT setup the power is all zeros and each band ends up at the log of
// the floor.
void AudioMelSpectrogram::powerSpectrum(std::complex<float>* frame, float* power) const {
    const std::int64_t bins = nFFT_ / 2 + 1;
    if (!fftSetup_) {
        std::fill(power, power + bins, 0.0f);
        return;
    }
    fftSetup_->forward(frame, frame);
    for (std::int64_t k = 0; k < bins; ++k) {
        const float re = frame[k].real();
        const float im = frame[k].imag();
        power[k] = re * re + im * im;
    }
}

float AudioMelSpectrogram::bandEnergy(std::int64_t band, const float* power) const {
    // The filterbank row times the power spectrum, over the row's non-zero
    // weights only (the zeros add nothing).
    const float* weights = melFilterbankFlat_.data() + band * (nFFT_ / 2 + 1);
    float sum = 0.0f;
    for (std::int64_t j = bandStart_[static_cast<std::size_t>(band)]; j < bandEnd_[static_cast<std::size_t>(band)]; ++j)
        sum += weights[j] * power[j];
    return sum;
}

// Both modes give log(floor) for zero energy, but the additive one also shifts every other value:
// with a floor of 0.01 and m = 0.01 it gives ln(0.02), about -3.91, and the clamp gives ln(0.01),
// about -4.61.
float AudioMelSpectrogram::logOf(float m) const {
    return logFloorMode_ == LogFloorMode::additive ? std::log(m + logFloor_) : std::log(std::max(m, logFloor_));
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<std::int64_t> expectedFrameCount) {
    return computeFlatImpl(audio, lastAudioSample, paddingMode, expectedFrameCount, true);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample) {
    return computeFlatImpl(audio, lastAudioSample, PaddingMode::center, std::nullopt, true);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    return computeFlatImpl(audio, lastAudioSample, PaddingMode::center, std::nullopt, false);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatImpl(std::span<const float> audio,
                                                                     float lastAudioSample, PaddingMode paddingMode,
                                                                     std::optional<std::int64_t> expectedFrameCount,
                                                                     bool transposed) {
    const auto n = static_cast<std::int64_t>(audio.size());
    const std::int64_t u = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    // With n = 16000, a DFT of 512, a window of 400 and a hop of 160, centring gives 16112 / 160 +
    // 1 = 101 frames, and the other branch gives 15488 / 160 + 1 = 97.
    std::int64_t frames = paddingMode == PaddingMode::center
                              ? (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1
                              : std::max<std::int64_t>(0, (n - nFFT_) / hopLength_ + 1);
    if (expectedFrameCount) frames = *expectedFrameCount;
    // The placeholder is one column of plain zeros, not log values. Its melLength of 0 tells
    // callers that no frame is real.
    if (frames < 1 || n == 0) return FlatResult{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};

    // Rounds up to a multiple of padTo_, which the constructor keeps at 1 or more: 101 frames with
    // padTo 16 become 112. The added columns keep the value 0, and melLength still says 101.
    const std::int64_t padded = (frames + padTo_ - 1) / padTo_ * padTo_;
    FlatResult result;
    // Reserving first lets the huge page advice reach the block before assign writes to it. The
    // assign fits the capacity, so the block does not move.
    result.mel.reserve(static_cast<std::size_t>(padded * nMels_));
    platform::os::adviseHugePages(result.mel.data(), result.mel.capacity() * sizeof(float));
    result.mel.assign(static_cast<std::size_t>(padded * nMels_), 0.0f);
    result.melLength = frames;
    result.numFrames = padded;

    // The padded, pre-emphasised signal y of length n + 2u, read in place:
    // y[u + k] = x[k] − α·x[k−1] (x[−1] = lastAudioSample), zero outside.
    const std::int64_t length = n + 2 * u;
    const float* x = audio.data();
    const float alpha = preemph_;
    // Passing the previous chunk's final sample as lastAudioSample lets the pre-emphasis continue
    // across the seam between chunks.
    auto signal = [&](std::int64_t j) -> float {
        const std::int64_t k = j - u;
        if (k < 0 || k >= n) return 0.0f;
        if (alpha == 0.0f) return x[k];
        return x[k] - alpha * (k == 0 ? lastAudioSample : x[k - 1]);
    };

    // Centres a short window in the DFT frame: 512 and 400 give 56. The same shift is added to the
    // read position, so with centring and these lengths frame t is centred on sample hop * t.
    const std::int64_t offset = (nFFT_ - winLength_) / 2;
    const float* window = hannWindow_.data();
    std::complex<float>* frame = frame_.data();
    float* power = powerSpec_.data();
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(frame_.begin(), frame_.end(), std::complex<float>(0.0f, 0.0f));
        const std::int64_t start = hopLength_ * t + offset;
        // A frame near the end reads fewer samples. When expectedFrameCount reaches beyond the
        // signal the count can be negative; the loop is then skipped and the frame stays silent.
        const std::int64_t count = std::min(length - start, winLength_);
        for (std::int64_t i = 0; i < count; ++i) frame[offset + i] = {signal(start + i) * window[i], 0.0f};
        powerSpectrum(frame, power);
        // The transposed layout keeps the bands of one frame together; the other keeps one band's
        // frames together, with the padded count as its stride.
        for (std::int64_t b = 0; b < nMels_; ++b)
            result.mel[static_cast<std::size_t>(transposed ? t * nMels_ + b : b * padded + t)] =
                logOf(bandEnergy(b, power));
    }
    return result;
}

// Unlike the flat variants, this one applies no centring, pre-emphasis or padTo rounding. The
// result is indexed mel[0][band][frame].
AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    // Division truncates towards zero, so input slightly shorter than the window still yields a
    // frame: with a window of 400 and a hop of 160, 300 samples give 1 frame and 200 give 0.
    const std::int64_t frames = (n - winLength_) / hopLength_ + 1;
    NestedResult result;
    if (frames < 1) return result;
    const std::int64_t bins = nFFT_ / 2 + 1;
    result.mel.assign(1, std::vector<std::vector<float>>(static_cast<std::size_t>(nMels_),
                                                         std::vector<float>(static_cast<std::size_t>(frames))));
    result.melLength = frames;
    std::vector<std::complex<float>> frame(static_cast<std::size_t>(nFFT_));
    std::vector<float> power(static_cast<std::size_t>(bins));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::fill(frame.begin(), frame.end(), std::complex<float>(0.0f, 0.0f));
        const std::int64_t start = hopLength_ * t;
        // The window sits at the start of the DFT frame here. Its position there changes only the
        // phase, which the power spectrum drops. The second bound stops at the end of short input.
        for (std::int64_t j = 0; j < winLength_ && start + j < n; ++j)
            frame[static_cast<std::size_t>(j)] = {audio[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)], 0.0f};
        powerSpectrum(frame.data(), power.data());
        for (std::int64_t b = 0; b < nMels_; ++b)
            result.mel[0][static_cast<std::size_t>(b)][static_cast<std::size_t>(t)] = logOf(bandEnergy(b, power.data()));
    }
    return result;
}

}  // namespace ostrelline
