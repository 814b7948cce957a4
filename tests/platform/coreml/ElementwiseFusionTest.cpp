// Chains of element-wise ops fused into one step give the bits of the same
// ops run one after another (each intermediate made an output, so nothing
// fuses): fp16 and fp32 results, fp16 intermediates, broadcast operands,
// runs split over threads, and calls whose shapes do not fuse.

#include <functional>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/MilModel.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using namespace coreml;
using optest::floatBits;
using optest::randomValues;
using testsupport::FunctionBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

// One program input. The declared shape is used to build the model; the concrete shape of each
// call is passed separately to fusionInputs.
struct FusionInput {
    std::string name;
    std::string dtype;
    std::vector<int64_t> declared;  // -1: flexible
};

/// Builds the chain over the inputs; every value it makes on the way goes to
/// `intermediates`, the final value is returned.
using ChainBody = std::function<Var(FunctionBuilder&, const std::vector<Var>&, std::vector<Var>& intermediates)>;

// A loaded model with its compiled step count, which lets a test check that fusion took place and
// not only that the results agree.
struct FusionModel {
    std::shared_ptr<MLModel> model;
    std::size_t steps = 0;
};

// Builds, writes and loads one program around the body. Called twice with the same body, it gives
// the pair to compare: the exposeIntermediates flag is the only difference in the program, and it
// decides whether the chain may fuse.
FusionModel fusionModel(const std::filesystem::path& dir, const std::vector<FusionInput>& inputs, const ChainBody& body,
                        bool exposeIntermediates, int threads) {
    testsupport::ModelBuilder builder;
    auto& f = builder.function("main", "ios18");
    std::vector<Var> vars;
    for (const auto& in : inputs) vars.push_back(testsupport::flexibleInput(f, in.name, in.dtype, in.declared));
    std::vector<Var> intermediates;
    const Var result = body(f, vars, intermediates);
    // The identity gives the final value the fixed name "result", so that predictions can be read
    // the same way whatever the body returned.
    f.output(f.op("identity", {{"x", result}}, result.dtype, result.shape, "result"));
    if (exposeIntermediates)
        for (const Var& v : intermediates) f.output(v);
    auto configuration = std::make_shared<MLModelConfiguration>();
    configuration->threadCount = threads;
    FusionModel m;
    m.model = MLModel::load(builder.write(dir), configuration);
    m.steps = std::dynamic_pointer_cast<MilModel>(m.model)->compiledStepCount();
    return m;
}

// Fills one array per input from the seed plus the input's position, so two inputs of a call get
// different seeds. Each test hands the same provider to both models, which makes their results
// comparable bit for bit.
MLDictionaryFeatureProvider fusionInputs(const std::vector<FusionInput>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                                         unsigned seed, float range) {
    MLDictionaryFeatureProvider provider;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto type = inputs[i].dtype == "fp16" ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        std::vector<float> values = randomValues(optest::count(shapes[i]), seed + static_cast<unsigned>(i), -range, range);
        // Arrays of three values or fewer, such as the [1, 3, 1] input below, stay purely random.
        // In longer ones the zero makes halfChain divide by zero, and 1 + 1/4096 lies a quarter of
        // the fp16 spacing (1/1024) above 1, so storing it as fp16 gives 1.
        if (values.size() > 3) {
            values[1] = 0.0f;
            values[2] = 1.0f + 1.0f / 4096.0f;  // between two fp16 values
        }
        provider.set(inputs[i].name, optest::array(shapes[i], values, type));
    }
    return provider;
}

Var fusionOp(FunctionBuilder& f, std::vector<Var>& made, const std::string& type, const testsupport::Args& args, const std::string& dtype,
             std::vector<int64_t> shape) {
    made.push_back(f.op(type, args, dtype, std::move(shape)));
    return made.back();
}

/// x + sin²(αx)/α per channel over y = x·γ + β (y read twice).
Var snakeChain(FunctionBuilder& f, const std::vector<Var>& in, std::vector<Var>& made) {
    const int64_t c = in[0].shape[1];
    std::vector<double> alpha, inverse, gamma, beta;
    // Each channel gets its own constants, so a kernel that indexes the wrong channel changes the
    // result. Alpha starts at 0.7 and grows, which keeps its inverse finite.
    for (int64_t k = 0; k < c; ++k) {
        alpha.push_back(0.7 + 0.1 * static_cast<double>(k));
        inverse.push_back(1.0 / alpha.back());
        gamma.push_back(1.0 + 0.05 * static_cast<double>(k));
        beta.push_back(0.01 * static_cast<double>(k) - 0.05);
    }
    const auto shape = in[0].shape;
    Var y = fusionOp(f, made, "mul", {{"x", in[0]}, {"y", f.constant("fp32", {1, c, 1}, gamma)}}, "fp32", shape);
    y = fusionOp(f, made, "add", {{"x", y}, {"y", f.constant("fp32", {1, c, 1}, beta)}}, "fp32", shape);
    // From here s is a branch of its own. The closing add reads y again, so the fused step has to
    // keep y while it computes s.
    Var s = fusionOp(f, made, "mul", {{"x", y}, {"y", f.constant("fp32", {1, c, 1}, alpha)}}, "fp32", shape);
    s = fusionOp(f, made, "sin", {{"x", s}}, "fp32", shape);
    s = fusionOp(f, made, "square", {{"x", s}}, "fp32", shape);
    s = fusionOp(f, made, "mul", {{"x", s}, {"y", f.constant("fp32", {1, c, 1}, inverse)}}, "fp32", shape);
    return f.op("add", {{"x", y}, {"y", s}}, "fp32", shape);
}

/// fp16 values through fp16 intermediates (each rounded as stored), a row
/// broadcast over the middle axis, a vector kernel, pow, and an fp32 end.
Var halfChain(FunctionBuilder& f, const std::vector<Var>& in, std::vector<Var>& made) {
    const auto shape = in[0].shape;
    Var t = fusionOp(f, made, "mul", {{"x", in[0]}, {"y", in[1]}}, "fp16", shape);
    // With inputs up to 4 in size the product can come near 16, and exp of anything above about
    // 11.09 passes the fp16 maximum of 65504. Infinities therefore travel through the chain and
    // must match too.
    t = fusionOp(f, made, "exp", {{"x", t}}, "fp16", shape);
    // The base comes from exp and is never negative, so the fractional power gives no NaN of its
    // own.
    t = fusionOp(f, made, "pow", {{"x", t}, {"y", lit::f16(1.5)}}, "fp16", shape);
    t = fusionOp(f, made, "real_div", {{"x", t}, {"y", in[0]}}, "fp16", shape);
    // The fp16 part ends here: the quotient is rounded as fp16 first and then widened exactly, and
    // leaky_relu works in fp32. Negative values of x make negative quotients, so its slope of 0.1
    // is used.
    t = fusionOp(f, made, "cast", {{"x", t}, {"dtype", lit::str("fp32")}}, "fp32", shape);
    return f.op("leaky_relu", {{"x", t}, {"alpha", lit::f32(0.1)}}, "fp32", shape);
}

/// fp32 values to an fp16 result: a scalar first operand, a trailing row
/// broadcast, clip and a cast that rounds.
Var roundedChain(FunctionBuilder& f, const std::vector<Var>& in, std::vector<Var>& made) {
    const auto shape = in[0].shape;
    Var t = fusionOp(f, made, "sigmoid", {{"x", in[0]}}, "fp32", shape);
    // The constant is the first operand of a subtraction, so swapping the operands would flip the
    // sign of the result.
    t = fusionOp(f, made, "sub", {{"x", lit::f32(1.0)}, {"y", t}}, "fp32", shape);
    t = fusionOp(f, made, "maximum", {{"x", t}, {"y", in[1]}}, "fp32", shape);
    // One minus a sigmoid is above zero and maximum can only raise it, so the upper bound is the
    // one that takes effect. The product by 3 is then at most 2.25, well inside the fp16 range.
    t = fusionOp(f, made, "clip", {{"x", t}, {"alpha", lit::f32(-0.25)}, {"beta", lit::f32(0.75)}}, "fp32", shape);
    t = fusionOp(f, made, "mul", {{"x", t}, {"y", lit::f32(3.0)}}, "fp32", shape);
    return f.op("cast", {{"x", t}, {"dtype", lit::str("fp16")}}, "fp16", shape);
}

TEST(ElementwiseFusion, ChainsGiveTheBitsOfTheOpsAsWritten) {
    testsupport::TemporaryDirectory dir;
    struct Case {
        const char* name;
        std::vector<FusionInput> inputs;
        // The first inputs.size() entries are the shapes of the first call, in input order. One
        // further entry, if present, replaces the shape of input 0 in the second call.
        std::vector<std::vector<int64_t>> shapes;  // per call
        ChainBody body;
        float range;
        int threads;
    };
    const Case cases[] = {
        {"snake over threads", {{"x", "fp32", {1, 16, -1}}}, {{1, 16, 2500}, {1, 16, 7}}, snakeChain, 6.0f, 3},
        {"snake on one thread", {{"x", "fp32", {1, 5, -1}}}, {{1, 5, 300}}, snakeChain, 30.0f, 1},
        {"fp16 intermediates", {{"x", "fp16", {2, 3, -1}}, {"y", "fp16", {2, 1, -1}}}, {{2, 3, 301}, {2, 1, 301}}, halfChain, 4.0f, 2},
        {"fp16 result", {{"x", "fp32", {4, -1}}, {"y", "fp32", {-1}}}, {{4, 333}, {333}}, roundedChain, 3.0f, 2},
        {"trailing ones", {{"x", "fp32", {5, 40, 1}}, {"y", "fp32", {5, 1, 1}}}, {{5, 40, 1}, {5, 1, 1}}, roundedChain, 3.0f, 2},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The index in the directory names keeps the models of all cases apart in the one
        // temporary directory.
        const auto fused = fusionModel(dir.path() / ("f" + std::to_string(index) + ".mlmodelc"), c.inputs, c.body, false, c.threads);
        const auto written = fusionModel(dir.path() / ("w" + std::to_string(index) + ".mlmodelc"), c.inputs, c.body, true, c.threads);
        ++index;
        // The fused model must have at least four steps fewer. Fusing the six ops of halfChain or
        // roundedChain into one step saves five.
        EXPECT_LT(fused.steps + 3, written.steps);
        // Calls of two lengths: the second reuses the first one's buffers.
        std::vector<std::vector<int64_t>> shapes;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) shapes.push_back(c.shapes[i]);
        for (int call = 0; call < 2; ++call) {
            // Just the first case has the extra shape, so its length drops from 2500 to 7. The
            // other cases repeat their shapes with new values, since the seed depends on the call.
            if (call == 1 && c.shapes.size() > c.inputs.size()) shapes[0] = c.shapes[c.inputs.size()];
            const auto inputs = fusionInputs(c.inputs, shapes, 11u + static_cast<unsigned>(call), c.range);
            const auto expected = written.model->prediction(inputs)->multiArrayValue("result");
            const auto actual = fused.model->prediction(inputs)->multiArrayValue("result");
            ASSERT_TRUE(expected && actual);
            EXPECT_EQ(actual->dataType(), expected->dataType());
            EXPECT_EQ(actual->shape(), expected->shape());
            // Bits are compared, without a tolerance: a different rounding of a single
            // intermediate is enough to fail.
            EXPECT_EQ(floatBits(*actual), floatBits(*expected));
        }
    }
}

TEST(ElementwiseFusion, ShapesThatDoNotFuseRunTheOpsAsWritten) {
    // sin(y) of a [1, 3, 1] call is smaller than the sum's result: the chain
    // runs op by op; shapes that do not broadcast fail naming the op.
    testsupport::TemporaryDirectory dir;
    // Both inputs are declared with the same flexible shape, so the chain can be fused when the
    // model is built. Whether the shapes really agree is known only at each call.
    const std::vector<FusionInput> inputs{{"x", "fp32", {1, 3, -1}}, {"y", "fp32", {1, 3, -1}}};
    const ChainBody body = [](FunctionBuilder& f, const std::vector<Var>& in, std::vector<Var>& made) {
        Var s = fusionOp(f, made, "sin", {{"x", in[1]}}, "fp32", {1, 3, -1});
        s = fusionOp(f, made, "mul", {{"x", s}, {"y", lit::f32(0.5)}}, "fp32", {1, 3, -1});
        return f.op("add", {{"x", in[0]}, {"y", s}}, "fp32", {1, 3, -1});
    };
    const auto fused = fusionModel(dir.path() / "f.mlmodelc", inputs, body, false, 2);
    const auto written = fusionModel(dir.path() / "w.mlmodelc", inputs, body, true, 2);
    // Exactly two steps fewer: sin, mul and add become one.
    EXPECT_EQ(fused.steps + 2, written.steps);
    // Length 1 broadcasts against 40 and takes the path op by op, and length 40 matches and fits
    // the fused step. Both run on the same fused model.
    for (const int64_t length : {int64_t{1}, int64_t{40}}) {
        SCOPED_TRACE(length);
        const auto given = fusionInputs(inputs, {{1, 3, 40}, {1, 3, length}}, 5, 2.0f);
        const auto expected = written.model->prediction(given)->multiArrayValue("result");
        const auto actual = fused.model->prediction(given)->multiArrayValue("result");
        EXPECT_EQ(actual->shape(), (std::vector<int64_t>{1, 3, 40}));
        EXPECT_EQ(floatBits(*actual), floatBits(*expected));
    }
    // Seven is neither 1 nor 40, so the add cannot broadcast. The error must still name that op,
    // although it was fused with others.
    const auto error = optest::modelErrorOf([&] { fused.model->prediction(fusionInputs(inputs, {{1, 3, 40}, {1, 3, 7}}, 5, 2.0f)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MLModelError::Kind::predictionFailed);
    EXPECT_NE(error->message().find("(add)"), std::string::npos) << error->message();
}

}  // namespace
