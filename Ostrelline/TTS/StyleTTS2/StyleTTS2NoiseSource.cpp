// Seeded Gaussian noise of the StyleTTS2 sampler and the Karras schedule.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <cstddef>

#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

namespace {
/// The smallest positive normal double, 2^-1022.
constexpr double smallestNormal = 2.2250738585072014e-308;
constexpr double twoPi = 6.283185307179586;
}  // namespace

double StyleTTS2NoiseSource::nextUniform() {
    // Keeps the top 53 bits, as many as a double holds exactly. The largest result is 1 - 2^-53,
    // so 1 is never returned.
    return static_cast<double>(generator_.next() >> 11) * 0x1.0p-53;
}

float StyleTTS2NoiseSource::nextGaussian() {
    double u1 = nextUniform();
    // ln(0) would make the radius infinite; with this floor it is at most about 37.6.
    if (u1 <= 0) u1 = smallestNormal;
    // The radius draw comes first and the angle draw second. Swapping them would change the values
    // a seed gives.
    double u2 = nextUniform();
    if (u2 <= 0) u2 = smallestNormal;
    const double r = std::sqrt(-2.0 * std::log(u1));
    return static_cast<float>(r * std::cos(twoPi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(long long count) {
    VELMORA_PRECONDITION(count >= 0, "StyleTTS2 noise: the value count cannot be negative");
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& value : values) value = nextGaussian();
    return values;
}

std::vector<double> StyleTTS2DiffusionSchedule::karrasSigmas(int numSteps, double sigmaMin, double sigmaMax,
                                                             double rho) {
    VELMORA_PRECONDITION(numSteps >= 2, "StyleTTS2 schedule: at least 2 steps are needed");
    const double inverseRho = 1.0 / rho;
    const double a = std::pow(sigmaMax, inverseRho);
    const double b = std::pow(sigmaMin, inverseRho);
    std::vector<double> sigmas;
    sigmas.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int i = 0; i < numSteps; ++i) {
        // The divisor is why at least 2 steps are required. With sigmaMax 9, sigmaMin 1, rho 2 and
        // 3 steps, the roots run 3, 2, 1 and the levels are 9, 4, 1, followed by the final 0.
        const double t = static_cast<double>(i) / static_cast<double>(numSteps - 1);
        sigmas.push_back(std::pow(a + (b - a) * t, rho));
    }
    sigmas.push_back(0.0);
    return sigmas;
}

}  // namespace ostrelline
