/*
 * Compares the FFT with a direct evaluation of the Fourier sum, in float and double, through both
 * the split real/imaginary and the interleaved in-place forms of forward(). A second test has many
 * threads share one transform while they create others of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/dsp/FFT.hpp"

using platform::dsp::ComplexFFT;

namespace {

// The reference, quadratic in n and computed in double for either input type. im must be at least
// as long as re.
template <typename T>
std::vector<std::complex<double>> naiveDFT(const std::vector<T>& re, const std::vector<T>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t j = 0; j < n; ++j) {
            // Reducing k * j modulo n leaves the root of unity unchanged but keeps the angle small
            // and accurate: for n = 1000 and k = j = 999, 998001 becomes 1.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            sum += std::complex<double>(re[j], im[j]) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

template <typename T>
void checkAgainstNaive(std::size_t n, double tolerance) {
    auto fft = ComplexFFT<T>::make(n);
    ASSERT_TRUE(fft) << n;
    // One extra element so that offset arrays test unaligned data as well.
    std::vector<T> reIn(n + 1), imIn(n + 1), reOut(n + 1), imOut(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
        reIn[i] = static_cast<T>(std::sin(0.37 * static_cast<double>(i)) + 0.1 * static_cast<double>(i % 5));
        imIn[i] = static_cast<T>(std::cos(1.3 * static_cast<double>(i)) * 0.5);
    }
    for (std::size_t offset : {0u, 1u}) {
        std::vector<T> re(reIn.begin() + offset, reIn.begin() + offset + n), im(imIn.begin() + offset, imIn.begin() + offset + n);
        const auto expected = naiveDFT(re, im);
        fft->forward(reIn.data() + offset, imIn.data() + offset, reOut.data() + offset, imOut.data() + offset);
        std::vector<std::complex<T>> inPlace(n);
        for (std::size_t i = 0; i < n; ++i) inPlace[i] = {re[i], im[i]};
        fft->forward(inPlace.data(), inPlace.data());
        double magnitude = 0;
        for (std::size_t i = 0; i < n; ++i) magnitude += std::abs(re[i]) + std::abs(im[i]);
        // The sum of all input magnitudes bounds the size of any bin, so the tolerance is relative
        // to the data and grows with the length.
        const double scale = tolerance * magnitude;
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_NEAR(reOut[k + offset], expected[k].real(), scale) << n << " bin " << k;
            ASSERT_NEAR(imOut[k + offset], expected[k].imag(), scale) << n << " bin " << k;
            ASSERT_NEAR(inPlace[k].real(), expected[k].real(), scale) << n << " bin " << k;
            ASSERT_NEAR(inPlace[k].imag(), expected[k].imag(), scale) << n << " bin " << k;
        }
    }
}

}  // namespace

TEST(ComplexFFT, MatchesTheDefinitionForAnyLength) {
    // A mix of powers of two, composite lengths and the primes 7 and 1009, plus the trivial length
    // 1.
    for (std::size_t n : {1u, 2u, 7u, 400u, 512u, 1000u, 1009u}) {
        checkAgainstNaive<float>(n, 1e-6);
        checkAgainstNaive<double>(n, 1e-13);
    }
    EXPECT_FALSE(ComplexFFT<float>::make(0));
}

TEST(ComplexFFT, PlansAndTransformsFromManyThreadsAtOnce) {
    auto shared = ComplexFFT<float>::make(256);
    ASSERT_TRUE(shared);
    std::vector<std::thread> threads;
    // One slot per thread, so no lock is needed. The assertions wait until after the joins.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives them thanks to the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Each thread plans its own length, 64 to 71, while others are planning or
                // transforming.
                auto own = ComplexFFT<double>::make(64 + static_cast<std::size_t>(t));
                if (!own) ++failures[t];
                std::vector<float> re(256, 0.0f), im(256, 0.0f), outRe(256), outIm(256);
                re[0] = 1.0f;  // an impulse: every bin is 1
                shared->forward(re.data(), im.data(), outRe.data(), outIm.data());
                // Exact comparison, since the impulse sits at index 0, where every twiddle factor
                // is 1.
                for (int k = 0; k < 256; ++k)
                    if (outRe[k] != 1.0f || outIm[k] != 0.0f) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}
