#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dsp/Float16.hpp"

using platform::dsp::floatToHalf;
using platform::dsp::halfToFloat;

namespace {

float bitsToFloat(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Exhaustive reference: the nearest half by comparing neighbours in double.
uint16_t referenceHalf(float f) {
    if (std::isnan(f)) return 0x7E00;
    const double target = f;
    uint16_t best = 0;
    double bestError = std::numeric_limits<double>::infinity();
    const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    for (uint32_t h = 0; h <= 0x7C00; ++h) {
        const double v = std::fabs(static_cast<double>(halfToFloat(static_cast<uint16_t>(h))));
        double error = std::fabs(std::fabs(target) - v);
        if (h == 0x7C00) error = std::fabs(target) >= 65520.0 ? 0 : std::numeric_limits<double>::infinity();
        if (error < bestError || (error == bestError && (h & 1) == 0)) {
            bestError = error;
            best = static_cast<uint16_t>(h);
        }
    }
    return sign | best;
}

}  // namespace

TEST(Float16, EveryHalfRoundTripsThroughFloat) {
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float f = halfToFloat(static_cast<uint16_t>(h));
        if (std::isnan(f)) continue;
        EXPECT_EQ(floatToHalf(f), h) << std::hex << h;
    }
}

TEST(Float16, RoundsToNearestEven) {
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},                       // rounds to infinity
        {1.0f + 1.0f / 2048.0f, 0x3C00},          // tie between 1 and next: even (1)
        {1.0f + 3.0f / 2048.0f, 0x3C02},          // tie: even upwards
        {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},          // half of it: tie to even zero
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},          // smallest normal
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-0.0f, 0x8000},
    };
    for (const auto& c : cases) EXPECT_EQ(floatToHalf(c.value), c.half) << c.value;
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
}

TEST(Float16, MatchesNearestNeighbourSearchOnSampledFloats) {
    // Dense sampling of the subnormal/normal boundary and of mantissa ties.
    for (uint32_t bits = 0x33000000u; bits < 0x47800000u; bits += 0x0003FF1u) {
        const float f = bitsToFloat(bits);
        ASSERT_EQ(floatToHalf(f), referenceHalf(f)) << std::hexfloat << f;
    }
}

TEST(Float16, BulkConversionsMatchTheElementFunctionsBitForBit) {
    // Floats sampled over the whole bit range (NaN payloads, infinities,
    // subnormals, ties) in runs that are not a multiple of the vector width.
    std::vector<float> floats;
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 0x000FFF1Bull) floats.push_back(bitsToFloat(static_cast<uint32_t>(bits)));
    for (uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7F800001u, 0x7FC00001u, 0xFFBFFFFFu, 0x477FEFFFu, 0x477FF000u, 0x33000000u,
                          0x33000001u, 0x38800000u, 0x387FFFFFu, 0x3F801000u, 0x3F803000u})
        floats.push_back(bitsToFloat(bits));
    floats.push_back(0.5f);  // an odd count
    std::vector<uint16_t> halves(floats.size());
    platform::dsp::floatToHalf(floats.data(), halves.data(), floats.size());
    std::vector<float> rounded = floats;
    platform::dsp::roundToHalf(rounded.data(), rounded.size());
    std::vector<uint16_t> everyHalf(0x10000);
    for (uint32_t h = 0; h < 0x10000; ++h) everyHalf[h] = static_cast<uint16_t>(h);
    std::vector<float> widened(everyHalf.size());
    platform::dsp::halfToFloat(everyHalf.data(), widened.data(), everyHalf.size() - 3);  // and a tail of three
    platform::dsp::halfToFloat(everyHalf.data() + everyHalf.size() - 3, widened.data() + everyHalf.size() - 3, 3);
    auto bitsOf = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    };
    for (std::size_t i = 0; i < floats.size(); ++i) {
        ASSERT_EQ(halves[i], floatToHalf(floats[i])) << std::hex << bitsOf(floats[i]);
        ASSERT_EQ(bitsOf(rounded[i]), bitsOf(platform::dsp::roundToHalf(floats[i]))) << std::hex << bitsOf(floats[i]);
    }
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const float expected = halfToFloat(static_cast<uint16_t>(h));
        // A signalling NaN may come out quiet (what the conversion instructions do).
        if (std::isnan(expected)) ASSERT_EQ(bitsOf(widened[h]) | 0x00400000u, bitsOf(expected) | 0x00400000u) << std::hex << h;
        else ASSERT_EQ(bitsOf(widened[h]), bitsOf(expected)) << std::hex << h;
    }
}

TEST(Float16, RoundingRunsOfEveryShortLengthTouchOnlyTheirValues) {
    // Runs of 0 to 33 values at an unaligned start, between neighbours that no half represents.
    for (std::size_t n = 0; n <= 33; ++n) {
        std::vector<float> values(n + 6);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + 0.0001f * static_cast<float>(i + 1);
        const std::vector<float> before = values;
        platform::dsp::roundToHalf(values.data() + 3, n);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const bool inside = i >= 3 && i < 3 + n;
            ASSERT_EQ(values[i], inside ? platform::dsp::roundToHalf(before[i]) : before[i]) << "run " << n << ", value " << i;
        }
    }
}
