/*
 * Checks the value types that carry audio: formats and their stream descriptions, PCM buffers in
 * planar and interleaved layout, and sample buffers that copy to and from them. Refused formats
 * and sizes come back as empty optionals, while failed copies come back as status codes. The
 * buffer tests write known numbers through the channel pointers and read them back through the
 * buffer list, so both views have to agree on the same memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"

using namespace platform::audio;

TEST(AudioFormat, RefusesFormatsThatCannotHoldAudio) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN needs its own case because every ordered comparison with it is false, so a plain "not
    // above zero" check would let it through.
    for (double rate : {0.0, -16000.0, nan, inf}) EXPECT_FALSE(AudioFormat::standard(rate, 1)) << rate;
    EXPECT_FALSE(AudioFormat::standard(16000, 0));
    EXPECT_FALSE(AudioFormat::make(CommonFormat::otherFormat, 16000, 1, false));
    EXPECT_TRUE(AudioFormat::standard(44100.5, 2));
}

TEST(AudioFormat, StreamDescriptionRoundTripsEveryCommonFormat) {
    for (auto common : {CommonFormat::pcmFormatFloat32, CommonFormat::pcmFormatFloat64, CommonFormat::pcmFormatInt16,
                        CommonFormat::pcmFormatInt32}) {
        for (bool interleaved : {false, true}) {
            const auto format = *AudioFormat::make(common, 48000, 2, interleaved);
            const AudioStreamDescription d = format.streamDescription();
            EXPECT_EQ(d.formatID, AudioStreamDescription::formatLinearPCM);
            // A planar description counts one channel per frame, as each channel has its own
            // buffer: stereo Int16 gives 2 bytes planar and 4 interleaved.
            EXPECT_EQ(d.bytesPerFrame, bytesPerSample(common) * (interleaved ? 2u : 1u));
            const auto back = AudioFormat::fromStreamDescription(d);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, format);
        }
    }
}

TEST(AudioFormat, StreamDescriptionsOutsideTheCommonFormatsAreRefused) {
    // The base description is valid, and each copy below spoils one field, so a refusal can be
    // traced to that field.
    auto d = AudioStreamDescription::linearPCM(CommonFormat::pcmFormatInt16, 16000, 1, true);
    auto bigEndian = d;
    bigEndian.formatFlags |= AudioStreamDescription::flagIsBigEndian;
    auto notPCM = d;
    notPCM.formatID = 0x61616320;  // 'aac '
    auto inconsistent = d;
    // One 16-bit channel takes 2 bytes per frame, so 3 contradicts the other fields.
    inconsistent.bytesPerFrame = 3;
    auto noChannels = d;
    noChannels.channelsPerFrame = 0;
    auto threeBytes = d;
    threeBytes.bitsPerChannel = 24;
    for (const auto& bad : {bigEndian, notPCM, inconsistent, noChannels, threeBytes})
        EXPECT_FALSE(AudioFormat::fromStreamDescription(bad));
}

TEST(AudioPCMBuffer, ChannelPointersAddressEachLayout) {
    const auto planar = *AudioFormat::make(CommonFormat::pcmFormatInt16, 8000, 3, false);
    const auto packed = *AudioFormat::make(CommonFormat::pcmFormatInt16, 8000, 3, true);
    for (const auto& format : {planar, packed}) {
        auto buffer = *AudioPCMBuffer::make(format, 10);
        EXPECT_EQ(buffer.floatChannelData(), nullptr);
        ASSERT_NE(buffer.int16ChannelData(), nullptr);
        // The stride is the step between two samples of one channel, which lets the same index
        // expression `i * stride` serve both layouts.
        const std::size_t stride = buffer.stride();
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 10; ++i) buffer.int16ChannelData()[c][i * stride] = static_cast<std::int16_t>(100 * c + i);
        // Ten frames were written, but the sizes in the buffer list follow the frame length and
        // not the capacity.
        buffer.setFrameLength(4);
        const auto& list = buffer.audioBufferList();
        ASSERT_EQ(list.buffers.size(), format.isInterleaved() ? 1u : 3u);
        // Four packed frames of three 2-byte samples make 24 bytes in one buffer; planar, each of
        // the three buffers holds 8.
        EXPECT_EQ(list.buffers[0].dataByteSize, format.isInterleaved() ? 4u * 6u : 4u * 2u);
        const auto* first = static_cast<const std::int16_t*>(list.buffers[0].data);
        if (format.isInterleaved()) {
            EXPECT_EQ(first[0], 0);
            EXPECT_EQ(first[1], 100);
            // Packed index 5 is frame 1 of channel 2, written as 100 * 2 + 1.
            EXPECT_EQ(first[5], 201);
        } else {
            EXPECT_EQ(first[3], 3);
            EXPECT_EQ(static_cast<const std::int16_t*>(list.buffers[2].data)[3], 203);
        }
        // Copies are deep.
        AudioPCMBuffer copy = buffer;
        // Sample 0 was written as 0, so a 7 seen through `buffer` would mean that the two share
        // storage.
        copy.int16ChannelData()[0][0] = 7;
        EXPECT_EQ(buffer.int16ChannelData()[0][0], 0);
        EXPECT_EQ(copy.frameLength(), 4u);
        EXPECT_EQ(copy.int16ChannelData()[2][3 * stride], 203);
    }
}

TEST(AudioPCMBuffer, ZeroCapacityStillHasChannelData) {
    auto buffer = AudioPCMBuffer::make(*AudioFormat::standard(16000, 2), 0);
    ASSERT_TRUE(buffer);
    // Callers may take a null pointer to mean "not a float buffer", so an empty float buffer must
    // still return one that is not null.
    EXPECT_NE(buffer->floatChannelData(), nullptr);
    EXPECT_EQ(buffer->frameLength(), 0u);
}

TEST(AudioPCMBuffer, ImpossibleSizesAreRefused) {
    // A frame takes 1024 * 8 = 8192 bytes, so the largest frame count asks for about 2^45 bytes;
    // `make` has to answer with an empty result.
    const auto wide = *AudioFormat::make(CommonFormat::pcmFormatFloat64, 16000, 1024, true);
    EXPECT_FALSE(AudioPCMBuffer::make(wide, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// The frame count and byte count are independent, so a test can state more frames than the data
// holds. Byte i has the value i modulo 256, which lets a copied byte reveal the offset it came
// from.
SampleBuffer interleavedStereo(std::int64_t frames, std::size_t bytes) {
    const auto d = AudioStreamDescription::linearPCM(CommonFormat::pcmFormatInt16, 16000, 2, true);
    std::vector<std::byte> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::byte>(i);
    return SampleBuffer(AudioFormatDescription{d}, frames, std::move(data));
}

}  // namespace

TEST(SampleBuffer, CopiesFramesIntoABufferList) {
    const SampleBuffer sample = interleavedStereo(10, 40);
    auto buffer = *AudioPCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true), 10);
    // Room in the destination is measured by its frame length, so this has to be set before the
    // copy: 6 frames of 4 bytes.
    buffer.setFrameLength(6);
    ASSERT_EQ(sample.copyPCMDataIntoAudioBufferList(2, 6, buffer.mutableAudioBufferList()), status::noErr);
    const auto* bytes = static_cast<const unsigned char*>(buffer.audioBufferList().buffers[0].data);
    EXPECT_EQ(bytes[0], 8);  // frame 2 starts at byte 8
    // Last byte of the copy: 8 + 23 = 31, the end of frame 7.
    EXPECT_EQ(bytes[23], 31);
    EXPECT_EQ(buffer.audioBufferList().buffers[0].dataByteSize, 24u);
}

TEST(SampleBuffer, CopyFailuresReportTheirStatus) {
    auto stereo = *AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, true);
    auto roomy = *AudioPCMBuffer::make(stereo, 20);
    roomy.setFrameLength(20);
    auto small = *AudioPCMBuffer::make(stereo, 4);
    small.setFrameLength(4);
    auto planar = *AudioPCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFormatInt16, 16000, 2, false), 10);
    planar.setFrameLength(10);

    // Destinations are borrowed pointers to the buffers above, and several cases share one, so the
    // loop marks the memory afresh each time.
    struct Case {
        const char* name;
        SampleBuffer sample;
        std::int64_t offset, frames;
        AudioPCMBuffer* into;
        OSStatus expected;
    };
    // Each case breaks one condition. Frames 5 to 10 run one past a sample of 10, and ten frames
    // of 4 bytes need 40 bytes where 39 are given.
    std::vector<Case> cases = {
        {"past the end", interleavedStereo(10, 40), 5, 6, &roomy, status::sampleBufferSampleIndexOutOfRange},
        {"negative offset", interleavedStereo(10, 40), -1, 2, &roomy, status::sampleBufferSampleIndexOutOfRange},
        {"destination too small", interleavedStereo(10, 40), 0, 10, &small, status::sampleBufferArrayTooSmall},
        {"wrong layout", interleavedStereo(10, 40), 0, 10, &planar, status::paramErr},
        {"data shorter than stated", interleavedStereo(10, 39), 0, 10, &roomy, status::sampleBufferInvalidSampleData},
        {"no format", SampleBuffer(std::nullopt, 10, std::vector<std::byte>(40)), 0, 10, &roomy,
         status::sampleBufferInvalidMediaFormat},
    };
    for (auto& c : cases) {
        // This marker must survive the call: a failing copy may not leave partial data at the
        // start of the destination.
        std::memset(c.into->mutableAudioBufferList().buffers[0].data, 0xAB, 4);
        EXPECT_EQ(c.sample.copyPCMDataIntoAudioBufferList(c.offset, c.frames, c.into->mutableAudioBufferList()),
                  c.expected)
            << c.name;
        EXPECT_EQ(static_cast<const unsigned char*>(c.into->audioBufferList().buffers[0].data)[0], 0xAB) << c.name;
    }
}

TEST(SampleBuffer, FromPCMBufferKeepsPlanesOneAfterAnother) {
    auto buffer = *AudioPCMBuffer::make(*AudioFormat::standard(16000, 2), 8);
    // Shorter than the capacity of 8, so the test also shows that unused frames stay out of the
    // sample.
    buffer.setFrameLength(3);
    for (int i = 0; i < 3; ++i) {
        buffer.floatChannelData()[0][i] = static_cast<float>(i);
        buffer.floatChannelData()[1][i] = static_cast<float>(10 + i);
    }
    const SampleBuffer sample = SampleBuffer::fromPCMBuffer(buffer);
    EXPECT_EQ(sample.numSamples(), 3);
    // 3 frames * 2 channels * 4 bytes; copying by capacity would give 64.
    ASSERT_EQ(sample.data().size(), 24u);
    float values[6];
    std::memcpy(values, sample.data().data(), sizeof values);
    EXPECT_EQ(values[2], 2.0f);
    // The second plane starts right after the three valid frames of the first, at index 3.
    EXPECT_EQ(values[3], 10.0f);
}
