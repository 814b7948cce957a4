/*
 * Checks the bytes of a WAV file built in memory from float samples: the 44-byte header, the
 * conversion to 16-bit integers and the sample rates that are refused. Small readers pick
 * little-endian numbers and four-letter tags out of the byte vector at fixed offsets. They do no
 * bounds check, so a test asserts the size first or knows it from its input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Ostrelline/Foundation/AudioWAV.hpp"

using ostrelline::AudioWAV;

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& d, std::size_t at) {
    // The top byte is widened to unsigned first, since shifting a value of 128 or more by 24 would
    // not fit a signed int.
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
std::int16_t sample(const std::vector<std::uint8_t>& d, std::size_t index) {
    return static_cast<std::int16_t>(u16(d, 44 + 2 * index));
}
std::string tag(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(d.data() + at), 4);
}

}  // namespace

TEST(AudioWAV, HeaderFields) {
    for (bool normalize : {false, true}) {
        auto empty = AudioWAV::data({}, 16000, normalize);
        ASSERT_EQ(empty.size(), 44u);
        // The size at offset 4 leaves out the first 8 bytes: 44 - 8 = 36 here, 50 - 8 = 42 with
        // three samples.
        EXPECT_EQ(u32(empty, 4), 36u);
        EXPECT_EQ(u32(empty, 40), 0u);
    }
    auto d = AudioWAV::data({0.1f, 0.2f, 0.3f}, 24000.9, false);
    ASSERT_EQ(d.size(), 50u);
    EXPECT_EQ(tag(d, 0), "RIFF");
    EXPECT_EQ(u32(d, 4), 42u);
    EXPECT_EQ(tag(d, 8), "WAVE");
    EXPECT_EQ(tag(d, 12), "fmt ");
    EXPECT_EQ(u32(d, 16), 16u);
    EXPECT_EQ(u16(d, 20), 1u);
    EXPECT_EQ(u16(d, 22), 1u);
    EXPECT_EQ(u32(d, 24), 24000u);  // truncated
    EXPECT_EQ(u32(d, 28), 48001u);  // twice the rate, then truncated
    EXPECT_EQ(u16(d, 32), 2u);
    EXPECT_EQ(u16(d, 34), 16u);
    EXPECT_EQ(tag(d, 36), "data");
    EXPECT_EQ(u32(d, 40), 6u);
}

TEST(AudioWAV, QuantisationAndNormalisation) {
    // The peak 0.5 is scaled to 1, so -0.25 becomes -0.5; times 32767 that is -16383.5, cut toward
    // zero.
    auto normalized = AudioWAV::data({0.5f, -0.25f}, 24000, true);
    EXPECT_EQ(sample(normalized, 0), 32767);
    EXPECT_EQ(sample(normalized, 1), -16383);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto raw = AudioWAV::data({1.7f, -3.0f, -1.0f, 0.99999f, 0.0f, -0.5f, nan, 1.0f}, 24000, false);
    // Values are held to the range -1 to 1 before scaling, so -3.0 gives -32767, not -32768.
    // 0.99999 gives 32766.67, cut to 32766, and NaN comes out as full scale.
    const std::int16_t expected[] = {32767, -32767, -32767, 32766, 0, -16383, 32767, 32767};
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(sample(raw, i), expected[i]) << i;

    auto zeros = AudioWAV::data({0.0f, 0.0f}, 24000, true);
    EXPECT_EQ(sample(zeros, 0), 0);
    EXPECT_EQ(sample(zeros, 1), 0);
}

TEST(AudioWAV, RatesOutsideTheHeaderAreRefused) {
    // 2147483648 fits the 32-bit rate field, but the byte rate is twice that, 4294967296, and does
    // not. One less gives 4294967294, the largest case accepted below.
    for (double rate : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 4294967296.0, 2147483648.0}) {
        try {
            AudioWAV::data({0.0f}, rate, false);
            ADD_FAILURE() << rate;
        } catch (const AudioWAV::EncodingError& e) {
            EXPECT_EQ(e.kind(), AudioWAV::EncodingError::Kind::invalidSampleRate);
        }
    }
    EXPECT_EQ(u32(AudioWAV::data({}, 2147483647.0, false), 28), 4294967294u);
}
