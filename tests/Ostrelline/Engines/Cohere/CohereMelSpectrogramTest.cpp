// The Cohere constants, languages and error texts, and the log-mel front end
// against a naive reference: window, filter bank, frame counts, the
// normalisation and the fit to the encoder's 3500 frames.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "Ostrelline/Engines/Cohere/CoherePipeline.hpp"
#include "Ostrelline/Foundation/SplitMix64.hpp"

namespace ostrelline {
namespace {

using Language = CohereAsrConfig::Language;

// Only the window length, pre-emphasis, log guard and deviation epsilon vary between tests. The
// hop stays at 160 samples and the bank at 128 bands, so the expected frame counts below all
// follow from samples / 160.
CohereMelSpectrogram::Config config(std::int64_t winLength, float preemph = 0.97f, float guard = 5.960464477539063e-8f,
                                    float epsilon = 1e-5f) {
    return CohereMelSpectrogram::Config{16000, winLength, 160, 128, 0.0f, 8000.0f, preemph, 2.0f, guard, epsilon};
}

// The shift leaves 53 random bits, and dividing by 2^53 maps them to [0, 1) before 0.5 is taken
// off. The seed fixes the sequence, so two calls with the same count and seed give the same
// signal; the one-valid-frame check further down relies on that.
std::vector<float> noise(std::size_t count, std::uint64_t seed = 7) {
    SplitMix64 random{seed};
    std::vector<float> samples(count);
    for (auto& s : samples) s = static_cast<float>(static_cast<double>(random.next() >> 11) / 9007199254740992.0 - 0.5);
    return samples;
}

// The symmetric form: dividing by length - 1 makes both n = 0 and n = length - 1 exactly zero. A
// length of 1 would divide by zero, so the one-sample window is compared with a literal instead.
double hann(std::int64_t n, std::int64_t length) {
    return 0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(n) / static_cast<double>(length - 1)));
}

// Language codes must match exactly: upper case and three-letter forms give nullopt. In the prompt
// the language's own token stands twice in a row, at positions 4 and 5, and the other eight tokens
// are the same for English and Korean.
TEST(CohereAsrConfig, LanguagesPromptsAndErrorTexts) {
    EXPECT_EQ(parseCohereLanguage("EN"), std::nullopt);
    EXPECT_EQ(parseCohereLanguage("eng"), std::nullopt);
    EXPECT_EQ(parseCohereLanguage("el"), Language::greek);
    EXPECT_EQ(englishName(Language::greek), "Greek");
    EXPECT_EQ(promptSequence(Language::english), (std::vector<int>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    EXPECT_EQ(promptSequence(Language::korean), (std::vector<int>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
    ASSERT_EQ(CohereAsrConfig::allLanguages().size(), 14u);
    EXPECT_EQ(CohereAsrConfig::allLanguages().front(), Language::english);
    EXPECT_EQ(CohereAsrConfig::allLanguages().back(), Language::korean);
    // The round trip through rawValue catches a language that was added to the list but not to the
    // parser, or whose code parses to another entry.
    for (const Language language : CohereAsrConfig::allLanguages()) {
        EXPECT_EQ(parseCohereLanguage(rawValue(language)), language);
    }

    struct Case {
        CohereAsrError error;
        std::string text;
    };
    const std::vector<Case> cases{
        {CohereAsrError::modelNotFound("x"), "Model not found: x"},
        {CohereAsrError::encodingFailed("x"), "Encoding failed: x"},
        {CohereAsrError::decodingFailed("x"), "Decoding failed: x"},
        {CohereAsrError::invalidInput("Audio too short to extract mel features"),
         "Invalid input: Audio too short to extract mel features"},
        {CohereAsrError::generationFailed("x"), "Generation failed: x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.text);
        EXPECT_STREQ(c.error.what(), c.text.c_str());
    }
}

TEST(CohereMelSpectrogram, TheHannWindowIsCentredInThePowerOfTwoFrame) {
    const CohereMelSpectrogram narrow(config(400));
    EXPECT_EQ(narrow.nFFT(), 512);
    const auto& window = narrow.paddedWindow();
    ASSERT_EQ(window.size(), 512u);
    // The padding is split evenly: (512 - 400) / 2 = 56 zeros come first, so the window occupies
    // indices 56 to 455.
    for (std::int64_t i = 0; i < 512; ++i) {
        const double expected = i >= 56 && i <= 455 ? hann(i - 56, 400) : 0.0;
        EXPECT_NEAR(window[static_cast<std::size_t>(i)], expected, 1e-6) << i;
    }
    // Indices 56 and 455 hold the window's own zero end points, so the first weights above zero
    // are at 57 and 454, about 6.2e-5 each. A window shifted by one sample would put a zero on one
    // of them.
    EXPECT_GT(window[57], 0.0f);
    EXPECT_GT(window[454], 0.0f);

    const CohereMelSpectrogram full(config(512));
    EXPECT_EQ(full.nFFT(), 512);
    for (std::int64_t i = 0; i < 512; ++i) EXPECT_NEAR(full.paddedWindow()[static_cast<std::size_t>(i)], hann(i, 512), 1e-6);

    struct Case {
        std::int64_t winLength, nFFT;
    };
    // The frame size is the smallest power of two not below the window length: 257 goes up to 512
    // while 256 stays. Zero and negative lengths fall back to a frame of 1.
    for (const Case& c : {Case{257, 512}, Case{256, 256}, Case{1, 1}, Case{0, 1}, Case{-3, 1}}) {
        EXPECT_EQ(CohereMelSpectrogram(config(c.winLength)).nFFT(), c.nFFT) << c.winLength;
    }
    EXPECT_EQ(CohereMelSpectrogram(config(1)).paddedWindow(), std::vector<float>{0.0f});
    // A frame of one sample with no audio reads nothing past the signal.
    EXPECT_EQ(CohereMelSpectrogram(config(1)).compute({}).mel[0].size(), 1u);

    auto stopped = config(400);
    stopped.hopLength = 0;
    // The frame count divides by the hop, so a hop of zero has to stop in the constructor. The
    // braces matter: with round brackets the statement would declare a new variable called stopped
    // instead of copying the configuration.
    EXPECT_DEATH(CohereMelSpectrogram{stopped}, "positive hopLength, got 0");
}

TEST(CohereMelSpectrogram, SlaneyWeightsFollowTheFormula) {
    const auto filter = CohereMelSpectrogram::slaneyMelFilter(16000, 512, 128, 0.0f, 8000.0f);
    ASSERT_EQ(filter.size(), 128u);
    ASSERT_EQ(filter[0].size(), 257u);
    // The scale is linear up to 1000 Hz, which is 15 mel, and logarithmic above. Both branches
    // meet at that point, and toHz inverts toMel branch by branch.
    auto toMel = [](double f) { return f >= 1000 ? 15 + std::log(f / 1000) / 0.068751775 : f / 66.666664; };
    auto toHz = [](double m) { return m >= 15 ? 1000 * std::exp((m - 15) * 0.068751775) : m * 66.666664; };
    // 8000 Hz is about 45.25 mel. The 128 triangles need 130 edges, so this range is cut into 129
    // equal steps of about 0.351 mel, and band b spans edges b to b + 2.
    const double melMax = toMel(8000);
    for (std::size_t b = 0; b < 128; ++b) {
        const double lower = toHz(static_cast<double>(b) * melMax / 129);
        const double centre = toHz(static_cast<double>(b + 1) * melMax / 129);
        const double upper = toHz(static_cast<double>(b + 2) * melMax / 129);
        for (std::size_t k = 0; k < 257; ++k) {
            const double f = 16000.0 * static_cast<double>(k) / 512;
            double w = 0;
            if (f >= lower && f <= upper) w = f <= centre ? (f - lower) / (centre - lower) : (upper - f) / (upper - centre);
            // Scaling by 2 / width gives each triangle unit area, so wide high bands do not
            // outweigh narrow low ones. For band 0 the edges are 0, 23.4 and 46.8 Hz; bin 1 at
            // 31.25 Hz gets 0.664 * 2 / 46.8, about 0.028.
            w *= 2 / (upper - lower);
            EXPECT_NEAR(filter[b][k], w, 1e-4 * std::max(1.0, w * 1e3)) << b << " " << k;
        }
    }
}

/// The features by the definition: a direct DFT in double precision.
std::vector<std::vector<double>> referenceMel(const CohereMelSpectrogram& front, const std::vector<float>& x) {
    const auto& c = front.config();
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    const std::int64_t nFFT = front.nFFT();
    std::vector<double> y(x.begin(), x.end());
    // The difference reads the untouched input x, not y, so the filter does not feed back into
    // itself. The first sample has no predecessor and stays as it is.
    if (c.preemph != 0 && n >= 2)
        for (std::int64_t i = 1; i < n; ++i) y[i] = x[i] - static_cast<double>(c.preemph) * x[i - 1];
    // There is one frame more than there are whole hops, and that last frame does not count as
    // valid: 999 samples give 7 frames, 6 of them valid.
    const std::int64_t frames = n / c.hopLength + 1;
    const std::int64_t valid = n / c.hopLength;
    std::vector<std::vector<double>> mel(static_cast<std::size_t>(c.nMels), std::vector<double>(frames, 0.0));
    for (std::int64_t t = 0; t < frames; ++t) {
        std::vector<double> spectrum(static_cast<std::size_t>(nFFT / 2 + 1));
        for (std::int64_t k = 0; k <= nFFT / 2; ++k) {
            std::complex<double> sum = 0;
            for (std::int64_t j = 0; j < nFFT; ++j) {
                // Frame t is centred on sample t * hop. In frame 0 with a 512-point transform, j =
                // 256 reads sample 0 and everything before it is padding; positions outside the
                // signal count as zero at both ends.
                const std::int64_t i = t * c.hopLength + j - nFFT / 2;
                const double sample = i >= 0 && i < n ? y[i] : 0.0;
                sum += sample * front.paddedWindow()[j] * std::polar(1.0, -2 * M_PI * k * j / nFFT);
            }
            spectrum[k] = std::pow(std::abs(sum), c.magPower);
        }
        for (std::int64_t b = 0; b < c.nMels; ++b) {
            double e = 0;
            for (std::int64_t k = 0; k <= nFFT / 2; ++k) e += front.melFilter()[b][k] * spectrum[k];
            // The guard is added inside the logarithm, so a band without energy gives
            // log(5.96e-8), about -16.6, instead of minus infinity.
            mel[b][t] = std::log(c.logZeroGuard + e);
        }
    }
    for (auto& row : mel) {
        // Mean and deviation come from the valid frames alone. The divisor valid - 1 would be zero
        // for a single frame, so that frame keeps its raw log values.
        if (valid > 1) {
            double mean = 0, sq = 0;
            for (std::int64_t t = 0; t < valid; ++t) mean += row[t];
            mean /= valid;
            for (std::int64_t t = 0; t < valid; ++t) sq += (row[t] - mean) * (row[t] - mean);
            const double sd = std::sqrt(sq / (valid - 1));
            for (std::int64_t t = 0; t < valid; ++t) row[t] = (row[t] - mean) / (c.cmvnEpsilon + sd);
        }
        // Frames past the valid count are cleared after the normalisation, whether or not it ran,
        // so they hold exact zeros.
        for (std::int64_t t = valid; t < frames; ++t) row[t] = 0;
    }
    return mel;
}

TEST(CohereMelSpectrogram, FeaturesMatchADirectTransform) {
    // 200 samples give one valid frame, which skips the normalisation; 999 give six, which go
    // through it. The reference borrows the window and filter bank from the object under test, so
    // this checks the transform and normalisation, while the tables have their own tests above.
    for (const std::size_t count : {std::size_t{200}, std::size_t{999}}) {
        SCOPED_TRACE(count);
        for (const std::int64_t winLength : {std::int64_t{400}, std::int64_t{512}}) {
            const CohereMelSpectrogram front(config(winLength));
            const std::vector<float> audio = noise(count);
            const auto output = front.compute(audio);
            const auto expected = referenceMel(front, audio);
            ASSERT_EQ(output.mel.size(), expected.size());
            for (std::size_t b = 0; b < expected.size(); ++b) {
                ASSERT_EQ(output.mel[b].size(), expected[b].size());
                for (std::size_t t = 0; t < expected[b].size(); ++t) {
                    EXPECT_NEAR(output.mel[b][t], expected[b][t], 2e-3 * std::max(1.0, std::fabs(expected[b][t])))
                        << b << " " << t;
                }
            }
        }
    }
}

TEST(CohereMelSpectrogram, FrameCountsValidFramesAndTheFitToTheEncoder) {
    const CohereMelSpectrogram front(config(400));
    struct Case {
        std::size_t samples;
        std::size_t frames;
        std::int64_t valid;
        std::int64_t featureLength;
    };
    // Fewer than 160 samples still produce one frame, but none that is valid. 560000 samples are
    // the largest case here: 3501 frames, of which the 3500 valid ones exactly fill the encoder
    // input.
    for (const Case& c : {Case{0, 1, 0, 0}, Case{100, 1, 0, 0}, Case{200, 2, 1, 1}, Case{160000, 1001, 1000, 1000},
                          Case{560000, 3501, 3500, 3500}}) {
        SCOPED_TRACE(c.samples);
        const auto output = front.compute(noise(c.samples));
        ASSERT_EQ(output.mel.size(), 128u);
        EXPECT_EQ(output.mel[0].size(), c.frames);
        EXPECT_EQ(output.validFrames, c.valid);
        EXPECT_EQ(front.validFrameCount(static_cast<std::int64_t>(c.samples)), c.valid);
        for (const auto& row : output.mel) {
            for (std::size_t t = static_cast<std::size_t>(c.valid); t < c.frames; ++t) ASSERT_EQ(row[t], 0.0f);
        }
        if (c.valid == 1) {
            // One valid frame keeps its log-mel values.
            const auto expected = referenceMel(front, noise(c.samples));
            EXPECT_NEAR(output.mel[5][0], expected[5][0], 1e-3 * std::fabs(expected[5][0]));
            EXPECT_NE(output.mel[5][0], 0.0f);
        }
        // The fit cuts the surplus frame of the longest case and pads the others, while the
        // returned length stays the number of valid frames and not the padded width.
        const auto [fitted, featureLength] = CohereMelSpectrogram::padOrTruncate(output.mel, output.validFrames, 3500);
        EXPECT_EQ(featureLength, c.featureLength);
        for (const auto& row : fitted) ASSERT_EQ(row.size(), 3500u);
        // Frame 999 is the last valid one of 1000, so this catches an off-by-one in the copy
        // before the padding starts.
        if (c.samples == 160000) {
            EXPECT_EQ(fitted[0][999], output.mel[0][999]);
        }
    }
    EXPECT_EQ(front.validFrameCount(-5), 0);

    const std::vector<std::vector<float>> wide(2, std::vector<float>(4000, 1.0f));
    // The length is clamped to the target width, an empty spectrogram reports 0 whatever count is
    // claimed, and a width that already fits comes back unchanged with its valid count of 10.
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate(wide, 4000, 3500).second, 3500);
    EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 4000, 3500).second, 0);
    const auto same = CohereMelSpectrogram::padOrTruncate(wide, 10, 4000);
    EXPECT_EQ(same.first, wide);
    EXPECT_EQ(same.second, 10);
}

TEST(CohereMelSpectrogram, NormalisationUsesTheSampleDeviationAndTreatsANaNDeviationAsZero) {
    // Two valid frames: (a - mean) / std with the divisor V - 1 is +-1/sqrt(2), with V it would be +-1.
    const CohereMelSpectrogram front(config(400, 0.0f, 5.960464477539063e-8f, 1e-12f));
    // 320 samples make two valid frames. The epsilon of 1e-12 is far below the deviation, so it
    // does not pull the result away from 0.7071.
    const auto two = front.compute(noise(320, 11));
    for (const auto& row : two.mel) {
        EXPECT_NEAR(std::fabs(row[0]), 1 / std::sqrt(2.0), 1e-3);
        EXPECT_NEAR(row[0], -row[1], 1e-4);
    }

    // Without a guard, a silent first frame logs -infinity: the deviation is NaN, counts as 0, and the
    // frame with audio becomes +infinity (NaN had the deviation been used).
    const CohereMelSpectrogram unguarded(config(400, 0.0f, 0.0f));
    std::vector<float> audio = noise(320, 12);
    // Frame 0 gives weight to samples up to 198 only (index 454 of the window, less 256), so 200
    // zeros silence it completely. Frame 1 reaches to sample 358 and still hears the noise from
    // 200 on.
    std::fill(audio.begin(), audio.begin() + 200, 0.0f);
    const auto output = unguarded.compute(audio);
    for (const auto& row : output.mel) {
        EXPECT_TRUE(std::isnan(row[0]));
        EXPECT_EQ(row[1], std::numeric_limits<float>::infinity());
    }
}

}  // namespace
}  // namespace ostrelline
