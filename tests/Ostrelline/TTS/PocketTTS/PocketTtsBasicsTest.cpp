/*
 * Pins the names, constants and error texts of PocketTTS, then checks the audio post-processing
 * filters at 24 kHz. Language names are compared in both directions, from value to text and back.
 * The filters work in place, so each test fills a small buffer, runs a filter and reads
 * coefficients or samples from the changed buffer. The chain test builds its expected signal by
 * calling the single filters in order, so it relies on them being checked on their own first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/PocketTtsModelPlacement.hpp"
#include "Ostrelline/ModelHub/PocketTtsPrecision.hpp"
#include "Ostrelline/TTS/PocketTTS/AudioPostProcessor.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace ostrelline {
namespace {

using L = PocketTtsLanguage;

TEST(PocketTtsLanguage, RawValuesFoldersAndDepths) {
    const struct {
        L language;
        const char* raw;
        int layers;
    } table[] = {{L::english, "english", 6},          {L::french24L, "french_24l", 24},
                 {L::german, "german", 6},            {L::german24L, "german_24l", 24},
                 {L::italian, "italian", 6},          {L::italian24L, "italian_24l", 24},
                 {L::portuguese, "portuguese", 6},    {L::portuguese24L, "portuguese_24l", 24},
                 {L::spanish, "spanish", 6},          {L::spanish24L, "spanish_24l", 24}};
    // Stops on a wrong count, because the loop below indexes allCases() up to 9.
    ASSERT_EQ(PocketTtsLanguages::allCases().size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& row = table[i];
        EXPECT_EQ(PocketTtsLanguages::allCases()[i], row.language);
        EXPECT_EQ(rawValue(row.language), row.raw);
        EXPECT_EQ(parsePocketTtsLanguage(row.raw), row.language);
        EXPECT_EQ(PocketTtsLanguages::repoSubdirectory(row.language), std::string("v2.1/") + row.raw);
        EXPECT_EQ(PocketTtsLanguages::transformerLayers(row.language), row.layers) << row.raw;
    }
    // Parsing wants the exact raw value: no case folding, no trimming and no enumerator spelling
    // such as french24L. Plain "french" fails because French has only the 24-layer form.
    for (const char* raw : {"french", "french24L", "French_24l", "ENGLISH", "english ", ""})
        EXPECT_FALSE(parsePocketTtsLanguage(raw)) << raw;
}

TEST(PocketTtsLanguage, PlacementAndPrecisionNames) {
    EXPECT_EQ(parsePocketTtsModelPlacement("gpu"), PocketTtsModelPlacement::gpu);
    EXPECT_EQ(parsePocketTtsModelPlacement("ane"), PocketTtsModelPlacement::ane);
    EXPECT_EQ(parsePocketTtsModelPlacement("ane-state"), PocketTtsModelPlacement::aneState);
    // The enumerator name is not accepted; only the hyphenated raw value parses.
    EXPECT_FALSE(parsePocketTtsModelPlacement("aneState"));
    EXPECT_FALSE(parsePocketTtsModelPlacement("GPU"));
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
    EXPECT_EQ(caseName(PocketTtsPrecision::fp16), "fp16");
    EXPECT_EQ(caseName(PocketTtsPrecision::int8), "int8");
}

TEST(PocketTtsLanguage, ConstantsAndErrorTexts) {
    EXPECT_EQ(PocketTtsConstants::temperature, 0.7f);
    EXPECT_EQ(PocketTtsConstants::eosThreshold, -4.0f);
    // The ratio is 12.5 frames per second: 1920 samples per frame give 1920 * 25 / 2 = 24000.
    // Multiplying first keeps integer division from cutting 25 / 2 to 12.
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame * 25 / 2, PocketTtsConstants::audioSampleRate);
    EXPECT_EQ(PocketTTSError::modelNotFound("mimi_decoder").description(), "Model mimi_decoder not found");
    // The argument is inserted verbatim, so a whole phrase still gets the prefix and suffix.
    EXPECT_EQ(PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded").description(),
              "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(PocketTTSError::processingFailed("").description(), "Processing failed: ");
    EXPECT_EQ(PocketTTSError::downloadFailed("x").description(), "Download failed: x");
    EXPECT_EQ(PocketTTSError::corruptedModel("m").description(), "Model m is corrupted");
}

// Post-processing.

float alphaOf(void (*filter)(std::vector<float>&, float, float), float cutoff) {
    // A step from 0 to 1 makes the second output equal to the coefficient itself, for the
    // high-pass as well as the low-pass.
    std::vector<float> samples{0.0f, 1.0f};
    filter(samples, 24000, cutoff);
    return samples[1];
}

TEST(AudioPostProcessor, FilterCoefficientsAt24kHz) {
    // Matches RC / (RC + dt) with RC = 1 / (2 pi 80) and dt = 1 / 24000; the low-pass value below
    // matches dt / (RC + dt) for 10000 Hz.
    EXPECT_FLOAT_EQ(alphaOf(AudioPostProcessor::removeRumble, 80), 0.9794857f);
    EXPECT_FLOAT_EQ(alphaOf(AudioPostProcessor::smoothHighFrequencies, 10000), 0.7236037f);

    // The impulse response of the shelf gives b0, then b1 - a1 b0, then ...
    std::vector<float> impulse{1, 0, 0, 0};
    AudioPostProcessor::deEss(impulse, 24000, 6000, -3);
    // Coefficients are already divided by a0. Their sums give a gain of 1 at DC and about 0.708,
    // or -3 dB, at half the sample rate.
    const float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f, a1 = -0.10106043f, a2 = 0.17330593f;
    EXPECT_NEAR(impulse[0], b0, 1e-6);
    // Feedback terms are subtracted, so the negative a1 adds here: 0.08503 + 0.10106 * 0.84140 is
    // about 0.17006.
    const float y1 = b1 - a1 * b0;
    EXPECT_NEAR(impulse[1], y1, 1e-6);
    EXPECT_NEAR(impulse[2], b2 - a1 * y1 - a2 * b0, 1e-6);
}

TEST(AudioPostProcessor, ShortBuffers) {
    for (std::size_t n = 0; n <= 3; ++n) {
        std::vector<float> original(n);
        for (std::size_t i = 0; i < n; ++i) original[i] = 0.3f + 0.2f * static_cast<float>(i);
        auto rumble = original, smooth = original, shelf = original;
        AudioPostProcessor::removeRumble(rumble, 24000, 80);
        AudioPostProcessor::smoothHighFrequencies(smooth, 24000, 10000);
        AudioPostProcessor::deEss(shelf, 24000, 6000, -3);
        if (n < 2) {
            EXPECT_EQ(rumble, original);
            EXPECT_EQ(smooth, original);
        } else {
            // The first sample stays as it is, yet the high-pass feedback starts from zero. With
            // 0.3 and 0.5 the second output is 0.9794857 * 0.2, not 0.9794857 * 0.5.
            EXPECT_EQ(rumble[0], original[0]);
            EXPECT_FLOAT_EQ(rumble[1], 0.9794857f * (original[1] - original[0]));
            EXPECT_FLOAT_EQ(smooth[1], (1 - 0.7236037f) * original[0] + 0.7236037f * original[1]);
        }
        // The shelf needs three samples before it changes anything, one more than the other two
        // filters.
        if (n < 3) EXPECT_EQ(shelf, original) << n;
        else EXPECT_NE(shelf, original);
    }
}

TEST(AudioPostProcessor, DcThroughRumbleAndChainStages) {
    std::vector<float> dc(100, 0.5f);
    AudioPostProcessor::removeRumble(dc, 24000, 80);
    EXPECT_EQ(dc[0], 0.5f);
    // Exact zero is expected: a constant has no differences and the feedback starts at zero.
    for (std::size_t i = 1; i < dc.size(); ++i) ASSERT_EQ(dc[i], 0.0f) << i;

    std::vector<float> signal(64);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.9f * static_cast<float>(i));
    auto rumbleOnly = signal;
    AudioPostProcessor::removeRumble(rumbleOnly, 24000, 80);
    // De-essing runs just for negative amounts. NaN is included because a test written as "not >=
    // 0" would let it through.
    for (const float amount : {0.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        auto chained = signal;
        AudioPostProcessor::applyTtsPostProcessing(chained, 24000, amount, false);
        EXPECT_EQ(chained, rumbleOnly) << amount;
    }
    // The order is rumble, de-ess, smooth, and the comparison is exact, so even a rounding
    // difference from reordered stages can fail it.
    auto expected = rumbleOnly;
    AudioPostProcessor::deEss(expected, 24000, 6000, -3);
    AudioPostProcessor::smoothHighFrequencies(expected, 24000, 10000);
    auto chained = signal;
    AudioPostProcessor::applyTtsPostProcessing(chained, 24000, -3, true);
    EXPECT_EQ(chained, expected);

    auto flat = signal;
    // At 0 dB the shelf should pass the signal through, but the recursion still rounds, hence the
    // tolerance.
    AudioPostProcessor::deEss(flat, 24000, 6000, 0);
    for (std::size_t i = 0; i < signal.size(); ++i) EXPECT_NEAR(flat[i], signal[i], 1e-5);
}

}  // namespace
}  // namespace ostrelline
