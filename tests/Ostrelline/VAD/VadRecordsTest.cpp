// Voice activity records: thresholds, segments in samples, initial states and the configuration's ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Ostrelline/VAD/VadError.hpp"
#include "Ostrelline/VAD/VadSegmentationConfig.hpp"
#include "Ostrelline/VAD/VadTypes.hpp"

namespace ostrelline {
namespace {

// Without an explicit negative threshold, silence starts 0.15 below the base but never below 0.01:
// a base of 0.1 would give -0.05 and is raised to 0.01.
TEST(VadRecordsTest, SilenceThresholdDerivesFromTheBase) {
    const VadSegmentationConfig config;
    // The expected value repeats the float subtraction, since 0.7f need not be the same float and
    // the comparison is exact.
    EXPECT_EQ(config.effectiveNegativeThreshold(0.85f), 0.85f - 0.15f);
    EXPECT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);
    // 0.16f - 0.15f lies just below 0.01.
    EXPECT_LT(0.16f - 0.15f, 0.01f);
    EXPECT_EQ(config.effectiveNegativeThreshold(0.16f), 0.01f);
    EXPECT_EQ(config.speechThreshold(0.85f), 0.85f);
}

// An explicit negative threshold replaces the base: the speech threshold becomes that value plus
// the 0.15 offset, capped at 1.
TEST(VadRecordsTest, NegativeThresholdSetsBothThresholds) {
    const VadSegmentationConfig high(0.15, 0.75, 14.0, 0.1, 0.3f, 0.9f);
    // 0.9 + 0.15 is 1.05, capped to 1.0.
    EXPECT_EQ(high.speechThreshold(0.85f), 1.0f);
    // The explicit 0.9 comes back as it is; deriving it from the capped 1.0 would give 0.85.
    EXPECT_EQ(high.effectiveNegativeThreshold(high.speechThreshold(0.85f)), 0.9f);

    const VadSegmentationConfig low(0.15, 0.75, 14.0, 0.1, 0.3f, 0.4f);
    // The base of 0.85 plays no part: 0.4 + 0.15 gives 0.55.
    EXPECT_EQ(low.speechThreshold(0.85f), 0.4f + 0.15f);
    for (const float base : {0.1f, 0.5f, 0.95f}) EXPECT_EQ(low.effectiveNegativeThreshold(base), 0.4f);
}

// Seconds become samples by truncation at both ends. For the tiny segment below, 1.44 gives 1 and
// 3.04 gives 3, so it counts 2 samples, while its length of 0.0001 s converted alone would be 1.6,
// truncated to 1.
TEST(VadRecordsTest, SegmentInSamples) {
    // Both times are exact in binary, so the results can be compared without a tolerance.
    const VadSegment segment{0.5, 1.25};
    EXPECT_EQ(segment.duration(), 0.75);
    EXPECT_EQ(segment.startSample(16000), 8000);
    EXPECT_EQ(segment.endSample(16000), 20000);
    EXPECT_EQ(segment.sampleCount(16000), 12000);
    // Each product is truncated on its own before the subtraction.
    EXPECT_EQ((VadSegment{0.00009, 0.00019}.sampleCount(16000)), 3 - 1);
    // Conversions saturate instead of overflowing.
    const VadSegment huge{-1e300, 1e300};
    EXPECT_EQ(huge.startSample(16000), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(huge.endSample(16000), std::numeric_limits<std::int64_t>::max());
    // The largest value minus the smallest does not fit 64 bits, so the subtraction has to
    // saturate as well.
    EXPECT_EQ(huge.sampleCount(16000), std::numeric_limits<std::int64_t>::max());
    // NaN has no integer value and converting it directly is undefined in C++; it counts as 0
    // samples.
    EXPECT_EQ(samplesForSeconds(std::nan(""), 16000), 0);
}

TEST(VadRecordsTest, InitialStatesAndDefaults) {
    // The sizes match the Silero model's inputs: 128 values for each recurrent state, and the 64
    // context samples that precede the 4096 new ones in its 4160-sample audio input.
    const VadState state = VadState::initial();
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));

    const VadStreamState stream = VadStreamState::initial();
    // A stream starts from the same model state as a single run, outside speech and with no
    // pending end.
    EXPECT_EQ(stream.modelState, state);
    EXPECT_FALSE(stream.triggered);
    EXPECT_EQ(stream.tempEndSample, std::nullopt);
    EXPECT_EQ(stream.processedSamples, 0);

    EXPECT_EQ(VadConfig::defaults().defaultThreshold, 0.85f);
    EXPECT_EQ(VadConfig::defaults().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    const VadSegmentationConfig& config = VadSegmentationConfig::defaults();
    EXPECT_EQ(config.minSpeechDuration, 0.15);
    EXPECT_EQ(config.maxSpeechDuration, 14.0);
    EXPECT_EQ(config.negativeThreshold, std::nullopt);
    EXPECT_TRUE(config.useMaxPossibleSilenceAtMaxSpeech);

    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 10, std::nullopt};
    EXPECT_TRUE(end.isEnd());
    EXPECT_FALSE(end.isStart());
}

// Tries a value out of range and NaN for each listed field, and requires the error text to name
// that field.
TEST(VadRecordsTest, ConfigurationRangesNameTheField) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* field;
        // A plain function pointer is enough because the lambdas capture nothing. Each one passes
        // valid values for the parameters before its own, so the tested field is the one at fault.
        VadSegmentationConfig (*make)(double value);
        double bad;
    };
    const Case cases[] = {
        {"minSpeechDuration", [](double v) { return VadSegmentationConfig(v); }, -0.01},
        {"minSilenceDuration", [](double v) { return VadSegmentationConfig(0.15, v); }, -1},
        {"maxSpeechDuration", [](double v) { return VadSegmentationConfig(0.15, 0.75, v); }, 0},
        {"speechPadding", [](double v) { return VadSegmentationConfig(0.15, 0.75, 14, v); }, -0.1},
        {"silenceThresholdForSplit",
         [](double v) { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, static_cast<float>(v)); }, 1.5},
        {"negativeThreshold",
         [](double v) { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, static_cast<float>(v)); }, -0.2},
        {"negativeThresholdOffset",
         [](double v) {
             // The explicit negative threshold stays unset here, leaving the offset as the field
             // under test.
             return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, static_cast<float>(v));
         },
         -0.15},
        {"minSilenceAtMaxSpeech",
         [](double v) { return VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, std::nullopt, 0.15f, v); }, -1},
    };
    for (const Case& c : cases) {
        // Ordinary range comparisons are false for NaN, so a check written as "value < 0" would
        // let it through.
        for (const double bad : {c.bad, nan}) {
            try {
                c.make(bad);
                // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would
                // leave the test.
                ADD_FAILURE() << c.field << " accepted " << bad;
            } catch (const std::invalid_argument& error) {
                EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
            }
        }
    }
    // The limits themselves are allowed: no minimum speech length, an endless maximum, and
    // thresholds of exactly 1 and 0.
    EXPECT_NO_THROW(VadSegmentationConfig(0.0));
    EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, inf));
    EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.0f, 0.0f));
}

TEST(VadRecordsTest, ErrorDescriptions) {
    EXPECT_EQ(VadError::modelProcessingFailed("No VAD output").description(), "Model processing failed: No VAD output");
    EXPECT_EQ(VadError::notInitialized().description(), "VAD system not initialized");
    // what() is checked along with description(), so code that catches a std::exception reads the
    // same kind of text.
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
}

}  // namespace
}  // namespace ostrelline
