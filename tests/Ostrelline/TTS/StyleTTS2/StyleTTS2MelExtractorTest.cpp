/*
 * Checks the log-mel extractor at three levels: how many frames a signal gives, the window,
 * filterbank and padding on their own, and the whole result against a slow transform written
 * straight from the definition. The slow version borrows the extractor's window, filterbank and
 * padding, so it proves only the transform, the power, the log scaling and the layout. Errors in
 * the borrowed parts have to be caught by the separate checks on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

using namespace ostrelline;
using C = StyleTTS2Constants;

namespace {

StyleTTS2MelExtractor managerExtractor() {
    return StyleTTS2MelExtractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate,
                                 C::melLogMean, C::melLogStd, C::melLogEpsilon);
}

/// The mel by the definition, in double precision: naive DFT, the extractor's window and filterbank.
std::vector<double> styleTTS2MelExtractorReferenceMel(const StyleTTS2MelExtractor& extractor, const std::vector<float>& audio,
                                 int frames) {
    // A real signal's spectrum is symmetric, so bins 0 to n / 2 suffice: 1025 for a length of
    // 2048.
    const int n = C::melNFFT, bins = n / 2 + 1;
    // Padding by half the transform length centres frame f on sample f * hop of the original
    // signal.
    const std::vector<float> padded = StyleTTS2MelExtractor::reflectPad(audio, n / 2);
    std::vector<double> mel(static_cast<std::size_t>(C::melNMels * frames));
    for (int f = 0; f < frames; ++f) {
        std::vector<double> power(static_cast<std::size_t>(bins));
        for (int b = 0; b < bins; ++b) {
            double re = 0, im = 0;
            for (int t = 0; t < n; ++t) {
                const double x = padded[static_cast<std::size_t>(f * C::melHopLength + t)] *
                                 static_cast<double>(extractor.window()[static_cast<std::size_t>(t)]);
                const double angle = -2 * M_PI * b * t / n;
                re += x * std::cos(angle);
                im += x * std::sin(angle);
            }
            power[static_cast<std::size_t>(b)] = re * re + im * im;
        }
        for (int m = 0; m < C::melNMels; ++m) {
            double e = 0;
            for (int b = 0; b < bins; ++b)
                e += extractor.melFilterbankFlat()[static_cast<std::size_t>(m * bins + b)] *
                     power[static_cast<std::size_t>(b)];
            // The offset 1e-5 keeps the log finite in silence. Subtracting a mean of -4 and
            // dividing by 4 gives the normalised value, stored with all frames of a band together.
            mel[static_cast<std::size_t>(m * frames + f)] = (std::log(1e-5 + e) + 4) / 4;
        }
    }
    return mel;
}

}  // namespace

TEST(StyleTTS2Mel, FrameCounts) {
    const auto extractor = managerExtractor();
    // Padding alone fills one window of 2048. Its energy is 0, so each band is (ln(1e-5) + 4) / 4
    // = -1.87823.
    const auto empty = extractor.compute({});
    ASSERT_EQ(empty.frames, 1);
    ASSERT_EQ(empty.mel.size(), 80u);
    for (float value : empty.mel) EXPECT_NEAR(value, -1.87823f, 1e-5f);

    struct Row {
        std::size_t samples;
        int frames;
    };
    // The count is samples / 300 rounded down, plus one, so 299 and 300 lie on either side of a
    // step.
    for (const Row row : {Row{299, 1}, Row{300, 2}, Row{24000, 81}}) {
        const auto mel = extractor.compute(std::vector<float>(row.samples, 0.1f));
        EXPECT_EQ(mel.frames, row.frames) << row.samples;
        EXPECT_EQ(mel.mel.size(), 80u * static_cast<std::size_t>(row.frames));
    }
    // An odd DFT length pads by half rounded down: an empty signal has no frame.
    EXPECT_EQ(StyleTTS2MelExtractor(5, 4, 1, 2, 16000, 0, 1, 1e-5f).compute({}).frames, 0);
}

TEST(StyleTTS2Mel, WindowFilterbankAndPadding) {
    // The 1200 window values are centred in 2048 by (2048 - 1200) / 2 = 424 zeros on each side.
    const auto window = StyleTTS2MelExtractor::hannWindowPadded(1200, 2048);
    EXPECT_EQ(window[423], 0.0f);
    EXPECT_EQ(window[424], 0.0f);  // i = 0 of a periodic window
    EXPECT_NEAR(window[424 + 600], 1.0f, 1e-6f);
    // The last value is small but not zero, because a periodic window divides by 1200; a symmetric
    // one would end in 0 here.
    EXPECT_NEAR(window[1623], 0.5f * (1 - std::cos(1199 * 6.283185f / 1200)), 1e-7f);
    EXPECT_EQ(window[1624], 0.0f);

    // The filterbank spans 0 to 8000 Hz over all 1025 bins: the last band ends at the last bin.
    const auto extractor = managerExtractor();
    const auto& bank = extractor.melFilterbankFlat();
    ASSERT_EQ(bank.size(), 80u * 1025u);
    float peak = 0;
    for (float w : bank) peak = std::max(peak, w);
    // The triangles rise to about 1 and are not scaled by area. A bin rarely falls exactly on a
    // tip, hence the wide tolerance.
    EXPECT_NEAR(peak, 1.0f, 0.05f);
    EXPECT_GT(bank[79 * 1025 + 1023], 0.0f);

    // The mirror leaves out the edge sample itself: 3, 2 come before the 1, and 2, 1 after the 3.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2, 3}, 2),
              (std::vector<float>{3, 2, 1, 2, 3, 2, 1}));
    // Shorter than the pad: mirrored indices clamp to the signal.
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{1, 2}, 3),
              (std::vector<float>{2, 2, 2, 1, 2, 1, 1, 1}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{}, 2), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(StyleTTS2MelExtractor::reflectPad(std::vector<float>{5}, 0), std::vector<float>{5});
}

TEST(StyleTTS2Mel, MatchesTheDefinitionBandMajor) {
    const auto extractor = managerExtractor();
    std::vector<float> audio(600);  // shorter than the pad: clamped mirror padding
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = 0.5f * std::sin(2 * static_cast<float>(M_PI) * 440.0f * static_cast<float>(i) / 24000.0f) +
                   0.1f * std::sin(static_cast<float>(i) * 0.9f);
    // 600 samples give 600 / 300 + 1 = 3 frames.
    const auto mel = extractor.compute(audio);
    ASSERT_EQ(mel.frames, 3);
    const auto expected = styleTTS2MelExtractorReferenceMel(extractor, audio, 3);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(mel.mel[i], expected[i], 2e-3) << i;
    // Band-major: bands differ along the rows, the three frames of one band sit side by side.
    EXPECT_NE(mel.mel[0], mel.mel[3]);
}
