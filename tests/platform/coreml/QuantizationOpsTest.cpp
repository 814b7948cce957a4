// quantize and dequantize, per tensor and per channel.

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

struct QuantizationCase {
    const char* name;
    const char* type;  // the quantized type
    std::vector<int64_t> shape;
    std::vector<float> x;
    // The literal arguments without "input", which each test appends from its own program.
    Args params;
    std::vector<float> expected;
};

std::string messageOfLoad(const std::function<void()>& f) {
    try {
        f();
    } catch (const coreml::MLModelError& e) {
        return e.description();
    }
    // This text contains none of the words the refusal cases look for, so a program that is
    // accepted fails its check and shows up in the message.
    return "loaded";
}

}  // namespace

TEST(QuantizationOps, QuantizeRoundsHalfToEvenAndSaturates) {
    // The expected values are x / scale rounded half to even, plus the zero point, then clamped to
    // the type. With scale 0.5 and zero point 10, 0.25 gives 0.5, then 0, then 10; 1000 gives
    // 2010, clamped to 255. In the axis 0 case, 1.25 / 0.5 = 2.5 rounds to 2 and becomes -3;
    // adding -5 before rounding would give -2.5 and so -2, which fixes the order of the steps.
    const QuantizationCase cases[] = {
        {"uint8 with a zero point", "uint8", {6}, {-1, 0, 0.25f, 0.5f, 0.75f, 1000},
         {{"scale", lit::f32(0.5)}, {"zero_point", lit::tensor("uint8", {}, {10})}, {"output_dtype", lit::str("uint8")}},
         {8, 10, 10, 11, 12, 255}},
        {"int8 without a zero point", "int8", {6}, {-200, -1.5f, -0.5f, 2.5f, 127.4f, 300},
         {{"scale", lit::f32(1)}, {"output_dtype", lit::str("int8")}}, {-128, -2, 0, 2, 127, 127}},
        {"per channel along axis 0", "int8", {2, 3}, {1, 2, 3, 0.5f, 1.25f, -3},
         {{"scale", lit::floats({1, 0.5})}, {"zero_point", lit::tensor("int8", {2}, {0, -5})}, {"axis", lit::i32(0)},
          {"output_dtype", lit::str("int8")}},
         {1, 2, 3, -4, -3, -11}},
        {"per channel along the last axis", "uint8", {2, 2}, {3, 4, 5, 6},
         {{"scale", lit::floats({1, 2})}, {"axis", lit::i32(-1)}, {"output_dtype", lit::str("uint8")}}, {3, 2, 5, 3}},
    };
    Runner runner;
    for (const auto& c : cases) {
        const std::string type = c.type;
        auto r = runner.run({{"x", "fp32", c.shape, c.x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            // A copy, because the case is const and the input exists only while this program is
            // being built.
            Args args = c.params;
            args.emplace_back("input", v[0]);
            auto q = f.op("quantize", args, type, c.shape);
            // int32 holds the full range of int8 and uint8, so the cast changes no value.
            return std::vector<Var>{f.op("cast", {{"x", q}, {"dtype", lit::str("int32")}}, "int32", c.shape, "result")};
        });
        // Tolerance 0 asks for equality, since a rounding mistake would be off by a whole step.
        expectNear(*r[0], c.expected, 0, c.name);
    }
}

TEST(QuantizationOps, DequantizeRuntimeValuesAndConstants) {
    // The expected values are (q - zero point) * scale. For uint8, (0 - 128) * 0.5 = -64, so the
    // difference has to be taken in a wider type than uint8, where it would wrap. Along axis 1 the
    // second column uses scale 2 and zero point -1: (3 + 1) * 2 = 8.
    const QuantizationCase cases[] = {
        {"uint8 around 128", "uint8", {3}, {0, 128, 255},
         {{"scale", lit::f32(0.5)}, {"zero_point", lit::tensor("uint8", {}, {128})}}, {-64, 0, 63.5f}},
        {"int8 per channel", "int8", {2, 2}, {1, 3, -1, 0},
         {{"scale", lit::floats({0.5, 2})}, {"zero_point", lit::tensor("int8", {2}, {1, -1})}, {"axis", lit::i32(1)}},
         {0, 8, -1, 2}},
    };
    Runner runner;
    for (const auto& c : cases) {
        const std::string type = c.type;
        auto r = runner.run({{"x", "int32", c.shape, c.x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            // The values enter as an int32 input and are cast inside the program, so dequantize
            // works on runtime data and not on a constant.
            auto q = f.op("cast", {{"x", v[0]}, {"dtype", lit::str(type)}}, type, c.shape);
            Args args = c.params;
            args.emplace_back("input", q);
            return std::vector<Var>{f.op("dequantize", args, "fp32", c.shape, "result")};
        });
        expectNear(*r[0], c.expected, 0, c.name);
    }
    // A dequantized constant is itself a constant, so it may serve as weights.
    auto r = runner.run({{"x", "fp32", {1, 2}, {1, 2}}}, [](FunctionBuilder& f, const std::vector<Var>& v) {
        // The weights become {1, 0, -2, 3}, one row per output: 1 * 1 + 2 * 0 = 1 and 1 * -2 + 2 *
        // 3 = 4.
        auto w = f.op("dequantize",
                      {{"input", lit::tensor("int8", {2, 2}, {2, 0, -4, 6})}, {"scale", lit::f32(0.5)}}, "fp32", {2, 2});
        return std::vector<Var>{f.op("linear", {{"x", v[0]}, {"weight", w}}, "fp32", {1, 2}, "result")};
    });
    expectNear(*r[0], {1, 4}, 0, "dequantized weights");
}

TEST(QuantizationOps, InconsistentParametersAreRefusedAtLoad) {
    struct Bad {
        const char* name;
        Args params;
        // A part of the error text that ties the refusal to the parameter at fault, so that an
        // unrelated error does not pass.
        const char* mentions;
    };
    // Each case breaks one rule. The vector scale has two elements, as many as x, so its length
    // gives no other reason to refuse it.
    const Bad cases[] = {
        {"vector scale without axis", {{"scale", lit::floats({1, 2})}, {"output_dtype", lit::str("int8")}}, "axis"},
        {"axis with a scalar scale", {{"scale", lit::f32(1)}, {"axis", lit::i32(0)}, {"output_dtype", lit::str("int8")}},
         "axis"},
        {"zero scale", {{"scale", lit::f32(0)}, {"output_dtype", lit::str("int8")}}, "zero"},
        {"zero point of another type",
         {{"scale", lit::f32(1)}, {"zero_point", lit::tensor("uint8", {}, {3})}, {"output_dtype", lit::str("int8")}},
         "zero_point"},
        {"an unsupported output type", {{"scale", lit::f32(1)}, {"output_dtype", lit::str("int16")}}, "output_dtype"},
    };
    Runner runner;
    for (const auto& c : cases) {
        const std::string message = messageOfLoad([&] {
            runner.run({{"x", "fp32", {2}, {1, 2}}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
                Args args = c.params;
                args.emplace_back("input", v[0]);
                auto q = f.op("quantize", args, "int8", {2});
                return std::vector<Var>{f.op("cast", {{"x", q}, {"dtype", lit::str("int32")}}, "int32", {2}, "result")};
            });
        });
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.name << ": " << message;
    }
}
