// The voice activity manager over the written Silero model on audio with speech: results from samples, a file and a
// buffer, speech segments in seconds and the slices of audio they cover.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Ostrelline/VAD/SpeechSegmentation.hpp"
#include "Ostrelline/VAD/VadManager.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "tests/Ostrelline/VAD/VadTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using platform::audio::AudioFormat;
using platform::audio::AudioPCMBuffer;
using platform::audio::CommonFormat;
using velmora::testsupport::TemporaryDirectory;

/// The model answers each 4096-sample window with its mean: windows of `levels` (one value each), then `tail`
/// samples of the last level.
std::vector<float> levelled(const std::vector<float>& levels, std::size_t tail = 0) {
    // An empty levels list is not allowed: back() is evaluated even when tail is 0.
    std::vector<float> samples;
    for (const float level : levels) samples.insert(samples.end(), 4096, level);
    samples.insert(samples.end(), tail, levels.back());
    return samples;
}

// Gives each test its own written model and a manager loaded from it. temp is declared before
// engine, so the manager is destroyed first and the model folder outlives it.
class VadManagerSpeechTest : public ::testing::Test {
protected:
    // The model has to be on disk before it can be loaded, which is why engine is an optional
    // filled in the body and not in an initializer.
    VadManagerSpeechTest() {
        vadtest::writeSileroModel(temp.path() / "silero.mlmodelc");
        engine.emplace(VadConfig::defaults(), coreml::MLModel::load(temp.path() / "silero.mlmodelc"));
    }

    // Reduces results to bare floats, the form detectSpeechSampleRanges takes and one that
    // compares with plain equality.
    std::vector<float> probabilities(const std::vector<VadResult>& results) const {
        std::vector<float> values;
        for (const VadResult& result : results) values.push_back(result.probability);
        return values;
    }

    TemporaryDirectory temp{"vad-speech"};
    std::optional<VadManager> engine;
};

TEST_F(VadManagerSpeechTest, SegmentsAndSlicesFollowTheSampleRanges) {
    // Twelve full windows and 1234 more samples make 50386, so a thirteenth, partial window must
    // still give a result. Windows 3 to 5 are speech: samples 12288 to 24576, or 0.768 s, well
    // past the default minimum of 0.15 s.
    const std::vector<float> samples = levelled({0.1f, 0.1f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, 1234);
    const std::vector<VadResult> results = engine->process(samples);
    ASSERT_EQ(results.size(), 13u);
    // Averaging 4096 equal floats can round, hence the tolerance.
    EXPECT_NEAR(results[4].probability, 0.9f, 1e-5f);
    EXPECT_TRUE(results[4].isVoiceActive);
    EXPECT_FALSE(results[0].isVoiceActive);

    const auto total = static_cast<std::int64_t>(samples.size());
    // The expected range comes straight from the segmentation function. Its 0.85 has to equal the
    // default threshold the fixture's manager was built with, or the two sides may disagree.
    const std::vector<SpeechSampleRange> ranges =
        detectSpeechSampleRanges(probabilities(results), total, 0.85f, VadSegmentationConfig::defaults());
    ASSERT_EQ(ranges.size(), 1u);
    const std::vector<VadSegment> segments = engine->segmentSpeech(std::span<const float>(samples));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, static_cast<double>(ranges[0].start) / 16000.0);
    EXPECT_DOUBLE_EQ(segments[0].endTime, static_cast<double>(ranges[0].end) / 16000.0);
    const auto slices = engine->segmentSpeechAudio(samples);
    ASSERT_EQ(slices.size(), 1u);
    // Ranges are half-open: the sample at end is not part of the slice.
    EXPECT_EQ(slices[0], std::vector<float>(samples.begin() + ranges[0].start, samples.begin() + ranges[0].end));
    // Audio without speech gives no slice at all, not one empty slice.
    EXPECT_TRUE(engine->segmentSpeechAudio(levelled({0.1f, 0.1f})).empty());
}

TEST_F(VadManagerSpeechTest, ASliceHoldsEverySampleOfItsRange) {
    // Speech to the end of the audio: the slice is the whole recording, whatever its length (through seconds,
    // 4,004 samples, for one, came back as 4,003).
    for (std::size_t count = 3000; count < 5000; ++count) {
        const std::vector<float> samples(count, 0.9f);
        const auto slices = engine->segmentSpeechAudio(samples);
        // ASSERT ends the test at the first bad length and guards the slices[0] below.
        ASSERT_EQ(slices.size(), 1u) << count;
        ASSERT_EQ(slices[0].size(), count);
    }
}

TEST_F(VadManagerSpeechTest, ResultsFromAFileAndFromABuffer) {
    const std::vector<float> samples = levelled({0.1f, 0.9f, 0.3f});
    const auto wav = temp.path() / "speech.wav";
    velmora::testsupport::writeAudioFile(wav, {samples}, 16000);
    // The file is compared with samples rounded to 16 bits, because levels such as 0.1 have no
    // exact 16-bit value and the probabilities are compared exactly.
    const std::vector<float> stored = velmora::testsupport::quantizedToInt16(samples);
    EXPECT_EQ(probabilities(engine->process(wav)), probabilities(engine->process(stored)));

    auto buffer = *AudioPCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatFloat32, 16000, 1, false),
                                        static_cast<std::uint32_t>(samples.size()));
    // The frame length is set apart from the size given to make, before the samples are copied
    // into the single channel.
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) buffer.floatChannelData()[0][i] = samples[i];
    const std::vector<float> fromBuffer = probabilities(engine->process(buffer));
    // Float samples pass through the buffer without quantization, so the unrounded input is the
    // exact reference here.
    EXPECT_EQ(fromBuffer, probabilities(engine->process(samples)));
    ASSERT_EQ(fromBuffer.size(), 3u);
    EXPECT_NEAR(fromBuffer[1], 0.9f, 1e-5f);
    EXPECT_ANY_THROW(engine->process(temp.path() / "missing.wav"));
}

}  // namespace
}  // namespace ostrelline
