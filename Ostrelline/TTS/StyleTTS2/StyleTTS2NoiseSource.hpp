#pragma once

#include <cstdint>
#include <vector>

#include "Ostrelline/Foundation/SplitMix64.hpp"

namespace ostrelline {

/// Seeded standard-normal noise for the diffusion sampler, the same on every
/// platform: SplitMix64 draws mapped to 53-bit doubles in [0, 1), two per
/// value through the cosine branch of Box-Muller in double precision, rounded
/// to single precision once. A plain value: a copy continues from the same
/// position.
class StyleTTS2NoiseSource {
public:
    /// The state seed 0 stands for.
    static constexpr std::uint64_t defaultSeed = 0xdeadbeefcafebabeULL;

    explicit StyleTTS2NoiseSource(std::uint64_t seed) : generator_{seed == 0 ? defaultSeed : seed} {}

    float nextGaussian();
    /// `count` successive values; a negative count stops the process.
    std::vector<float> nextGaussianArray(long long count);

    /// The generator state: every value advances it by two increments.
    std::uint64_t state() const { return generator_.state; }

private:
    double nextUniform();

    SplitMix64 generator_;
};

/// The Karras noise-level schedule.
namespace StyleTTS2DiffusionSchedule {

/// `numSteps` levels from sigmaMax down to sigmaMin (evenly spaced in
/// sigma^(1/rho)), then 0. Fewer than 2 steps stops the process.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace StyleTTS2DiffusionSchedule

}  // namespace ostrelline
