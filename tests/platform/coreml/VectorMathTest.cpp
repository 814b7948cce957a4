// The vector kernels behind exp, sigmoid, silu, tanh, softmax, the
// normalisations' moments, and the other activations' exponentials,
// logarithms and error functions against the C library, double-precision
// references and plain double sums,
// across lengths that leave vector tails and across the edges of the float
// range; the eight-lane kernels against the sixteen-lane ones bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/coreml/ops/VectorMath.hpp"

namespace {

using namespace coreml::mil::ops;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives n evenly spaced values from lo to hi, computed in float. The divisor is held at 1 or more,
// so a single element is simply lo instead of 0 / 0, and n = 0 gives an empty vector.
std::vector<float> ramp(int64_t n, float lo, float hi) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(std::max<int64_t>(n - 1, 1));
    return v;
}

// Compares with a relative bound of 3e-7, roughly two and a half float epsilons. Such a bound
// means nothing for NaN, infinity or zero, so those need a NaN, or an equal value, in return; the
// equality does not tell -0 from +0.
void expectClose(float actual, double expected, const std::string& context) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << context;
    } else if (std::isinf(expected) || expected == 0) {
        EXPECT_EQ(actual, expected) << context;
    } else {
        EXPECT_NEAR(actual, expected, 3e-7 * std::fabs(expected)) << context;
    }
}

// Runs four kernels over the same inputs and holds each to the double-precision library result.
// The odd lengths and the single element leave tails that do not fill a vector, and the edge list
// holds arguments on both sides of exp's overflow and underflow.
TEST(VectorMath, ExpSigmoidSiluAndTanhAgreeWithTheCLibrary) {
    struct Case {
        const char* name;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"ramp across the range", ramp(1001, -87.0f, 88.0f)},
        {"small arguments, odd length", ramp(37, -1e-3f, 1e-3f)},
        {"around tanh's switch between its two forms", ramp(203, -0.6f, 0.6f)},
        {"one element", {0.5f}},
        {"edges", {0.0f, -0.0f, 88.7f, 100.0f, -88.0f, -100.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f}},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<int64_t>(c.values.size());
        std::vector<float> e(c.values.size()), s(c.values.size()), si(c.values.size()), th(c.values.size());
        vectorExp(c.values.data(), e.data(), n);
        vectorSigmoid(c.values.data(), s.data(), n);
        vectorSilu(c.values.data(), si.data(), n);
        vectorTanh(c.values.data(), th.data(), n);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            const double x = c.values[i];
            const std::string at = std::string(c.name) + " at x = " + std::to_string(x);
            const double ex = std::exp(x);
            // Results below the smallest normal float come out as zero.
            expectClose(e[i], ex < std::numeric_limits<float>::min() ? 0.0 : (ex > std::numeric_limits<float>::max() ? kInf : ex), "exp " + at);
            // exp has already been checked for NaN by expectClose. The loop moves on here because
            // EXPECT_NEAR fails whenever one side is NaN.
            if (std::isnan(x)) {
                EXPECT_TRUE(std::isnan(th[i])) << "tanh " << at;
                continue;
            }
            EXPECT_NEAR(th[i], std::tanh(x), 4e-7 * std::fabs(std::tanh(x))) << "tanh " << at;
            // The bound is absolute, unlike tanh's relative one: far on the negative side sigmoid
            // tends to zero, and only closeness to zero is asked for there.
            EXPECT_NEAR(s[i], 1.0 / (1.0 + std::exp(-x)), 1e-6) << "sigmoid " << at;
            // Infinities are left out because the reference cannot express them: at -inf it is
            // -inf / inf, which is NaN, and at +inf the difference of two infinities is NaN too.
            if (std::isfinite(x)) {
                EXPECT_NEAR(si[i], x / (1.0 + std::exp(-x)), 1e-6 * std::max(1.0, std::fabs(x))) << "silu " << at;
            }
        }
    }
}

/// The double-precision values the activations' kernels approximate.
double geluExactReference(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }
/// 0.5·x·(1 + tanh(u)) written as x / (1 + exp(−2u)), which a double
/// evaluates without the cancellation of 1 + tanh(u) for negative x.
double geluTanhReference(double x) { return x / (1.0 + std::exp(-2.0 * std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x))); }
// x times the sigmoid of 1.702x, written as one fraction. At x = -inf it evaluates to -inf / inf,
// a NaN, so the test below puts in the limit itself.
double geluSigmoidReference(double x) { return x / (1.0 + std::exp(-1.702 * x)); }
// Equal to log(1 + exp(x)), but the exponential is taken of -|x| and so never exceeds 1. For x =
// 1000 this gives 1000, where the direct form would overflow to infinity.
double softplusReference(double x) { return std::max(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }

// Every kernel in the table runs over every case, and each element goes down one of three paths:
// NaN expected, infinity expected, or a finite value within that kernel's own bound. elu is tested
// separately at the end because it takes a scale as an extra parameter.
TEST(VectorMath, TranscendentalsAgreeWithDoublePrecisionWithinTheirStatedError) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN(), kMin = std::numeric_limits<float>::min();
    constexpr float kDenorm = std::numeric_limits<float>::denorm_min(), kMax = std::numeric_limits<float>::max();
    struct Case {
        const char* name;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"ramp over the activations' range", ramp(4001, -30.0f, 30.0f)},
        {"around the erf pieces' seam and the tanh switch", ramp(1003, -1.6f, 1.6f)},
        {"small arguments", ramp(41, -1e-4f, 1e-4f)},
        {"the exponentials' edges", ramp(401, -104.0f, -86.0f)},
        {"wide ramp", ramp(2001, -1e4f, 1e4f)},
        {"edges", {0.0f, -0.0f, kDenorm, -kDenorm, 3e-39f, -3e-39f, kMin, -kMin, 1e-30f, -1e-30f, 87.0f, 88.8f, -17.5f, 1e20f, -1e20f,
                   kMax, -kMax, kInf, -kInf, kNan}},
    };
    // Each kernel, its reference and its bound: |error| <= (relative +
    // 4e-7·|a|)·|exact| + absolute for the approximations' exponential's
    // argument a (values below the smallest normal come out as zero).
    const auto none = [](double) { return 0.0; };
    // The lambdas capture nothing, which is what lets them convert to plain function pointers
    // beside the named references. A kernel whose error does not grow with an exponential's
    // argument uses none, so only its fixed relative and absolute terms count.
    const struct {
        const char* name;
        void (*kernel)(const float*, float*, int64_t);
        double (*exact)(double);
        double relative, absolute;
        double (*argument)(double);
    } functions[] = {
        {"expm1", vectorExpm1, [](double x) { return std::expm1(x); }, 2.4e-7, 0, none},
        {"erf", vectorErf, [](double x) { return std::erf(x); }, 1.8e-7, 1.5e-45, none},
        {"softplus", vectorSoftplus, softplusReference, 4e-7, 1.2e-38, none},
        {"gelu exact", vectorGeluExact, geluExactReference, 1e-6, 1e-36, none},
        {"gelu tanh approximation", vectorGeluTanh, geluTanhReference, 1e-6, 1e-36,
         [](double x) { return std::fabs(2.0 * std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)); }},
        {"gelu sigmoid approximation", vectorGeluSigmoid, geluSigmoidReference, 1e-6, 1e-36, [](double x) { return 1.702 * std::fabs(x); }},
        {"log1p", vectorLog1p, [](double x) { return std::log1p(x); }, 2.4e-7, 0, none},
        {"log", vectorLog, [](double x) { return std::log(x); }, 2.4e-7, 0, none},
    };
    for (const auto& fn : functions) {
        for (const auto& c : cases) {
            const auto n = static_cast<int64_t>(c.values.size());
            // One element more than the kernel is told about, filled with -7, so that a tail
            // written as a whole vector shows up as a changed last element.
            std::vector<float> out(c.values.size() + 1, -7.0f);
            fn.kernel(c.values.data(), out.data(), n);
            EXPECT_EQ(out[c.values.size()], -7.0f) << fn.name << " wrote past the end";
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                const double x = c.values[i], y = out[i];
                double exact = fn.exact(x);
                // The gelu references multiply or divide infinities and give NaN at -inf, where
                // the true limit is zero, approached from below. A NaN input is not infinite, so
                // it still expects NaN.
                if (std::isinf(x) && std::string(fn.name).starts_with("gelu")) exact = x < 0 ? -0.0 : x;  // the limits
                const std::string at = std::string(fn.name) + ", " + c.name + " at x = " + std::to_string(x);
                if (std::isnan(exact)) {
                    EXPECT_TRUE(std::isnan(y)) << at << ": " << y;
                } else if (std::isinf(exact) || std::fabs(exact) > kMax) {
                    // A finite double above the largest float must come out as infinity:
                    // expm1(88.8) is about 3.7e38, past the float limit of about 3.4e38. The sign
                    // matters as well, since log(0) must be -inf.
                    EXPECT_EQ(y, exact > 0 ? kInf : -kInf) << at;
                } else {
                    // With an infinite x the argument would be infinite, and multiplied by an
                    // exact value of zero it would turn the bound into NaN, which no comparison
                    // satisfies.
                    const double a = std::isfinite(x) ? fn.argument(x) : 0.0;
                    // A relative error in an exponential's argument becomes a relative error of
                    // the result that grows with the argument's size. For the sigmoid form of gelu
                    // at x = -10, a is 17.02 and the allowance is 1e-6 + 4e-7 * 16.02, about
                    // 7.4e-6. Up to a = 1 nothing is added.
                    const double bound = (fn.relative + 4e-7 * std::max(0.0, a - 1.0)) * std::fabs(exact) + fn.absolute;
                    EXPECT_LE(std::fabs(y - exact), bound) << at << ": " << y << " against " << exact;
                }
                // The bound above accepts either zero, so the sign is checked apart. Only a zero
                // input counts; results that underflow to zero from other inputs are not held to a
                // sign.
                if (exact == 0 && x == 0) {
                    EXPECT_EQ(std::signbit(y), std::signbit(exact)) << at << ": the sign of zero";
                }
            }
        }
    }
    // elu, whose negative side is expm1 scaled.
    const auto values = ramp(999, -20.0f, 5.0f);
    std::vector<float> out(values.size());
    vectorElu(values.data(), 0.7f, out.data(), static_cast<int64_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The product is taken in double, but with the scale as 0.7f, the very value the kernel
        // receives. A double 0.7 would differ by its own rounding error and use up part of the
        // bound.
        const double x = values[i], exact = x > 0 ? x : 0.7f * std::expm1(x);
        EXPECT_LE(std::fabs(out[i] - exact), 3e-7 * std::fabs(exact)) << "elu at " << x;
    }
    // At -inf expm1 is -1, so the result is exactly minus the scale, here -2. The check for -0
    // accepts a zero of either sign.
    const float edges[] = {kNan, -kInf, kInf, -0.0f};
    float e[4];
    vectorElu(edges, 2.0f, e, 4);
    EXPECT_TRUE(std::isnan(e[0]));
    EXPECT_EQ(e[1], -2.0f);
    EXPECT_EQ(e[2], kInf);
    EXPECT_EQ(e[3], 0.0f);
}

TEST(VectorMath, SinAndCosAgreeWithTheCLibrary) {
    struct Case {
        const char* name;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"one period, odd length", ramp(1003, -3.2f, 3.2f)},
        {"up to the reduction's limit", ramp(20011, -8192.0f, 8192.0f)},
        {"tiny arguments", ramp(21, -1e-6f, 1e-6f)},
        {"beyond the limit and the edges", {8192.5f, -1e5f, 3e7f, 1e30f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.0f}},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<int64_t>(c.values.size());
        std::vector<float> sines(c.values.size()), cosines(c.values.size());
        vectorSin(c.values.data(), sines.data(), n);
        vectorCos(c.values.data(), cosines.data(), n);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            const float x = c.values[i];
            const std::string at = std::string(c.name) + " at x = " + std::to_string(x);
            // Past 8192 the demand changes from a small error to equality with the C library's
            // float overloads. The first value of the last case, 8192.5, lies just beyond that
            // limit.
            if (!std::isfinite(x) || std::fabs(x) > 8192.0f) {
                EXPECT_EQ(std::isnan(sines[i]), std::isnan(std::sin(x))) << at;
                // Infinite and NaN inputs have a NaN sine, for which the equality checks could not
                // hold, so only the NaN itself is compared.
                if (!std::isnan(sines[i])) {
                    EXPECT_EQ(sines[i], std::sin(x)) << at;
                    EXPECT_EQ(cosines[i], std::cos(x)) << at;
                }
                continue;
            }
            // The cast selects the double overload as reference. The bound is absolute because
            // sine and cosine cross zero within the ramps, where a relative bound would shrink to
            // nothing.
            EXPECT_NEAR(sines[i], std::sin(static_cast<double>(x)), 2.5e-7) << "sin " << at;
            EXPECT_NEAR(cosines[i], std::cos(static_cast<double>(x)), 2.5e-7) << "cos " << at;
        }
    }
    // Equality and EXPECT_NEAR both take -0 for +0, so the sign bit is read directly. y starts at
    // 1, whose sign bit is clear, so a kernel that writes nothing fails as well.
    EXPECT_EQ(std::signbit([] {
        float y = 1;
        const float x = -0.0f;
        vectorSin(&x, &y, 1);
        return y;
    }()), true);
}

TEST(VectorMath, SoftmaxPiecesHandleTailsInfinitiesAndNaN) {
    const auto row = ramp(19, -3.0f, 2.0f);
    EXPECT_EQ(vectorMax(row.data(), 19), 2.0f);
    // The maximum of no elements is -inf, the value that leaves any later maximum unchanged.
    EXPECT_EQ(vectorMax(row.data(), 0), -kInf);
    std::vector<float> withNan = row;
    // Of 19 elements the first 16 fill whole vectors, so index 17 puts the NaN in the tail, which
    // must pass it on too.
    withNan[17] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(vectorMax(withNan.data(), 19)));

    std::vector<float> out(19);
    double expected = 0;
    for (float x : row) expected += std::exp(static_cast<double>(x) - 2.0);
    // The kernel both stores exp(x - shift) for each element and returns their sum. Shifting by
    // the maximum, 2 here, makes the largest exponent 0, so no term exceeds 1; the first element,
    // -3, becomes exp(-5).
    EXPECT_NEAR(vectorExpShiftedSum(row.data(), 2.0f, out.data(), 19), expected, 1e-5);
    EXPECT_NEAR(out[0], std::exp(-5.0), 1e-7);

    // A masked position (-inf) contributes exactly nothing.
    std::vector<float> masked = {0.0f, -kInf, 1.0f};
    std::vector<float> e(3);
    EXPECT_NEAR(vectorExpShiftedSum(masked.data(), 1.0f, e.data(), 3), std::exp(-1.0) + 1.0, 1e-6);
    EXPECT_EQ(e[1], 0.0f);
}

TEST(VectorMath, MomentsMatchSequentialDoubleSums) {
    // Lengths around the vector width, a large offset (the variance must be
    // taken about the mean, not from squares), and a NaN.
    for (int64_t n : {1, 15, 16, 17, 33, 1024, 1027}) {
        auto v = ramp(n, -3.0f, 5.0f);
        // The multiplier runs through 1 to 7, so the values do not simply rise; they lie between
        // 979 and 1035, where the mean is large beside the spread.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1000.0f + v[i] * static_cast<float>(1 + i % 7);
        double sum = 0;
        for (float x : v) sum += x;
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (float x : v) squares += (x - mean) * (x - mean);
        double m = 0, var = 0;
        vectorMoments(v.data(), n, m, var);
        EXPECT_NEAR(m, mean, 1e-12 * std::fabs(mean)) << n;
        // The variance divides by n, not n - 1, so one element gives 0. Below a variance of 1 the
        // bound stays absolute, as a relative one would demand exactness at zero.
        EXPECT_NEAR(var, squares / static_cast<double>(n), 1e-9 * std::max(1.0, squares / static_cast<double>(n))) << n;
        // For n = 1 this is the only element. A single NaN must reach both the mean and the
        // variance.
        v[static_cast<std::size_t>(n / 2)] = std::numeric_limits<float>::quiet_NaN();
        vectorMoments(v.data(), n, m, var);
        EXPECT_TRUE(std::isnan(m) && std::isnan(var)) << n;
    }
}

TEST(VectorMath, NormalizeGivesTheBitsOfThePlainDoubleExpression) {
    // Lengths with and without a vector tail; values whose float result
    // rounds differently from a float computation; overflow to infinity and NaN.
    for (int64_t n : {0, 1, 7, 8, 9, 31, 1027}) {
        auto v = ramp(n, -40.0f, 70.0f);
        // Indices 1 to 3 are written, so the shorter lengths keep the plain ramp. 3.0e38 still
        // fits a float, but scaled by about 1.73 it reaches roughly 5.2e38 and must become
        // infinity when narrowed.
        if (n > 3) {
            v[1] = kInf;
            v[2] = std::numeric_limits<float>::quiet_NaN();
            v[3] = 3.0e38f;
        }
        const double mean = 1.2345678901, inv = 0.987654321, scale = 1.75, shift = -0.3;
        std::vector<float> out(v.size(), 0.0f);
        vectorNormalize(v.data(), n, mean, inv, scale, shift, out.data());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Each step is done in double and only the final cast rounds to float. The comparison
            // is exact, so the order of the multiplications matters: inv first, then scale.
            const float expected = static_cast<float>((v[i] - mean) * inv * scale + shift);
            if (std::isnan(expected)) EXPECT_TRUE(std::isnan(out[i])) << n << " at " << i;
            else EXPECT_EQ(out[i], expected) << n << " at " << i;
        }
    }
}

/// The bits of a float, every NaN as one value (the kernels keep NaN, not its payload).
uint32_t bitsOf(float x) {
    // All NaNs map to one pattern, so two of them compare equal although their payloads differ.
    // Zeros keep their signs and, unlike with ==, count as different.
    if (std::isnan(x)) return 0x7fc00000u;
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The same for doubles, picked by overload when means and variances are compared.
uint64_t bitsOf(double x) {
    if (std::isnan(x)) return 0x7ff8000000000000u;
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

TEST(VectorMath, EightLanesGiveTheBitsOfSixteen) {
    // The AVX2 kernels repeat the AVX-512 ones' clamps, polynomials, lanes
    // and order of sums: every result the same bits, at every length (whole
    // vectors, tails of one to fifteen) and across the float range.
    using platform::dsp::InstructionSet;
    // Must come before any wide kernel runs, since AVX-512 instructions fault on a processor
    // without them.
    if (platform::dsp::processorInstructionSet() < InstructionSet::avx512) GTEST_SKIP() << "no AVX-512 to compare with";
    const VectorKernels& wide = vectorKernels(InstructionSet::avx512);
    const VectorKernels& narrow = vectorKernels(InstructionSet::avx2);
    // This ramp has to stay first and keep its 2000 elements: the softmax scores further down are
    // drawn by index from exactly this range.
    std::vector<float> values = ramp(2000, -100.0f, 100.0f);
    for (float x : ramp(300, -0.6f, 0.6f)) values.push_back(x);  // tanh's switch, sin's small arguments
    for (float x : ramp(300, -87.5f, -87.0f)) values.push_back(x);  // exp's smallest normal results
    for (float x : ramp(300, 88.5f, 88.8f)) values.push_back(x);   // and its largest
    for (float x : ramp(300, 0.0f, 2.0f)) values.push_back(x);     // the logarithm's and erf's seams
    for (float x : {3e-39f, -3e-39f, std::numeric_limits<float>::min(), 1e-20f, -1.0f, -0.999f}) values.push_back(x);  // subnormals, log1p's pole
    for (float x : ramp(500, -9000.0f, 9000.0f)) values.push_back(x);  // the sine's reduction up to its limit and beyond
    for (float x : {0.0f, -0.0f, 88.72283935546875f, 88.7228394f, -87.3365447505531f, -87.3365479f, 1e-30f, -1e-30f, 1e30f, kInf, -kInf,
                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()})
        values.push_back(x);
    using Unary = void (*)(const float*, float*, int64_t);
    const struct {
        const char* name;
        Unary wide, narrow;
    } unary[] = {{"exp", wide.exp, narrow.exp},       {"sigmoid", wide.sigmoid, narrow.sigmoid}, {"silu", wide.silu, narrow.silu},
                 {"tanh", wide.tanh, narrow.tanh},    {"sin", wide.sin, narrow.sin},             {"cos", wide.cos, narrow.cos},
                 {"expm1", wide.expm1, narrow.expm1}, {"log", wide.log, narrow.log},             {"log1p", wide.log1p, narrow.log1p},
                 {"erf", wide.erf, narrow.erf},       {"softplus", wide.softplus, narrow.softplus},
                 {"gelu exact", wide.geluExact, narrow.geluExact},
                 {"gelu tanh approximation", wide.geluTanh, narrow.geluTanh},
                 {"gelu sigmoid approximation", wide.geluSigmoid, narrow.geluSigmoid}};
    for (const int64_t n : {1, 7, 8, 9, 15, 16, 17, 31, 33, static_cast<int>(values.size())}) {
        SCOPED_TRACE("length " + std::to_string(n));
        // Shorter runs start at different places in the values.
        const float* in = values.data() + (n < 100 ? 1990 + n : 0);
        // Both buffers have one spare element with the same filler. The loops that run to i <= n
        // compare it too, so a write past the end by one kernel alone is noticed.
        std::vector<float> a(static_cast<std::size_t>(n) + 1, -1.0f), b(static_cast<std::size_t>(n) + 1, -1.0f);
        for (const auto& op : unary) {
            op.wide(in, a.data(), n);
            op.narrow(in, b.data(), n);
            for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << op.name << " at x = " << in[i] << " (element " << i << ")";
        }
        wide.elu(in, 0.7f, a.data(), n);
        narrow.elu(in, 0.7f, b.data(), n);
        for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "elu at x = " << in[i];
        EXPECT_EQ(bitsOf(wide.max(in, n)), bitsOf(narrow.max(in, n))) << "max";
        // The softmax's pieces over finite scores (an infinite one makes every sum infinite or NaN).
        std::vector<float> scores(in, in + n);
        for (float& x : scores)
            if (!std::isfinite(x)) x = 1.0f;
        // One shift goes to both kernels, so a difference in the sums can only come from the
        // exponentials or the order of adding.
        const float shift = narrow.max(scores.data(), n);
        EXPECT_EQ(bitsOf(wide.expShiftedSum(scores.data(), shift, a.data(), n)), bitsOf(narrow.expShiftedSum(scores.data(), shift, b.data(), n)))
            << "exp shifted sum";
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "exp shifted at " << i;
        double meanA, varianceA, meanB, varianceB;
        // The finite scores are used here as well: a single NaN would make both results NaN, which
        // bitsOf treats as equal, and the comparison would show nothing.
        wide.moments(scores.data(), n, meanA, varianceA);
        narrow.moments(scores.data(), n, meanB, varianceB);
        EXPECT_EQ(bitsOf(meanA), bitsOf(meanB)) << "mean";
        EXPECT_EQ(bitsOf(varianceA), bitsOf(varianceB)) << "variance";
        wide.normalize(in, n, 1.2345678901, 0.987654321, 1.75, -0.3, a.data());
        narrow.normalize(in, n, 1.2345678901, 0.987654321, 1.75, -0.3, b.data());
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "normalize at " << i;
        wide.scale(in, 0.3f, a.data(), n);
        narrow.scale(in, 0.3f, b.data(), n);
        for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "scale at " << i;
        wide.subtract(in, 1.7f, a.data(), n);
        narrow.subtract(in, 1.7f, b.data(), n);
        for (int64_t i = 0; i <= n; ++i) ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "subtract at " << i;
    }
    // Softmax down columns: a block of `width` columns of six rows, spaced
    // wider than the block, whole vectors and tails of both lane widths and
    // of the double sums; once into another tensor and once in place, the
    // columns between blocks left alone.
    for (const int64_t width : {int64_t{1}, int64_t{7}, int64_t{8}, int64_t{9}, int64_t{17}, int64_t{37}, kSoftmaxColumns}) {
        constexpr int64_t kRows = 6;
        // Leaves five columns after each block that belong to no softmax, so writes beyond width
        // can be seen.
        const int64_t stride = width + 5;
        std::vector<float> scores(static_cast<std::size_t>(kRows * stride));
        // Stepping by 37, which shares no factor with 2000, scatters neighbouring scores over the
        // first ramp; halving keeps them within -50 to 50 and finite.
        for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = values[(i * 37) % 2000] * 0.5f;
        for (const bool logarithm : {false, true}) {
            SCOPED_TRACE("width " + std::to_string(width) + (logarithm ? ", log-softmax" : ", softmax"));
            // inPlace is copied afresh for each mode, because the call below overwrites its own
            // input.
            std::vector<float> a(scores.size(), -1.0f), b(scores.size(), -1.0f), inPlace = scores;
            wide.softmaxColumns(scores.data(), a.data(), kRows, stride, width, logarithm);
            narrow.softmaxColumns(scores.data(), b.data(), kRows, stride, width, logarithm);
            narrow.softmaxColumns(inPlace.data(), inPlace.data(), kRows, stride, width, logarithm);
            for (std::size_t i = 0; i < scores.size(); ++i) {
                ASSERT_EQ(bitsOf(a[i]), bitsOf(b[i])) << "element " << i;
                // i % stride is the column. With width 7 the stride is 12, so element 20 is row 1,
                // column 8, outside the block, and must still hold its original score. Inside the
                // block, b serves as the expected result.
                ASSERT_EQ(bitsOf(inPlace[i]), bitsOf(static_cast<int64_t>(i) % stride < width ? b[i] : scores[i])) << "in place, element " << i;
                // Checking b is enough: a has just been found equal to it, so the filler is intact
                // in both.
                if (static_cast<int64_t>(i) % stride >= width) {
                    ASSERT_EQ(b[i], -1.0f) << "outside the block, element " << i;
                }
            }
        }
    }
}

}  // namespace
