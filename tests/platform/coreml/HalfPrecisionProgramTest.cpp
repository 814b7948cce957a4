// fp16 programs against the same programs in fp32: a conformer encoder block
// and a transducer decoder step (prediction network and joint). Each is
// written three ways: fp16 weights and tensors; fp32 with the same weight
// values and a round trip through fp16 after every op (the rounding the fp16
// program declares, made explicit); plain fp32. The fp16 program must give
// the explicitly rounded one bit for bit (a kernel that skips a declared
// rounding, or rounds an intermediate, differs) and the plain one within
// fp16 tolerance.

#include <cmath>
#include <string>
#include <vector>

#include "platform/dsp/Float16.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

// Each network is written once as a function over Program, and the Precision passed in decides the
// tensor type and where casts are placed. runProgram writes one form to its own directory, loads
// it, feeds it and returns the named outputs, and the test compares the three sets. The comparison
// relies on equal weights: each Program starts its generator from the same state and each weight
// call advances it, so the order of those calls must not depend on the precision.
enum class Precision { half, roundedFloat, plainFloat };

/// Writes ops in the program's type, rounding after each op in the
/// explicitly rounded form.
class Program {
public:
    // Keeps a reference to the builder, which must outlive this object.
    Program(FunctionBuilder& f, Precision precision) : f_(f), precision_(precision) {}

    const std::string& type() const { return type_; }

    /// An fp32 input, cast to the program's type.
    Var input(const std::string& name, std::vector<int64_t> shape) {
        // Features are fp32 in all forms, so the same input arrays can feed each of them.
        Var x = f_.input(name, "fp32", std::move(shape));
        if (precision_ == Precision::half) return cast(x, "fp16");
        // Gives the explicitly rounded form the same loss on entry as the cast above gives the
        // fp16 form; the plain form keeps the input unchanged.
        return rounded(x);
    }
    /// A result, cast back to fp32.
    void output(const Var& v, const std::string& name) {
        // Widening fp16 to fp32 is exact, so this cast adds no rounding. The fp32 forms use
        // identity just to give the result its output name.
        if (precision_ == Precision::half) f_.output(cast(v, "fp32", name));
        else f_.output(f_.op("identity", {{"x", v}}, "fp32", v.shape, name));
    }
    // Goes through rounded(), so a caller cannot pick up an unrounded result by mistake.
    Var op(const std::string& op, const Args& args, std::vector<int64_t> shape) { return rounded(f_.op(op, args, type_, std::move(shape))); }
    // For ops with several results. These are named r0, r1 and so on from a counter that never
    // restarts, and each result is rounded on its own before the caller sees it.
    std::vector<Var> ops(const std::string& op, const Args& args, const std::vector<std::vector<int64_t>>& shapes) {
        std::vector<Var> results;
        for (const auto& s : shapes) results.push_back(Var{"r" + std::to_string(next_++), type_, s});
        auto out = f_.ops(op, args, results);
        for (auto& v : out) v = rounded(v);
        return out;
    }
    /// A constant of fp16 values (so that every form holds the same ones).
    Var weight(std::vector<int64_t> shape, double scale) {
        // The element count is the product of the dimensions.
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        std::vector<double> values(static_cast<std::size_t>(n));
        for (auto& v : values) {
            // A linear congruential step; unsigned arithmetic wraps modulo 2^64, so overflow is
            // well defined here.
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            // Takes the top 24 bits, divides by 2^24 to reach [0, 1), and maps that to [-1, 1).
            // Top bits of 0 give -1, and 2^23 gives 0.
            const double u = static_cast<double>(state_ >> 40) / static_cast<double>(1ULL << 24) * 2.0 - 1.0;
            // Rounded before it is stored, so writing the constant as fp16 loses nothing and the
            // fp32 forms hold the same number.
            v = platform::dsp::roundToHalf(static_cast<float>(scale * u));
        }
        return f_.constant(type_, std::move(shape), values);
    }
    // Does not touch the generator or round, so the value must itself be exact in fp16, as 1.0 is.
    Var filled(std::vector<int64_t> shape, double value) {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return f_.constant(type_, std::move(shape), std::vector<double>(static_cast<std::size_t>(n), value));
    }
    // Like filled(), this does no rounding of its own; 0.5 and 0.25, the values used here, are
    // exact in both types.
    testsupport::Lit scalar(double v) const { return precision_ == Precision::half ? lit::f16(v) : lit::f32(v); }

    // Maps the last dimension to `out` and keeps the others: [1, 128, 64] with out = 256 gives [1,
    // 128, 256] from a [256, 64] weight. The scale 1/sqrt(in), here 1/8, keeps the sums from
    // growing with the input width.
    Var linear(const Var& x, int64_t out) {
        const int64_t in = x.shape.back();
        std::vector<int64_t> shape = x.shape;
        shape.back() = out;
        return op("linear", {{"x", x}, {"weight", weight({out, in}, 1.0 / std::sqrt(static_cast<double>(in)))}, {"bias", weight({out}, 0.05)}},
                  shape);
    }
    // Normalizes over the last axis, so the features must be there; the convolution part has to
    // transpose afterwards. Epsilon is an fp32 literal in every form.
    Var layerNorm(const Var& x) {
        const int64_t d = x.shape.back();
        return op("layer_norm",
                  {{"x", x}, {"axes", lit::ints({-1})}, {"gamma", weight({d}, 1.0)}, {"beta", weight({d}, 0.1)}, {"epsilon", lit::f32(1e-5)}},
                  x.shape);
    }

private:
    // Changes the type and keeps the shape; output() is the one caller that passes a name.
    Var cast(const Var& v, const std::string& to, const std::string& name = {}) {
        return f_.op("cast", {{"x", v}, {"dtype", lit::str(to)}}, to, v.shape, name);
    }
    // The round trip returns to fp32 but leaves only values that fp16 can hold: 0.1 becomes
    // 0.0999755859375. In the fp16 form the result type already implies the rounding, so nothing
    // is added.
    Var rounded(const Var& v) { return precision_ == Precision::roundedFloat ? cast(cast(v, "fp16"), "fp32") : v; }

    FunctionBuilder& f_;
    Precision precision_;
    // Initialized from precision_, so it must stay declared after it.
    std::string type_ = precision_ == Precision::half ? "fp16" : "fp32";
    // A fixed start, so the n-th weight call yields the same values in each form.
    uint64_t state_ = 0x2545F4914F6CDD1DULL;
    int next_ = 0;
};

// The width must be divisible by the heads (64 / 2 = 32 per head), and the kernel must be odd for
// equal padding on both sides to keep the length.
constexpr int64_t kFrames = 128, kWidth = 64, kHeads = 2, kFeedForward = 256, kKernel = 9;

/// A conformer block: feed-forward, self-attention, convolution module,
/// feed-forward, layer norm. Input `audio_features` [1, T, D], output
/// `encoder_output`.
void encoderBlock(FunctionBuilder& f, Precision precision) {
    Program p(f, precision);
    const int64_t T = kFrames, D = kWidth, H = kHeads, dh = D / H;
    Var x = p.input("audio_features", {1, T, D});
    // Normalizes, widens from 64 to 256, applies silu, narrows back, and adds half of the result
    // to the unnormalized input.
    auto feedForward = [&](const Var& in) {
        Var h = p.op("silu", {{"x", p.linear(p.layerNorm(in), kFeedForward)}}, {1, T, kFeedForward});
        Var half = p.op("mul", {{"x", p.linear(h, D)}, {"y", p.scalar(0.5)}}, {1, T, D});
        return p.op("add", {{"x", in}, {"y", half}}, {1, T, D});
    };
    // Splits the features into heads and moves the head axis before time: [1, 128, 64] to [1, 128,
    // 2, 32] to [1, 2, 128, 32].
    auto heads = [&](const Var& v) {
        Var r = p.op("reshape", {{"x", v}, {"shape", lit::ints({1, T, H, dh})}}, {1, T, H, dh});
        return p.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, {1, H, T, dh});
    };
    x = feedForward(x);
    Var n = p.layerNorm(x);
    Var q = heads(p.linear(n, D)), k = heads(p.linear(n, D)), v = heads(p.linear(n, D));
    // Transposing y pairs every frame with every other, giving [1, 2, 128, 128].
    Var scores = p.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}}, {1, H, T, T});
    scores = p.op("mul", {{"x", scores}, {"y", p.scalar(0.25)}}, {1, H, T, T});
    Var weights = p.op("softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, {1, H, T, T});
    Var a = p.op("matmul", {{"x", weights}, {"y", v}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}}, {1, H, T, dh});
    // Time and heads are swapped back before the reshape; without that, the reshape would mix
    // values of different frames.
    a = p.op("transpose", {{"x", a}, {"perm", lit::ints({0, 2, 1, 3})}}, {1, T, H, dh});
    a = p.op("reshape", {{"x", a}, {"shape", lit::ints({1, T, D})}}, {1, T, D});
    x = p.op("add", {{"x", x}, {"y", p.linear(a, D)}}, {1, T, D});

    // conv expects channels before time, so the normalized features become [1, 64, 128].
    Var c = p.op("transpose", {{"x", p.layerNorm(x)}, {"perm", lit::ints({0, 2, 1})}}, {1, D, T});
    auto conv = [&](const Var& in, int64_t out, int64_t kernel, int64_t groups) {
        // With kernel 9 the padding is 4 on each side, and with kernel 1 it is 0; at stride 1 both
        // keep the length T that the declared result shape states.
        const int64_t perGroup = in.shape[1] / groups, pad = (kernel - 1) / 2;
        return p.op("conv",
                    {{"x", in}, {"weight", p.weight({out, perGroup, kernel}, 1.0 / std::sqrt(static_cast<double>(perGroup * kernel)))},
                     {"bias", p.weight({out}, 0.05)}, {"strides", lit::ints({1})}, {"pad_type", lit::str("custom")}, {"pad", lit::ints({pad, pad})},
                     {"dilations", lit::ints({1})}, {"groups", lit::i32(groups)}},
                    {1, out, T});
    };
    // A kernel of 1 doubles the channels to 128, and the split yields two halves of 64; the
    // sigmoid of the second then gates the first.
    auto halves = p.ops("split", {{"x", conv(c, 2 * D, 1, 1)}, {"axis", lit::i32(1)}, {"num_splits", lit::i32(2)}}, {{1, D, T}, {1, D, T}});
    c = p.op("mul", {{"x", halves[0]}, {"y", p.op("sigmoid", {{"x", halves[1]}}, {1, D, T})}}, {1, D, T});
    // As many groups as channels: each channel is filtered alone, with a [64, 1, 9] weight.
    c = conv(c, D, kKernel, D);
    // The variance is a constant 1.0 because weight() also yields negative values, which have no
    // real square root.
    c = p.op("batch_norm",
             {{"x", c}, {"mean", p.weight({D}, 0.1)}, {"variance", p.filled({D}, 1.0)}, {"gamma", p.weight({D}, 1.0)}, {"beta", p.weight({D}, 0.1)},
              {"epsilon", lit::f32(1e-5)}},
             {1, D, T});
    c = p.op("silu", {{"x", c}}, {1, D, T});
    c = conv(c, D, 1, 1);
    // Back to time before features, so that the shapes agree for the residual add.
    x = p.op("add", {{"x", x}, {"y", p.op("transpose", {{"x", c}, {"perm", lit::ints({0, 2, 1})}}, {1, T, D})}}, {1, T, D});
    p.output(p.layerNorm(feedForward(x)), "encoder_output");
}

// The vocabulary size bounds the token index; the test passes 17, which is below 40.
constexpr int64_t kVocabulary = 40, kHidden = 48, kEncoderWidth = 64, kClasses = 45;

/// One decoder step: token embedding, a 2-layer LSTM, and the joint over
/// the step's encoder frame. Inputs `targets`, `h_in`, `c_in`,
/// `encoder_step`; outputs `logits`, `h_out`, `c_out`.
void decoderStep(FunctionBuilder& f, Precision precision) {
    Program p(f, precision);
    const int64_t H = kHidden;
    // Taken from the builder directly, since p.input would declare the token index as fp32 and
    // might cast it to fp16.
    Var targets = f.input("targets", "int32", {1, 1});
    Var hIn = p.input("h_in", {2, 1, H}), cIn = p.input("c_in", {2, 1, H});
    Var encoder = p.input("encoder_step", {1, kEncoderWidth});
    // Indices of shape [1, 1] pick one row of the [40, 48] table, giving [1, 1, 48].
    Var x = p.op("gather", {{"x", p.weight({kVocabulary, H}, 0.5)}, {"indices", targets}, {"axis", lit::i32(0)}}, {1, 1, H});
    std::vector<Var> hs, cs;
    for (int64_t layer = 0; layer < 2; ++layer) {
        // Cuts this layer's state out of [2, 1, 48] as [1, 1, 48], then drops the layer axis to
        // reach the [1, 48] that is passed as the initial state.
        auto slice = [&](const Var& v) {
            Var s = p.op("slice_by_index", {{"x", v}, {"begin", lit::ints({layer, 0, 0})}, {"end", lit::ints({layer + 1, 1, H})}}, {1, 1, H});
            return p.op("squeeze", {{"x", s}, {"axes", lit::ints({0})}}, {1, H});
        };
        const double scale = 1.0 / std::sqrt(static_cast<double>(H));
        // The weights have 4 * H = 192 rows, one block of H for each of the three gates and the
        // cell input. Rounding is applied to the three results alone, so the fp16 kernel must keep
        // its inner values in float to match.
        auto out = p.ops("lstm",
                         {{"x", x}, {"initial_h", slice(hIn)}, {"initial_c", slice(cIn)}, {"weight_ih", p.weight({4 * H, H}, scale)},
                          {"weight_hh", p.weight({4 * H, H}, scale)}, {"bias", p.weight({4 * H}, 0.05)}, {"output_sequence", lit::boolean(true)},
                          {"direction", lit::str("forward")}, {"recurrent_activation", lit::str("sigmoid")}, {"cell_activation", lit::str("tanh")},
                          {"activation", lit::str("tanh")}},
                         {{1, 1, H}, {1, H}, {1, H}});
        // The output sequence feeds the next layer, while the final states are collected in layer
        // order for the stacks below.
        x = out[0];
        hs.push_back(out[1]);
        cs.push_back(out[2]);
    }
    Var decoder = p.op("squeeze", {{"x", x}, {"axes", lit::ints({0})}}, {1, H});
    // The joint brings both sides to width 48 before adding them.
    Var sum = p.op("add", {{"x", p.linear(encoder, H)}, {"y", p.linear(decoder, H)}}, {1, H});
    p.output(p.linear(p.op("relu", {{"x", sum}}, {1, H}), kClasses), "logits");
    // Stacking two [1, 48] states on a new first axis restores [2, 1, 48], the shape of h_in, so a
    // following step could take it as input.
    p.output(p.op("stack", {{"values", hs}, {"axis", lit::i32(0)}}, {2, 1, H}), "h_out");
    p.output(p.op("stack", {{"values", cs}, {"axis", lit::i32(0)}}, {2, 1, H}), "c_out");
}

using Writer = void (*)(FunctionBuilder&, Precision);

/// Writes the program in one precision, runs it on `inputs` and returns the outputs.
std::vector<std::shared_ptr<MLMultiArray>> runProgram(Runner& runner, Writer writer, Precision precision,
                                                      const std::vector<Input>& inputs, const std::vector<std::string>& outputs) {
    testsupport::ModelBuilder model;
    auto& f = model.function("main", "ios18");
    writer(f, precision);
    // The directory name joins the precision's number and the first output's name, as in
    // "p0encoder_output.mlmodelc", so programs run by one Runner do not overwrite each other. The
    // output list must therefore not be empty.
    auto loaded = coreml::MLModel::load(
        model.write(runner.directory().path() / ("p" + std::to_string(static_cast<int>(precision)) + outputs[0] + ".mlmodelc")),
        runner.configuration);
    coreml::MLDictionaryFeatureProvider provider;
    // Values are held as floats for both types, so the token 17.0f becomes the int32 17 here.
    for (const auto& in : inputs)
        provider.set(in.name, MLMultiArray::fromValues(in.shape, in.dtype == "int32" ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32,
                                                       in.values));
    auto result = loaded->prediction(provider);
    std::vector<std::shared_ptr<MLMultiArray>> arrays;
    // Returned in the order of `outputs`, which the test uses to pair the three runs.
    for (const auto& name : outputs) arrays.push_back(result->multiArrayValue(name));
    return arrays;
}

struct ProgramCase {
    const char* name;
    Writer writer;
    // Names and shapes must match those that the writer declares.
    std::vector<Input> inputs;
    std::vector<std::string> outputs;
};

}  // namespace

// Runs both programs in all three forms, with one thread and with four, so splitting the work must
// not change a bit either.
TEST(HalfPrecisionPrograms, MatchTheFloatProgramWithEveryDeclaredRounding) {
    const ProgramCase cases[] = {
        {"encoder block", encoderBlock, {{"audio_features", "fp32", {1, kFrames, kWidth}, randomValues(kFrames * kWidth, 7, -2.0f, 2.0f)}},
         {"encoder_output"}},
        {"decoder step", decoderStep,
         {{"targets", "int32", {1, 1}, {17.0f}},
          {"h_in", "fp32", {2, 1, kHidden}, randomValues(2 * kHidden, 8)},
          {"c_in", "fp32", {2, 1, kHidden}, randomValues(2 * kHidden, 9, -2.0f, 2.0f)},
          {"encoder_step", "fp32", {1, kEncoderWidth}, randomValues(kEncoderWidth, 10)}},
         {"logits", "h_out", "c_out"}},
    };
    for (int threads : {1, 4}) {
        Runner runner;
        runner.configuration = std::make_shared<coreml::MLModelConfiguration>();
        runner.configuration->threadCount = threads;
        for (const auto& c : cases) {
            const auto half = runProgram(runner, c.writer, Precision::half, c.inputs, c.outputs);
            const auto rounded = runProgram(runner, c.writer, Precision::roundedFloat, c.inputs, c.outputs);
            const auto plain = runProgram(runner, c.writer, Precision::plainFloat, c.inputs, c.outputs);
            for (std::size_t o = 0; o < c.outputs.size(); ++o) {
                const std::string where = std::string(c.name) + " " + c.outputs[o] + " on " + std::to_string(threads) + " threads";
                // Checked before the loop, which indexes the other arrays by this count.
                ASSERT_EQ(half[o]->count(), rounded[o]->count()) << where;
                double difference = 0, largest = 0;
                for (int64_t i = 0; i < half[o]->count(); ++i) {
                    // Exact equality, stopping at the first difference; a NaN would fail here too,
                    // since it is not equal to itself.
                    ASSERT_EQ(half[o]->value(i), rounded[o]->value(i)) << where << " at " << i;
                    difference = std::max(difference, std::abs(half[o]->value(i) - plain[o]->value(i)));
                    // The largest plain output sets the scale of the tolerance: with 3.0 the
                    // allowed difference is below 0.03.
                    largest = std::max(largest, std::abs(plain[o]->value(i)));
                }
                // fp16 keeps 11 significant bits: a few of its steps off, over the output's range.
                EXPECT_LT(difference, 1e-2 * largest) << where;
                // Guards against an fp16 program that is quietly computed in fp32, which would
                // show no difference from the plain form.
                EXPECT_GT(difference, 0.0) << where << ": the fp16 program rounded nothing";
            }
        }
    }
}
