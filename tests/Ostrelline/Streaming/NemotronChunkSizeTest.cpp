// The English Nemotron chunk lengths and the Nemotron mel front end.
#include "Ostrelline/Streaming/NemotronChunkSize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"
#include "Ostrelline/Streaming/NemotronMelExtractor.hpp"

namespace ostrelline {
namespace {

// One table drives every lookup in both directions, so a new chunk length needs a row here, placed
// where allCases() lists it.
TEST(NemotronChunkSizeTest, RawValuesRepositoriesAndSubdirectories) {
    struct Case {
        NemotronChunkSize size;
        int rawValue;
        Repo repo;
        const char* subdirectory;
    };
    const std::vector<Case> cases{{NemotronChunkSize::ms2240, 2240, Repo::nemotronStreaming2240, "nemotron_coreml_2240ms"},
                                  {NemotronChunkSize::ms1120, 1120, Repo::nemotronStreaming1120, "nemotron_coreml_1120ms"},
                                  {NemotronChunkSize::ms560, 560, Repo::nemotronStreaming560, "nemotron_coreml_560ms"}};
    // Filled from the table as it is walked, which makes the row order, longest chunk first, part
    // of the check.
    std::vector<NemotronChunkSize> expectedOrder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rawValue);
        expectedOrder.push_back(c.size);
        EXPECT_EQ(c.size.rawValue(), c.rawValue);
        EXPECT_EQ(c.size.repo(), c.repo);
        EXPECT_EQ(c.size.subdirectory(), c.subdirectory);
        EXPECT_EQ(NemotronChunkSize::parse(c.rawValue), c.size);
        // The subdirectory is the repository's own folder for the set.
        EXPECT_EQ(c.repo.subPath(), c.subdirectory);
    }
    EXPECT_EQ(NemotronChunkSize::allCases(), expectedOrder);
    // Only exact values parse: 2241 is not rounded to its neighbour 2240, and zero and negative
    // values give an empty result.
    for (const int other : {1000, 0, -560, 2241, 320}) EXPECT_FALSE(NemotronChunkSize::parse(other)) << other;
}

// Two fixed sines whose peaks sum to at most 0.4, inside the -1 to 1 range. The output depends on
// the count alone, so repeated calls give identical input.
std::vector<float> speechLike(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                        0.1 * std::sin(2 * std::numbers::pi * 1730 * t + 0.5));
    }
    return samples;
}

TEST(NemotronMelExtractorTest, AChunkOfTheDefaultGeometryGivesBinsByFramesOfTheTransposedFeatures) {
    const auto extractor = NemotronMelExtractor::make(128);
    EXPECT_EQ(extractor.nMels, 128);
    EXPECT_EQ(extractor.hopLength, 160);
    // 224 hops of 160 samples make 35840 samples; centre padding adds one frame, hence 225 below.
    const auto samples = speechLike(224 * 160);
    const auto features = extractor.melSpectrogram(samples);
    ASSERT_EQ(features->shape(), (std::vector<std::int64_t>{1, 128, 225}));
    EXPECT_EQ(features->dataType(), coreml::MLMultiArrayDataType::float32);

    // The same settings, frame-major: element (0, m, t) is bin m of frame t.
    AudioMelSpectrogram reference(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                  AudioMelSpectrogram::LogFloorMode::additive, false);
    const auto flat = reference.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                      std::nullopt);
    ASSERT_EQ(flat.numFrames, 225);
    // Counted rather than asserted one by one, so a wrong layout reports one number instead of up
    // to 28800 failures. The comparison is exact: bin m of frame t sits at m * 225 + t on one side
    // and t * 128 + m on the other.
    int mismatches = 0;
    for (std::int64_t t = 0; t < 225; ++t)
        for (std::int64_t m = 0; m < 128; ++m)
            if (features->floatValue(m * 225 + t) != flat.mel[static_cast<std::size_t>(t * 128 + m)]) ++mismatches;
    EXPECT_EQ(mismatches, 0);

    // Nothing carries from one call to the next.
    const auto again = extractor.melSpectrogram(samples);
    EXPECT_EQ(again->toFloats(), features->toFloats());
    // Compares the handles, not the contents: the second call has to return a new array, not the
    // first one again.
    EXPECT_NE(again, features);
}

TEST(NemotronMelExtractorTest, FrameCountsFollowTheSampleCount) {
    const auto extractor = NemotronMelExtractor::make(80);
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // The counts follow 1 + (n + 112) / 160 in whole division, 112 being the 512-point transform
    // less the 400-sample window. So 17920 gives 1 + 112 = 113, 159 gives 1 + 1 = 2, and 47 is the
    // largest count that still gives 1.
    for (const Case& c : {Case{17920, 113}, Case{8960, 57}, Case{159, 2}, Case{47, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.samples);
        const auto features = extractor.melSpectrogram(speechLike(c.samples));
        EXPECT_EQ(features->shape(), (std::vector<std::int64_t>{1, 80, c.frames}));
    }
}

}  // namespace
}  // namespace ostrelline
