// conv, conv_transpose, pools and recurrent ops against naive loops.

#include <cmath>

#include "platform/coreml/MilModel.hpp"
#include "platform/coreml/ops/WinogradConvolution.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/InstructionSet.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/platform/coreml/MultiplyAddChain.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

// Runs convolution, transposed convolution, pooling and recurrent ops through small programs built
// in memory and checks the results against loops written out here. Each test draws its inputs and
// weights from fixed seeds, feeds the same vectors to a reference and to the program, and compares
// the two outputs. Where the reference fills in the output shape it has to run before the program
// is built, because the op is declared with that shape. Some comparisons allow a small tolerance;
// others demand identical floats, and their references therefore copy the order of every
// multiply-add and rounding. The plane tests also ask which kernel a case selects or how many
// steps the compiled program has.
struct ConvCase {
    const char* name;
    std::vector<int64_t> x, w;  // [N, C, (H,) W], [Cout, Cin/g, (KH,) KW]
    int groups;
    // convRef treats any string other than "custom", "same" and "same_lower" as no padding, which
    // is how "valid" gets its zeros.
    std::string padType;
    // pad holds a before and an after value per spatial axis, rows first, and is read only for
    // "custom". Empty strides or dilations stand for 1 on each axis.
    std::vector<int64_t> pad, strides, dilations;
};

/// Direct 2-D convolution (1-D as H = 1) with explicit before/after pads.
std::vector<float> convRef(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias,
                           std::vector<int64_t>& outShape) {
    // A three-entry shape means 1-D. It then runs as a single row under a kernel one row high, so
    // one set of loops serves both kinds.
    const bool oneD = c.x.size() == 3;
    const int64_t N = c.x[0], C = c.x[1], H = oneD ? 1 : c.x[2], W = c.x.back();
    const int64_t CO = c.w[0], KH = oneD ? 1 : c.w[2], KW = c.w.back();
    const int s = oneD ? 1 : 2;
    // Index 0 is the row axis and index 1 the column axis. Whatever the loop below leaves alone
    // keeps stride 1, dilation 1 and no padding, which is what the row axis of a 1-D case needs.
    int64_t st[2] = {1, 1}, dl[2] = {1, 1}, pb[2] = {0, 0}, pa[2] = {0, 0}, in[2] = {H, W}, k[2] = {KH, KW};
    for (int i = 0; i < s; ++i) {
        // Maps the case's i-th spatial entry to its axis: with one spatial axis entry 0 lands on
        // the columns (2 - 1 + 0 = 1), with two each entry keeps its own index.
        const int j = 2 - s + i;
        if (!c.strides.empty()) st[j] = c.strides[static_cast<std::size_t>(i)];
        if (!c.dilations.empty()) dl[j] = c.dilations[static_cast<std::size_t>(i)];
        // The stretch of input a dilated kernel covers: 3 taps at dilation 2 reach over (3 - 1) *
        // 2 + 1 = 5 positions.
        const int64_t keff = (k[j] - 1) * dl[j] + 1;
        if (c.padType == "custom") {
            pb[j] = c.pad[static_cast<std::size_t>(2 * i)];
            pa[j] = c.pad[static_cast<std::size_t>(2 * i + 1)];
        } else if (c.padType == "same" || c.padType == "same_lower") {
            // "same" padding aims at the input length divided by the stride, rounded up. For 9
            // positions, kernel 4 and stride 2 that is 5 outputs, which need 4 * 2 + 4 - 9 = 3
            // padded positions in total.
            const int64_t o = (in[j] + st[j] - 1) / st[j];
            // Clamped at zero because a stride longer than the kernel can leave input over, and
            // that must not turn into negative padding.
            const int64_t total = std::max<int64_t>(0, (o - 1) * st[j] + keff - in[j]);
            // An odd total splits unevenly: "same" puts the extra position after the input and
            // "same_lower" before it. A total of 3 gives 1 and 2 for "same", 2 and 1 for
            // "same_lower".
            pb[j] = c.padType == "same" ? total / 2 : total - total / 2;
            pa[j] = total - pb[j];
        }
    }
    // Integer division drops a last step that does not fit. Six rows padded by 1 and 1 under 3
    // kernel rows at stride 2 give (8 - 3) / 2 + 1 = 3 rows.
    const int64_t OH = (H + pb[0] + pa[0] - ((KH - 1) * dl[0] + 1)) / st[0] + 1;
    const int64_t OW = (W + pb[1] + pa[1] - ((KW - 1) * dl[1] + 1)) / st[1] + 1;
    outShape = oneD ? std::vector<int64_t>{N, CO, OW} : std::vector<int64_t>{N, CO, OH, OW};
    // Channels per group. Both channel counts must be multiples of groups, or the divisions would
    // lose channels.
    const int64_t cgIn = C / c.groups, cgOut = CO / c.groups;
    std::vector<float> y(static_cast<std::size_t>(N * CO * OH * OW));
    for (int64_t n = 0; n < N; ++n)
        for (int64_t co = 0; co < CO; ++co)
            for (int64_t oh = 0; oh < OH; ++oh)
                for (int64_t ow = 0; ow < OW; ++ow) {
                    // The sum starts from the bias and is kept in double until the end, so it does
                    // not follow the rounding of a float kernel. Results of this reference are
                    // compared within a tolerance.
                    double acc = bias[static_cast<std::size_t>(co)];
                    // Output channels are dealt to groups in consecutive runs. With 4 outputs and
                    // 2 groups, output 3 belongs to group 1 and reads input channels 2 and 3.
                    const int64_t g = co / cgOut;
                    for (int64_t ci = 0; ci < cgIn; ++ci)
                        for (int64_t kh = 0; kh < KH; ++kh)
                            for (int64_t kw = 0; kw < KW; ++kw) {
                                const int64_t ih = oh * st[0] + kh * dl[0] - pb[0], iw = ow * st[1] + kw * dl[1] - pb[1];
                                // Skipping a position outside the input equals reading a zero
                                // there. In the case whose only output row falls on the row of top
                                // padding every tap is skipped, and the output is the bias alone.
                                if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                                // The input channel is offset by the group's first channel, while
                                // the weight is indexed by the channel's place within the group,
                                // as its second axis holds cgIn entries.
                                acc += x[static_cast<std::size_t>(((n * C + g * cgIn + ci) * H + ih) * W + iw)] *
                                       w[static_cast<std::size_t>(((co * cgIn + ci) * KH + kh) * KW + kw)];
                            }
                    y[static_cast<std::size_t>(((n * CO + co) * OH + oh) * OW + ow)] = static_cast<float>(acc);
                }
    return y;
}

/// Values in [-1, 1), rounded to fp16 values for a half-precision case.
std::vector<float> caseValues(int64_t n, unsigned seed, bool half) {
    std::vector<float> v = randomValues(n, seed);
    // Rounding happens before either side sees the values, so storing them as fp16 changes nothing
    // and the reference starts from the same numbers as the program.
    if (half)
        for (float& e : v) e = platform::dsp::roundToHalf(e);
    return v;
}

/// Every output holds exactly the expected float.
void expectBits(const MLMultiArray& y, const std::vector<float>& expected, const std::string& name) {
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next case. The
    // count check comes first because the loop indexes expected by y's count.
    ASSERT_EQ(y.count(), static_cast<int64_t>(expected.size())) << name;
    // Compared as float values: 0 and -0 pass as equal and a NaN on either side fails.
    // expectSameBits below compares the bit patterns instead.
    for (int64_t i = 0; i < y.count(); ++i) ASSERT_EQ(static_cast<float>(y.value(i)), expected[static_cast<std::size_t>(i)]) << name << " at " << i;
}

}  // namespace

// Covers the padding modes, strides, dilations and groups in one and two dimensions against
// convRef. The tolerance is needed because the reference sums in double.
TEST(ConvolutionOps, ConvMatchesDirectLoops) {
    const ConvCase cases[] = {
        {"1-D valid", {1, 2, 9}, {3, 2, 3}, 1, "valid", {}, {}, {}},
        {"1-D same stride 2", {2, 2, 9}, {3, 2, 4}, 1, "same", {}, {2}, {}},
        {"1-D same_lower", {1, 2, 8}, {2, 2, 4}, 1, "same_lower", {}, {}, {}},
        {"1-D custom dilation", {1, 2, 10}, {2, 2, 3}, 1, "custom", {2, 1}, {}, {2}},
        {"1-D groups", {1, 4, 7}, {4, 2, 3}, 2, "valid", {}, {}, {}},
        {"1-D depthwise", {1, 4, 12}, {4, 1, 5}, 4, "custom", {2, 2}, {}, {}},
        {"1-D depthwise multiplier", {1, 2, 6}, {4, 1, 3}, 2, "same", {}, {}, {}},
        {"2-D stride 2 custom", {1, 2, 6, 7}, {3, 2, 3, 3}, 1, "custom", {1, 1, 0, 2}, {2, 2}, {}},
        {"2-D same", {1, 1, 5, 5}, {2, 1, 2, 2}, 1, "same", {}, {}, {}},
        {"2-D depthwise dilated", {1, 3, 6, 6}, {3, 1, 3, 3}, 3, "valid", {}, {}, {2, 1}},
        {"2-D depthwise stride 2 padded", {1, 4, 9, 14}, {4, 1, 3, 3}, 4, "custom", {1, 1, 1, 1}, {2, 2}, {}},
        {"2-D depthwise padding beyond the rows", {2, 2, 2, 7}, {2, 1, 3, 2}, 2, "custom", {2, 1, 0, 1}, {1, 3}, {2, 1}},
        // Inputs long enough to be cut into blocks of output positions (the last one short).
        {"1-D long", {2, 8, 1500}, {6, 8, 5}, 1, "custom", {2, 2}, {}, {}},
        {"1-D long dilated", {1, 64, 3000}, {4, 64, 11}, 1, "custom", {10, 10}, {}, {2}},
        {"1-D long stride 3", {1, 96, 4000}, {2, 96, 12}, 1, "valid", {}, {3}, {}},
        // One row padded above and below: the taps of the padding rows read zeros.
        {"2-D one row same", {1, 4, 1, 301}, {5, 4, 3, 3}, 1, "same", {}, {}, {}},
        {"2-D long strided dilated", {2, 3, 9, 210}, {4, 3, 3, 5}, 1, "custom", {1, 2, 3, 0}, {2, 3}, {1, 2}},
        // One input row below a padding row, a row stride of 2: the only output row reads the padding.
        {"2-D one row, the padding read", {1, 3, 1, 40}, {4, 3, 1, 3}, 1, "custom", {1, 0, 0, 0}, {2, 3}, {}},
        {"1-D long strided dilated", {1, 8, 4001}, {5, 8, 7}, 1, "custom", {9, 4}, {3}, {3}},
    };
    // One runner serves all the cases; each run call builds its own program.
    Runner runner;
    for (const auto& c : cases) {
        const auto x = randomValues(count(c.x), 11), w = randomValues(count(c.w), 12), bias = randomValues(c.w[0], 13);
        std::vector<int64_t> outShape;
        // Fills outShape, which the lambda below captures by reference and declares as the op's
        // output shape, so this call has to stay ahead of the run.
        const auto expected = convRef(c, x, w, bias, outShape);
        auto y = runner.run({{"x", "fp32", c.x, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            Args args = {{"x", v[0]},
                         {"weight", f.constant("fp32", c.w, toDoubles(w))},
                         {"bias", f.constant("fp32", {c.w[0]}, toDoubles(bias))},
                         {"groups", lit::i32(c.groups)},
                         {"pad_type", lit::str(c.padType)}};
            // Empty lists leave the argument out altogether, so these cases also check that the
            // op's defaults agree with the zeros and ones convRef starts from.
            if (!c.pad.empty()) args.emplace_back("pad", lit::ints(c.pad));
            if (!c.strides.empty()) args.emplace_back("strides", lit::ints(c.strides));
            if (!c.dilations.empty()) args.emplace_back("dilations", lit::ints(c.dilations));
            return std::vector<Var>{f.op("conv", args, "fp32", outShape, "y")};
        });
        // The tolerance after this check depends on the products behind one output, the weight
        // count divided by the output channels: 64 * 11 = 704 for the long dilated case takes the
        // wider bound, 8 * 5 = 40 for the plain long one the tighter.
        EXPECT_EQ(y[0]->shape(), outShape) << c.name;
        // Sums of hundreds of products carry more float rounding.
        expectNear(*y[0], expected, count(c.w) / c.w[0] > 256 ? 1e-4f : 1e-5f, c.name);
    }
}

// A convolution whose weights are stored as small integer levels, with the numbers needed to turn
// those levels back into floats.
struct QuantizedConvCase {
    ConvCase conv;
    // Either "linear", where a level is scaled and shifted, or "lut", where a level is an index
    // into a table.
    std::string type;
    int nbits;
    // For "linear", scale holds one factor or one per output channel. For "lut" it is the table
    // itself, with 2^nbits entries: 4 for 2 bits, 8 for 3.
    std::vector<double> scale, offset;  // offset: linear only
};

// Expands the levels to floats here, runs convRef on the expanded weights, and gives the op the
// raw levels with their scales. Agreement shows that the op's expansion and its convolution both
// match.
TEST(ConvolutionOps, ConvQuantizedMatchesConvWithExpandedWeights) {
    const QuantizedConvCase cases[] = {
        {{"linear, one scale", {1, 2, 9}, {3, 2, 3}, 1, "valid", {}, {}, {}}, "linear", 8, {0.02}, {-1.5}},
        {{"linear, per channel", {1, 2, 5, 6}, {3, 2, 2, 3}, 1, "same", {}, {}, {}}, "linear", 8, {0.01, -0.03, 0.5}, {0, 1, -2}},
        {{"lut of 2 bits, depthwise", {1, 4, 10}, {4, 1, 3}, 4, "custom", {1, 1}, {}, {}}, "lut", 2, {-1, -0.25, 0.5, 2}, {}},
        {{"lut of 3 bits, groups", {1, 4, 7}, {4, 2, 3}, 2, "valid", {}, {}, {}}, "lut", 3, {-4, -2, -1, 0, 0.5, 1, 3, 8}, {}},
    };
    Runner runner;
    for (const auto& c : cases) {
        const ConvCase& conv = c.conv;
        // Weights are laid out output channel first, so a weight's channel is its index divided by
        // this count.
        const int64_t n = count(conv.w), perChannel = n / conv.w[0];
        std::vector<double> levels;
        std::vector<float> w;
        for (int64_t i = 0; i < n; ++i) {
            // Scatters the levels without a random generator. As 37 is odd, 2^nbits weights in a
            // row visit every level once: with 2 bits the sequence is 3, 0, 1, 2 and then repeats,
            // so a table has all its entries used.
            const int64_t q = (i * 37 + 11) % (int64_t{1} << c.nbits);
            levels.push_back(static_cast<double>(q));
            // A single value applies to all channels; otherwise the value is picked by the output
            // channel of weight i.
            const auto at = [&](const std::vector<double>& v) { return v.size() == 1 ? v[0] : v[static_cast<std::size_t>(i / perChannel)]; };
            // Worked for the first linear case: weight 0 has level 11, so it becomes 11 * 0.02 -
            // 1.5 = -1.28. In the 2-bit table case weight 0 has level 3 and becomes the table's
            // last entry, 2.
            w.push_back(c.type == "linear" ? static_cast<float>(q * at(c.scale) + at(c.offset))
                                           : static_cast<float>(c.scale[static_cast<std::size_t>(q)]));
        }
        const auto x = randomValues(count(conv.x), 21), bias = randomValues(conv.w[0], 22);
        std::vector<int64_t> outShape;
        const auto expected = convRef(conv, x, w, bias, outShape);
        // The weight constant carries the levels as uint8, not the expanded floats; those go to
        // the reference alone.
        auto y = runner.run({{"x", "fp32", conv.x, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            Args args = {{"x", v[0]},
                         {"weight", f.constant("uint8", conv.w, levels)},
                         {"bias", f.constant("fp32", {conv.w[0]}, toDoubles(bias))},
                         {"groups", lit::i32(conv.groups)},
                         {"pad_type", lit::str(conv.padType)},
                         {"quantization_type", lit::str(c.type)},
                         {"nbits", lit::i32(c.nbits)},
                         {"quant_scale", lit::floats(c.scale)}};
            // Only linear levels have an offset; the table cases leave the argument out.
            if (c.type == "linear") args.emplace_back("quant_bias", lit::floats(c.offset));
            // Strides and dilations are not forwarded here, while convRef would apply them, so the
            // cases of this test have to keep both lists empty.
            if (!conv.pad.empty()) args.emplace_back("pad", lit::ints(conv.pad));
            return std::vector<Var>{f.op("conv_quantized", args, "fp32", outShape, "y")};
        });
        EXPECT_EQ(y[0]->shape(), outShape) << conv.name;
        expectNear(*y[0], expected, 1e-5f, conv.name);
    }
}

// Gives the op one malformed setting at a time and checks that the resulting model error has the
// right kind, names the op and explains the problem.
TEST(ConvolutionOps, ConvQuantizedRefusesWeightsItCannotExpand) {
    struct Case {
        const char* name;
        std::string type;
        int nbits;
        std::vector<double> scale, offset;
        std::vector<double> levels;
        // A fragment that must occur in the error's description. Rewording the op's message means
        // changing it here too.
        const char* message;
    };
    // Each case holds four levels for a [2, 1, 2] weight, that is two output channels. Three
    // scales are therefore neither one nor one per channel, a 2-bit table needs four entries
    // instead of three, and a level of 2 does not fit in one bit.
    const Case cases[] = {
        {"unknown type", "palette", 8, {1}, {0}, {0, 1, 2, 3}, "'quantization_type' must be \"linear\" or \"lut\""},
        {"level beyond the bits", "lut", 1, {0, 1}, {}, {0, 1, 2, 1}, "'weight' holds 2, beyond 1 bits"},
        {"table of the wrong size", "lut", 2, {0, 1, 2}, {}, {0, 1, 2, 3}, "a table of 4 values for 2 bits, not 3"},
        {"scales neither one nor per channel", "linear", 8, {1, 2, 3}, {0}, {0, 1, 2, 3}, "'quant_scale' must hold one value or one per output channel (2)"},
    };
    Runner runner;
    for (const auto& c : cases) {
        // Building and running both happen inside the callable, so the test does not depend on
        // which of the two stages raises the error.
        auto error = modelErrorOf([&] {
            runner.run({{"x", "fp32", {1, 1, 4}, {1, 2, 3, 4}}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
                Args args = {{"x", v[0]},
                             {"weight", f.constant("uint8", {2, 1, 2}, c.levels)},
                             {"pad_type", lit::str("valid")},
                             {"quantization_type", lit::str(c.type)},
                             {"nbits", lit::i32(c.nbits)},
                             {"quant_scale", lit::floats(c.scale)}};
                if (!c.offset.empty()) args.emplace_back("quant_bias", lit::floats(c.offset));
                return std::vector<Var>{f.op("conv_quantized", args, "fp32", {1, 2, 3}, "y")};
            });
        });
        // Stops the test if no error came back, since the lines below dereference it.
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), coreml::MLModelError::Kind::invalidModel) << c.name;
        EXPECT_NE(error->description().find(c.message), std::string::npos) << c.name << ": " << error->description();
        // The op's name has to appear as well, so that a reader of the error can find the
        // offending op in a larger program.
        EXPECT_NE(error->description().find("conv_quantized"), std::string::npos) << c.name << ": " << error->description();
    }
}

// convRef cannot serve here: it sums in double and starts from the bias, and both change the last
// bits. This test writes its own float chain and compares without tolerance.
TEST(ConvolutionOps, DenseLineConvKeepsThePlainSumsBits) {
    // Dense stride-1 1-D convolutions run as channel × position tiles; every
    // output must carry the bits of the plain sum: a chain of multiply-adds
    // from zero over (input channel, tap) in order, padded taps reading zero,
    // then the bias (zero without one), then the fp16 rounding of fp16 programs.
    struct Case {
        const char* name;
        // The order of the channel and size columns: the weight is built as [cout, cin, kernel]
        // and the input as [batch, cin, length].
        int64_t batch, cin, cout, length, kernel, dilation;
        std::string padType;
        // Before and after padding, read only when padType is "custom".
        std::vector<int64_t> pad;
        // half runs the whole program in fp16, with inputs, weights and bias rounded to fp16
        // values first. Without bias the argument is left out.
        bool half, bias;
    };
    const Case cases[] = {
        {"pointwise", 1, 16, 24, 100, 1, 1, "valid", {}, false, true},
        {"k3 same, threads", 1, 32, 32, 1000, 3, 1, "same", {}, false, true},
        {"k11 d5, part of a panel", 1, 8, 12, 700, 11, 5, "custom", {25, 25}, false, true},
        {"k7 d3 uneven pads", 2, 5, 3, 301, 7, 3, "custom", {2, 9}, false, true},
        {"valid, kernel 20", 1, 3, 9, 130, 20, 1, "valid", {}, false, false},
        {"shorter than a tile", 1, 4, 8, 7, 3, 1, "same", {}, false, true},
        {"padding wider than the input", 1, 2, 2, 3, 5, 2, "custom", {8, 8}, false, true},
        {"same_lower even kernel", 1, 6, 10, 97, 4, 1, "same_lower", {}, false, true},
        {"one input channel", 1, 1, 16, 500, 7, 1, "same", {}, false, true},
        {"inline weights", 1, 1, 1, 50, 3, 1, "same", {}, false, false},
        {"fp16 k3 same, threads", 1, 64, 64, 2000, 3, 1, "same", {}, true, true},
        {"fp16 d3 no bias, two batches", 2, 24, 40, 333, 5, 3, "custom", {6, 6}, true, false},
    };
    Runner runner;
    for (const auto& c : cases) {
        const auto x = caseValues(c.batch * c.cin * c.length, 21, c.half), w = caseValues(c.cout * c.cin * c.kernel, 22, c.half),
                   bias = caseValues(c.cout, 23, c.half);
        // The distance from the first to the last tap: 11 taps at dilation 5 span 50 positions. At
        // stride 1 it is also how much a convolution without padding shortens its input.
        const int64_t span = (c.kernel - 1) * c.dilation;
        int64_t before = 0, after = 0;
        if (c.padType == "custom") before = c.pad[0], after = c.pad[1];
        // Padding by the whole span keeps the length at stride 1. A kernel of 4 has a span of 3,
        // which "same" splits into 1 before and 2 after; "same_lower" swaps the two.
        if (c.padType == "same") before = span / 2, after = span - span / 2;
        if (c.padType == "same_lower") after = span / 2, before = span - span / 2;
        // For 7 taps at dilation 3 the span is 18, so 301 positions padded by 2 and 9 give 294
        // outputs. Three positions padded by 8 on both sides under a span of 8 give 11, and some
        // of those read nothing but padding.
        const int64_t outLength = c.length + before + after - span;
        std::vector<float> expected;
        for (int64_t n = 0; n < c.batch; ++n)
            for (int64_t co = 0; co < c.cout; ++co)
                for (int64_t o = 0; o < outLength; ++o) {
                    // A float, not a double, because the rounding after every step is part of what
                    // is checked.
                    float acc = 0.0f;
                    for (int64_t ci = 0; ci < c.cin; ++ci)
                        for (int64_t t = 0; t < c.kernel; ++t) {
                            const int64_t p = o + t * c.dilation - before;
                            // Padded taps go through the chain as zeros instead of being skipped,
                            // which keeps one multiply-add per tap as in the sum described above.
                            const float v = p >= 0 && p < c.length ? x[static_cast<std::size_t>((n * c.cin + ci) * c.length + p)] : 0.0f;
                            // The input channel is the outer loop and the tap the inner one.
                            // Swapping them would add the same products in another order and could
                            // change the last bits.
                            acc = multiplyAdd(v, w[static_cast<std::size_t>((co * c.cin + ci) * c.kernel + t)], acc);
                        }
                    // The bias joins once, after the chain. Starting the chain from it, as convRef
                    // does, would round differently.
                    const float sum = acc + (c.bias ? bias[static_cast<std::size_t>(co)] : 0.0f);
                    // fp16 programs round once, at the very end; the chain itself stays in float
                    // even for them.
                    expected.push_back(c.half ? platform::dsp::roundToHalf(sum) : sum);
                }
        const std::string type = c.half ? "fp16" : "fp32";
        auto y = runner.run({{"x", type, {c.batch, c.cin, c.length}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            Args args = {{"x", v[0]},
                         {"weight", f.constant(type, {c.cout, c.cin, c.kernel}, toDoubles(w))},
                         {"dilations", lit::ints({c.dilation})},
                         {"strides", lit::ints({1})},
                         {"pad_type", lit::str(c.padType)}};
            if (c.bias) args.emplace_back("bias", f.constant(type, {c.cout}, toDoubles(bias)));
            if (!c.pad.empty()) args.emplace_back("pad", lit::ints(c.pad));
            return std::vector<Var>{f.op("conv", args, type, {c.batch, c.cout, outLength}, "y")};
        });
        // An ASSERT in the test body ends the whole test, so the cases after a wrong shape are not
        // run.
        ASSERT_EQ(y[0]->shape(), (std::vector<int64_t>{c.batch, c.cout, outLength})) << c.name;
        expectBits(*y[0], expected, c.name);
    }
}

namespace {

// One 2-D, single-group convolution with all its geometry spelled out. The plane tests below share
// it, and their references and the program builder read the same fields.
struct PlaneCase {
    const char* name;
    int64_t batch, cin, cout, height, width, kh, kw;
    int64_t strideH, strideW, dilationH, dilationW;
    // Padding is explicit and goes to the op as "custom", so no case depends on how "same" would
    // be worked out.
    int64_t top, bottom, left, right;
    bool half, bias;
    // Read by the tests that take their thread count from the case; the two residual tests set 8
    // themselves.
    int threads = 8;
};

/// A case's output rows and columns.
int64_t outHeight(const PlaneCase& c) { return (c.height + c.top + c.bottom - (c.kh - 1) * c.dilationH - 1) / c.strideH + 1; }
// The division rounds down. With 90 columns padded by 1 and 1 under 3 taps at stride 3 it gives
// (92 - 2 - 1) / 3 + 1 = 30, and the leftover columns produce no output.
int64_t outWidth(const PlaneCase& c) { return (c.width + c.left + c.right - (c.kw - 1) * c.dilationW - 1) / c.strideW + 1; }

/// The plain sums of a 2-D convolution: per output a chain of multiply-adds
/// from zero over (input channel, kernel row, kernel column) in order,
/// padded taps reading zero, then the bias (zero without one), then the
/// fp16 rounding of fp16 programs.
std::vector<float> planeSums(const PlaneCase& c, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias,
                             int64_t& oh, int64_t& ow) {
    // Hands the output size back through the references, so callers can declare the op with it
    // afterwards.
    oh = outHeight(c);
    ow = outWidth(c);
    std::vector<float> y;
    for (int64_t n = 0; n < c.batch; ++n)
        for (int64_t co = 0; co < c.cout; ++co)
            for (int64_t i = 0; i < oh; ++i)
                for (int64_t j = 0; j < ow; ++j) {
                    // Summed in float with the same order of operations as the direct tiles,
                    // because callers compare the result bit for bit.
                    float acc = 0.0f;
                    for (int64_t ci = 0; ci < c.cin; ++ci)
                        for (int64_t ky = 0; ky < c.kh; ++ky)
                            for (int64_t kx = 0; kx < c.kw; ++kx) {
                                // Input coordinates of this tap. They are negative inside the top
                                // and left padding and run past the end inside the bottom and
                                // right padding.
                                const int64_t ih = i * c.strideH + ky * c.dilationH - c.top, iw = j * c.strideW + kx * c.dilationW - c.left;
                                const float v = ih >= 0 && ih < c.height && iw >= 0 && iw < c.width
                                                    ? x[static_cast<std::size_t>(((n * c.cin + ci) * c.height + ih) * c.width + iw)]
                                                    : 0.0f;
                                // The channel and kernel indices run in the weight's own memory
                                // order, [cout][cin][kh][kw], and that order fixes the rounding.
                                // There is a single group, so every output channel reads every
                                // input channel.
                                acc = multiplyAdd(v, w[static_cast<std::size_t>(((co * c.cin + ci) * c.kh + ky) * c.kw + kx)], acc);
                            }
                    const float sum = acc + (c.bias ? bias[static_cast<std::size_t>(co)] : 0.0f);
                    y.push_back(c.half ? platform::dsp::roundToHalf(sum) : sum);
                }
    return y;
}

// Adds the case's convolution to a function under the given name, with weights and bias as
// constants of the case's type. oh and ow are declared as given, so they must come from outHeight
// and outWidth or from planeSums.
Var planeConv(FunctionBuilder& f, const Var& x, const PlaneCase& c, const std::vector<float>& w, const std::vector<float>& bias,
              int64_t oh, int64_t ow, const std::string& name) {
    const std::string type = c.half ? "fp16" : "fp32";
    Args args = {{"x", x},
                 {"weight", f.constant(type, {c.cout, c.cin, c.kh, c.kw}, toDoubles(w))},
                 {"strides", lit::ints({c.strideH, c.strideW})},
                 {"dilations", lit::ints({c.dilationH, c.dilationW})},
                 {"pad_type", lit::str("custom")},
                 {"pad", lit::ints({c.top, c.bottom, c.left, c.right})}};
    if (c.bias) args.emplace_back("bias", f.constant(type, {c.cout}, toDoubles(bias)));
    return f.op("conv", args, type, {c.batch, c.cout, oh, ow}, name);
}

// Stricter than expectBits: it compares bit patterns, so 0 and -0 differ and a NaN matches only
// the identical NaN.
void expectSameBits(const MLMultiArray& y, const std::vector<float>& expected, const std::string& name) {
    ASSERT_EQ(y.count(), static_cast<int64_t>(expected.size())) << name;
    const auto bits = floatBits(y);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Copying the bytes is the defined way to read a float's pattern as an integer; a pointer
        // cast would break the aliasing rules.
        uint32_t e;
        std::memcpy(&e, &expected[i], sizeof e);
        // The comparison is on the integers, but the message prints the values too, as bare
        // patterns are hard to judge.
        ASSERT_EQ(bits[i], e) << name << " at " << i << ": " << y.value(static_cast<int64_t>(i)) << " for " << expected[i];
    }
}

// Each case has to be one that the transformed tiles turn down, because the test running this
// table expects runsTransformed to be false. A new 3x3 stride-1 entry needs few enough channels,
// or a small enough plane, to stay with the direct sums.
const PlaneCase kPlaneCases[] = {
    // name, batch, cin, cout, H, W, kh, kw, strides, dilations, pads (top, bottom, left, right), half, bias[, threads]
    // 31 input channels, one fewer than the transformed tiles take: the direct tiles over the threads.
    {"3x3 same, threads", 1, 31, 32, 20, 130, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
    {"3x3 stride 2, two batches", 2, 8, 16, 9, 101, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false, true},
    {"1x1 stride 2 shortcut", 1, 16, 24, 10, 99, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, false, false},
    {"part of a panel, one input channel", 1, 1, 13, 7, 60, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
    {"narrower than a tile", 1, 3, 8, 4, 5, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
    {"valid, a last tile of two vectors inside the row", 1, 5, 6, 8, 42, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, true},
    {"uneven pads and dilations", 1, 4, 9, 11, 70, 3, 5, 2, 1, 2, 3, 3, 0, 7, 2, false, true},
    {"padding wider than the input", 1, 2, 8, 2, 3, 3, 3, 1, 2, 1, 1, 4, 4, 20, 20, false, true},
    {"fp16, threads", 1, 24, 40, 12, 200, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, true, true},
    // 72 kernel rows at stride 2: AVX2 runs each tile a block of kernel rows at a time through every panel,
    // its sums kept between blocks; a last panel of two channels.
    {"stride 2 over blocks of kernel rows", 1, 24, 22, 9, 101, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false, true},
    // 130 channels (AVX2 packs the inputs of so many) over depth 225: blocks of the packed inputs that start
    // inside a kernel row.
    {"depth blocks inside a kernel row, stride 2", 2, 15, 130, 9, 61, 3, 5, 1, 2, 1, 1, 1, 1, 2, 2, false, true},
    // Fewer tiles than the threads want: each tile's channels split into groups.
    {"few tiles, channels in groups over the threads", 1, 64, 130, 8, 20, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
    // 300 KB of weights: strips of neighbouring tiles take each block of them in turn.
    {"weights past the cache share, one thread", 1, 64, 130, 6, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true, 1},
    // A column stride the tiles do not take: the plain path, the same sums.
    {"column stride 3", 1, 5, 7, 8, 90, 3, 3, 1, 3, 1, 1, 1, 1, 1, 1, false, true},
};

/// Whether the case's conv runs by transformed tiles (a 3x3 stride-1 layer
/// between enough channels over a large enough plane) instead of the direct
/// sums.
bool runsTransformed(const PlaneCase& c, int64_t oh, int64_t ow) {
    // The geometry is filled by position, so this list has to follow the order in which the struct
    // declares its members. It takes only the top and left pads, as the output size already
    // accounts for the others.
    const coreml::mil::ops::PlaneConvolution::Geometry g{c.height, c.width, oh, ow, c.strideH, c.strideW, c.dilationH, c.dilationW, c.top, c.left};
    // The output channels come before the input channels here, the reverse of PlaneCase, and a
    // swap would compile unnoticed. The tests expect a yes only where AVX2 is allowed.
    return coreml::mil::ops::WinogradConvolution::suits(c.cout, c.cin, c.kh, c.kw, g, c.half);
}

/// Output (n, co, i, j) of the case's convolution of x (float or double
/// values) summed in double precision, with the bias when it has one.
template <class T>
double exactSum(const PlaneCase& c, const std::vector<T>& x, const std::vector<float>& w, const std::vector<float>& bias, int64_t n,
                int64_t co, int64_t i, int64_t j) {
    // Starting from the bias is fine here, unlike in planeSums: the aim is a value close to the
    // true sum, not the rounding of a particular kernel.
    double acc = c.bias ? bias[static_cast<std::size_t>(co)] : 0.0;
    for (int64_t ci = 0; ci < c.cin; ++ci)
        for (int64_t ky = 0; ky < c.kh; ++ky) {
            const int64_t ih = i * c.strideH + ky * c.dilationH - c.top;
            // A row in the padding adds nothing for any column, so it is dropped before the column
            // loop.
            if (ih < 0 || ih >= c.height) continue;
            for (int64_t kx = 0; kx < c.kw; ++kx) {
                // Columns are tested one by one, and those in the padding likewise add nothing.
                // Both factors are widened to double before the multiplication, so the products do
                // not round to float.
                const int64_t iw = j * c.strideW + kx * c.dilationW - c.left;
                if (iw >= 0 && iw < c.width)
                    acc += double(x[static_cast<std::size_t>(((n * c.cin + ci) * c.height + ih) * c.width + iw)]) *
                           double(w[static_cast<std::size_t>(((co * c.cin + ci) * c.kh + ky) * c.kw + kx)]);
            }
        }
    return acc;
}

/// ‖y − e‖ / ‖e‖ over every `step`-th output channel and the last, e the
/// sums in double precision with the bias, then the residual r (laid out
/// as y, or empty) and ReLU.
double relativeError(const MLMultiArray& y, const PlaneCase& c, const std::vector<float>& x, const std::vector<float>& w,
                     const std::vector<float>& bias, const std::vector<float>& r, bool relu, int64_t oh, int64_t ow, int64_t step) {
    // Both sums run over the same outputs, so the result is a relative error over the checked
    // channels only. Checking a few channels keeps the slow exact sums affordable on large planes.
    double error = 0, norm = 0;
    // The channel loop below jumps by step but never misses the last channel. With 32 channels and
    // step 15 it visits 0, 15 and 30; the next jump would overshoot, so it goes to 31, and from
    // there one more jump ends it.
    for (int64_t n = 0; n < c.batch; ++n)
        for (int64_t co = 0; co < c.cout; co = co + step < c.cout || co == c.cout - 1 ? co + step : c.cout - 1)
            for (int64_t i = 0; i < oh; ++i)
                for (int64_t j = 0; j < ow; ++j) {
                    double acc = exactSum(c, x, w, bias, n, co, i, j);
                    // The residual shares the output's layout, so one index serves both.
                    const int64_t at = ((n * c.cout + co) * oh + i) * ow + j;
                    if (!r.empty()) acc += double(r[static_cast<std::size_t>(at)]);
                    // ReLU comes after the residual, as in the program. An output clamped to zero
                    // adds nothing to the norm, but an error there still counts.
                    if (relu) acc = std::max(acc, 0.0);
                    const double d = y.value(at) - acc;
                    error += d * d;
                    norm += acc * acc;
                }
    // Needs at least one nonzero expected output, otherwise the norm is zero and the quotient
    // means nothing.
    return std::sqrt(error / norm);
}

/// The results of the transformed 4x4 tiles as the kernels compute them:
/// per tile of 6 × 6 inputs (zeros in the padding), Bᵀ over its rows, then
/// over its columns; the weights by G g Gᵀ in double precision, rounded
/// once; each of the 36 values one chain of multiply-adds from zero over the
/// input channels; Aᵀ over the columns of the sums, then over the rows; the
/// bias, the residual r (laid out as the output, or empty) and ReLU.
std::vector<float> transformedSums(const PlaneCase& c, const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& bias,
                                   const std::vector<float>& r, bool relu, int64_t oh, int64_t ow) {
    // Transforms six inputs into six values along one axis; the strides let the same code run down
    // columns and along rows. Six ones come out as 0, -6, 0, 0, 0, 0. The nesting of the fused
    // operations is part of the expected bits, so an algebraically equal rewrite could fail the
    // exact cases.
    const auto in = [](const float* d, int stride, float* o, int outStride) {
        const auto e = [&](int i) { return d[i * stride]; };
        o[0] = std::fma(4.0f, e(0), std::fma(-5.0f, e(2), e(4)));
        o[outStride] = std::fma(-4.0f, e(1) + e(2), e(3) + e(4));
        o[2 * outStride] = std::fma(4.0f, e(1) - e(2), e(4) - e(3));
        o[3 * outStride] = std::fma(-2.0f, e(1) - e(3), e(4) - e(2));
        o[4 * outStride] = std::fma(2.0f, e(1) - e(3), e(4) - e(2));
        o[5 * outStride] = std::fma(4.0f, e(1), std::fma(-5.0f, e(3), e(5)));
    };
    // Turns six summed values back into four neighbouring outputs along one axis. Six ones, for
    // example, give 5, 0, 10 and 1. Here too the order of the additions decides the last bits.
    const auto out = [](const float* m, int stride, float* o) {
        const auto e = [&](int i) { return m[i * stride]; };
        const float sum12 = e(1) + e(2), diff12 = e(1) - e(2), sum34 = e(3) + e(4), diff34 = e(3) - e(4);
        o[0] = e(0) + sum12 + sum34;
        o[1] = std::fma(2.0f, diff34, diff12);
        o[2] = std::fma(4.0f, sum34, sum12);
        o[3] = std::fma(8.0f, diff34, diff12) + e(5);
    };
    // Traced along one axis: the kernel 1, 1, 1 has -1/2 as its second transformed value, and an
    // input of ones has -6 there and zeros elsewhere. Their product is 3, and the output step
    // turns 0, 3, 0, 0, 0, 0 into 3, 3, 3, 3, the plain sum of three ones at all four outputs.
    static constexpr double g[6][3] = {{1.0 / 4, 0, 0}, {-1.0 / 6, -1.0 / 6, -1.0 / 6}, {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                       {1.0 / 24, 1.0 / 12, 1.0 / 6}, {1.0 / 24, -1.0 / 12, 1.0 / 6}, {0, 0, 1}};
    const auto at = [](int64_t v) { return static_cast<std::size_t>(v); };
    std::vector<float> u(at(c.cout * c.cin * 36));  // [cout][cin][36]
    for (int64_t k = 0; k < c.cout * c.cin; ++k) {
        // Nine weights per pair of output and input channel: this function assumes a 3x3 kernel at
        // stride 1 and dilation 1 and reads neither the kernel size nor the strides from the case.
        const float* kernel = &w[at(k * 9)];
        // The first pass, down the kernel's rows, stays in double. Rounding here and again after
        // the second pass could give other bits than rounding once.
        double gk[6][3];
        for (int i = 0; i < 6; ++i)
            for (int col = 0; col < 3; ++col) gk[i][col] = g[i][0] * kernel[col] + g[i][1] * kernel[3 + col] + g[i][2] * kernel[6 + col];
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) u[at(k * 36 + i * 6 + j)] = static_cast<float>(gk[i][0] * g[j][0] + gk[i][1] * g[j][1] + gk[i][2] * g[j][2]);
    }
    std::vector<float> y(at(c.batch * c.cout * oh * ow));
    // Reused from tile to tile. Each tile overwrites all 36 values of every input channel before
    // any of them is read.
    std::vector<float> v(at(c.cin * 36));
    for (int64_t n = 0; n < c.batch; ++n)
        for (int64_t a = 0; a * 4 < oh; ++a)
            for (int64_t b = 0; b * 4 < ow; ++b) {
                for (int64_t ci = 0; ci < c.cin; ++ci) {
                    float d[36], rows[36];
                    for (int i = 0; i < 6; ++i)
                        for (int j = 0; j < 6; ++j) {
                            // A tile's window starts at its first output position, shifted back by
                            // the padding. It is six wide while tiles advance by four, so
                            // neighbouring windows share two rows or columns.
                            const int64_t ih = a * 4 + i - c.top, iw = b * 4 + j - c.left;
                            d[i * 6 + j] = ih >= 0 && ih < c.height && iw >= 0 && iw < c.width ? x[at(((n * c.cin + ci) * c.height + ih) * c.width + iw)] : 0.0f;
                        }
                    for (int j = 0; j < 6; ++j) in(d + j, 6, rows + j, 6);  // over the rows, column by column
                    // The second pass runs along the rows of the first pass's result and stores
                    // the 36 values of this input channel next to each other.
                    for (int i = 0; i < 6; ++i) in(rows + i * 6, 1, &v[at(ci * 36 + i * 6)], 1);
                }
                for (int64_t co = 0; co < c.cout; ++co) {
                    float m[36], cols[24], o[16];
                    for (int k = 0; k < 36; ++k) {
                        float acc = 0.0f;
                        // Each of the 36 positions sums over the input channels on its own, in
                        // channel order and from zero, with one rounding per fused step.
                        for (int64_t ci = 0; ci < c.cin; ++ci) acc = std::fma(u[at((co * c.cin + ci) * 36 + k)], v[at(ci * 36 + k)], acc);
                        m[k] = acc;
                    }
                    // Here the pass along each row comes first and the one down the columns
                    // second, the reverse of the input transform. In float arithmetic the two
                    // orders need not give the same bits.
                    for (int i = 0; i < 6; ++i) out(m + i * 6, 1, cols + i * 4);  // cols[i][q]
                    for (int q = 0; q < 4; ++q) {
                        float t[4];
                        out(cols + q, 4, t);
                        // The column pass yields the four outputs of column q, which are spread
                        // over the four rows of the tile.
                        for (int p = 0; p < 4; ++p) o[p * 4 + q] = t[p];
                    }
                    // A tile reaching past the output's end is computed in full, but only the rows
                    // and columns inside the output are kept.
                    for (int p = 0; p < 4 && a * 4 + p < oh; ++p)
                        for (int q = 0; q < 4 && b * 4 + q < ow; ++q) {
                            const int64_t i = ((n * c.cout + co) * oh + a * 4 + p) * ow + b * 4 + q;
                            // Bias, residual and ReLU follow in this order with a rounding after
                            // each addition. Adding bias and residual together first could change
                            // the last bit.
                            float e = o[p * 4 + q] + (c.bias ? bias[at(co)] : 0.0f);
                            if (!r.empty()) e = e + r[at(i)];
                            y[at(i)] = relu ? std::max(e, 0.0f) : e;
                        }
                }
            }
    return y;
}

}  // namespace

// Checks the direct plane kernels bit for bit over strides, dilations, paddings, thread counts and
// block sizes, with planeSums as the reference.
TEST(ConvolutionOps, DensePlaneConvKeepsThePlainSumsBits) {
    Runner runner;
    runner.configuration = std::make_shared<coreml::MLModelConfiguration>();
    for (const auto& c : kPlaneCases) {
        // The configuration object is shared across the cases and its thread count rewritten
        // before each run, so this line has to precede the run call.
        runner.configuration->threadCount = c.threads;
        const auto x = caseValues(c.batch * c.cin * c.height * c.width, 31, c.half), w = caseValues(c.cout * c.cin * c.kh * c.kw, 32, c.half),
                   bias = caseValues(c.cout, 33, c.half);
        int64_t oh = 0, ow = 0;
        // Also sets oh and ow, which the builder lambda below reads.
        const auto expected = planeSums(c, x, w, bias, oh, ow);
        auto y = runner.run({{"x", c.half ? "fp16" : "fp32", {c.batch, c.cin, c.height, c.width}, x}},
                            [&](FunctionBuilder& f, const std::vector<Var>& v) { return std::vector<Var>{planeConv(f, v[0], c, w, bias, oh, ow, "y")}; });
        ASSERT_EQ(y[0]->shape(), (std::vector<int64_t>{c.batch, c.cout, oh, ow})) << c.name;
        // The transformed tiles have sums of their own (checked below): every case here runs the direct tiles.
        EXPECT_FALSE(runsTransformed(c, oh, ow)) << c.name;
        expectSameBits(*y[0], expected, c.name);
    }
}

// Accuracy is judged against exactSum, because the transformed tiles do not add the plain products
// and so cannot match their bits. The smaller shapes are also held to transformedSums, which
// repeats the kernels' own arithmetic.
TEST(ConvolutionOps, TransformedTilesStayNearTheExactSums) {
    // The 3x3 stride-1 layers of a speaker-embedding ResNet34 (widths 32 to
    // 256 over an 80 × 998 plane, halved each stage; batch 1 and 3) and
    // shapes around them: output within 1e-5 of the exact sums, relative to
    // their norm, with the residual add and ReLU of a block's end in the
    // output pass. Inputs and weights in [-1, 1): sums that cancel, the
    // transforms' hardest case.
    struct Case {
        PlaneCase conv;
        // Which ops follow the convolution. Both flags shape the program and, in the same way, the
        // references.
        bool residual, relu;
        int64_t step;  // output channels checked: every step-th and the last
        bool exact = false;  // also bit for bit against the kernels' order of operations
    };
    const Case cases[] = {
        // name, batch, cin, cout, H, W, kh, kw, strides, dilations, pads (top, bottom, left, right), half, bias[, threads]
        {{"stage 1", 1, 32, 32, 80, 998, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, true, true, 15},
        {{"stage 2, batch 3", 3, 64, 64, 40, 499, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, false, true, 21},
        {{"stage 3", 1, 128, 128, 20, 250, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, true, true, 25},
        // One thread takes wide layers in bands of rows, each pass over the band in turn.
        {{"stage 3, one thread", 1, 128, 128, 20, 250, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true, 1}, true, true, 25},
        {{"stage 4, batch 3", 3, 256, 256, 10, 125, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, true, true, 51},
        // Channels no multiple of a vector, odd sizes, tiles and rows of tiles cut by the output's end.
        {{"odd channels and sizes", 2, 37, 45, 13, 97, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, true, false, 4, true},
        {{"valid, no bias, one thread", 1, 33, 40, 19, 70, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, false, 1}, false, true, 3, true},
        {{"uneven pads", 1, 48, 34, 17, 66, 3, 3, 1, 1, 1, 1, 2, 0, 0, 2, false, true}, false, false, 5, true},
        // More than 256 input channels: the products run in blocks of depth.
        {{"deep", 1, 300, 64, 8, 130, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}, true, true, 7, true},
    };
    testsupport::TemporaryDirectory dir;
    // Gives every model its own directory name, t0.mlmodelc, t1.mlmodelc and so on, so no case
    // writes over another's files.
    int written = 0;
    for (const Case& t : cases) {
        const PlaneCase& c = t.conv;
        const auto x = caseValues(c.batch * c.cin * c.height * c.width, 51, false);
        const auto w = caseValues(c.cout * c.cin * 9, 52, false), bias = caseValues(c.cout, 53, false);
        const int64_t oh = outHeight(c), ow = outWidth(c);
        const std::vector<int64_t> shape = {c.batch, c.cout, oh, ow};
        // An empty vector tells relativeError and transformedSums that there is no residual to
        // add.
        const auto r = t.residual ? caseValues(count(shape), 54, false) : std::vector<float>{};
        // Without AVX2 the case is still measured against the exact sums; it just makes no claim
        // about which kernel ran.
        if (platform::dsp::allows(platform::dsp::InstructionSet::avx2)) {
            EXPECT_TRUE(runsTransformed(c, oh, ow)) << c.name;
        }
        testsupport::ModelBuilder model;
        auto& f = model.function("main", "ios18");
        Var y = planeConv(f, f.input("x", "fp32", {c.batch, c.cin, c.height, c.width}), c, w, bias, oh, ow, "conv");
        if (t.residual) y = f.op("add", {{"x", y}, {"y", f.input("r", "fp32", shape)}}, "fp32", shape);
        if (t.relu) y = f.op("relu", {{"x", y}}, "fp32", shape);
        // Whichever op ends the chain, the identity gives the result the fixed name "y" that is
        // read back below.
        f.output(f.op("identity", {{"x", y}}, "fp32", shape, "y"));
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        configuration->threadCount = c.threads;
        const auto loaded = coreml::MLModel::load(model.write(dir.path() / ("t" + std::to_string(written++) + ".mlmodelc")), configuration);
        coreml::MLDictionaryFeatureProvider inputs;
        inputs.set("x", MLMultiArray::fromValues({c.batch, c.cin, c.height, c.width}, MLMultiArrayDataType::float32, x));
        // The program declares the input "r" only when the case has a residual, so it is supplied
        // under the same condition.
        if (t.residual) inputs.set("r", MLMultiArray::fromValues(shape, MLMultiArrayDataType::float32, r));
        const auto out = loaded->prediction(inputs)->multiArrayValue("y");
        ASSERT_EQ(out->shape(), shape) << c.name;
        EXPECT_LE(relativeError(*out, c, x, w, bias, r, t.relu, oh, ow, t.step), 1e-5) << c.name;
        // The bits, the same at AVX2 and AVX-512, for the shapes small enough to follow in full.
        if (t.exact && runsTransformed(c, oh, ow)) expectSameBits(*out, transformedSums(c, x, w, bias, r, t.relu, oh, ow), c.name);
    }
}

// Follows errors through several layers instead of one. A single generic chain is run twice, once
// to emit the program's ops and once to compute the sums in double, so both sides have the same
// structure by construction.
TEST(ConvolutionOps, ResidualChainThroughTransformedTilesKeepsItsMeanEmbedding) {
    // The speaker-embedding ResNet's shape, small: two basic blocks of 32
    // channels over a 32 × 128 plane (conv, ReLU, conv, the block's input
    // added, ReLU), a block to 64 channels whose first conv runs at stride 2
    // beside a 1×1 stride-2 shortcut, one basic block of 64 channels, and
    // the mean over the plane as a 64-value embedding. Weights uniform within
    // half He's bound and small biases, as a trained network's with its
    // batch norms folded in, keep the activations near 1. At AVX2 and up
    // the seven 3×3 stride-1 layers run by transformed tiles; their errors,
    // carried through the blocks, leave the embedding within 1e-5 cosine
    // distance of the same chain in double precision.
    constexpr int64_t H = 32, W = 128;  // 16 × 64 at stride 2: still transformed
    // name, batch, cin, cout, H, W, kh, kw, strides, dilations, pads (top, bottom, left, right), half, bias
    const PlaneCase wide{"3x3, 32 channels", 1, 32, 32, H, W, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true};
    // With one position of padding around 32 x 128, stride 2 gives (32 + 2 - 2 - 1) / 2 + 1 = 16
    // rows and, likewise, 64 columns.
    const PlaneCase down{"3x3 stride 2 to 64 channels", 1, 32, 64, H, W, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, false, true};
    // Without padding the 1x1 kernel also lands on 16 x 64: (32 - 0 - 1) / 2 + 1 = 16. The two
    // branches must agree in shape because they are added.
    const PlaneCase shortcut{"1x1 stride 2 shortcut", 1, 32, 64, H, W, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, false, true};
    const PlaneCase narrow{"3x3, 64 channels", 1, 64, 64, H / 2, W / 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true};
    // conv points at one of the four cases above, so those have to outlive the layers.
    struct Layer {
        const PlaneCase* conv;
        std::vector<float> w, bias;
    };
    // Blocks 1 and 2: layers 0-3; the block to 64 channels: 4, its shortcut 5, 6; the last block: 7, 8.
    std::vector<Layer> layers;
    // A layer's position in this list is the index the chain uses for it, so the order cannot
    // change without changing the chain.
    for (const PlaneCase* c : {&wide, &wide, &wide, &wide, &down, &shortcut, &narrow, &narrow, &narrow}) {
        // Every layer takes two seeds, one for weights and one for bias: 61 and 62, then 63 and
        // 64. Seed 60 is left to the input, so no two vectors share a seed.
        const auto seed = static_cast<unsigned>(61 + 2 * layers.size());
        // Depends on the products per output: 32 * 9 = 288 give sqrt(6 / 288) / 2, about 0.072,
        // while the shortcut with 32 gives about 0.217.
        const float bound = std::sqrt(6.0f / static_cast<float>(c->cin * c->kh * c->kw)) / 2;
        layers.push_back({c, randomValues(c->cout * c->cin * c->kh * c->kw, seed, -bound, bound), randomValues(c->cout, seed + 1, -0.1f, 0.1f)});
        if (platform::dsp::allows(platform::dsp::InstructionSet::avx2)) {
            // An equality, so it works both ways: the stride-1 3x3 layers must be transformed, and
            // the strided layer and the shortcut must not.
            EXPECT_EQ(runsTransformed(*c, outHeight(*c), outWidth(*c)), c->strideH == 1 && c->kh == 3) << c->name;
        }
    }
    // The chain, for the program's ops and for the sums in double precision alike.
    const auto chain = [](auto x, const auto& conv, const auto& add, const auto& relu) {
        // b is 0 and then 2, the first layer of each of the two opening blocks. The old x is read
        // both by the first convolution and by the add, and is replaced only once the block is
        // complete.
        for (std::size_t b = 0; b < 4; b += 2) x = relu(add(conv(relu(conv(x, b)), b + 1), x));
        // Layers 4 and 5 both read the incoming x. C++ leaves open which argument of add is
        // evaluated first, so the convolutions are named after their layer index and not after the
        // order in which they are emitted.
        x = relu(add(conv(relu(conv(x, 4)), 6), conv(x, 5)));
        return relu(add(conv(relu(conv(x, 7)), 8), x));
    };
    const auto x = caseValues(wide.cin * H * W, 60, false);

    testsupport::ModelBuilder model;
    auto& f = model.function("main", "ios18");
    const Var y = chain(
        f.input("x", "fp32", {1, wide.cin, H, W}),
        [&](const Var& in, std::size_t i) {
            const PlaneCase& c = *layers[i].conv;
            return planeConv(f, in, c, layers[i].w, layers[i].bias, outHeight(c), outWidth(c), "conv" + std::to_string(i));
        },
        [&](const Var& a, const Var& b) { return f.op("add", {{"x", a}, {"y", b}}, "fp32", a.shape); },
        [&](const Var& a) { return f.op("relu", {{"x", a}}, "fp32", a.shape); });
    // Taken from the chain's last value, so they follow the layers: 64 channels over 16 * 64 =
    // 1024 positions.
    const int64_t channels = y.shape[1], plane = y.shape[2] * y.shape[3];
    f.output(f.op("reduce_mean", {{"x", y}, {"axes", lit::ints({2, 3})}, {"keep_dims", lit::boolean(false)}}, "fp32", {1, channels},
                  "embedding"));
    testsupport::TemporaryDirectory dir;
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 8;
    const auto loaded = coreml::MLModel::load(model.write(dir.path() / "chain.mlmodelc"), configuration);
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("x", MLMultiArray::fromValues({1, wide.cin, H, W}, MLMultiArrayDataType::float32, x));
    const auto embedding = loaded->prediction(inputs)->multiArrayValue("embedding");
    ASSERT_EQ(embedding->shape(), (std::vector<int64_t>{1, channels}));

    // The same walk over plain vectors. Activations stay in double between layers, so this side
    // has no float rounding to carry forward; only the weights, biases and the input start out as
    // floats.
    const std::vector<double> e = chain(
        std::vector<double>(x.begin(), x.end()),
        [&](const std::vector<double>& in, std::size_t i) {
            const PlaneCase& c = *layers[i].conv;
            const int64_t oh = outHeight(c), ow = outWidth(c);
            std::vector<double> out;
            // Appends in channel, row, column order, the layout in which exactSum reads its input
            // for the next layer. The batch index is fixed at 0 because the chain has a batch of
            // one.
            for (int64_t co = 0; co < c.cout; ++co)
                for (int64_t r = 0; r < oh; ++r)
                    for (int64_t q = 0; q < ow; ++q) out.push_back(exactSum(c, in, layers[i].w, layers[i].bias, 0, co, r, q));
            return out;
        },
        [](std::vector<double> a, const std::vector<double>& b) {
            // a was taken by value, so adding into it leaves the caller's activations untouched.
            for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
            return a;
        },
        [](std::vector<double> a) {
            for (double& v : a) v = std::max(v, 0.0);
            return a;
        });
    // The means below index e by channel and position, so its length has to be confirmed first.
    ASSERT_EQ(static_cast<int64_t>(e.size()), channels * plane);
    double dot = 0, yy = 0, ee = 0;
    for (int64_t co = 0; co < channels; ++co) {
        double mean = 0;
        for (int64_t p = 0; p < plane; ++p) mean += e[static_cast<std::size_t>(co * plane + p)];
        mean /= static_cast<double>(plane);
        // The program's embedding is already averaged, while the reference is averaged here, in
        // double, one channel at a time.
        const double v = embedding->value(co);
        dot += v * mean;
        yy += v * v;
        ee += mean * mean;
    }
    // Cosine distance compares directions only: a common positive factor on all the values would
    // leave it at 0. If either vector were all zeros the result would be a NaN, and the check
    // below would fail.
    const double distance = 1 - dot / std::sqrt(yy * ee);
    // Puts the distance in the test report even when the check passes, so drift below the limit
    // can be followed.
    RecordProperty("cosine_distance", ::testing::PrintToString(distance));
    EXPECT_LE(distance, 1e-5) << "at " << platform::dsp::instructionSetName(platform::dsp::instructionSet());
}

// Checks two things at once: the number of compiled steps, which shows whether the following ops
// were merged into the convolution, and the output bits, which must be the same either way.
TEST(ConvolutionOps, PlaneConvOutputPassTakesTheResidualAddAndRelu) {
    // conv → ReLU and conv → add → ReLU (a residual block's end) run as one
    // step with the bits of the ops one after another; a conv whose result is
    // read elsewhere, or whose residual broadcasts, keeps its ops as written.
    // AVX2 and AVX-512 have the plane tiles; at the generic level the output
    // pass is not there: every case is the conv and then its add and ReLU as
    // one elementwise step, with the same bits.
    struct Case {
        const char* name;
        // residualFirst swaps the add's operands, broadcastResidual gives the residual one value
        // per channel, and exposeConv also returns the raw convolution. The first two matter only
        // with residual set.
        bool residual, residualFirst, broadcastResidual, exposeConv;
        // The step count expected where AVX2 is allowed; below that the test expects 2 for every
        // case.
        std::size_t steps;
    };
    const Case cases[] = {
        {"conv, relu", false, false, false, false, 1},
        {"conv, add, relu", true, false, false, false, 1},
        {"residual as the add's first operand", true, true, false, false, 1},
        {"conv result also returned", true, false, false, true, 2},
        {"broadcast residual", true, false, true, false, 2},
    };
    // 48 kernel rows run as one block; 72 (24 input channels) as blocks of
    // kernel rows at AVX2, each tile taken through the six panels of its
    // group (64 output rows: one group), moving on to each panel's output,
    // residual, bias and sums, the last panel of two channels.
    const PlaneCase convs[] = {{"3x3", 2, 16, 24, 10, 150, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
                               {"3x3 over blocks of kernel rows", 1, 24, 22, 64, 60, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true}};
    testsupport::TemporaryDirectory dir;
    int written = 0;
    for (const PlaneCase& conv : convs) {
        const auto x = caseValues(conv.batch * conv.cin * conv.height * conv.width, 41, false);
        const auto w = caseValues(conv.cout * conv.cin * 9, 42, false), bias = caseValues(conv.cout, 43, false);
        int64_t oh = 0, ow = 0;
        // The convolution's sums do not depend on the ops that follow, so they are computed once
        // and reused by all five cases.
        const auto sums = planeSums(conv, x, w, bias, oh, ow);
        const std::vector<int64_t> shape = {conv.batch, conv.cout, oh, ow};
        for (const auto& c : cases) {
            const std::string name = std::string(conv.name) + ", " + c.name;
            const std::vector<int64_t> residualShape = c.broadcastResidual ? std::vector<int64_t>{1, conv.cout, 1, 1} : shape;
            const auto r = randomValues(count(residualShape), 44);
            testsupport::ModelBuilder model;
            auto& f = model.function("main", "ios18");
            const Var in = f.input("x", "fp32", {conv.batch, conv.cin, conv.height, conv.width});
            // Declared in every program, also in the one without an add, so the inputs below can
            // be set the same way for all cases.
            const Var res = f.input("r", "fp32", residualShape);
            Var y = planeConv(f, in, conv, w, bias, oh, ow, "conv");
            // Returning the convolution makes its value needed outside the chain, so its sums have
            // to exist before the add and ReLU change them.
            if (c.exposeConv) f.output(y);
            if (c.residual) y = c.residualFirst ? f.op("add", {{"x", res}, {"y", y}}, "fp32", shape) : f.op("add", {{"x", y}, {"y", res}}, "fp32", shape);
            f.output(f.op("relu", {{"x", y}}, "fp32", shape, "y"));
            auto configuration = std::make_shared<coreml::MLModelConfiguration>();
            configuration->threadCount = 8;
            const auto loaded = coreml::MLModel::load(model.write(dir.path() / ("m" + std::to_string(written++) + ".mlmodelc")), configuration);
            const std::size_t steps = platform::dsp::allows(platform::dsp::InstructionSet::avx2) ? c.steps : 2;
            // compiledStepCount is reached through MilModel, hence the cast from the loaded model.
            EXPECT_EQ(std::dynamic_pointer_cast<coreml::MilModel>(loaded)->compiledStepCount(), steps)
                << name << " at " << platform::dsp::instructionSetName(platform::dsp::instructionSet());
            coreml::MLDictionaryFeatureProvider inputs;
            inputs.set("x", MLMultiArray::fromValues({conv.batch, conv.cin, conv.height, conv.width}, MLMultiArrayDataType::float32, x));
            inputs.set("r", MLMultiArray::fromValues(residualShape, MLMultiArrayDataType::float32, r));
            const auto out = loaded->prediction(inputs);
            std::vector<float> expected(sums.size());
            for (std::size_t i = 0; i < sums.size(); ++i) {
                float v = sums[i];
                if (c.residual) {
                    // A broadcast residual is indexed by channel alone. For the first shape a
                    // plane holds 10 * 150 = 1500 values, so output 37500 is plane 25, and 25 % 24
                    // gives channel 1 of the second batch.
                    const float e = r[c.broadcastResidual ? i / static_cast<std::size_t>(oh * ow) % static_cast<std::size_t>(conv.cout) : i];
                    // Adds in the same operand order as the program under test.
                    v = c.residualFirst ? e + v : v + e;
                }
                // Everything not above zero, -0 included, becomes plain 0. The sign matters
                // because the comparison is on bit patterns.
                expected[i] = v > 0 ? v : 0.0f;
            }
            expectSameBits(*out->multiArrayValue("y"), expected, name);
            // The exposed convolution must still be the sums before residual and ReLU, even though
            // those ops ran after it.
            if (c.exposeConv) expectSameBits(*out->multiArrayValue("conv"), sums, name);
        }
    }
}

// Builds the uncropped output once per geometry by scattering each input value over the kernel,
// then checks that every padding mode returns the right window of it.
TEST(ConvolutionOps, ConvTransposeScatters) {
    Runner runner;
    struct Geometry {
        int64_t cin, cout, L, K, stride;
    };
    // The second is large enough to split its output channels over the threads.
    for (const Geometry& geometry : {Geometry{2, 3, 4, 3, 2}, Geometry{8, 24, 300, 20, 10}}) {
        // Unpacks by position, so the names have to follow the order of the struct's members.
        const auto [cin, cout, L, K, stride] = geometry;
        const auto x = randomValues(cin * L, 14), w = randomValues(cin * cout * K, 15);
        // The last input position starts at (L - 1) * stride and reaches K further: 3 * 2 + 3 = 9
        // for the first geometry, 299 * 10 + 20 = 3010 for the second.
        const int64_t full = (L - 1) * stride + K;
        std::vector<float> ref(static_cast<std::size_t>(cout * full), 0);
        // The weight is laid out with the input channel first, [cin][cout][K], the reverse of a
        // plain convolution. Kernels overlap wherever K exceeds the stride, which is why values
        // are added and not assigned.
        for (int64_t ci = 0; ci < cin; ++ci)
            for (int64_t co = 0; co < cout; ++co)
                for (int64_t j = 0; j < L; ++j)
                    for (int64_t k = 0; k < K; ++k)
                        ref[static_cast<std::size_t>(co * full + j * stride + k)] +=
                            x[static_cast<std::size_t>(ci * L + j)] * w[static_cast<std::size_t>((ci * cout + co) * K + k)];
        struct Case {
            const char* padType;
            std::vector<int64_t> pad;
            // The window of the full output that the padding mode keeps.
            int64_t start, length;
        };
        // Padding removes output instead of adding input. For a full length of 9, "custom" with 1
        // and 2 keeps 6 values from position 1, and "same" keeps 4 * 2 = 8 from position 0. For
        // 3010, "same" keeps 3000 from position 5.
        const Case cases[] = {{"valid", {}, 0, full}, {"custom", {1, 2}, 1, full - 3}, {"same", {}, (full - L * stride) / 2, L * stride}};
        for (const auto& c : cases) {
            auto y = runner.run({{"x", "fp32", {1, cin, L}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
                Args args = {{"x", v[0]}, {"weight", f.constant("fp32", {cin, cout, K}, toDoubles(w))}, {"strides", lit::ints({stride})},
                             {"pad_type", lit::str(c.padType)}};
                if (!c.pad.empty()) args.emplace_back("pad", lit::ints(c.pad));
                return std::vector<Var>{f.op("conv_transpose", args, "fp32", {1, cout, c.length}, "y")};
            });
            std::vector<float> expected;
            for (int64_t co = 0; co < cout; ++co)
                for (int64_t o = 0; o < c.length; ++o) expected.push_back(ref[static_cast<std::size_t>(co * full + c.start + o)]);
            expectNear(*y[0], expected, 1e-5f, std::string(c.padType) + " cout " + std::to_string(cout));
        }
    }
}

// Adds what the test above leaves out, with a reference that scatters in double onto an output
// already filled with the bias.
TEST(ConvolutionOps, ConvTransposeWithDilationGroupsBiasAndBatches) {
    struct Case {
        const char* name;
        // crop and cropAfter are the positions cut from the front and the end of the full output.
        int64_t batch, cin, cout, length, kernel, stride, dilation, groups, crop, cropAfter;
    };
    const Case cases[] = {
        {"one product, dilated, two batches", 2, 4, 3, 37, 4, 3, 2, 1, 2, 1},
        {"depthwise upsampling", 1, 6, 6, 25, 3, 2, 1, 6, 1, 0},
        {"groups of two channels", 1, 4, 6, 9, 5, 2, 1, 2, 0, 0},
    };
    Runner runner;
    for (const auto& c : cases) {
        const int64_t cgIn = c.cin / c.groups, cgOut = c.cout / c.groups;
        // With 37 inputs, stride 3 and 4 taps at dilation 2 the full length is 36 * 3 + 3 * 2 + 1
        // = 115. Cropping 2 and 1 leaves 112.
        const int64_t full = (c.length - 1) * c.stride + (c.kernel - 1) * c.dilation + 1, outLength = full - c.crop - c.cropAfter;
        const auto x = randomValues(c.batch * c.cin * c.length, 16), w = randomValues(c.cin * cgOut * c.kernel, 17),
                   bias = randomValues(c.cout, 18);
        std::vector<float> expected;
        for (int64_t b = 0; b < c.batch; ++b)
            for (int64_t co = 0; co < c.cout; ++co) {
                // Starting every position at the bias also covers those that no tap reaches.
                std::vector<double> acc(static_cast<std::size_t>(full), bias[static_cast<std::size_t>(co)]);
                const int64_t g = co / cgOut;
                // ci counts over all input channels here, limited to the run that belongs to this
                // output's group. With 4 inputs, 6 outputs and 2 groups, output 4 is in group 1,
                // reads inputs 2 and 3, and uses weight column 4 % 3 = 1.
                for (int64_t ci = g * cgIn; ci < (g + 1) * cgIn; ++ci)
                    for (int64_t j = 0; j < c.length; ++j)
                        for (int64_t k = 0; k < c.kernel; ++k)
                            acc[static_cast<std::size_t>(j * c.stride + k * c.dilation)] +=
                                x[static_cast<std::size_t>((b * c.cin + ci) * c.length + j)] *
                                w[static_cast<std::size_t>((ci * cgOut + co % cgOut) * c.kernel + k)];
                // The front crop shifts the reading position; the end crop acts only through the
                // shorter outLength.
                for (int64_t o = 0; o < outLength; ++o) expected.push_back(static_cast<float>(acc[static_cast<std::size_t>(o + c.crop)]));
            }
        auto y = runner.run({{"x", "fp32", {c.batch, c.cin, c.length}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            Args args = {{"x", v[0]},
                         {"weight", f.constant("fp32", {c.cin, cgOut, c.kernel}, toDoubles(w))},
                         {"bias", f.constant("fp32", {c.cout}, toDoubles(bias))},
                         {"strides", lit::ints({c.stride})},
                         {"dilations", lit::ints({c.dilation})},
                         {"groups", lit::i32(c.groups)},
                         {"pad_type", lit::str("custom")},
                         {"pad", lit::ints({c.crop, c.cropAfter})}};
            return std::vector<Var>{f.op("conv_transpose", args, "fp32", {c.batch, c.cout, outLength}, "y")};
        });
        EXPECT_EQ(y[0]->shape(), (std::vector<int64_t>{c.batch, c.cout, outLength})) << c.name;
        expectNear(*y[0], expected, 1e-5f, c.name);
    }
}

// The reference has to repeat the order of additions at every output position, so it differs from
// the double sums of the previous test in more than precision.
TEST(ConvolutionOps, ConvTransposeByPhasesKeepsTheOverlapAddBits) {
    // One-group 1-D transposed convolutions with constant weights run by stride
    // phases; every output must carry the bits of the product over the input
    // channels (a chain of multiply-adds from zero per tap and input position)
    // added to the bias tap by tap in order, zero past the full output, then the
    // fp16 rounding of fp16 programs.
    struct Case {
        const char* name;
        int64_t batch, cin, cout, length, kernel, stride, dilation, crop, cropAfter;
        int64_t extra;  // output_shape this much past the full output (0: none)
        bool half, bias;
    };
    const Case cases[] = {
        {"kernel 20 stride 10", 1, 16, 8, 100, 20, 10, 1, 5, 5, 0, false, true},
        {"odd stride, part of a panel", 1, 8, 12, 60, 10, 5, 1, 3, 2, 0, false, true},
        {"kernel 6 stride 3", 1, 12, 16, 41, 6, 3, 1, 2, 1, 0, false, false},
        {"kernel 4 stride 2, fp16, threads", 1, 64, 32, 1000, 4, 2, 1, 1, 1, 0, true, true},
        {"dilated", 1, 9, 5, 37, 3, 2, 2, 0, 0, 0, false, true},
        {"stride 1", 2, 8, 8, 50, 3, 1, 1, 1, 1, 0, false, false},
        {"stride past the kernel", 1, 10, 9, 23, 3, 4, 1, 0, 0, 0, false, true},
        {"one input position", 1, 8, 8, 1, 5, 2, 1, 1, 0, 0, false, true},
        {"output past the full length", 1, 8, 10, 30, 4, 2, 1, 0, 0, 5, true, true},
    };
    Runner runner;
    for (const auto& c : cases) {
        const auto x = caseValues(c.batch * c.cin * c.length, 31, c.half), w = caseValues(c.cin * c.cout * c.kernel, 32, c.half),
                   bias = caseValues(c.cout, 33, c.half);
        const int64_t full = (c.length - 1) * c.stride + (c.kernel - 1) * c.dilation + 1;
        // For 30 inputs, 4 taps and stride 2 the full length is 62, and an extra of 5 asks for 67.
        // The crops are ignored whenever extra is set.
        const int64_t outLength = c.extra ? full + c.extra : full - c.crop - c.cropAfter;
        std::vector<float> expected;
        for (int64_t n = 0; n < c.batch; ++n)
            for (int64_t co = 0; co < c.cout; ++co) {
                // The bias comes first and the products are added onto it, unlike the plain
                // convolutions, where it comes last. With a stride longer than the kernel some
                // positions are never reached and keep the bias alone.
                std::vector<float> acc(static_cast<std::size_t>(full), c.bias ? bias[static_cast<std::size_t>(co)] : 0.0f);
                // Taps form the outer loop, so each output gathers its products by rising tap.
                // With stride 10, output 10 first takes tap 0 of input 1 and then tap 10 of input
                // 0; swapping the loops would reverse that and could change the last bits.
                for (int64_t t = 0; t < c.kernel; ++t)
                    for (int64_t j = 0; j < c.length; ++j) {
                        // The channels are summed in a chain of their own and added to the output
                        // once. Running the multiply-adds straight into acc would round
                        // differently.
                        float z = 0.0f;
                        for (int64_t ci = 0; ci < c.cin; ++ci)
                            z = multiplyAdd(x[static_cast<std::size_t>((n * c.cin + ci) * c.length + j)],
                                            w[static_cast<std::size_t>((ci * c.cout + co) * c.kernel + t)], z);
                        acc[static_cast<std::size_t>(j * c.stride + t * c.dilation)] += z;
                    }
                for (int64_t o = 0; o < outLength; ++o) {
                    const int64_t p = o + (c.extra ? 0 : c.crop);
                    // Past the full length the expected value is zero and not the bias, even when
                    // the case has one.
                    const float v = p < full ? acc[static_cast<std::size_t>(p)] : 0.0f;
                    expected.push_back(c.half ? platform::dsp::roundToHalf(v) : v);
                }
            }
        const std::string type = c.half ? "fp16" : "fp32";
        auto y = runner.run({{"x", type, {c.batch, c.cin, c.length}, x}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
            Args args = {{"x", v[0]},
                         {"weight", f.constant(type, {c.cin, c.cout, c.kernel}, toDoubles(w))},
                         {"strides", lit::ints({c.stride})},
                         {"dilations", lit::ints({c.dilation})},
                         {"groups", lit::i32(1)}};
            if (c.bias) args.emplace_back("bias", f.constant(type, {c.cout}, toDoubles(bias)));
            // A longer output can only be requested through output_shape, so those cases use
            // "valid" padding, while the others state their crops as "custom" pads.
            if (c.extra) {
                args.emplace_back("pad_type", lit::str("valid"));
                args.emplace_back("output_shape", lit::ints({c.batch, c.cout, outLength}));
            } else {
                args.emplace_back("pad_type", lit::str("custom"));
                args.emplace_back("pad", lit::ints({c.crop, c.cropAfter}));
            }
            return std::vector<Var>{f.op("conv_transpose", args, type, {c.batch, c.cout, outLength}, "y")};
        });
        ASSERT_EQ(y[0]->shape(), (std::vector<int64_t>{c.batch, c.cout, outLength})) << c.name;
        expectBits(*y[0], expected, c.name);
    }
}

// Expected values are written out by hand, since the 4 x 4 input of 1 to 16 is small enough to
// check by eye.
TEST(ConvolutionOps, Pools) {
    Runner runner;
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};  // [1, 1, 4, 4]
    struct Case {
        const char* name;
        const char* op;
        // Passed to the op as they stand, next to the input.
        Args params;
        std::vector<int64_t> outShape;
        std::vector<float> expected;
    };
    // The padded averages differ only in the divisor. The corner window holds a single real value,
    // 1, giving 1 / 4 = 0.25 when padding counts and 1 when it does not; the next window holds 2
    // and 3, giving 1.25 or 2.5. The l2 pool takes the root of the summed squares, without a mean:
    // 1 + 4 + 9 + 16 = 30 for the first row.
    const Case cases[] = {
        {"max 2x2", "max_pool", {{"kernel_sizes", lit::ints({2, 2})}, {"strides", lit::ints({2, 2})}, {"pad_type", lit::str("valid")}}, {1, 1, 2, 2}, {6, 8, 14, 16}},
        {"avg 2x2", "avg_pool", {{"kernel_sizes", lit::ints({2, 2})}, {"strides", lit::ints({2, 2})}, {"pad_type", lit::str("valid")}}, {1, 1, 2, 2}, {3.5f, 5.5f, 11.5f, 13.5f}},
        {"avg padded counts padding", "avg_pool",
         {{"kernel_sizes", lit::ints({2, 2})}, {"strides", lit::ints({2, 2})}, {"pad_type", lit::str("custom")}, {"pad", lit::ints({1, 1, 1, 1})}},
         {1, 1, 3, 3}, {0.25f, 1.25f, 1, 3.5f, 8.5f, 5, 3.25f, 7.25f, 4}},
        {"avg padded excluding padding", "avg_pool",
         {{"kernel_sizes", lit::ints({2, 2})}, {"strides", lit::ints({2, 2})}, {"pad_type", lit::str("custom")}, {"pad", lit::ints({1, 1, 1, 1})},
          {"exclude_padding_from_average", lit::boolean(true)}},
         {1, 1, 3, 3}, {1, 2.5f, 4, 7, 8.5f, 10, 13, 14.5f, 16}},
        {"l2 1x4", "l2_pool", {{"kernel_sizes", lit::ints({1, 4})}, {"strides", lit::ints({1, 4})}, {"pad_type", lit::str("valid")}}, {1, 1, 4, 1},
         {std::sqrt(30.0f), std::sqrt(174.0f), std::sqrt(446.0f), std::sqrt(846.0f)}},
    };
    for (const auto& c : cases) {
        auto y = runner.op(c.op, {{"x", "fp32", {1, 1, 4, 4}, x}}, c.params, "fp32", c.outShape);
        EXPECT_EQ(y->shape(), c.outShape) << c.name;
        expectNear(*y, c.expected, 1e-5f, c.name);
    }
}

namespace {

// For a very negative v the exponential overflows to infinity and the result is 0, the correct
// limit.
float sigmoid(float v) { return 1 / (1 + std::exp(-v)); }

}  // namespace

// Steps the equations by hand from given initial states and compares the whole sequence as well as
// both final states, once per direction.
TEST(RecurrentOps, LstmMatchesStepEquationsInEveryDirection) {
    const int64_t S = 3, B = 2, I = 3, H = 2;
    const auto x = randomValues(S * B * I, 16), wih = randomValues(4 * H * I, 17), whh = randomValues(4 * H * H, 18);
    const auto bias = randomValues(4 * H, 19), h0 = randomValues(B * H, 20), c0 = randomValues(B * H, 21);
    // One direction reference; returns per-step hidden states in processing order.
    auto reference = [&](bool reverse, std::vector<float>& h, std::vector<float>& c) {
        std::vector<std::vector<float>> states;
        for (int64_t step = 0; step < S; ++step) {
            // In reverse, step 0 reads the last time step. The input is not reordered; only the
            // reading position changes.
            const int64_t t = reverse ? S - 1 - step : step;
            // The new states go into separate vectors because every unit's gates read all of the
            // previous h. Writing in place would let later units see values of the current step.
            std::vector<float> hn(h.size()), cn(c.size());
            for (int64_t b = 0; b < B; ++b)
                for (int64_t j = 0; j < H; ++j) {
                    // The block order follows from their use below: 0 scales the new candidate, 1
                    // the old cell, 2 the output, and 3 is the candidate itself. Weights and bias
                    // hold their rows in that order.
                    float g[4];
                    for (int gate = 0; gate < 4; ++gate) {
                        double s = bias[static_cast<std::size_t>(gate * H + j)];
                        // The input is laid out as [step, batch, feature], so the time step is the
                        // outermost index.
                        for (int64_t i = 0; i < I; ++i) s += wih[static_cast<std::size_t>((gate * H + j) * I + i)] * x[static_cast<std::size_t>((t * B + b) * I + i)];
                        for (int64_t k = 0; k < H; ++k) s += whh[static_cast<std::size_t>((gate * H + j) * H + k)] * h[static_cast<std::size_t>(b * H + k)];
                        g[gate] = static_cast<float>(s);
                    }
                    const float cNew = sigmoid(g[1]) * c[static_cast<std::size_t>(b * H + j)] + sigmoid(g[0]) * std::tanh(g[3]);
                    cn[static_cast<std::size_t>(b * H + j)] = cNew;
                    hn[static_cast<std::size_t>(b * H + j)] = sigmoid(g[2]) * std::tanh(cNew);
                }
            h = hn;
            c = cn;
            states.push_back(h);
        }
        return states;
    };
    Runner runner;
    for (const std::string direction : {"forward", "reverse"}) {
        auto r = runner.run({{"x", "fp32", {S, B, I}, x}, {"h0", "fp32", {B, H}, h0}, {"c0", "fp32", {B, H}, c0}},
                            [&](FunctionBuilder& f, const std::vector<Var>& v) {
                                return f.ops("lstm",
                                             {{"x", v[0]}, {"initial_h", v[1]}, {"initial_c", v[2]},
                                              {"weight_ih", f.constant("fp32", {4 * H, I}, toDoubles(wih))},
                                              {"weight_hh", f.constant("fp32", {4 * H, H}, toDoubles(whh))},
                                              {"bias", f.constant("fp32", {4 * H}, toDoubles(bias))},
                                              {"direction", lit::str(direction)}, {"output_sequence", lit::boolean(true)}},
                                             {{"seq", "fp32", {S, B, H}}, {"hn", "fp32", {B, H}}, {"cn", "fp32", {B, H}}});
                            });
        // Copies, so that h0 and c0 still hold the initial states for the second direction.
        std::vector<float> h = h0, c = c0;
        const auto states = reference(direction == "reverse", h, c);
        std::vector<float> seq;
        // For the reverse direction the first block of the expected sequence belongs to the last
        // time step, because the states are joined in the order they were computed.
        for (const auto& s : states) seq.insert(seq.end(), s.begin(), s.end());
        expectNear(*r[0], seq, 1e-5f, direction + " sequence (processing order)");
        expectNear(*r[1], h, 1e-5f, direction + " h");
        expectNear(*r[2], c, 1e-5f, direction + " c");
    }
}

// Covers the options the test above leaves at their defaults: peephole weights, clipping, other
// activations, and two directions sharing one pair of state tensors.
TEST(RecurrentOps, LstmPeepholesClipActivationsAndBothDirections) {
    const int64_t S = 3, B = 2, I = 3, H = 5;
    // States have 2 * H columns per batch entry, the forward direction in the first H and the
    // backward one in the rest. The inputs span a wider range than elsewhere in this file.
    const auto x = randomValues(S * B * I, 40, -2, 2), h0 = randomValues(B * 2 * H, 41), c0 = randomValues(B * 2 * H, 42);
    struct Weights {
        std::vector<float> wih, whh, bias, peephole;
    };
    const Weights fwd{randomValues(4 * H * I, 43), randomValues(4 * H * H, 44), randomValues(4 * H, 45), randomValues(3 * H, 46)};
    const Weights bwd{randomValues(4 * H * I, 47), randomValues(4 * H * H, 48), randomValues(4 * H, 49), randomValues(3 * H, 50)};
    const float clip = 0.7f;
    // A straight line clamped to [0, 1]: it reaches 0 at -2.5 and 1 at 2.5.
    auto hardSigmoid = [](float v) { return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f); };
    auto relu = [](float v) { return std::max(v, 0.0f); };
    // One direction over the sequence from the state columns [offset, offset + H).
    auto reference = [&](const Weights& w, bool reverse, int64_t offset, std::vector<float>& h, std::vector<float>& c) {
        for (int64_t step = 0; step < S; ++step) {
            const int64_t t = reverse ? S - 1 - step : step;
            // Starts as a copy of h and not empty, because h also carries the other direction's
            // columns, which this pass must leave as they are.
            std::vector<float> hn = h;
            for (int64_t b = 0; b < B; ++b)
                for (int64_t j = 0; j < H; ++j) {
                    const auto at = static_cast<std::size_t>(b * 2 * H + offset + j);
                    double g[4];
                    for (int gate = 0; gate < 4; ++gate) {
                        g[gate] = w.bias[static_cast<std::size_t>(gate * H + j)];
                        for (int64_t i = 0; i < I; ++i) g[gate] += w.wih[static_cast<std::size_t>((gate * H + j) * I + i)] * x[static_cast<std::size_t>((t * B + b) * I + i)];
                        for (int64_t k = 0; k < H; ++k) g[gate] += w.whh[static_cast<std::size_t>((gate * H + j) * H + k)] * h[static_cast<std::size_t>(b * 2 * H + offset + k)];
                    }
                    // Unlike h, the cell can be updated in place: a unit reads no cell entry but
                    // its own, and that one is saved here before it is overwritten.
                    const float cPrev = c[at];
                    // The peephole vector holds three runs of H weights, for the input, forget and
                    // output gates in that order. The input and forget gates look at the previous
                    // cell value.
                    const float in = hardSigmoid(static_cast<float>(g[0]) + w.peephole[static_cast<std::size_t>(j)] * cPrev);
                    const float forget = hardSigmoid(static_cast<float>(g[1]) + w.peephole[static_cast<std::size_t>(H + j)] * cPrev);
                    // Clipping is applied to the cell before it is stored, so the output gate, the
                    // hidden state and the next step all see the limited value.
                    const float cell = std::min(std::max(forget * cPrev + in * std::tanh(static_cast<float>(g[3])), -clip), clip);
                    // The output gate's peephole looks at the new, clipped cell, so it can only be
                    // computed after the line above.
                    const float out = hardSigmoid(static_cast<float>(g[2]) + w.peephole[static_cast<std::size_t>(2 * H + j)] * cell);
                    c[at] = cell;
                    hn[at] = out * relu(cell);
                }
            h = hn;
        }
    };
    std::vector<float> h = h0, c = c0;
    // The two passes share the state vectors but touch separate halves, so neither sees the
    // other's results.
    reference(fwd, false, 0, h, c);
    reference(bwd, true, H, h, c);
    Runner runner;
    auto r = runner.run({{"x", "fp32", {S, B, I}, x}, {"h0", "fp32", {B, 2 * H}, h0}, {"c0", "fp32", {B, 2 * H}, c0}},
                        [&](FunctionBuilder& f, const std::vector<Var>& v) {
                            // The backward direction takes the same set of arguments under names
                            // ending in "_back", so one builder covers both.
                            auto weights = [&](const Weights& w, const std::string& suffix) {
                                return Args{{"weight_ih" + suffix, f.constant("fp32", {4 * H, I}, toDoubles(w.wih))},
                                            {"weight_hh" + suffix, f.constant("fp32", {4 * H, H}, toDoubles(w.whh))},
                                            {"bias" + suffix, f.constant("fp32", {4 * H}, toDoubles(w.bias))},
                                            {"peephole" + suffix, f.constant("fp32", {3 * H}, toDoubles(w.peephole))}};
                            };
                            Args args{{"x", v[0]}, {"initial_h", v[1]}, {"initial_c", v[2]}, {"direction", lit::str("bidirectional")},
                                      {"output_sequence", lit::boolean(false)}, {"recurrent_activation", lit::str("hard_sigmoid")},
                                      {"cell_activation", lit::str("tanh")}, {"activation", lit::str("relu")}, {"clip", lit::f32(clip)}};
                            for (const auto& a : weights(fwd, "")) args.push_back(a);
                            for (const auto& a : weights(bwd, "_back")) args.push_back(a);
                            return f.ops("lstm", args, {{"last", "fp32", {1, B, 2 * H}}, {"hn", "fp32", {B, 2 * H}}, {"cn", "fp32", {B, 2 * H}}});
                        });
    // Without the full sequence the op returns one step holding each direction's final state. For
    // the backward direction that is the state after reading time step 0.
    expectNear(*r[0], h, 1e-5f, "output: both final states");
    expectNear(*r[1], h, 1e-5f, "h");
    expectNear(*r[2], c, 1e-5f, "c");
}

// Runs both ops in one program over the same input and initial state, then replays each by hand.
// The batch is 1, so the reference loops leave the batch index out.
TEST(RecurrentOps, GruAndRnnSteps) {
    const int64_t S = 2, B = 1, I = 2, H = 2;
    const auto x = randomValues(S * B * I, 22), h0 = randomValues(B * H, 23);
    // Three blocks of H rows. By their use below, rows from 0 feed rgate, rows from H the
    // candidate and rows from 2 * H zgate.
    const auto gwih = randomValues(3 * H * I, 24), gwhh = randomValues(3 * H * H, 25), gb = randomValues(3 * H, 26);
    const auto rwih = randomValues(H * I, 27), rwhh = randomValues(H * H, 28), rb = randomValues(H, 29);
    Runner runner;
    auto r = runner.run({{"x", "fp32", {S, B, I}, x}, {"h0", "fp32", {B, H}, h0}}, [&](FunctionBuilder& f, const std::vector<Var>& v) {
        auto gru = f.ops("gru", {{"x", v[0]}, {"initial_h", v[1]}, {"weight_ih", f.constant("fp32", {3 * H, I}, toDoubles(gwih))},
                                 {"weight_hh", f.constant("fp32", {3 * H, H}, toDoubles(gwhh))}, {"bias", f.constant("fp32", {3 * H}, toDoubles(gb))}},
                         {{"gseq", "fp32", {1, B, H}}, {"gh", "fp32", {B, H}}});
        auto rnn = f.ops("rnn", {{"x", v[0]}, {"initial_h", v[1]}, {"weight_ih", f.constant("fp32", {H, I}, toDoubles(rwih))},
                                 {"weight_hh", f.constant("fp32", {H, H}, toDoubles(rwhh))}, {"bias", f.constant("fp32", {H}, toDoubles(rb))},
                                 {"activation", lit::str("relu")}},
                         {{"rseq", "fp32", {1, B, H}}, {"rh", "fp32", {B, H}}});
        // Only the final hidden states are returned and compared; the sequence outputs are
        // declared but not checked.
        return std::vector<Var>{gru[1], rnn[1]};
    });
    // Entry j of a matrix-vector product, where row0 selects the block of rows. It sums in double
    // and rounds once.
    auto mv = [](const std::vector<float>& w, int64_t row0, int64_t cols, const std::vector<float>& v, int64_t j) {
        double s = 0;
        for (int64_t k = 0; k < cols; ++k) s += w[static_cast<std::size_t>((row0 + j) * cols + k)] * v[static_cast<std::size_t>(k)];
        return static_cast<float>(s);
    };
    std::vector<float> h = h0;
    for (int64_t t = 0; t < S; ++t) {
        const std::vector<float> xt(x.begin() + t * I, x.begin() + (t + 1) * I);
        std::vector<float> rgate(H), zgate(H), rh(H), hn(H);
        for (int64_t j = 0; j < H; ++j) {
            rgate[j] = sigmoid(mv(gwih, 0, I, xt, j) + mv(gwhh, 0, H, h, j) + gb[j]);
            zgate[j] = sigmoid(mv(gwih, 2 * H, I, xt, j) + mv(gwhh, 2 * H, H, h, j) + gb[2 * H + j]);
            // rgate scales the old state before the recurrent product, not after it. The candidate
            // reads all of rh, so this loop has to finish for every unit before the next one
            // starts.
            rh[j] = rgate[j] * h[j];
        }
        for (int64_t j = 0; j < H; ++j) {
            const float o = std::tanh(mv(gwih, H, I, xt, j) + mv(gwhh, H, H, rh, j) + gb[H + j]);
            // zgate weights the old state: at 1 the state is kept unchanged, at 0 it is replaced
            // by the candidate.
            hn[j] = (1 - zgate[j]) * o + zgate[j] * h[j];
        }
        h = hn;
    }
    expectNear(*r[0], h, 1e-5f, "gru");
    // Back to the initial state, since the loop above left the other op's final state in h.
    h = h0;
    for (int64_t t = 0; t < S; ++t) {
        const std::vector<float> xt(x.begin() + t * I, x.begin() + (t + 1) * I);
        std::vector<float> hn(H);
        // The maximum with zero is the "relu" activation requested when the op was built. hn is
        // kept apart from h because each unit reads the whole previous state.
        for (int64_t j = 0; j < H; ++j) hn[j] = std::max(0.0f, mv(rwih, 0, I, xt, j) + mv(rwhh, 0, H, h, j) + rb[j]);
        h = hn;
    }
    expectNear(*r[1], h, 1e-5f, "rnn");
}
