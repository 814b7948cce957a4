/*
 * Drives the converter through its pull interface: `convert` fills an output buffer and calls back
 * for input whenever it needs more. The callback answers with a buffer and `haveData`, or with
 * null and either `noDataNow` or `endOfStream`. `convertAll` wraps this exchange for whole
 * signals, and the last tests script the callback by hand to reach its less common answers.
 * Mixing, resampling and sample format changes are each checked against values computed in the
 * test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/audio/AudioFormatConverter.hpp"
#include "tests/support/AudioFixtures.hpp"

using namespace platform::audio;
using velmora::testsupport::sineWave;

namespace {

// The first channel sets the frame count of the buffer, so there must be at least one channel and
// the others must have the same length.
AudioPCMBuffer planarFloat(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer = *AudioPCMBuffer::make(*AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
                                        static_cast<std::uint32_t>(channels[0].size()));
    buffer.setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer.floatChannelData()[c]);
    return buffer;
}

// Feeds `input` in blocks of `blockFrames` and collects channel 0 of the
// output in buffers of `outputFrames`.
std::vector<float> convertAll(AudioFormatConverter& converter, const AudioPCMBuffer& input, std::uint32_t blockFrames,
                              std::uint32_t outputFrames) {
    // The callback hands out a pointer to this block, so it lives outside the lambda and is
    // overwritten by the next call.
    auto block = *AudioPCMBuffer::make(input.format(), blockFrames);
    std::uint32_t position = 0;
    const std::size_t bytes = bytesPerSample(input.format().commonFormat());
    auto feed = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
        // Position never passes the input's length, so further calls after the end simply report
        // the end again.
        if (position >= input.frameLength()) {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        }
        const std::uint32_t n = std::min(blockFrames, input.frameLength() - position);
        // The offset counts one sample per frame in each buffer, which holds for planar input;
        // packed channels would need a larger step.
        for (std::size_t p = 0; p < input.audioBufferList().buffers.size(); ++p)
            std::memcpy(block.mutableAudioBufferList().buffers[p].data,
                        static_cast<const std::byte*>(input.audioBufferList().buffers[p].data) + position * bytes, n * bytes);
        // The last block is usually short: 1000 frames in blocks of 700 give 700 and then 300, and
        // the length must say so.
        block.setFrameLength(n);
        position += n;
        status = ConverterInputStatus::haveData;
        return &block;
    };
    std::vector<float> out;
    auto output = *AudioPCMBuffer::make(converter.outputFormat(), outputFrames);
    for (;;) {
        std::optional<platform::PlatformError> error;
        const auto status = converter.convert(output, error, feed);
        EXPECT_NE(status, ConverterOutputStatus::error) << (error ? error->description() : "");
        if (status == ConverterOutputStatus::error) break;
        // Frames are collected before the end is tested, because the call that reports the end of
        // the stream can also deliver the last of them.
        out.insert(out.end(), output.floatChannelData()[0], output.floatChannelData()[0] + output.frameLength());
        if (status == ConverterOutputStatus::endOfStream) break;
    }
    return out;
}

}  // namespace

TEST(AudioFormatConverter, MixesAnyChannelCountToTheirAverage) {
    for (std::uint32_t channels : {2u, 3u, 6u}) {
        // Channel c carries c + 1 times a common pattern, so a dropped or wrongly weighted channel
        // changes the result. With three channels, frame 1 is 0.01, 0.02 and 0.03, and the average
        // is 0.02.
        std::vector<std::vector<float>> data(channels, std::vector<float>(64));
        for (std::uint32_t c = 0; c < channels; ++c)
            for (int i = 0; i < 64; ++i) data[c][i] = 0.01f * static_cast<float>((c + 1) * (i % 7));
        const auto input = planarFloat(data, 16000);
        // Equal rates on both sides keep resampling out of the test, so output frame i can be
        // compared with input frame i.
        auto converter = AudioFormatConverter::make(input.format(), *AudioFormat::standard(16000, 1));
        ASSERT_TRUE(converter);
        const auto mono = convertAll(*converter, input, 64, 64);
        ASSERT_EQ(mono.size(), 64u) << channels;
        for (int i = 0; i < 64; ++i) {
            double sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += data[c][i];
            EXPECT_NEAR(mono[i], sum / channels, 1e-6) << channels << " channels, frame " << i;
        }
    }
}

TEST(AudioFormatConverter, ChannelMatrixIsExplicit) {
    // Rows are outputs and columns are inputs. Four channels to one weighs each by a quarter, mono
    // is copied to both sides, and going from three to two keeps the first two and drops the
    // third.
    EXPECT_EQ(AudioFormatConverter::channelMatrix(4, 1), (std::vector<std::vector<double>>{{0.25, 0.25, 0.25, 0.25}}));
    EXPECT_EQ(AudioFormatConverter::channelMatrix(1, 2), (std::vector<std::vector<double>>{{1}, {1}}));
    EXPECT_EQ(AudioFormatConverter::channelMatrix(3, 2), (std::vector<std::vector<double>>{{1, 0, 0}, {0, 1, 0}}));
}

TEST(AudioFormatConverter, OutputLengthIsTheInputAtTheNewRateRoundedUp) {
    struct Case {
        double from, to;
        std::uint32_t frames;
    };
    const Case cases[] = {{48000, 16000, 48000}, {48000, 16000, 48001}, {44100, 16000, 44100}, {8000, 16000, 1000},
                          {22050, 16000, 12345}, {48000, 16000, 5},     {16000, 48000, 1},     {48000, 16000, 1}};
    for (const Case& c : cases) {
        const auto input = planarFloat({std::vector<float>(c.frames, 0.25f)}, c.from);
        // The length may not depend on how the input is cut, so each signal is fed once whole and
        // once in blocks of 700; the output buffers of 333 frames split the other side.
        for (std::uint32_t block : {c.frames, 700u}) {
            for (auto algorithm : {SampleRateConverterAlgorithm::normal, SampleRateConverterAlgorithm::mastering}) {
                auto converter = AudioFormatConverter::make(input.format(), *AudioFormat::standard(c.to, 1));
                converter->setSampleRateConverterAlgorithm(algorithm);
                const auto out = convertAll(*converter, input, block, 333);
                // 48001 frames from 48000 to 16000 Hz give 16000.33, so 16001 are expected, and a
                // single frame still gives 1. The small subtraction stops rounding error from
                // lifting an exact result to the next integer.
                const auto expected = static_cast<std::size_t>(std::ceil(c.to * c.frames / c.from - 1e-9));
                EXPECT_EQ(out.size(), expected) << c.from << " -> " << c.to << ", " << c.frames << " frames";
            }
        }
    }
}

TEST(AudioFormatConverter, ResamplingKeepsAToneInPlace) {
    // 1 kHz at 44.1 kHz to 16 kHz: same frequency, amplitude and phase.
    const auto tone = sineWave(1000, 44100, 44100, 0.5f);
    const auto input = planarFloat({tone}, 44100);
    auto converter = AudioFormatConverter::make(input.format(), *AudioFormat::standard(16000, 1));
    converter->setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm::mastering);
    converter->setSampleRateConverterQuality(converterQuality::max);
    // Neither block size divides the other, so input and output boundaries fall at different
    // places in the tone and a seam would show up as an error.
    const auto out = convertAll(*converter, input, 4410, 4096);
    ASSERT_EQ(out.size(), 16000u);
    const auto expected = sineWave(1000, 16000, 16000, 0.5f);
    // The first and last 200 frames are left out, as a resampling filter there reaches past the
    // ends of the tone.
    for (std::size_t i = 200; i < 15800; ++i) ASSERT_NEAR(out[i], expected[i], 1e-3) << i;
}

TEST(AudioFormatConverter, ConvertsBetweenSampleFormatsAndLayouts) {
    auto source = *AudioPCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 8000, 2, true), 4);
    source.setFrameLength(4);
    // Pairs of left and right: frame 0 is 16384 and -16384, which divided by 32768 become 0.5 and
    // -0.5.
    const std::int16_t values[8] = {16384, -16384, 8192, 8192, -32768, 0, 0, 32767};
    std::memcpy(source.int16ChannelData()[0], values, sizeof values);
    auto converter = AudioFormatConverter::make(source.format(), *AudioFormat::standard(8000, 2));
    auto out = *AudioPCMBuffer::make(converter->outputFormat(), 16);
    bool given = false;
    std::optional<platform::PlatformError> error;
    // The source is given once and the end after it. Since the output has room for 16 frames and
    // only 4 exist, a single call meets the end and returns `endOfStream` together with the
    // frames.
    const auto status = converter->convert(out, error, [&](std::uint32_t, ConverterInputStatus& s) -> const AudioPCMBuffer* {
        s = given ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
        const bool first = !given;
        given = true;
        return first ? &source : nullptr;
    });
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    ASSERT_EQ(out.frameLength(), 4u);
    EXPECT_FLOAT_EQ(out.floatChannelData()[0][0], 0.5f);
    EXPECT_FLOAT_EQ(out.floatChannelData()[1][0], -0.5f);
    EXPECT_FLOAT_EQ(out.floatChannelData()[0][2], -1.0f);
    // Positive full scale stays just below 1, because the same divisor of 32768 serves both signs.
    EXPECT_FLOAT_EQ(out.floatChannelData()[1][3], 32767.0f / 32768.0f);
}

TEST(AudioFormatConverter, InputThatRunsDryIsReportedAndResumed) {
    const auto mono = *AudioFormat::standard(16000, 1);
    auto converter = AudioFormatConverter::make(mono, *AudioFormat::standard(8000, 1));
    const auto block = planarFloat({std::vector<float>(1600, 0.1f)}, 16000);
    int calls = 0;
    // Calls 1 and 3 supply 1600 frames each, call 2 has nothing for the moment, and later calls
    // report the end.
    auto feed = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
        ++calls;
        if (calls == 1 || calls == 3) {
            status = ConverterInputStatus::haveData;
            return &block;
        }
        status = calls == 2 ? ConverterInputStatus::noDataNow : ConverterInputStatus::endOfStream;
        return nullptr;
    };
    // Larger than the whole output, so `convert` returns because of the input and not for lack of
    // space.
    auto out = *AudioPCMBuffer::make(converter->outputFormat(), 10000);
    std::optional<platform::PlatformError> error;
    std::size_t total = 0;
    // Running dry after some frames were produced counts as `haveData`; how many of them arrive in
    // this call is left open.
    EXPECT_EQ(converter->convert(out, error, feed), ConverterOutputStatus::haveData);
    total += out.frameLength();
    EXPECT_EQ(converter->convert(out, error, feed), ConverterOutputStatus::endOfStream);
    total += out.frameLength();
    // 3200 input frames at half the rate: the pause may neither lose frames nor add padding.
    EXPECT_EQ(total, 1600u);
    // Once ended, the converter stays ended and delivers nothing more.
    EXPECT_EQ(converter->convert(out, error, feed), ConverterOutputStatus::endOfStream);
    EXPECT_EQ(out.frameLength(), 0u);

    auto noInput = [](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
        status = ConverterInputStatus::noDataNow;
        return nullptr;
    };
    // Without the reset, the finished stream would go on answering `endOfStream`. With no frames
    // produced, a dry input is now reported as such.
    converter->reset();
    EXPECT_EQ(converter->convert(out, error, noInput), ConverterOutputStatus::inputRanDry);
}

TEST(AudioFormatConverter, BuffersInTheWrongFormatAreErrors) {
    const auto mono = *AudioFormat::standard(16000, 1);
    // Input and output formats are the same, so the channel count of `stereo` is the only mismatch
    // in either role.
    auto converter = AudioFormatConverter::make(mono, mono);
    auto stereo = planarFloat({{0.1f}, {0.2f}}, 16000);
    auto out = *AudioPCMBuffer::make(mono, 8);
    std::optional<platform::PlatformError> error;
    auto feedStereo = [&](std::uint32_t, ConverterInputStatus& status) -> const AudioPCMBuffer* {
        status = ConverterInputStatus::haveData;
        return &stereo;
    };
    // A wrong buffer from the callback is reported through the status and `error`, not by an
    // exception.
    EXPECT_EQ(converter->convert(out, error, feedStereo), ConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("input format"), std::string::npos);
    // The callback would supply a wrong input here too, yet the message must name the output
    // format, so the output buffer has to be checked before input is requested.
    EXPECT_EQ(converter->convert(stereo, error, feedStereo), ConverterOutputStatus::error);
    EXPECT_NE(error->description().find("output format"), std::string::npos);
}
