// The reproducible generator of the PocketTTS flow noise.
#include "Ostrelline/TTS/PocketTTS/SeededRNG.hpp"

#include "Ostrelline/Foundation/SplitMix64.hpp"

namespace ostrelline {

namespace {

// Turns a 64-bit seed into a repeatable stream of integers and floats. The bounded draw and the
// float both go through the 64-bit draw, which advances the shared state, so the order of calls
// decides the values.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
    SplitMix64 seeding{seed};
    for (auto& word : state) word = seeding.next();
}

std::uint64_t SeededRNG::next() {
    auto& [s0, s1, s2, s3] = state;
    const std::uint64_t result = rotl(s1 * 5, 7) * 9;
    const std::uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

std::uint32_t SeededRNG::next(std::uint32_t upperBound) {
    auto draw = [this] { return static_cast<std::uint32_t>(next()); };
    std::uint64_t m = static_cast<std::uint64_t>(draw()) * upperBound;
    if (static_cast<std::uint32_t>(m) < upperBound) {
        // 2^32 mod upperBound by unsigned wraparound: 6 for a bound of 10, so low halves under 6
        // are redrawn to keep results equally likely.
        const std::uint32_t t = (0u - upperBound) % upperBound;
        while (static_cast<std::uint32_t>(m) < t) m = static_cast<std::uint64_t>(draw()) * upperBound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::uniformClosed() {
    const std::uint32_t r = next((1u << 24) + 1);
    return static_cast<float>(r) * 0x1p-24f;
}

}  // namespace ostrelline
