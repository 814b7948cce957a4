#pragma once

#include <cstdint>

namespace ostrelline {

/// The published SplitMix64 generator: one 64-bit state that advances by the
/// golden-ratio increment before each draw, followed by the standard output mix.
/// The synthesis engines seed their noise and sampling with it; how a seed
/// becomes the state and how draws become uniform or Gaussian values is each
/// engine's own.
struct SplitMix64 {
    static constexpr std::uint64_t increment = 0x9e3779b97f4a7c15ULL;

    /// The output mix alone, for callers that derive values from a counter.
    static constexpr std::uint64_t mix(std::uint64_t z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    constexpr std::uint64_t next() {
        state += increment;
        return mix(state);
    }

    std::uint64_t state = 0;
};

}  // namespace ostrelline
