#pragma once

#include <array>
#include <cstdint>

namespace ostrelline {

/// The reproducible generator of the PocketTTS flow noise: xoshiro256**
/// seeded with four SplitMix64 outputs. Equal seeds give equal sequences.
struct SeededRNG {
    explicit SeededRNG(std::uint64_t seed);

    std::uint64_t next();
    /// A value from 0 to bound - 1 by Lemire's nearly divisionless method on
    /// the low 32 bits of `next()`.
    std::uint32_t next(std::uint32_t upperBound);
    /// A float from 0 to 1, both included (r / 2^24 for r from 0 to 2^24).
    float uniformClosed();

    std::array<std::uint64_t, 4> state{};
};

}  // namespace ostrelline
