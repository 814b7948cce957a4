/*
 * Runs audio files, sample arrays, PCM buffers and sample buffers through the converter and checks
 * that they come out as mono floats, at 16 kHz unless another target is set. Most inputs are sine
 * waves, because the expected output can then be computed directly at the target rate and compared
 * sample by sample. Lengths are asserted before such comparisons, since the comparison helper
 * looks only at the part both signals share. The file tests work in a temporary directory, and
 * some damage a valid file to reach the error paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/audio/AudioFile.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

using namespace ostrelline;
using namespace platform::audio;
using velmora::testsupport::AudioCodec;
using velmora::testsupport::LogCapture;
using velmora::testsupport::quantizedToInt16;
using velmora::testsupport::sineWave;
using velmora::testsupport::TemporaryDirectory;
using velmora::testsupport::writeAudioFile;

namespace {

// Builds a float buffer from one vector per channel. There must be at least one channel, and the
// others must be as long as the first, whose size sets the frame count. Stepping by the buffer's
// stride lets the same loop fill separate and interleaved layouts.
AudioPCMBuffer floatBuffer(const std::vector<std::vector<float>>& channels, double rate, bool interleaved = false) {
    const auto count = static_cast<std::uint32_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels[0].size());
    auto buffer = *AudioPCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatFloat32, rate, count, interleaved), frames);
    // A new buffer has capacity but a length of zero, so the length has to be set for the frames
    // to count as audio.
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < count; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) buffer.floatChannelData()[c][i * buffer.stride()] = channels[c][i];
    return buffer;
}

// Gives a repeatable pattern from 0 up to just below `scale`. The values jump about, 0, 37, 74, 10
// and so on over 101, so a shifted or reordered copy does not compare equal.
std::vector<float> ramp(std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>((i * 37) % 101) / 101.0f;
    return v;
}

// Computes the expected mix: the sum of the channels times 1 / count, so each channel has equal
// weight. The channels must be equally long and there must be at least one.
std::vector<float> average(const std::vector<std::vector<float>>& channels) {
    std::vector<float> mix(channels[0].size());
    const float scale = 1.0f / static_cast<float>(channels.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        float sum = 0;
        for (const auto& c : channels) sum += c[i];
        mix[i] = scale * sum;
    }
    return mix;
}

// Returns the largest absolute difference, leaving out `margin` samples at each end, where a
// resampling filter has no full neighbourhood. Just the shorter length is compared, and if the
// margins leave nothing the result is 0, so callers check the size first.
double worstDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t margin) {
    double worst = 0;
    // Adding the margin to i, instead of subtracting it from the size, avoids wrapping below zero
    // when the signal is shorter than the margin.
    for (std::size_t i = margin; i + margin < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
    return worst;
}

// Gives each file test its own directory and a converter with default settings.
class AudioConverterFiles : public ::testing::Test {
protected:
    TemporaryDirectory dir;
    AudioConverter converter;
};

}  // namespace

TEST_F(AudioConverterFiles, SixteenKilohertzMonoComesBackAsTheReaderDecodesIt) {
    const auto tone = sineWave(440, 16000, 20000, 0.6f);
    for (auto [name, codec] : {std::pair{"a.wav", AudioCodec::pcmInt16}, std::pair{"b.wav", AudioCodec::pcmFloat32},
                               std::pair{"c.flac", AudioCodec::flac}}) {
        const auto path = dir.path() / name;
        writeAudioFile(path, {tone}, 16000, codec);
        const auto samples = converter.resampleAudioFile(path);
        // The equality is exact because no resampling takes place at 16 kHz. The float file
        // returns the tone itself, while the 16-bit WAV and the FLAC return it rounded to the
        // 16-bit grid.
        EXPECT_EQ(samples, codec == AudioCodec::pcmFloat32 ? tone : quantizedToInt16(tone)) << name;
        EXPECT_EQ(converter.resampleAudioFilePath(path.string()), samples);
    }
}

TEST_F(AudioConverterFiles, StereoAt48kHzBecomesAThirdAsLongWithTheAveragedSignal) {
    const auto left = sineWave(300, 48000, 96000, 0.5f);
    const auto right = sineWave(1200, 48000, 96000, 0.3f, 1.0);
    const auto path = dir.path() / "stereo.wav";
    writeAudioFile(path, {left, right}, 48000, AudioCodec::pcmFloat32);
    const auto samples = converter.resampleAudioFile(path);
    ASSERT_EQ(samples.size(), 32000u);
    // Averaging two channels halves each tone: 0.5 becomes 0.25 and 0.3 becomes 0.15. The expected
    // signal is the sum of both, built directly at 16 kHz.
    auto expected = sineWave(300, 16000, 32000, 0.25f);
    const auto second = sineWave(1200, 16000, 32000, 0.15f, 1.0);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += second[i];
    EXPECT_LT(worstDifference(samples, expected, 100), 1e-3);
}

TEST_F(AudioConverterFiles, MultiChannelFilesMixToTheAverage) {
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < 6; ++c) channels.push_back(sineWave(200.0 * (c + 1), 16000, 8000, 0.1f + 0.05f * c));
    // Rounding to 16 bits beforehand means that the file stores the channels without loss, so the
    // mix can be held to 1e-6 with no margin.
    for (auto& channel : channels) channel = quantizedToInt16(channel);
    const auto path = dir.path() / "surround.wav";
    writeAudioFile(path, channels, 16000, AudioCodec::pcmInt16);
    const auto samples = converter.resampleAudioFile(path);
    ASSERT_EQ(samples.size(), 8000u);
    EXPECT_LT(worstDifference(samples, average(channels), 0), 1e-6);

    // The same at 32 kHz is mixed, then resampled.
    const auto path32 = dir.path() / "surround32.wav";
    writeAudioFile(path32, channels, 32000, AudioCodec::pcmInt16);
    EXPECT_EQ(converter.resampleAudioFile(path32).size(), 4000u);
}

TEST_F(AudioConverterFiles, AToneKeepsItsFrequencyThroughResampling) {
    // The rates cover doubling from 8 kHz and two ratios that are not whole numbers. Each file
    // lasts one second, so 16000 samples are expected each time.
    for (int rate : {8000, 22050, 44100}) {
        const auto path = dir.path() / ("tone" + std::to_string(rate) + ".flac");
        writeAudioFile(path, {sineWave(1000, rate, rate)}, rate, AudioCodec::flac);
        const auto samples = converter.resampleAudioFile(path);
        ASSERT_EQ(samples.size(), 16000u) << rate;
        // The comparison also catches a delay: at 16 kHz a 1 kHz tone has 16 samples to a cycle,
        // so a shift of one sample is a sixteenth of a cycle and far exceeds the tolerance.
        EXPECT_LT(worstDifference(samples, sineWave(1000, 16000, 16000), 200), 2e-3) << rate;
    }
}

TEST_F(AudioConverterFiles, LossyFilesAreDecodedAndResampled) {
    for (auto [name, codec] : {std::pair{"a.mp3", AudioCodec::mp3}, std::pair{"b.m4a", AudioCodec::aac},
                               std::pair{"c.ogg", AudioCodec::vorbis}}) {
        const auto path = dir.path() / name;
        // Both channels carry the same tone, so their average is that tone at its full level.
        writeAudioFile(path, {sineWave(500, 44100, 44100), sineWave(500, 44100, 44100)}, 44100, codec);
        const auto samples = converter.resampleAudioFile(path);
        // Lossy codecs may shorten or pad the end a little.
        ASSERT_GE(samples.size(), 15800u) << name;
        // One second should give 16000 samples; up to 200 fewer or 800 more are accepted.
        ASSERT_LE(samples.size(), 16800u) << name;
        EXPECT_LT(worstDifference(samples, sineWave(500, 16000, 16000), 500), 0.05) << name;
    }
}

TEST_F(AudioConverterFiles, AnEmptyRecordingGivesNoSamples) {
    const auto path = dir.path() / "silence.wav";
    // The file has one channel with no frames in it, which is a valid recording and not an error.
    writeAudioFile(path, {std::vector<float>{}}, 48000);
    EXPECT_TRUE(converter.resampleAudioFile(path).empty());
}

TEST_F(AudioConverterFiles, ReaderErrorsReachTheCallerUnchanged) {
    const auto text = dir.write("notes.wav", "not audio, only words, written to look like a file name of audio\n");
    try {
        converter.resampleAudioFile(text);
        FAIL() << "no error";
    } catch (const platform::PlatformError& e) {
        // The domain is still that of the file reader, so the converter has not wrapped the error
        // in a type of its own, and the message names the path.
        EXPECT_EQ(e.domain(), AudioFile::errorDomain);
        EXPECT_NE(e.description().find(text.string()), std::string::npos);
    }
    EXPECT_THROW(converter.resampleAudioFile(dir.path() / "missing.flac"), platform::PlatformError);
}

TEST_F(AudioConverterFiles, UndecodableAudioFailsOnTheFirstRead) {
    const auto path = dir.path() / "broken.flac";
    writeAudioFile(path, {sineWave(440, 16000, 40000)}, 16000, AudioCodec::flac);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Everything from the first frame on (frame sync 0xFFF8) becomes noise.
    std::size_t first = 4;
    // The search starts at 4 to step over the "fLaC" marker. Keeping the bytes before the first
    // frame leaves the stream header intact, so that the damage lies in the audio frames.
    while (first + 1 < bytes.size() && !(static_cast<unsigned char>(bytes[first]) == 0xFF &&
                                         static_cast<unsigned char>(bytes[first + 1]) == 0xF8))
        ++first;
    // Requires more than 1000 bytes of frames, so that the search has found real audio and there
    // is enough of it to spoil.
    ASSERT_LT(first, bytes.size() - 1000);
    // The mask keeps each byte below 0x80, so no 0xFF remains that could begin a frame sync
    // further on.
    for (std::size_t i = first; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 251 & 0x7F);
    // A file stream needs a seek between reading and writing, and the new bytes have to cover the
    // old ones from the start.
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing writes out the buffered bytes before the converter opens the same path.
    file.close();
    EXPECT_THROW(converter.resampleAudioFile(path), platform::PlatformError);
}

TEST_F(AudioConverterFiles, WhatAFileCannotHoldIsNeitherConvertedNorReserved) {
    const std::filesystem::path finds = VELMORA_SOURCE_DIR "/fuzz/regressions/AudioFile";
    // A rate whose frames would each become more than 16 samples at 16 kHz,
    // refused before any converter exists: the fuzzer's 436-byte FLAC at
    // 37 Hz asked for 4 GB.
    struct Stretch {
        std::filesystem::path path;
        const char* refusal;  // none: converted
    };
    // These two files sit on either side of the limit: at 1000 Hz a frame becomes exactly 16
    // samples, at 999 Hz slightly more. Each lasts one second.
    writeAudioFile(dir.path() / "999.wav", {sineWave(100, 999, 999)}, 999);
    writeAudioFile(dir.path() / "1000.wav", {sineWave(100, 1000, 1000)}, 1000);
    const Stretch stretches[] = {
        {finds / "flac-rate-37Hz-stretched-4GB.flac", "its sample rate of 37 Hz is below the 1000 Hz it is converted from"},
        {dir.path() / "999.wav", "its sample rate of 999 Hz is below the 1000 Hz"},
        {dir.path() / "1000.wav", nullptr},
    };
    for (const Stretch& c : stretches) {
        SCOPED_TRACE(c.path.filename().string());
        if (!c.refusal) {
            // 1000 frames times 16 gives 16000 samples.
            EXPECT_EQ(converter.resampleAudioFile(c.path).size(), 16000u);
            continue;
        }
        try {
            converter.resampleAudioFile(c.path);
            ADD_FAILURE() << "no error";
        } catch (const platform::PlatformError& e) {
            EXPECT_EQ(e.domain(), AudioFile::errorDomain);
            // The refusal is reported as an unsupported format in the reader's domain, with the
            // path and the rate in the text.
            EXPECT_EQ(e.code(), AudioFile::unsupportedDataFormat);
            EXPECT_NE(e.description().find(c.refusal), std::string::npos) << e.description();
            EXPECT_NE(e.description().find(c.path.string()), std::string::npos) << e.description();
        }
    }
    // Headers stating billions of frames (44.1 kHz MP3s of 1,479 and 5,165
    // bytes): the room reserved is what the file's size holds at MPEG
    // audio's best compression, 24 frames a byte, at the target rate.
    for (const auto& [name, bytes] : {std::pair{"mp3-id3-stated-28GB.mp3", 1479}, {"mp3-stated-8.7GB.mp3", 5165}}) {
        SCOPED_TRACE(name);
        const auto samples = converter.resampleAudioFile(finds / name);
        // For the 1,479-byte file this is 1479 * 24 = 35496 frames, times 16000 / 44100, or 12879
        // samples after rounding up. Capacity is checked, not size, because the concern is the
        // memory reserved.
        EXPECT_LE(samples.capacity(), static_cast<std::size_t>(std::ceil(bytes * 24 * 16000.0 / 44100)));
    }
    // A WAV whose data chunk states a billion frames and holds 6,000: read
    // for what comes, with room for no more than its size holds.
    for (const double rate : {16000.0, 48000.0}) {
        SCOPED_TRACE(rate);
        const auto path = dir.path() / "lying.wav";
        writeAudioFile(path, {sineWave(440, static_cast<int>(rate), 6000)}, static_cast<int>(rate));
        // Opening for both input and output keeps the existing contents, so just the size field is
        // changed below.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const std::size_t data = bytes.find("data");
        ASSERT_NE(data, std::string::npos);
        const std::uint32_t stated = 2000000000;
        // The chunk's size field is the four bytes after its "data" name. The number is written in
        // the machine's own byte order, which matches WAV on a little-endian machine.
        file.seekp(static_cast<std::streamoff>(data + 4));
        file.write(reinterpret_cast<const char*>(&stated), 4);
        file.close();
        const auto samples = converter.resampleAudioFile(path);
        // 6000 frames stay 6000 at 16 kHz and become 2000 at 48 kHz; the stated size must affect
        // neither the result nor, beyond 100 samples, the room reserved.
        const std::size_t expected = static_cast<std::size_t>(6000 * 16000 / rate);
        EXPECT_EQ(samples.size(), expected);
        EXPECT_LE(samples.capacity(), expected + 100);
    }
}

TEST_F(AudioConverterFiles, AReadErrorAfterTheFirstBlockKeepsTheSamplesBeforeIt) {
    // Two MP3 streams joined into one file: 2.5 s at 16 kHz, then audio at 22.05 kHz, where
    // the reader fails because the stream changes its format.
    const auto first = dir.path() / "first.mp3";
    const auto second = dir.path() / "second.mp3";
    writeAudioFile(first, {sineWave(440, 16000, 40000)}, 16000, AudioCodec::mp3);
    writeAudioFile(second, {sineWave(440, 22050, 44100)}, 22050, AudioCodec::mp3);
    const auto joined = dir.path() / "joined.mp3";
    {
        // The inner block closes the output before the joined file is opened for reading.
        std::ofstream out(joined, std::ios::binary);
        for (const auto& part : {first, second}) {
            std::ifstream in(part, std::ios::binary);
            out << in.rdbuf();
        }
    }
    AudioFile file(joined);
    auto block = *AudioPCMBuffer::make(file.processingFormat(), 16000);
    // Establishes first that the reader itself throws partway through this file. Without that, the
    // conversion below could succeed simply because there was no error to handle.
    EXPECT_THROW(
        {
            do file.read(block);
            while (block.frameLength() > 0);
        },
        platform::PlatformError)
        << "the joined file fails after its first part";

    std::vector<float> samples;
    // A read error after some audio ends the conversion quietly with what was read, unlike an
    // error on the first read, which is thrown.
    ASSERT_NO_THROW(samples = converter.resampleAudioFile(joined));
    EXPECT_GT(samples.size(), 16000u) << "more than the first block";
    // The first part is 40000 samples, with 4000 allowed for codec padding. The second part lasts
    // two seconds and would add about 32000 more.
    EXPECT_LT(samples.size(), 40000u + 4000u) << "nothing of the second part";
}

TEST(AudioConverter, SampleArrays) {
    AudioConverter converter;
    EXPECT_TRUE(converter.resample(std::vector<float>{}, 44100).empty());
    const auto x = ramp(1000, 0.9f);
    // At the target rate the samples come back exactly as given.
    EXPECT_EQ(converter.resample(x, 16000), x);
    EXPECT_EQ(converter.resample(sineWave(100, 48000, 4800), 48000).size(), 1600u);
    AudioConverter at24k(24000, false);
    // With a 24 kHz target, 1000 samples at 16 kHz become 1000 * 24 / 16 = 1500.
    EXPECT_EQ(at24k.resample(x, 16000).size(), 1500u);
}

TEST(AudioConverter, BuffersInTheTargetFormatAreCopied) {
    AudioConverter converter;
    const auto x = ramp(480, 1.0f);
    EXPECT_EQ(converter.resampleBuffer(floatBuffer({x}, 16000)), x);
    auto empty = *AudioPCMBuffer::make(AudioConverter::defaultTargetFormat(), 16);
    // Room for 16 frames does not matter; the length is zero, so the result is empty. The stereo
    // buffer below shows the same for a format that would need conversion.
    EXPECT_TRUE(converter.resampleBuffer(empty).empty());
    auto stereoEmpty = *AudioPCMBuffer::make(*AudioFormat::standard(48000, 2), 0);
    EXPECT_TRUE(converter.resampleBuffer(stereoEmpty).empty());
}

TEST(AudioConverter, OneAndTwoChannelBuffersGoThroughThePlatformConverter) {
    AudioConverter converter;
    const auto left = sineWave(440, 48000, 4800, 0.4f);
    const auto right = sineWave(440, 48000, 4800, 0.2f);
    // Both layouts must give the same mix, 0.4 and 0.2 averaging to 0.3.
    for (bool interleaved : {false, true}) {
        const auto out = converter.resampleBuffer(floatBuffer({left, right}, 48000, interleaved));
        ASSERT_EQ(out.size(), 1600u);
        EXPECT_LT(worstDifference(out, sineWave(440, 16000, 1600, 0.3f), 50), 1e-3);
    }
    // Int16 at the target rate: only the sample format changes.
    auto ints = *AudioPCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 1, false), 3);
    ints.setFrameLength(3);
    ints.int16ChannelData()[0][0] = 16384;
    ints.int16ChannelData()[0][1] = -32768;
    // Integer samples are divided by 32768: 16384 gives 0.5 and -32768 gives -1. The third sample
    // is never written, so its 0 relies on a new buffer being zeroed.
    EXPECT_EQ(converter.resampleBuffer(ints), (std::vector<float>{0.5f, -1.0f, 0.0f}));
}

namespace {

/// A buffer of `channels` in any sample format; integer formats hold the
/// values scaled by 2^15 or 2^31, so `channels` must be on that grid.
AudioPCMBuffer pcmBuffer(const std::vector<std::vector<float>>& channels, double rate, CommonFormat format,
                         bool interleaved) {
    const auto count = static_cast<std::uint32_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels[0].size());
    auto buffer = *AudioPCMBuffer::make(*AudioFormat::make(format, rate, count, interleaved), frames);
    buffer.setFrameLength(frames);
    const std::size_t stride = buffer.stride();
    for (std::uint32_t c = 0; c < count; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float x = channels[c][i];
            switch (format) {
                case CommonFormat::pcmFormatFloat32: buffer.floatChannelData()[c][i * stride] = x; break;
                case CommonFormat::pcmFormatFloat64: buffer.float64ChannelData()[c][i * stride] = x; break;
                case CommonFormat::pcmFormatInt16:
                    // The product fits 16 bits from -1 up to 32767 / 32768; a sample of exactly
                    // 1.0 would be 32768, one too many.
                    buffer.int16ChannelData()[c][i * stride] = static_cast<std::int16_t>(std::lround(x * 32768.0));
                    break;
                case CommonFormat::pcmFormatInt32:
                    // Puts the 16-bit value in the upper half, so the scale becomes 2^31: 0.5
                    // gives 16384, shifted to 2^30.
                    buffer.int32ChannelData()[c][i * stride] = static_cast<std::int32_t>(std::lround(x * 32768.0)) << 16;
                    break;
                case CommonFormat::otherFormat: break;
            }
        }
    return buffer;
}

}  // namespace

TEST(AudioConverter, EveryChannelCountAndSampleFormatIsMixedThenResampledBandLimited) {
    AudioConverter converter;
    struct Case {
        std::uint32_t channels;
        CommonFormat format;
        bool interleaved;
        int rate;
    };
    const Case cases[] = {
        {1, CommonFormat::pcmFormatFloat32, false, 44100}, {2, CommonFormat::pcmFormatFloat32, true, 48000},
        {2, CommonFormat::pcmFormatInt16, true, 22050},    {3, CommonFormat::pcmFormatFloat32, false, 44100},
        {3, CommonFormat::pcmFormatFloat32, true, 8000},   {6, CommonFormat::pcmFormatFloat32, false, 48000},
        {3, CommonFormat::pcmFormatInt16, false, 16000},   {4, CommonFormat::pcmFormatInt16, true, 44100},
        {5, CommonFormat::pcmFormatInt32, false, 32000},   {3, CommonFormat::pcmFormatFloat64, true, 24000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, format " << static_cast<int>(c.format)
                                        << (c.interleaved ? " interleaved" : "") << " at " << c.rate);
        std::vector<std::vector<float>> channels;
        // Each channel has its own frequency and level, so a dropped or wrongly weighted channel
        // changes the mix. The highest is 300 + 5 * 410 = 2350 Hz, below half of the lowest rate,
        // 8 kHz. Rounding to 16 bits lets the different sample formats hold identical values.
        for (std::uint32_t k = 0; k < c.channels; ++k)
            channels.push_back(quantizedToInt16(sineWave(300.0 + 410.0 * k, c.rate, static_cast<std::size_t>(c.rate) / 10,
                                                         0.1f + 0.05f * static_cast<float>(k))));
        // The same audio as one channel, taking the mono road.
        const auto expected = converter.resample(average(channels), c.rate);
        const auto out = converter.resampleBuffer(pcmBuffer(channels, c.rate, c.format, c.interleaved));
        ASSERT_EQ(out.size(), expected.size());
        // No margin is needed, because the ends should be treated alike on both routes.
        EXPECT_LT(worstDifference(out, expected, 0), 1e-6);
    }
    // A 12 kHz tone at 44.1 kHz lies above the 8 kHz band of 16 kHz audio: in
    // three channels as in one, nothing of it passes (not even aliased to 4 kHz).
    const auto tone = sineWave(12000, 44100, 44100, 0.5f);
    for (std::size_t count : {1u, 3u}) {
        const auto out =
            converter.resampleBuffer(pcmBuffer(std::vector(count, tone), 44100, CommonFormat::pcmFormatFloat32, false));
        ASSERT_EQ(out.size(), 16000u) << count;
        double energy = 0;
        for (std::size_t i = 500; i + 500 < out.size(); ++i) energy += double(out[i]) * out[i];
        // Takes the root mean square of the middle of the output, 15000 samples with 500 left out
        // at each end. The input tone has about 0.35, so the limit requires it to be reduced by a
        // factor of more than 300.
        EXPECT_LT(std::sqrt(energy / (out.size() - 1000)), 1e-3) << count;
    }
}

TEST(AudioConverter, DebugLinesDescribeEachConversion) {
    LogCapture log;
    // The second argument turns the debug lines on.
    AudioConverter converter(std::nullopt, true);
    converter.resample(std::vector<float>(48000, 0.1f), 48000);
    // Six channels of 96 frames are logged as 96 samples, not 576: the count is per channel.
    std::vector<std::vector<float>> six(6, std::vector<float>(96, 0.0f));
    converter.resampleBuffer(floatBuffer(six, 48000));
    converter.resampleBuffer(floatBuffer({ramp(30, 1), ramp(30, 1), ramp(30, 1)}, 16000));
    const auto messages = log.messages("AudioConverter");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Audio conversion: 48000 samples \xE2\x86\x92 16000 samples, ratio: 0.3333333333333333");
    EXPECT_EQ(messages[1], "Audio conversion: 96 samples \xE2\x86\x92 32 samples, ratio: 0.3333333333333333");
    // At the target rate a line is still written when channels are mixed, with a ratio of 1.0. The
    // ratio is output length over input length.
    EXPECT_EQ(messages[2], "Audio conversion: 30 samples \xE2\x86\x92 30 samples, ratio: 1.0");

    // A converter made without arguments writes no debug line, checked with a separate capture so
    // that the three messages above do not count.
    LogCapture quiet;
    AudioConverter silent;
    silent.resample(std::vector<float>(4800, 0.1f), 48000);
    EXPECT_TRUE(quiet.messages("AudioConverter").empty());
}

TEST(AudioConverter, SampleBuffersAreCopiedThenConverted) {
    AudioConverter converter;
    const auto x = ramp(320, 0.5f);
    const SampleBuffer sample = SampleBuffer::fromPCMBuffer(floatBuffer({x, x}, 32000, true));
    const AudioPCMBuffer copy = converter.extractAVAudioPCMBuffer(sample);
    // The copy keeps the rate, channel count and interleaving of the sample buffer; conversion
    // comes later.
    EXPECT_EQ(copy.format(), *AudioFormat::make(CommonFormat::pcmFormatFloat32, 32000, 2, true));
    EXPECT_EQ(copy.frameLength(), 320u);
    // In interleaved stereo, frame 5 of the second channel is at 2 * 5 + 1 = 11 in the shared
    // data.
    EXPECT_EQ(copy.floatChannelData()[0][2 * 5 + 1], x[5]);
    EXPECT_EQ(converter.resampleSampleBuffer(sample).size(), 160u);
    // Already in the target format: converted all the same, to the same samples.
    EXPECT_EQ(converter.resampleSampleBuffer(SampleBuffer::fromPCMBuffer(floatBuffer({x}, 16000))), x);
    // A valid format with zero frames and no bytes gives an empty result and not a copy failure.
    EXPECT_TRUE(converter.resampleSampleBuffer(SampleBuffer(AudioFormatDescription{AudioStreamDescription::linearPCM(
                                                                CommonFormat::pcmFormatFloat32, 16000, 1, false)},
                                                            0, {}))
                    .empty());
}

TEST(AudioConverter, SampleBufferFailuresAndTheirTexts) {
    AudioConverter converter;
    // Returns the whole caught error, so callers can check kind, text and status. If nothing is
    // thrown the test is marked as failed, and the error returned then is of a kind that none of
    // the callers expect.
    auto kindOf = [&](const SampleBuffer& sample) {
        try {
            converter.resampleSampleBuffer(sample);
        } catch (const AudioConverterError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return AudioConverterError::failedToCreateConverter();
    };
    const auto missing = kindOf(SampleBuffer(std::nullopt, 10, std::vector<std::byte>(40)));
    EXPECT_EQ(missing.kind(), AudioConverterError::Kind::sampleBufferFormatMissing);
    EXPECT_EQ(missing.description(), "Sample buffer is missing a valid audio format description.");
    EXPECT_STREQ(missing.what(), "Sample buffer is missing a valid audio format description.");

    // A format description that holds no stream description counts as missing, just like having no
    // format at all.
    EXPECT_EQ(kindOf(SampleBuffer(AudioFormatDescription{std::nullopt}, 10, {})).kind(),
              AudioConverterError::Kind::sampleBufferFormatMissing);

    // Starts from a valid 16-bit layout and makes it 8-bit. The bytes per frame and packet are
    // changed to match, so the layout agrees with itself and is refused for its sample size.
    auto unsigned8 = AudioStreamDescription::linearPCM(CommonFormat::pcmFormatInt16, 16000, 1, true);
    unsigned8.bitsPerChannel = 8;
    unsigned8.bytesPerFrame = unsigned8.bytesPerPacket = 1;
    const auto source = kindOf(SampleBuffer(AudioFormatDescription{unsigned8}, 4, std::vector<std::byte>(4)));
    EXPECT_EQ(source.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
    EXPECT_EQ(source.description(), "Failed to create a source audio format description for CMSampleBuffer.");

    const auto mono16 = AudioStreamDescription::linearPCM(CommonFormat::pcmFormatInt16, 16000, 1, true);
    // Ten mono 16-bit frames need 20 bytes. With 19 the format is accepted and the failure comes
    // from the copy, which carries a status code.
    const auto copy = kindOf(SampleBuffer(AudioFormatDescription{mono16}, 10, std::vector<std::byte>(19)));
    EXPECT_EQ(copy.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
    EXPECT_EQ(copy.status(), status::sampleBufferInvalidSampleData);
    EXPECT_EQ(copy.description(), "Failed to copy samples from CMSampleBuffer (status: -12742)");

    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-50).description(),
              "Failed to copy samples from CMSampleBuffer (status: -50)");
    // A null exception pointer must not be rethrown, so the text falls back to "Unknown error"; a
    // real one contributes its own description.
    EXPECT_EQ(AudioConverterError::conversionFailed(nullptr).description(), "Audio conversion failed: Unknown error");
    EXPECT_EQ(AudioConverterError::conversionFailed(std::make_exception_ptr(platform::PlatformError("d", 1, "it broke")))
                  .description(),
              "Audio conversion failed: it broke");
    EXPECT_EQ(AudioConverterError::failedToCreateConverter().description(), "Failed to create audio converter");
    EXPECT_EQ(AudioConverterError::failedToCreateBuffer().description(), "Failed to create conversion buffer");
}
