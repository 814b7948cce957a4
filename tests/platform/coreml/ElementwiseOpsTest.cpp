// Element-wise ops, activations and softmax against naive references.

#include <cmath>

#include "platform/dsp/Float16.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

/// Row-major broadcast reference.
std::vector<float> broadcastRef(const std::vector<int64_t>& a, const std::vector<float>& av, const std::vector<int64_t>& b,
                                const std::vector<float>& bv, std::vector<int64_t>& out,
                                const std::function<float(float, float)>& fn) {
    // Computes the output shape into out and then each element by itself, straight from the
    // broadcast rule, so it can serve as a reference for any rank. The two shapes must be able to
    // broadcast, as nothing here checks it.
    const std::size_t r = std::max(a.size(), b.size());
    out.assign(r, 1);
    // Aligns a shape to the right and reads missing leading axes as 1: for {2, 1} at rank 3 the
    // sizes are 1, 2, 1.
    auto dim = [&](const std::vector<int64_t>& s, std::size_t i) { return i + s.size() >= r ? s[i + s.size() - r] : 1; };
    for (std::size_t i = 0; i < r; ++i) out[i] = std::max(dim(a, i), dim(b, i));
    std::vector<float> result(static_cast<std::size_t>(count(out)));
    std::vector<int64_t> idx(r, 0);
    // Turns the flat position into one index per axis, the last axis first. In an output of {4, 2,
    // 3}, position 7 gives the indices {1, 0, 1}.
    for (std::size_t k = 0; k < result.size(); ++k) {
        int64_t rem = static_cast<int64_t>(k);
        for (std::size_t i = r; i-- > 0;) {
            idx[i] = rem % out[i];
            rem /= out[i];
        }
        // Maps the output index back into one operand; an axis of size 1 adds nothing, which
        // repeats its values. For the indices {1, 0, 1}, shape {4, 1, 3} gives offset 4 and shape
        // {2, 1} gives offset 0.
        auto offset = [&](const std::vector<int64_t>& s) {
            int64_t o = 0;
            for (std::size_t i = 0; i < r; ++i) {
                const int64_t d = dim(s, i);
                if (i + s.size() >= r) o = o * d + (d == 1 ? 0 : idx[i]);
            }
            return o;
        };
        result[k] = fn(av[static_cast<std::size_t>(offset(a))], bv[static_cast<std::size_t>(offset(b))]);
    }
    return result;
}

// An op with its scalar reference. The comparison flag selects bool as the output type in place of
// fp32, and the reference states truth as 1 or 0.
struct BinaryCase {
    const char* op;
    std::function<float(float, float)> fn;
    bool comparison;
};

}  // namespace

TEST(ElementwiseOps, BinaryFloatOpsBroadcast) {
    const BinaryCase cases[] = {
        {"add", [](float a, float b) { return a + b; }, false},
        {"sub", [](float a, float b) { return a - b; }, false},
        {"mul", [](float a, float b) { return a * b; }, false},
        {"real_div", [](float a, float b) { return a / b; }, false},
        {"floor_div", [](float a, float b) { return std::floor(a / b); }, false},
        {"mod", [](float a, float b) { return a - std::floor(a / b) * b; }, false},
        {"pow", [](float a, float b) { return std::pow(std::fabs(a), b); }, false},
        {"maximum", [](float a, float b) { return std::max(a, b); }, false},
        {"minimum", [](float a, float b) { return std::min(a, b); }, false},
        {"equal", [](float a, float b) { return a == b ? 1.0f : 0.0f; }, true},
        {"not_equal", [](float a, float b) { return a != b ? 1.0f : 0.0f; }, true},
        {"greater", [](float a, float b) { return a > b ? 1.0f : 0.0f; }, true},
        {"greater_equal", [](float a, float b) { return a >= b ? 1.0f : 0.0f; }, true},
        {"less", [](float a, float b) { return a < b ? 1.0f : 0.0f; }, true},
        {"less_equal", [](float a, float b) { return a <= b ? 1.0f : 0.0f; }, true},
    };
    // Equal shapes, a missing leading axis, both operands stretched at once ({4, 1, 3} with {2, 1}
    // gives {4, 2, 3}), and scalars on either side.
    const std::pair<std::vector<int64_t>, std::vector<int64_t>> shapes[] = {
        {{2, 3}, {2, 3}}, {{2, 3}, {3}}, {{4, 1, 3}, {2, 1}}, {{}, {2, 2}}, {{1}, {}},
    };
    Runner runner;
    for (const auto& c : cases) {
        for (const auto& [sa, sb] : shapes) {
            // Values from 0.5 to 3 keep the divisors away from zero and the bases of pow positive.
            auto av = randomValues(count(sa), 1, 0.5f, 3.0f), bv = randomValues(count(sb), 2, 0.5f, 3.0f);
            // Two random arrays would hardly ever hold equal values, so without this pair equal
            // would be tested on false results alone and not_equal on true ones.
            if (std::string(c.op) == "equal" || std::string(c.op) == "not_equal") bv[0] = av[0];
            std::vector<int64_t> out;
            const auto expected = broadcastRef(sa, av, sb, bv, out, c.fn);
            auto y = runner.op(c.op, {{"x", "fp32", sa, av}, {"y", "fp32", sb, bv}}, {}, c.comparison ? "bool" : "fp32", out);
            ASSERT_TRUE(y) << c.op;
            EXPECT_EQ(y->shape(), out) << c.op;
            expectNear(*y, expected, 1e-5f, c.op);
        }
    }
}

TEST(ElementwiseOps, IntegerArithmeticFloorsAndWraps) {
    Runner runner;
    // The values are given as floats, and 2^30 is a power of two, so it arrives as an exact
    // integer.
    const std::vector<float> a = {-7, 7, -7, 1073741824.0f}, b = {2, -2, 3, 1073741824.0f};
    struct Case {
        const char* op;
        std::vector<float> expected;
    };
    // Division rounds down and mod takes the sign of the divisor: -7 / 2 = -3.5 gives -4, and -7 -
    // (-4 · 2) = 1; for 7 and -2 the results are -4 and -1. Multiplying 2^30 by itself gives 2^60,
    // whose low 32 bits are 0. In pow, 7^-2 is 1/49 and becomes 0.
    const Case cases[] = {
        {"floor_div", {-4, -4, -3, 1}},
        {"mod", {1, -1, 2, 0}},
        {"add", {-5, 5, -4, -2147483648.0f}},  // wraps
        {"mul", {-14, -14, -21, 0}},
        {"pow", {49, 0, -343, 0}},
    };
    for (const auto& c : cases) {
        auto y = runner.op(c.op, {{"x", "int32", {4}, a}, {"y", "int32", {4}, b}}, {}, "int32", {4});
        EXPECT_EQ(y->dataType(), MLMultiArrayDataType::int32);
        expectNear(*y, c.expected, 0, c.op);
    }
    // An integer has no infinity to return, so a zero divisor must end in an error.
    auto div0 = [&] { runner.op("floor_div", {{"x", "int32", {1}, {1}}, {"y", "int32", {1}, {0}}}, {}, "int32", {1}); };
    EXPECT_THROW(div0(), coreml::MLModelError);
}

TEST(ElementwiseOps, LogicalOps) {
    Runner runner;
    const std::vector<float> a = {0, 0, 1, 1}, b = {0, 1, 0, 1};
    const std::pair<const char*, std::vector<float>> cases[] = {
        {"logical_and", {0, 0, 0, 1}}, {"logical_or", {0, 1, 1, 1}}, {"logical_xor", {0, 1, 1, 0}}};
    for (const auto& [op, expected] : cases) {
        // The operands come in as int32 and become bool inside the program, and the results are
        // cast back to int32 so they can be compared as numbers. One run covers two ops, since
        // logical_not reads the result of the op under test.
        auto y = runner.run({{"a", "int32", {4}, a}, {"b", "int32", {4}, b}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            auto ab = f.op("cast", {{"x", v[0]}, {"dtype", lit::str("bool")}}, "bool", {4});
            auto bb = f.op("cast", {{"x", v[1]}, {"dtype", lit::str("bool")}}, "bool", {4});
            auto r = f.op(op, {{"x", ab}, {"y", bb}}, "bool", {4});
            auto n = f.op("logical_not", {{"x", r}}, "bool", {4});
            return std::vector<Var>{f.op("cast", {{"x", r}, {"dtype", lit::str("int32")}}, "int32", {4}, "r"),
                                    f.op("cast", {{"x", n}, {"dtype", lit::str("int32")}}, "int32", {4}, "n")};
        });
        expectNear(*y[0], expected, 0, op);
        std::vector<float> negated;
        for (float e : expected) negated.push_back(1 - e);
        expectNear(*y[1], negated, 0, op);
    }
}

TEST(ElementwiseOps, UnaryOpsAndActivations) {
    // The reference fn gets the raw value of x, even for ops whose input is changed further down.
    // Extra holds the arguments given besides x, so an empty one tests the op's defaults.
    struct Case {
        const char* op;
        std::function<float(float)> fn;
        Args extra;
    };
    const float pi = 3.14159265358979f;
    // Ops with a limited domain repeat the input change in their reference: sqrt takes fabs(v) and
    // asin takes v / 4. The small constants in log, rsqrt and the first inverse are the default
    // epsilons expected of the ops; the second inverse sets epsilon to 0 to show that the argument
    // is used.
    const Case cases[] = {
        {"abs", [](float v) { return std::fabs(v); }, {}},
        {"sign", [](float v) { return static_cast<float>((v > 0) - (v < 0)); }, {}},
        {"square", [](float v) { return v * v; }, {}},
        {"exp", [](float v) { return std::exp(v); }, {}},
        {"exp2", [](float v) { return std::exp2(v); }, {}},
        {"sqrt", [](float v) { return std::sqrt(std::fabs(v)); }, {}},
        {"sin", [](float v) { return std::sin(v); }, {}},
        {"cos", [](float v) { return std::cos(v); }, {}},
        {"tan", [](float v) { return std::tan(v); }, {}},
        {"tanh", [](float v) { return std::tanh(v); }, {}},
        {"sinh", [](float v) { return std::sinh(v); }, {}},
        {"cosh", [](float v) { return std::cosh(v); }, {}},
        {"asin", [](float v) { return std::asin(v / 4); }, {}},
        {"acos", [](float v) { return std::acos(v / 4); }, {}},
        {"atan", [](float v) { return std::atan(v); }, {}},
        {"atanh", [](float v) { return std::atanh(v / 4); }, {}},
        {"ceil", [](float v) { return std::ceil(v); }, {}},
        {"floor", [](float v) { return std::floor(v); }, {}},
        {"round", [](float v) { return std::nearbyint(v); }, {}},
        {"erf", [](float v) { return std::erf(v); }, {}},
        {"log", [](float v) { return std::log(std::fabs(v) + 1e-45f); }, {}},
        {"rsqrt", [](float v) { return 1.0f / std::sqrt(std::fabs(v) + 1e-12f); }, {}},
        {"inverse", [](float v) { return 1.0f / (v + 1e-4f); }, {}},
        {"inverse", [](float v) { return 1.0f / v; }, {{"epsilon", lit::f32(0)}}},
        {"clip", [](float v) { return std::min(std::max(v, -0.5f), 1.0f); }, {{"alpha", lit::f32(-0.5)}, {"beta", lit::f32(1)}}},
        {"threshold", [](float v) { return std::max(v, 0.25f); }, {{"alpha", lit::f32(0.25)}}},
        {"relu", [](float v) { return std::max(v, 0.0f); }, {}},
        {"relu6", [](float v) { return std::min(std::max(v, 0.0f), 6.0f); }, {}},
        {"sigmoid", [](float v) { return 1 / (1 + std::exp(-v)); }, {}},
        {"silu", [](float v) { return v / (1 + std::exp(-v)); }, {}},
        {"softplus", [](float v) { return std::log(1 + std::exp(v)); }, {}},
        {"softsign", [](float v) { return v / (1 + std::fabs(v)); }, {}},
        {"elu", [](float v) { return v > 0 ? v : 0.5f * (std::exp(v) - 1); }, {{"alpha", lit::f32(0.5)}}},
        {"leaky_relu", [](float v) { return v >= 0 ? v : 0.1f * v; }, {{"alpha", lit::f32(0.1)}}},
        {"thresholded_relu", [](float v) { return v >= 0.5f ? v : 0; }, {{"alpha", lit::f32(0.5)}}},
        {"linear_activation", [](float v) { return 2 * v + 1; }, {{"alpha", lit::f32(2)}, {"beta", lit::f32(1)}}},
        {"scaled_tanh", [](float v) { return 2 * std::tanh(0.5f * v); }, {{"alpha", lit::f32(2)}, {"beta", lit::f32(0.5)}}},
        {"sigmoid_hard", [](float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); }, {{"alpha", lit::f32(0.2)}, {"beta", lit::f32(0.5)}}},
        {"clamped_relu", [](float v) { return v >= 0 ? std::min(v, 1.5f) : std::min(0.5f * v, 1.5f); }, {{"alpha", lit::f32(0.5)}, {"beta", lit::f32(1.5)}}},
        {"gelu", [](float v) { return 0.5f * v * (1 + std::erf(v / std::sqrt(2.0f))); }, {}},
        {"gelu", [pi](float v) { return 0.5f * v * (1 + std::tanh(std::sqrt(2 / pi) * (v + 0.044715f * v * v * v))); }, {{"mode", lit::str("TANH_APPROXIMATION")}}},
        {"gelu", [](float v) { return v / (1 + std::exp(-1.702f * v)); }, {{"mode", lit::str("SIGMOID_APPROXIMATION")}}},
    };
    Runner runner;
    auto x = randomValues(12, 3, -3.0f, 3.0f);
    // 2.5 must give 2 and -0.5 must give zero. The reference nearbyint does the same under the
    // default rounding mode, while std::round would give 3 and -1.
    x[0] = 2.5f;  // ties to even for round
    x[1] = -0.5f;
    for (const auto& c : cases) {
        std::vector<float> input = x;
        const std::string op = c.op;
        // These ops need input that is not negative. The change goes into the copy, so x stays as
        // it is for the other cases.
        if (op == "sqrt" || op == "log" || op == "rsqrt")
            for (auto& v : input) v = std::fabs(v);
        // Values within ±3 shrink to within ±0.75, inside the open interval from -1 to 1 that
        // atanh needs.
        if (op == "asin" || op == "acos" || op == "atanh")
            for (auto& v : input) v /= 4;
        std::vector<float> expected;
        // This runs over x, not over input, because the references apply fabs or the division by 4
        // themselves. Passing input would apply the division twice.
        for (float v : x) expected.push_back(c.fn(v));
        auto y = runner.op(c.op, {{"x", "fp32", {3, 4}, input}}, c.extra, "fp32", {3, 4});
        // The tolerance is 2e-5 · 50 = 1e-3, wide enough for the steep functions in the list, such
        // as tan and exp.
        expectNear(*y, expected, 2e-5f * 50, op);
    }
}

TEST(ElementwiseOps, ClipBoundsMustBeOrderedFromIos17) {
    struct Case {
        const char* opset;
        float alpha, beta;
        bool loads;
    };
    // The older opsets accept any bounds. From ios17 alpha must be strictly below beta, so the
    // equal pair 1, 1 is rejected as well, and the last case shows that ordered bounds still load
    // there.
    const Case cases[] = {{"ios15", 2, 1, true}, {"ios16", 1, 1, true}, {"ios17", 2, 1, false}, {"ios18", 1, 1, false},
                          {"ios18", 0, 1, true}};
    for (const auto& c : cases) {
        Runner runner;
        runner.opset = c.opset;
        // A lambda lets both branches below make the same call, one reading the result and the
        // other expecting the error.
        const auto run = [&] {
            return runner.op("clip", {{"x", "fp32", {2}, {-3, 3}}}, {{"alpha", lit::f32(c.alpha)}, {"beta", lit::f32(c.beta)}},
                             "fp32", {2});
        };
        if (c.loads) {
            // The lower bound is applied first and the upper one last, so beta wins when they
            // cross: with alpha 2 and beta 1, both -3 and 3 give 1.
            expectNear(*run(), {std::min(std::max(-3.0f, c.alpha), c.beta), std::min(std::max(3.0f, c.alpha), c.beta)}, 0, c.opset);
        } else {
            EXPECT_THROW(run(), coreml::MLModelError) << c.opset;
        }
    }
}

TEST(ElementwiseOps, Fp16ProgramsRoundEveryStoredValue) {
    Runner runner;
    // 1 + 2^-11 is not representable in fp16: the sum rounds to 1 (ties to even), the
    // fp32 path keeps it.
    const float tiny = std::ldexp(1.0f, -11);
    // 2^-11 is itself exact in fp16, so only the sum can round. The spacing above 1 is 2^-10,
    // which puts the sum halfway between two values.
    auto half = runner.op("add", {{"x", "fp16", {1}, {1.0f}}, {"y", "fp16", {1}, {tiny}}}, {}, "fp16", {1});
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half->value(0), 1.0);
    auto full = runner.op("add", {{"x", "fp32", {1}, {1.0f}}, {"y", "fp32", {1}, {tiny}}}, {}, "fp32", {1});
    // The expected sum is taken in double and is exact, so this asks for equality and not for
    // closeness.
    EXPECT_EQ(full->value(0), 1.0 + tiny);
    // An fp32 array given for an fp16 input is rounded on the way in.
    auto y = runner.run({{"x", "fp16", {2}, {0.1f, 3.0f}}}, [](FunctionBuilder& f, const std::vector<Var>& v) {
        // Widening fp16 to fp32 loses nothing, so the output shows the value the input was stored
        // as: 0.0999755859375 for 0.1.
        return std::vector<Var>{f.op("cast", {{"x", v[0]}, {"dtype", lit::str("fp32")}}, "fp32", {2}, "y")};
    });
    EXPECT_EQ(y[0]->value(0), static_cast<double>(platform::dsp::roundToHalf(0.1f)));
}

TEST(ElementwiseOps, CastConvertsAndSaturates) {
    Runner runner;
    // One value for each rule: a negative fraction, zero, a positive fraction, and a value too
    // large for both int32 and fp16.
    const std::vector<float> x = {-1.7f, 0.0f, 2.5f, 3e10f};
    struct Case {
        const char* dtype;
        std::vector<float> expected;
    };
    // The int32 cast drops the fraction toward zero, so -1.7 gives -1 and 2.5 gives 2. The
    // saturated 2147483647 has no exact fp32 value and turns into 2147483648 on the way back. Any
    // nonzero value becomes true, and 3e10 passes 65504 and becomes infinity in fp16.
    const Case cases[] = {
        {"int32", {-1, 0, 2, 2147483648.0f}},  // saturated
        {"bool", {1, 0, 1, 1}},
        {"fp16", {platform::dsp::roundToHalf(-1.7f), 0, 2.5f, INFINITY}},
    };
    for (const auto& c : cases) {
        auto y = runner.run({{"x", "fp32", {4}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            // The value goes to the type under test and back to fp32, so one comparison serves all
            // three types. The second cast therefore shapes the expected numbers as well.
            auto r = f.op("cast", {{"x", v[0]}, {"dtype", lit::str(c.dtype)}}, c.dtype, {4});
            return std::vector<Var>{f.op("cast", {{"x", r}, {"dtype", lit::str("fp32")}}, "fp32", {4}, "y")};
        });
        expectNear(*y[0], c.expected, 0, c.dtype);
    }
}

TEST(ElementwiseOps, SoftmaxAndPreluAlongAxes) {
    Runner runner;
    // A small shape, and one whose strided axes span several column blocks
    // (and a tail) of the strided path; log-probabilities alongside.
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{2, 3, 4}, std::vector<int64_t>{2, 5, 600}}) {
        const int64_t n = shape[0] * shape[1] * shape[2];
        const auto x = randomValues(n, 5, -2, 2);
        for (const bool logarithm : {false, true}) {
            // Axes -2 and 1 name the same axis, so counting from the end is checked against
            // counting from the front. Axis -1 is the one whose elements lie side by side; the
            // others are strided.
            for (int axis : {-1, 0, 1, -2}) {
                const int ax = axis < 0 ? axis + 3 : axis;
                std::vector<float> expected(static_cast<std::size_t>(n));
                const int64_t strides[3] = {shape[1] * shape[2], shape[2], 1};
                // Finds the first element of the line through i along the axis and sums the
                // exponentials of that line. For shape {2, 3, 4}, axis 1 and i = 17, the
                // coordinate is (17 / 4) % 3 = 1 and the base 17 - 4 = 13, so the sum covers
                // elements 13, 17 and 21.
                for (int64_t i = 0; i < n; ++i) {
                    const int64_t coord = (i / strides[ax]) % shape[static_cast<std::size_t>(ax)];
                    const int64_t base = i - coord * strides[ax];
                    double sum = 0;
                    for (int64_t k = 0; k < shape[static_cast<std::size_t>(ax)]; ++k)
                        sum += std::exp(static_cast<double>(x[static_cast<std::size_t>(base + k * strides[ax])]));
                    const double v = x[static_cast<std::size_t>(i)];
                    // The reference works in double and is narrowed once at the end, which keeps
                    // its own error well below the tolerances used. The logarithm is v - log(sum),
                    // with no need to form the quotient first.
                    expected[static_cast<std::size_t>(i)] = static_cast<float>(logarithm ? v - std::log(sum) : std::exp(v) / sum);
                }
                const char* op = logarithm ? "log_softmax" : "softmax";
                auto y = runner.op(op, {{"x", "fp32", shape, x}}, {{"axis", lit::i32(axis)}}, "fp32", shape);
                expectNear(*y, expected, logarithm ? 2e-6f : 1e-6f, std::string(op) + " of " + std::to_string(shape[2]) + " columns, axis " + std::to_string(axis));
            }
        }
    }
    // Alpha has one slope per channel on axis 1: -1 in channel 0 gives -0.5 and -3 in channel 1
    // gives -0.75, while positive values pass unchanged. All of these are exact in fp32, hence the
    // zero tolerance.
    auto p = runner.op("prelu", {{"x", "fp32", {1, 2, 2}, {-1, 2, -3, 4}}}, {{"alpha", lit::floats({0.5, 0.25})}}, "fp32", {1, 2, 2});
    expectNear(*p, {-0.5f, 2, -0.75f, 4}, 0, "prelu");
    // alpha[c] · log(1 + exp(beta[c] · x)) per channel, both signs of beta · x.
    auto sp = runner.op("softplus_parametric", {{"x", "fp32", {1, 2, 2}, {-1, 2, -3, 4}}},
                        {{"alpha", lit::floats({0.5, 2})}, {"beta", lit::floats({1, -3})}}, "fp32", {1, 2, 2});
    // log1p keeps the precision when the exponential is tiny. In channel 1 with x = 4, beta · x is
    // -12, and adding exp(-12) to 1 first would lose digits.
    const auto softplus = [](double a, double b, double v) { return static_cast<float>(a * std::log1p(std::exp(b * v))); };
    expectNear(*sp, {softplus(0.5, 1, -1), softplus(0.5, 1, 2), softplus(2, -3, -3), softplus(2, -3, 4)}, 1e-6f, "softplus_parametric");
}
