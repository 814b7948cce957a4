#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedMelExtractor.hpp"

namespace ostrelline {
namespace {

TEST(UnifiedMelExtractorTest, NormalisesEachBandOverValidFramesAndWritesBandMajor) {
    // Two bands, four frames (frame-major), three valid.
    const std::vector<float> frameMajor{1, 10, 2, 10, 3, 10, 99, 99};
    std::vector<float> out(8, -1.0f);
    UnifiedMelExtractor::normalizeBandMajor(frameMajor, 4, 2, 3, out);
    const float s = 1.0f + 1e-5f;  // sample std of 1, 2, 3 plus the epsilon
    EXPECT_EQ(out, (std::vector<float>{-1 / s, 0, 1 / s, 0, 0, 0, 0, 0}));
}

TEST(UnifiedMelExtractorTest, OneValidFrameDividesByOne) {
    std::vector<float> out(4, -1.0f);
    UnifiedMelExtractor::normalizeBandMajor(std::vector<float>{5, -3, 7, 7}, 2, 2, 1, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0}));
}

class UnifiedMelFeaturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        extractor = new UnifiedMelExtractor(UnifiedMelExtractor::make(128, 240000));
        window = new std::vector<float>(240000);
        for (std::size_t i = 0; i < window->size(); ++i)
            (*window)[i] = static_cast<float>(0.3 * std::sin(0.05 * i) + 0.2 * std::sin(0.0071 * i * (1 + i % 7)));
    }
    static void TearDownTestSuite() {
        delete extractor;
        delete window;
    }
    static inline UnifiedMelExtractor* extractor = nullptr;
    static inline std::vector<float>* window = nullptr;
};

TEST_F(UnifiedMelFeaturesTest, ValidCountsGiveValidFramesAndZeroesTheRest) {
    EXPECT_EQ(extractor->totalFrames, 1501);
    struct Case {
        int validCount, validFrames;
    };
    for (const Case& c : {Case{0, 0}, Case{159, 0}, Case{160, 1}, Case{239360, 1496}, Case{240000, 1500}}) {
        const auto features = extractor->features(*window, c.validCount);
        ASSERT_EQ(features.mel->shape(), (std::vector<int64_t>{1, 128, 1501}));
        ASSERT_EQ(features.mel->dataType(), coreml::MLMultiArrayDataType::float32);
        EXPECT_EQ(features.length->dataType(), coreml::MLMultiArrayDataType::int32);
        EXPECT_EQ(features.length->intValue(0), c.validFrames) << c.validCount;
        const float* mel = features.mel->data<float>();
        bool restZero = true, firstFrameZero = true;
        for (int b = 0; b < 128; ++b) {
            for (int f = c.validFrames; f < 1501; ++f) restZero = restZero && mel[b * 1501 + f] == 0.0f;
            firstFrameZero = firstFrameZero && mel[b * 1501] == 0.0f;
        }
        EXPECT_TRUE(restZero) << c.validCount;
        if (c.validFrames <= 1) {
            EXPECT_TRUE(firstFrameZero) << c.validCount;
        }
    }
}

TEST_F(UnifiedMelFeaturesTest, ValidFramesOfABandHaveZeroMeanAndUnitSpread) {
    const auto features = extractor->features(*window, 240000);
    const float* band = features.mel->data<float>() + 20 * 1501;
    double sum = 0, squares = 0;
    for (int f = 0; f < 1500; ++f) sum += band[f];
    const double mean = sum / 1500;
    for (int f = 0; f < 1500; ++f) squares += (band[f] - mean) * (band[f] - mean);
    EXPECT_NEAR(mean, 0.0, 1e-3);
    EXPECT_NEAR(std::sqrt(squares / 1499), 1.0, 1e-3);
}

}  // namespace
}  // namespace ostrelline
