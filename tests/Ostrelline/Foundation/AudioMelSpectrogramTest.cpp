/*
 * Exercises the log-mel spectrogram on a repeatable synthetic signal: frame counts, zero and floor
 * frames, the window, the filterbank and the values themselves. Tests build an instance from a
 * Config, feed it testSignal and read the result in a time-major, band-major or nested layout. The
 * value test compares against a slow double-precision transform written from the definition. That
 * reference borrows the filterbank from the instance under test, so the band shapes are checked by
 * a test of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

using ostrelline::AudioMelSpectrogram;
using Padding = AudioMelSpectrogram::PaddingMode;
using Floor = AudioMelSpectrogram::LogFloorMode;

namespace {

// Constructor arguments as one aggregate, so a test can copy a configuration and change a single
// field. Initialisers are positional and the first five fields share a type: a swapped hop and win
// would still compile.
struct Config {
    std::int64_t sampleRate, nMels, nFFT, hop, win;
    float preemph;
    std::int64_t padTo;
    float floor;
    Floor floorMode;
    bool periodic;

    AudioMelSpectrogram make() const {
        return AudioMelSpectrogram(sampleRate, nMels, nFFT, hop, win, preemph, padTo, floor, floorMode, periodic);
    }
};

// The configuration of the Unified engine.
const Config unified{16000, 128, 512, 160, 400, 0.97f, 1, 1.0f / 16777216.0f, Floor::additive, false};

// Two sines plus a little noise, identical on every run. The generator relies on unsigned 32-bit
// wraparound; its top 24 bits scale to [0, 1), so the noise stays within ±0.025. The noise puts
// some energy into bands far from the two tones.
std::vector<float> testSignal(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t noise = 7;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t) +
                                  0.2 * std::sin(2 * std::numbers::pi * 3100 * t + 0.3) +
                                  0.05 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// Log-mel frames in double precision, from the definition: frame t takes the
// signal y from `start(t)`, the window sits at `windowOffset` in the frame.
std::vector<std::vector<double>> reference(const AudioMelSpectrogram& mel, const Config& c, const std::vector<double>& y,
                                           std::int64_t frames, std::int64_t windowOffset, std::int64_t firstOffset) {
    // Taken from the instance under test, so an error in the band weights would cancel out here.
    const auto filterbank = mel.getFilterbank();
    const std::int64_t bins = c.nFFT / 2 + 1;
    std::vector<double> window(static_cast<std::size_t>(c.win));
    // The divisor decides the window's symmetry: with win 400, a symmetric window divides by 399
    // and ends on zero, a periodic one divides by 400 and stops one step short of it. A symmetric
    // window needs win above 1.
    const double d = c.periodic ? static_cast<double>(c.win) : static_cast<double>(c.win - 1);
    for (std::int64_t i = 0; i < c.win; ++i) window[i] = 0.5 * (1 - std::cos(2 * std::numbers::pi * i / d));
    std::vector<std::vector<double>> out;
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> frame(static_cast<std::size_t>(c.nFFT), 0.0);
        for (std::int64_t i = 0; i < c.win; ++i) {
            // Positions before or after the signal leave the frame's zero in place, so y needs no
            // padding of its own. The caller must keep windowOffset + win within nFFT.
            const std::int64_t at = c.hop * t + firstOffset + i;
            if (at >= 0 && at < static_cast<std::int64_t>(y.size())) frame[windowOffset + i] = y[at] * window[i];
        }
        std::vector<double> power(static_cast<std::size_t>(bins));
        for (std::int64_t k = 0; k < bins; ++k) {
            std::complex<double> sum = 0;
            // A direct DFT, quadratic in nFFT but simple enough to trust as a yardstick. Reducing
            // k * j modulo nFFT leaves the phase unchanged, as whole turns drop out, and keeps the
            // angle small so that it loses no precision.
            for (std::int64_t j = 0; j < c.nFFT; ++j)
                sum += frame[j] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>((k * j) % c.nFFT) / c.nFFT);
            power[k] = std::norm(sum);
        }
        std::vector<double> values;
        for (const auto& row : filterbank) {
            double m = 0;
            for (std::int64_t k = 0; k < bins; ++k) m += row[k] * power[k];
            // Additive mode shifts every energy by the floor, while clamped mode changes just
            // those below it. Both give log(floor) at zero energy.
            values.push_back(c.floorMode == Floor::additive ? std::log(m + c.floor) : std::log(std::max<double>(m, c.floor)));
        }
        out.push_back(values);
    }
    return out;
}

}  // namespace

TEST(AudioMelSpectrogram, FrameCounts) {
    auto mel = unified.make();
    struct Case {
        std::size_t samples;
        Padding padding;
        std::optional<std::int64_t> expected;
        std::int64_t frames;
    };
    // Centred counts follow (samples + 512 − 400) ÷ 160 + 1: 48 samples give 160 ÷ 160 + 1 = 2,
    // and 47 fall one short and give 1. An expected count replaces the computed one in both
    // directions, since 1000 samples would otherwise give 7 frames, not 3 or 20.
    const Case cases[] = {
        {240000, Padding::center, std::nullopt, 1501}, {48, Padding::center, std::nullopt, 2},
        {47, Padding::center, std::nullopt, 1},        {412, Padding::prePadded, std::nullopt, 1},
        {672, Padding::prePadded, std::nullopt, 2},    {1000, Padding::center, 3, 3},
        {1000, Padding::center, 20, 20},
    };
    for (const Case& c : cases) {
        const auto r = mel.computeFlatTransposed(testSignal(c.samples), 0.0f, c.padding, c.expected);
        EXPECT_EQ(r.melLength, c.frames) << c.samples;
        EXPECT_EQ(r.numFrames, c.frames) << c.samples;
        EXPECT_EQ(r.mel.size(), static_cast<std::size_t>(c.frames * 128)) << c.samples;
    }
}

// melLength 0 marks that no frame is valid, yet the flat forms still hand back one frame of 128
// zeros. The cases reach this through empty input, pre-padded input that is too short and an
// expected count of 0. The nested form returns an empty mel instead.
TEST(AudioMelSpectrogram, NothingToFrameGivesOneZeroFrame) {
    auto mel = unified.make();
    const std::vector<float> none;
    for (const auto& r : {mel.computeFlatTransposed(none, 0.0f), mel.computeFlat(none, 0.0f),
                          mel.computeFlatTransposed(none, 0.0f, Padding::prePadded, std::nullopt),
                          mel.computeFlatTransposed(testSignal(312), 0.0f, Padding::prePadded, std::nullopt),
                          mel.computeFlatTransposed(testSignal(100), 0.0f, Padding::center, 0)}) {
        EXPECT_EQ(r.melLength, 0);
        EXPECT_EQ(r.numFrames, 1);
        EXPECT_EQ(r.mel, std::vector<float>(128, 0.0f));
    }
    const auto nested = mel.compute(testSignal(399));
    EXPECT_EQ(nested.melLength, 1);  // (399 − 400) ÷ 160 truncates to 0
    EXPECT_EQ(mel.compute(none).melLength, 0);
    EXPECT_TRUE(mel.compute(none).mel.empty());
}

TEST(AudioMelSpectrogram, PaddingFramesAreZero) {
    Config c = unified;
    // The stored frame count is rounded up to a multiple of padTo, so 10 frames become 16, while
    // melLength keeps the 10.
    c.padTo = 8;
    auto mel = c.make();
    const auto audio = testSignal(160 * 9);  // (1440 + 112) ÷ 160 + 1 = 10 frames
    const auto transposed = mel.computeFlatTransposed(audio, 0.0f);
    const auto flat = mel.computeFlat(audio, 0.0f);
    for (const auto* r : {&transposed, &flat}) {
        EXPECT_EQ(r->melLength, 10);
        EXPECT_EQ(r->numFrames, 16);
    }
    for (std::int64_t t = 0; t < 16; ++t) {
        for (std::int64_t b = 0; b < 128; ++b) {
            // Time-major data steps by the 128 bands and band-major data by the 16 stored frames.
            // The stride is numFrames, not melLength; using 10 would read the wrong cells.
            const float value = transposed.mel[t * 128 + b];
            EXPECT_EQ(flat.mel[b * 16 + t], value);  // the same values in either layout
            if (t >= 10) {
                EXPECT_EQ(value, 0.0f);
            } else {
                EXPECT_NE(value, 0.0f);
            }
        }
    }
}

// Frames requested beyond the natural count, here 12 instead of (800 + 112) ÷ 160 + 1 = 6, are
// computed from silence and hold log(floor), about −11.5. They count as valid, unlike padTo
// frames, which hold 0.
TEST(AudioMelSpectrogram, FramesPastTheSignalHoldTheFloor) {
    for (Floor mode : {Floor::additive, Floor::clamped}) {
        Config c = unified;
        c.floorMode = mode;
        c.floor = 1e-5f;
        auto mel = c.make();
        // 800 samples padded to 1312: windows of frames 8 and up start at or past the end.
        const auto r = mel.computeFlatTransposed(testSignal(800), 0.0f, Padding::center, 12);
        ASSERT_EQ(r.melLength, 12);
        const float floorValue = mode == Floor::additive ? std::log(0.0f + 1e-5f) : std::log(1e-5f);
        for (std::int64_t t = 8; t < 12; ++t)
            for (std::int64_t b = 0; b < 128; ++b) EXPECT_EQ(r.mel[t * 128 + b], floorValue);
        // Frame 6 still sees the end of the audio.
        EXPECT_GT(*std::max_element(r.mel.begin() + 6 * 128, r.mel.begin() + 7 * 128), floorValue);
    }
}

TEST(AudioMelSpectrogram, HannWindows) {
    const auto symmetric = unified.make().getHannWindow();
    ASSERT_EQ(symmetric.size(), 400u);
    EXPECT_EQ(symmetric[0], 0.0f);
    EXPECT_EQ(symmetric[399], 0.0f);
    Config c = unified;
    c.periodic = true;
    const auto periodic = c.make().getHannWindow();
    EXPECT_EQ(periodic[0], 0.0f);
    // With divisor 400, index 200 is half a turn, where the cosine is −1 and the weight exactly 1;
    // index 100 is a quarter turn and gives 0.5.
    EXPECT_EQ(periodic[200], 1.0f);
    EXPECT_FLOAT_EQ(periodic[100], 0.5f);
}

TEST(AudioMelSpectrogram, FilterbankBandsAreAreaNormalisedTriangles) {
    const auto bank = unified.make().getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    const double binHz = 16000.0 / 512.0;
    double upperAreas = 0;
    for (std::size_t b = 0; b < bank.size(); ++b) {
        ASSERT_EQ(bank[b].size(), 257u);
        double area = 0;
        std::size_t peak = 0;
        for (std::size_t j = 0; j < 257; ++j) {
            EXPECT_GE(bank[b][j], 0.0f);
            // Summing weight times bin width (31.25 Hz) approximates the integral of the triangle
            // over frequency.
            area += bank[b][j] * binHz;
            if (bank[b][j] > bank[b][peak]) peak = j;
        }
        // Wide upper bands hold area 1 (up to the sampling of the triangle);
        // each rises, then falls around its peak.
        if (b >= 64) {
            EXPECT_NEAR(area, 1.0, 0.15) << b;
            upperAreas += area;
        }
        // Non-strict comparisons let the zeros outside the triangle pass.
        for (std::size_t j = 1; j <= peak; ++j) EXPECT_LE(bank[b][j - 1], bank[b][j]) << b;
        for (std::size_t j = peak + 1; j < 257; ++j) EXPECT_LE(bank[b][j], bank[b][j - 1]) << b;
    }
    EXPECT_NEAR(upperAreas / 64, 1.0, 0.01);
    // A band whose centre falls on a bin peaks at 2 / (upper edge − lower edge):
    // with 8 kHz over 256 bins and 1 band, the single triangle spans 0..fMax.
    const auto one = AudioMelSpectrogram(16000, 1, 512, 160, 400, 0, 1, 1e-5f, Floor::additive, false).getFilterbank();
    float top = 0;
    for (float w : one[0]) top = std::max(top, w);
    EXPECT_LE(top, 2.0f / 8000.0f);
    EXPECT_GT(top, 0.99f * 2.0f / 8000.0f);
}

TEST(AudioMelSpectrogram, ValuesMatchADoublePrecisionReference) {
    // Differs from unified in every respect the arithmetic depends on: clamped floor, periodic
    // window, no pre-emphasis, and a 400-point transform, which is not a power of two.
    const Config other{16000, 80, 400, 160, 320, 0.0f, 1, 1e-5f, Floor::clamped, true};
    for (const Config& c : {unified, other}) {
        auto mel = c.make();
        const auto audio = testSignal(3200);
        const auto r = mel.computeFlatTransposed(audio, 0.25f);
        const std::int64_t u = c.nFFT / 2;
        // Centring puts nFFT ÷ 2 zeros on each side. Pre-emphasis runs on the audio before
        // padding, and the 0.25 passed to the call stands in as the sample before the first one.
        std::vector<double> y(audio.size() + 2 * u, 0.0);
        for (std::size_t k = 0; k < audio.size(); ++k)
            y[u + k] = audio[k] - static_cast<double>(c.preemph) * (k == 0 ? 0.25 : audio[k - 1]);
        // Centres the window in the frame: (512 − 400) ÷ 2 = 56 for unified, 40 for the other. It
        // serves both as the place in the frame and as the start in y, so frame t begins at 160t +
        // 56.
        const std::int64_t offset = (c.nFFT - c.win) / 2;
        const auto expected = reference(mel, c, y, r.melLength, offset, offset);
        ASSERT_EQ(static_cast<std::int64_t>(expected.size()), (3200 + 2 * u - c.win) / 160 + 1);
        double worst = 0;
        for (std::int64_t t = 0; t < r.melLength; ++t)
            for (std::int64_t b = 0; b < c.nMels; ++b)
                worst = std::max(worst, std::abs(r.mel[t * c.nMels + b] - expected[t][b]));
        EXPECT_LT(worst, 2e-4) << c.nMels;

        // The nested form: no padding, no pre-emphasis, window at the frame start.
        const auto nested = mel.compute(audio);
        const std::vector<double> x(audio.begin(), audio.end());
        const auto expectedNested = reference(mel, c, x, (3200 - c.win) / 160 + 1, 0, 0);
        // Guards the indexing below: 18 frames for unified, (3200 − 400) ÷ 160 + 1, and 19 for the
        // other.
        ASSERT_EQ(nested.melLength, static_cast<std::int64_t>(expectedNested.size()));
        worst = 0;
        for (std::size_t t = 0; t < expectedNested.size(); ++t)
            for (std::int64_t b = 0; b < c.nMels; ++b)
                worst = std::max(worst, std::abs(nested.mel[0][b][t] - expectedNested[t][b]));
        EXPECT_LT(worst, 2e-4) << c.nMels;
    }
}

// The last argument alters one pre-emphasised value, the first, by 0.97 × 0.8. Frame 2 starts at
// position 376, past 256, so from there on the inputs are identical and exact comparison holds.
TEST(AudioMelSpectrogram, LastAudioSampleOnlyReachesTheFirstFrames) {
    auto mel = unified.make();
    const auto audio = testSignal(4000);
    const auto a = mel.computeFlatTransposed(audio, 0.0f);
    const auto b = mel.computeFlatTransposed(audio, 0.8f);
    // Sample 0 sits at padded position 256; frame t's window covers
    // [160t + 56, 160t + 456), so frames 0 and 1 see it.
    for (std::int64_t t = 0; t < a.melLength; ++t) {
        bool differs = false;
        for (std::int64_t k = 0; k < 128; ++k) differs |= a.mel[t * 128 + k] != b.mel[t * 128 + k];
        EXPECT_EQ(differs, t <= 1) << t;
    }
}
