#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedBatchLayout.hpp"
#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "Ostrelline/ModelHub/UnifiedEncoderPrecision.hpp"
#include "Ostrelline/ASR/Unified/UnifiedFeatureProviders.hpp"
#include "Ostrelline/ASR/Unified/UnifiedStreamingWindower.hpp"

namespace ostrelline {
namespace {

TEST(UnifiedConfigTest, DerivedValuesOfTheStreamingCatalogue) {
    struct Case {
        int chunk, right;
        const char* suffix;
        int latencyMs, windowSamples;
    };
    for (const Case& c : {Case{13, 13, "70_13_13", 2080, 122880}, Case{7, 7, "70_7_7", 1120, 107520},
                          Case{2, 2, "70_2_2", 320, 94720}, Case{7, 1, "70_7_1", 640, 99840}}) {
        const auto config = UnifiedConfig::english(c.chunk, c.right);
        EXPECT_EQ(config.contextSuffix(), c.suffix);
        EXPECT_EQ(config.latencyMs(), c.latencyMs) << c.suffix;
        EXPECT_EQ(config.windowSamples(), c.windowSamples) << c.suffix;
        EXPECT_EQ(config.chunkSamples(), c.chunk * 1280) << c.suffix;
        EXPECT_EQ(config.rightSamples(), c.right * 1280) << c.suffix;
    }
}

TEST(UnifiedConfigTest, EncoderPrecisionRawValuesMatchExactly) {
    EXPECT_EQ(parseUnifiedEncoderPrecision("int8"), UnifiedEncoderPrecision::int8);
    EXPECT_EQ(parseUnifiedEncoderPrecision("fp16"), UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(parseUnifiedEncoderPrecision("INT8"), std::nullopt);
    EXPECT_EQ(std::size(allUnifiedEncoderPrecisions), 2u);
    EXPECT_EQ(rawValue(allUnifiedEncoderPrecisions[0]), "int8");
}

TEST(UnifiedFeatureProvidersTest, AnswerEveryNameWithOneOfTheirValues) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    auto array = [] { return MLMultiArray::make({1}, MLMultiArrayDataType::float32); };
    const auto mel = array(), melLength = array();
    const UnifiedEncoderFeatureProvider encoder(mel, melLength);
    EXPECT_EQ(encoder.featureNames(), (std::vector<std::string>{"mel", "mel_length"}));
    EXPECT_EQ(encoder.featureValue("mel")->multiArrayValue(), mel);
    EXPECT_EQ(encoder.featureValue("mel_length")->multiArrayValue(), melLength);

    const auto h = array(), c = array(), targets = array(), length = array();
    const UnifiedDecoderFeatureProvider decoder(h, c, targets, length);
    EXPECT_EQ(decoder.featureValue("targets")->multiArrayValue(), targets);
    EXPECT_EQ(decoder.featureValue("h_in")->multiArrayValue(), h);
    EXPECT_EQ(decoder.featureValue("c_in")->multiArrayValue(), c);
    EXPECT_EQ(decoder.featureValue("target_length")->multiArrayValue(), length);

    const auto encoderStep = array(), decoderStep = array();
    const UnifiedJointDecisionFeatureProvider joint(encoderStep, decoderStep);
    EXPECT_EQ(joint.featureValue("encoder_step")->multiArrayValue(), encoderStep);
    EXPECT_EQ(joint.featureValue("decoder_step")->multiArrayValue(), decoderStep);
    EXPECT_EQ(joint.featureValue("")->multiArrayValue(), decoderStep);
}

TEST(UnifiedBatchLayoutTest, WindowsOfJustUnderFifteenSecondsOverlappingByTwo) {
    const UnifiedBatchLayout layout{UnifiedConfig::english(13, 13)};
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    struct Case {
        int total;
        std::vector<int> starts;
    };
    for (const Case& c :
         {Case{0, {}}, Case{-5, {}}, Case{1, {0}}, Case{239360, {0}}, Case{239361, {0, 207360}},
          Case{446720, {0, 207360}}, Case{446721, {0, 207360, 414720}}, Case{480000, {0, 207360, 414720}}}) {
        EXPECT_EQ(layout.chunkStarts(c.total), c.starts) << c.total;
    }
}

using Plan = UnifiedStreamingWindower::WindowPlan;

TEST(UnifiedStreamingWindowerTest, FirstWindowWaitsForChunkAndLookAhead) {
    UnifiedStreamingWindower windower(UnifiedConfig::english(13, 13));
    EXPECT_EQ(windower.nextWindow(33279, false), std::nullopt);
    EXPECT_EQ(windower.nextWindow(33280, false), (Plan{0, 33280, 0, 13}));
    EXPECT_EQ(windower.nextWindow(49919, false), std::nullopt);
}

TEST(UnifiedStreamingWindowerTest, LaterWindowsAdvanceOneChunkAndSlideOnceFull) {
    UnifiedStreamingWindower windower(UnifiedConfig::english(13, 13));
    std::vector<Plan> plans;
    while (auto plan = windower.nextWindow(133120, false)) plans.push_back(*plan);
    ASSERT_EQ(plans.size(), 7u);
    for (std::size_t i = 0; i + 1 < plans.size(); ++i) {
        EXPECT_EQ(plans[i].endSample, 33280 + 16640 * static_cast<int>(i));
        EXPECT_EQ(plans[i].startSample, 0);
    }
    EXPECT_EQ(plans.back(), (Plan{10240, 133120, 8, 13}));
}

TEST(UnifiedStreamingWindowerTest, FinalWindows) {
    struct Case {
        const char* name;
        int consumedBefore;
        int total;
        std::optional<Plan> plan;
    };
    for (const Case& c :
         {Case{"rest after the first window", 33280, 40000, Plan{0, 40000, 0, 0}},
          Case{"exactly at the end releases look-ahead", 33280, 33280, Plan{0, 33280, 0, 0}},
          Case{"sliding start rounds up to a frame", 116480, 130000, Plan{7680, 130000, 6, 0}},
          Case{"nothing at all", 0, 0, std::nullopt}, Case{"consumed beyond the total", 50000, 40000, std::nullopt}}) {
        UnifiedStreamingWindower windower(UnifiedConfig::english(13, 13));
        windower.consumedSamples = c.consumedBefore;
        EXPECT_EQ(windower.nextWindow(c.total, true), c.plan) << c.name;
        EXPECT_EQ(windower.finalFlushEmitted, c.plan.has_value()) << c.name;
        if (c.plan) {
            EXPECT_EQ(windower.nextWindow(c.total + 100000, true), std::nullopt) << c.name;
        }
    }
}

TEST(UnifiedStreamingWindowerTest, FinalCallPlansOrdinaryWindowsFirst) {
    UnifiedStreamingWindower windower(UnifiedConfig::english(13, 13));
    EXPECT_EQ(windower.nextWindow(60000, true), (Plan{0, 33280, 0, 13}));
    EXPECT_FALSE(windower.finalFlushEmitted);
    EXPECT_EQ(windower.nextWindow(60000, true), (Plan{0, 49920, 0, 13}));
    EXPECT_EQ(windower.nextWindow(60000, true), (Plan{0, 60000, 0, 0}));
    EXPECT_TRUE(windower.finalFlushEmitted);
    windower.reset();
    EXPECT_EQ(windower.nextWindow(33280, false), (Plan{0, 33280, 0, 13}));
}

TEST(UnifiedStreamingWindowerTest, StreamsLongerThanThirtySevenHoursKeepTheirPositions) {
    // 2^31 samples at 16 kHz are about 37 hours: positions past them stay exact.
    UnifiedStreamingWindower windower(UnifiedConfig::english(13, 13));
    windower.consumedSamples = int64_t{1280} * 1677720;  // 2,147,481,600
    EXPECT_EQ(windower.nextWindow(int64_t{3} << 31, false), (Plan{2147375360, 2147498240, 1677637, 13}));
    EXPECT_EQ(windower.nextWindow(int64_t{3} << 31, false), (Plan{2147392000, 2147514880, 1677650, 13}));
    windower.consumedSamples = int64_t{1280} * 1'000'000'000;  // some 2,200 hours
    EXPECT_EQ(windower.nextWindow(windower.consumedSamples + 20000, true),
              (Plan{1'279'999'893'760, 1'280'000'016'640, 999'999'917, 13}));
}

TEST(UnifiedStreamingWindowerTest, SmallChunksNeedFewerSamples) {
    UnifiedStreamingWindower windower(UnifiedConfig::english(7, 1));
    EXPECT_EQ(windower.nextWindow(10239, false), std::nullopt);
    EXPECT_EQ(windower.nextWindow(10240, false), (Plan{0, 10240, 0, 1}));
    EXPECT_EQ(windower.nextWindow(19199, false), std::nullopt);
    EXPECT_EQ(windower.nextWindow(19200, false), (Plan{0, 19200, 0, 1}));
}

}  // namespace
}  // namespace ostrelline
