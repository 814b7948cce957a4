// StyleTTS2 synthesis of one 200-token chunk (about 12 s of audio) with a
// 3 s reference, through the eight models and the 256-token bucket written
// with random weights at the widths of the public LibriTTS model: an ALBERT of
// width 768 (12 shared layers) with its 512-wide projection, a 512-wide text
// encoder (three convolutions and a bidirectional LSTM), two 2-D style
// encoders of 128 values each, a style transformer of width 1024 sampled in
// four two-evaluation steps, the prosody predictor (three LSTM layers with
// adaptive layer norm, 50 duration bins), the F0 and energy curves with the
// nine-harmonic source, the decoder's 1024-wide AdaIN blocks and the HiFi-GAN
// generator (upsampling 10·5·3·2 from 512 channels, resblocks of kernels 3, 7
// and 11 with snake activations). Models named fp16 hold fp16 weights and
// tensors. Figures: `x_realtime` (audio seconds per second) and, in the second
// benchmark, each stage's share of one chain run on inputs of the same shapes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using ostrelline::StyleTTS2Constants;
using ostrelline::StyleTTS2ModelStore;
using speechbench::FunctionBuilder;
using speechbench::ModelBuilder;
using speechbench::Var;
using speechbench::Weights;
using testsupport::Arg;
using testsupport::Args;
using testsupport::Lit;
namespace lit = speechbench::lit;
namespace names = ostrelline::ModelNames::StyleTTS2;
namespace fs = std::filesystem;

constexpr int64_t kFlexible = -1;
constexpr int64_t kTokens = 200, kVocabulary = 178, kHidden = 512, kStyle = 128, kBert = 768;
constexpr double kReferenceSeconds = 3.0;

/// One program under construction: its builder, weights and tensor type.
struct Graph {
    FunctionBuilder& f;
    Weights& w;
    std::string t;

    Lit number(double v) const { return t == "fp16" ? lit::f16(v) : lit::f32(v); }
    Var op(const std::string& type, const Args& args, std::vector<int64_t> shape, const std::string& name = {}) {
        return f.op(type, args, t, std::move(shape), name);
    }
    Var constant(std::vector<int64_t> shape, std::vector<double> values) { return f.constant(t, std::move(shape), std::move(values)); }
    /// Uniform weights of the usual scale for `fanIn` inputs.
    Var weights(std::vector<int64_t> shape, int64_t fanIn, double gain = 1.0) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        return constant(std::move(shape), w.uniform(count, gain / std::sqrt(static_cast<double>(fanIn))));
    }
    Var zeros(std::vector<int64_t> shape) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        return constant(std::move(shape), w.filled(count, 0.0));
    }
    /// Elementwise ops with the result shape of `x` (the larger operand comes first).
    Var add(const Var& x, const Arg& y) { return op("add", {{"x", x}, {"y", y}}, x.shape); }
    Var sub(const Var& x, const Arg& y) { return op("sub", {{"x", x}, {"y", y}}, x.shape); }
    Var mul(const Var& x, const Arg& y) { return op("mul", {{"x", x}, {"y", y}}, x.shape); }
    Var unary(const std::string& type, const Var& x) { return op(type, {{"x", x}}, x.shape); }
    Var leaky(const Var& x, double alpha) { return op("leaky_relu", {{"x", x}, {"alpha", number(alpha)}}, x.shape); }
    Var gelu(const Var& x) { return op("gelu", {{"x", x}, {"mode", lit::str("EXACT")}}, x.shape); }
    Var reshape(const Var& x, std::vector<int64_t> shape) { return op("reshape", {{"x", x}, {"shape", lit::ints(shape)}}, shape); }
    Var transpose(const Var& x, const std::vector<int64_t>& perm) {
        std::vector<int64_t> shape;
        for (const int64_t axis : perm) shape.push_back(x.shape[static_cast<std::size_t>(axis)]);
        return op("transpose", {{"x", x}, {"perm", lit::ints(perm)}}, shape);
    }
    Var slice(const Var& x, std::vector<int64_t> begin, std::vector<int64_t> end) {
        std::vector<int64_t> shape;
        for (std::size_t i = 0; i < begin.size(); ++i) shape.push_back(end[i] - begin[i]);
        return op("slice_by_index", {{"x", x}, {"begin", lit::ints(begin)}, {"end", lit::ints(end)}}, shape);
    }
    Var concat(const std::vector<Var>& values, int64_t axis) {
        std::vector<int64_t> shape = values[0].shape;
        auto& dim = shape[static_cast<std::size_t>(axis)];
        for (std::size_t i = 1; i < values.size(); ++i) {
            const int64_t more = values[i].shape[static_cast<std::size_t>(axis)];
            dim = dim < 0 || more < 0 ? kFlexible : dim + more;
        }
        return op("concat", {{"values", values}, {"axis", lit::i32(axis)}, {"interleave", lit::boolean(false)}}, shape);
    }
    Var cast(const Var& x, const std::string& dtype, const std::string& name = {}) {
        if (x.dtype == dtype && name.empty()) return x;
        return f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape, name);
    }
    /// The function's output `name` in the graph's type.
    void output(const Var& x, const std::string& name) { f.output(op("identity", {{"x", x}}, x.shape, name)); }
    std::string fresh(const std::string& prefix) { return prefix + "_" + std::to_string(counter++); }
    int counter = 0;
};

/// A dense layer whose weights can serve several applications (shared layers, repeated evaluations).
struct Dense {
    Var weight, bias;
    int64_t out = 0;
    Dense(Graph& g, int64_t in, int64_t outputs, double biasValue = 0.0, double gain = 1.0)
        : weight(g.weights({outputs, in}, in, gain)), bias(g.constant({outputs}, g.w.filled(outputs, biasValue))), out(outputs) {}
    Var operator()(Graph& g, const Var& x) const {
        std::vector<int64_t> shape = x.shape;
        shape.back() = out;
        return g.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, shape);
    }
};

struct LayerNorm {
    Var gamma, beta;
    explicit LayerNorm(Graph& g, int64_t width) : gamma(g.constant({width}, g.w.filled(width, 1.0))), beta(g.zeros({width})) {}
    Var operator()(Graph& g, const Var& x) const {
        return g.op("layer_norm", {{"x", x}, {"axes", lit::ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", g.number(1e-5)}},
                    x.shape);
    }
};

int64_t convLength(int64_t length, int64_t kernel, int64_t stride, int64_t dilation, int64_t pad) {
    return length < 0 ? kFlexible : (length + pad - dilation * (kernel - 1) - 1) / stride + 1;
}

struct Conv {
    int64_t kernel = 1, stride = 1, dilation = 1, groups = 1;
    int64_t padBefore = -1, padAfter = -1;  // -1: "same" for odd kernels
    bool bias = true;
};

/// A 1-D convolution [1, C, L] → [1, cout, L'].
Var conv1d(Graph& g, const Var& x, int64_t cout, Conv c = {}) {
    const int64_t cin = x.shape[1], half = c.dilation * (c.kernel - 1) / 2;
    const int64_t before = c.padBefore < 0 ? half : c.padBefore, after = c.padAfter < 0 ? half : c.padAfter;
    Args args{{"x", x},
              {"weight", g.weights({cout, cin / c.groups, c.kernel}, cin / c.groups * c.kernel)},
              {"strides", lit::ints({c.stride})},
              {"pad_type", lit::str("custom")},
              {"pad", lit::ints({before, after})},
              {"dilations", lit::ints({c.dilation})},
              {"groups", lit::i32(c.groups)}};
    if (c.bias) args.emplace_back("bias", g.constant({cout}, g.w.uniform(cout, 0.02)));
    return g.op("conv", args, {1, cout, convLength(x.shape[2], c.kernel, c.stride, c.dilation, before + after)});
}

/// A 2-D convolution with stride 1 and `pad` on every side.
Var conv2d(Graph& g, const Var& x, int64_t cout, int64_t kernel, int64_t pad, bool bias = true) {
    const int64_t cin = x.shape[1];
    Args args{{"x", x},
              {"weight", g.weights({cout, cin, kernel, kernel}, cin * kernel * kernel)},
              {"strides", lit::ints({1, 1})},
              {"pad_type", lit::str("custom")},
              {"pad", lit::ints({pad, pad, pad, pad})},
              {"dilations", lit::ints({1, 1})},
              {"groups", lit::i32(1)}};
    if (bias) args.emplace_back("bias", g.constant({cout}, g.w.uniform(cout, 0.02)));
    return g.op("conv", args,
                {1, cout, convLength(x.shape[2], kernel, 1, 1, 2 * pad), convLength(x.shape[3], kernel, 1, 1, 2 * pad)});
}

/// A transposed 1-D convolution cropping `crop` before and `crop - extra` after (the framework's padding and output padding).
Var convTranspose1d(Graph& g, const Var& x, int64_t cout, int64_t kernel, int64_t stride, int64_t crop, int64_t extra, int64_t groups) {
    const int64_t cin = x.shape[1], length = x.shape[2];
    return g.op("conv_transpose",
                {{"x", x},
                 {"weight", g.weights({cin, cout / groups, kernel}, cin / groups * kernel)},
                 {"bias", g.constant({cout}, g.w.uniform(cout, 0.02))},
                 {"strides", lit::ints({stride})},
                 {"pad_type", lit::str("custom")},
                 {"pad", lit::ints({crop, crop - extra})},
                 {"dilations", lit::ints({1})},
                 {"groups", lit::i32(groups)}},
                {1, cout, length < 0 ? kFlexible : (length - 1) * stride - 2 * crop + kernel + extra});
}

/// A bidirectional LSTM over [S, 1, I] with `hidden` units each way: [S, 1, 2·hidden].
Var bidirectionalLstm(Graph& g, const Var& x, int64_t hidden) {
    const int64_t in = x.shape[2], H = hidden;
    Var initial = g.zeros({1, 2 * H});
    Args args{{"x", x},
              {"initial_h", initial},
              {"initial_c", initial},
              {"weight_ih", g.weights({4 * H, in}, H)},
              {"weight_hh", g.weights({4 * H, H}, H)},
              {"bias", g.constant({4 * H}, g.w.uniform(4 * H, 0.02))},
              {"weight_ih_back", g.weights({4 * H, in}, H)},
              {"weight_hh_back", g.weights({4 * H, H}, H)},
              {"bias_back", g.constant({4 * H}, g.w.uniform(4 * H, 0.02))},
              {"direction", lit::str("bidirectional")},
              {"output_sequence", lit::boolean(true)},
              {"recurrent_activation", lit::str("sigmoid")},
              {"cell_activation", lit::str("tanh")},
              {"activation", lit::str("tanh")}};
    const auto out = g.f.ops("lstm", args,
                             {Var{g.fresh("lstm_seq"), g.t, {x.shape[0], 1, 2 * H}}, Var{g.fresh("lstm_h"), g.t, {1, 2 * H}},
                              Var{g.fresh("lstm_c"), g.t, {1, 2 * H}}});
    return out[0];
}

/// [1, C, L] (channels first) through a bidirectional LSTM: [1, 2·hidden, L].
Var channelLstm(Graph& g, const Var& x, int64_t hidden) {
    return g.transpose(bidirectionalLstm(g, g.transpose(x, {2, 0, 1}), hidden), {1, 2, 0});
}

/// Per-channel scale and shift [1, C, 1] from the style: (1 + γ) · instance norm of x + β.
Var adaIn(Graph& g, const Var& x, const Var& style) {
    const int64_t C = x.shape[1];
    Var h = g.reshape(Dense(g, kStyle, 2 * C)(g, style), {1, 2 * C, 1});
    Var gamma = g.add(g.slice(h, {0, 0, 0}, {1, C, 1}), g.number(1.0));
    Var beta = g.slice(h, {0, C, 0}, {1, 2 * C, 1});
    Var normed = g.op("instance_norm", {{"x", x}, {"epsilon", g.number(1e-5)}}, x.shape);
    return g.add(g.mul(normed, gamma), beta);
}

/// x + sin²(αx)/α with one α per channel.
Var snake(Graph& g, const Var& x) {
    const int64_t C = x.shape[1];
    Var alpha = g.constant({1, C, 1}, g.w.filled(C, 1.0));
    Var sine = g.unary("sin", g.mul(x, alpha));
    return g.add(x, g.mul(g.unary("square", sine), g.constant({1, C, 1}, g.w.filled(C, 1.0))));
}

/// Repeats every position `factor` times along the last axis of [1, C, L].
Var repeatPositions(Graph& g, const Var& x, int64_t factor) {
    const int64_t C = x.shape[1], L = x.shape[2];
    Var column = g.reshape(x, {1, C, kFlexible, 1});
    Var tiled = g.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 1, factor})}}, {1, C, kFlexible, factor});
    return g.reshape(tiled, {1, C, L < 0 ? kFlexible : L * factor});
}

/// The decoder's residual block: AdaIN, leaky ReLU, optional 2× upsampling
/// (a depthwise transposed convolution), two convolutions of kernel 3; the
/// shortcut upsampled and projected; the sum scaled by 1/√2.
Var adainResBlock(Graph& g, const Var& x, const Var& style, int64_t cout, bool upsample) {
    const int64_t cin = x.shape[1];
    Var r = g.leaky(adaIn(g, x, style), 0.2);
    if (upsample) r = convTranspose1d(g, r, cin, 3, 2, 1, 1, cin);
    r = conv1d(g, r, cout, {.kernel = 3});
    r = conv1d(g, g.leaky(adaIn(g, r, style), 0.2), cout, {.kernel = 3});
    Var shortcut = upsample ? repeatPositions(g, x, 2) : x;
    if (cin != cout) shortcut = conv1d(g, shortcut, cout, {.bias = false});
    return g.mul(g.add(r, shortcut), g.number(1.0 / std::sqrt(2.0)));
}

/// The generator's residual block: three pairs of dilated and plain convolutions, each after AdaIN and snake.
Var adainResBlock1(Graph& g, Var x, const Var& style, int64_t kernel) {
    const int64_t C = x.shape[1];
    for (const int64_t dilation : {1, 3, 5}) {
        Var h = conv1d(g, snake(g, adaIn(g, x, style)), C, {.kernel = kernel, .dilation = dilation});
        h = conv1d(g, snake(g, adaIn(g, h, style)), C, {.kernel = kernel});
        x = g.add(x, h);
    }
    return x;
}

/// Multi-head attention of q [1, Tq, H·dh] over k, v [1, Tk, H·dh], with an optional additive key mask [1, 1, 1, Tk].
Var attention(Graph& g, const Var& q, const Var& k, const Var& v, int64_t heads, const Var* mask = nullptr) {
    const int64_t Tq = q.shape[1], Tk = k.shape[1], width = q.shape[2], dh = width / heads;
    auto split = [&](const Var& x, int64_t rows) { return g.transpose(g.reshape(x, {1, rows, heads, dh}), {0, 2, 1, 3}); };
    Var scores = g.op("matmul",
                      {{"x", split(q, Tq)}, {"y", split(k, Tk)}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                      {1, heads, Tq, Tk});
    scores = g.mul(scores, g.number(1.0 / std::sqrt(static_cast<double>(dh))));
    if (mask) scores = g.add(scores, *mask);
    Var p = g.op("softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, scores.shape);
    Var a = g.op("matmul", {{"x", p}, {"y", split(v, Tk)}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                 {1, heads, Tq, dh});
    return g.reshape(g.transpose(a, {0, 2, 1, 3}), {1, Tq, width});
}

// ---- The eight models.

void writeTextEncoder(const fs::path& dir) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    Var tokens = testsupport::flexibleInput(g.f, "tokens", "int32", {1, kFlexible});
    testsupport::flexibleInput(g.f, "input_lengths", "int32", {1});
    Var mask = testsupport::flexibleInput(g.f, "text_mask", "fp32", {1, kFlexible});
    Var table = g.weights({kVocabulary, kHidden}, 1);
    Var x = g.op("gather", {{"x", table}, {"indices", tokens}, {"axis", lit::i32(0)}}, {1, kFlexible, kHidden});
    x = g.transpose(x, {0, 2, 1});
    Var keep = g.reshape(g.add(g.mul(g.cast(mask, "fp16"), g.number(-1.0)), g.number(1.0)), {1, 1, kFlexible});
    for (int layer = 0; layer < 3; ++layer) {
        x = conv1d(g, x, kHidden, {.kernel = 5});
        x = g.transpose(LayerNorm(g, kHidden)(g, g.transpose(x, {0, 2, 1})), {0, 2, 1});
        x = g.mul(g.leaky(x, 0.2), keep);
    }
    g.output(channelLstm(g, x, kHidden / 2), "t_en");
    model.write(dir);
}

/// ALBERT over `T` tokens: embeddings of 128 widened to 768, one shared
/// layer applied 12 times (12 heads, GELU feed-forward of 2048); outputs the
/// last hidden states and their 512-wide projection channels first.
void writeBert(const fs::path& dir, int64_t T) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    Var tokens = g.f.input("tokens", "int32", {1, T});
    Var mask = g.cast(g.f.input("attention_mask", "int32", {1, T}), "fp16");
    Var x = g.op("gather", {{"x", g.weights({kVocabulary, 128}, 1)}, {"indices", tokens}, {"axis", lit::i32(0)}}, {1, T, 128});
    x = g.add(x, g.weights({1, T, 128}, 1, 0.1));
    x = LayerNorm(g, 128)(g, x);
    x = Dense(g, 128, kBert)(g, x);
    Var maskBias = g.reshape(g.mul(g.sub(mask, g.number(1.0)), g.number(10000.0)), {1, 1, 1, T});
    const Dense q(g, kBert, kBert), k(g, kBert, kBert), v(g, kBert, kBert), o(g, kBert, kBert), up(g, kBert, 2048), down(g, 2048, kBert);
    const LayerNorm attentionNorm(g, kBert), feedForwardNorm(g, kBert);
    for (int layer = 0; layer < 12; ++layer) {
        x = attentionNorm(g, g.add(x, o(g, attention(g, q(g, x), k(g, x), v(g, x), 12, &maskBias))));
        x = feedForwardNorm(g, g.add(x, down(g, g.gelu(up(g, x)))));
    }
    g.output(x, "bert_dur");
    g.output(g.transpose(Dense(g, kBert, kHidden)(g, x), {0, 2, 1}), "d_en");
    model.write(dir);
}

/// One style encoder: a 3×3 convolution to 64 channels, four downsampling
/// residual blocks to 512, a 5×5 convolution, the mean over the plane and a
/// projection to 128 values.
Var styleEncoder(Graph& g, const Var& mel) {
    Var x = conv2d(g, mel, 64, 3, 1);
    for (const int64_t cout : {128, 256, 512, 512}) {
        const int64_t cin = x.shape[1];
        auto pool = [&](const Var& v) {
            return g.op("avg_pool",
                        {{"x", v}, {"kernel_sizes", lit::ints({2, 2})}, {"strides", lit::ints({2, 2})}, {"pad_type", lit::str("valid")},
                         {"exclude_padding_from_average", lit::boolean(false)}, {"ceil_mode", lit::boolean(false)}},
                        {1, v.shape[1], v.shape[2] / 2, kFlexible});
        };
        Var r = pool(conv2d(g, g.leaky(x, 0.2), cin, 3, 1));
        r = conv2d(g, g.leaky(r, 0.2), cout, 3, 1);
        Var shortcut = pool(cin != cout ? conv2d(g, x, cout, 1, 0, false) : x);
        x = g.mul(g.add(r, shortcut), g.number(1.0 / std::sqrt(2.0)));
    }
    x = conv2d(g, g.leaky(x, 0.2), 512, 5, 0);
    x = g.op("reduce_mean", {{"x", x}, {"axes", lit::ints({2, 3})}, {"keep_dims", lit::boolean(false)}}, {1, 512});
    return Dense(g, 512, kStyle)(g, g.leaky(x, 0.2));
}

void writeRefEncoder(const fs::path& dir) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    Var mel = g.cast(testsupport::flexibleInput(g.f, "mel", "fp32", {1, 1, 80, kFlexible}), "fp16");
    g.output(g.concat({styleEncoder(g, mel), styleEncoder(g, mel)}, 1), "style");
    model.write(dir);
}

/// The fused sampler over `T` tokens: four steps of the sampler, two
/// evaluations each, of a style transformer of width 1024 (the noisy style
/// broadcast over the tokens beside the BERT states; three blocks of
/// adaptive layer norm, self-attention, cross-attention to the BERT states
/// and a feed-forward of 2048; 8 heads of 64), conditioned on the reference
/// style and the noise level.
void writeSampler(const fs::path& dir, int64_t T) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    constexpr int64_t kStyleDim = 256, kWidth = kStyleDim + kBert, kInner = 512, kSteps = 4;
    Var noise = g.cast(g.f.input("noise_init", "fp32", {1, 1, kStyleDim}), "fp16");
    Var aux = g.cast(g.f.input("noises_aux", "fp32", {kSteps, 1, 1, kStyleDim}), "fp16");
    Var embedding = g.cast(g.f.input("embedding", "fp32", {1, T, kBert}), "fp16");
    Var features = g.cast(g.f.input("features", "fp32", {1, kStyleDim}), "fp16");

    const Dense mapIn(g, kStyleDim, kWidth), mapOut(g, kWidth, kWidth), toOut(g, kWidth, kStyleDim);
    struct Block {
        Dense modulation, q, k, v, o, crossQ, crossK, crossV, crossO, up, down;
        LayerNorm norm;
    };
    std::vector<Block> blocks;
    for (int b = 0; b < 3; ++b)
        blocks.push_back(Block{Dense(g, kWidth, 6 * kWidth), Dense(g, kWidth, kInner), Dense(g, kWidth, kInner), Dense(g, kWidth, kInner),
                               Dense(g, kInner, kWidth), Dense(g, kWidth, kInner), Dense(g, kBert, kInner), Dense(g, kBert, kInner),
                               Dense(g, kInner, kWidth), Dense(g, kWidth, 2 * kWidth), Dense(g, 2 * kWidth, kWidth),
                               LayerNorm(g, kWidth)});
    Var positions = g.weights({1, T, kBert}, 1, 0.1);
    Var styleMapping = g.reshape(mapOut(g, g.gelu(mapIn(g, features))), {1, 1, kWidth});

    auto net = [&](const Var& x) {
        Var mapping = g.add(styleMapping, g.weights({1, 1, kWidth}, 1, 0.1));  // plus the noise level's embedding
        Var spread = g.op("tile", {{"x", x}, {"reps", lit::ints({1, T, 1})}}, {1, T, kStyleDim});
        Var h = g.concat({spread, g.add(embedding, positions)}, 2);
        for (const Block& b : blocks) {
            Var m = b.modulation(g, mapping);
            auto part = [&](int i) { return g.slice(m, {0, 0, i * kWidth}, {1, 1, (i + 1) * kWidth}); };
            auto modulated = [&](int i) { return g.add(g.mul(b.norm(g, h), g.add(part(2 * i), g.number(1.0))), part(2 * i + 1)); };
            Var n = modulated(0);
            h = g.add(h, b.o(g, attention(g, b.q(g, n), b.k(g, n), b.v(g, n), 8)));
            n = modulated(1);
            h = g.add(h, b.crossO(g, attention(g, b.crossQ(g, n), b.crossK(g, embedding), b.crossV(g, embedding), 8)));
            n = modulated(2);
            h = g.add(h, b.down(g, g.gelu(b.up(g, n))));
        }
        Var pooled = g.op("reduce_mean", {{"x", h}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(true)}}, {1, 1, kWidth});
        return toOut(g, pooled);
    };
    // Second-order steps: x_mid = x + a·(x − D(x)), x' = x + b·(x_mid − D(x_mid)) + c·noise.
    Var x = g.mul(noise, g.number(StyleTTS2Constants::sigmaMax));
    for (int64_t step = 0; step < kSteps; ++step) {
        Var mid = g.add(x, g.mul(g.sub(x, net(x)), g.number(-0.4)));
        Var next = g.add(x, g.mul(g.sub(mid, net(mid)), g.number(-0.6)));
        Var stepNoise = g.reshape(g.slice(aux, {step, 0, 0, 0}, {step + 1, 1, 1, kStyleDim}), {1, 1, kStyleDim});
        x = g.add(next, g.mul(stepNoise, g.number(0.05)));
    }
    g.output(g.reshape(x, {1, kStyleDim}), "s_pred");
    model.write(dir);
}

/// The prosody predictor's duration half: three bidirectional LSTM layers
/// over the BERT projection with the style beside it, each followed by
/// adaptive layer norm; the features `d` (640 per token, token-major) and,
/// after one more LSTM, 50 duration logits per token. The logits' bias
/// makes a token last about 2.4 frames, as speech does.
void writeDurationPredictor(const fs::path& dir) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    Var dEn = g.cast(testsupport::flexibleInput(g.f, "d_en", "fp32", {1, kHidden, kFlexible}), "fp16");
    Var style = g.cast(g.f.input("s", "fp32", {1, kStyle}), "fp16");
    testsupport::flexibleInput(g.f, "text_mask", "fp32", {1, kFlexible});
    Var x = g.transpose(dEn, {2, 0, 1});  // [N, 1, 512]
    Var zeroColumn = g.mul(g.op("reduce_sum", {{"x", x}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}}, {kFlexible, 1, 1}),
                           g.number(0.0));
    Var styleRows = g.op("add", {{"x", zeroColumn}, {"y", g.reshape(style, {1, 1, kStyle})}}, {kFlexible, 1, kStyle});
    x = g.concat({x, styleRows}, 2);
    for (int layer = 0; layer < 3; ++layer) {
        Var h = bidirectionalLstm(g, x, kHidden / 2);
        Var m = g.reshape(Dense(g, kStyle, 2 * kHidden)(g, style), {1, 1, 2 * kHidden});
        Var gamma = g.add(g.slice(m, {0, 0, 0}, {1, 1, kHidden}), g.number(1.0));
        Var beta = g.slice(m, {0, 0, kHidden}, {1, 1, 2 * kHidden});
        h = g.add(g.mul(LayerNorm(g, kHidden)(g, h), gamma), beta);
        x = g.concat({h, styleRows}, 2);
    }
    g.output(g.transpose(x, {1, 0, 2}), "d");
    Var h = bidirectionalLstm(g, x, kHidden / 2);
    g.output(g.transpose(Dense(g, kHidden, 50, -2.99, 2.0)(g, h), {1, 0, 2}), "logits");
    model.write(dir);
}

/// F0 and energy curves at twice the frame rate (a shared bidirectional LSTM,
/// then per curve two AdaIN blocks of 512 and 256 with one 2× upsampling, a
/// block of 256 and a projection), and the harmonic source: the F0 curve
/// repeated to the sample rate, nine harmonics' phases accumulated, their
/// sines where the curve is voiced, mixed to one channel. Single precision.
void writeF0nHarSource(const fs::path& dir) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp32"};
    Var en = testsupport::flexibleInput(g.f, "en", "fp32", {1, kHidden + kStyle, kFlexible});
    Var style = g.f.input("s", "fp32", {1, kStyle});
    Var shared = channelLstm(g, en, kHidden / 2);
    auto curve = [&]() {
        Var x = adainResBlock(g, shared, style, kHidden, false);
        x = adainResBlock(g, x, style, kHidden / 2, true);
        x = adainResBlock(g, x, style, kHidden / 2, false);
        return conv1d(g, x, 1);
    };
    Var f0 = g.add(g.mul(curve(), g.number(40.0)), g.number(120.0));  // around a speaking voice's pitch
    Var energy = curve();
    g.output(g.reshape(f0, {1, kFlexible}), "f0_curve");
    g.output(g.reshape(energy, {1, kFlexible}), "n_curve");
    const int64_t hop = StyleTTS2Constants::hopSamples;
    Var f0Samples = repeatPositions(g, f0, hop);  // [1, 1, 600 F]
    std::vector<double> harmonics;
    for (int h = 1; h <= 9; ++h) harmonics.push_back(h / static_cast<double>(StyleTTS2Constants::sampleRate));
    Var steps = g.op("mul", {{"x", f0Samples}, {"y", g.constant({1, 9, 1}, harmonics)}}, {1, 9, kFlexible});
    Var phase = g.op("cumsum", {{"x", steps}, {"axis", lit::i32(2)}}, steps.shape);
    Var sines = g.mul(g.unary("sin", g.mul(phase, g.number(2 * 3.14159265358979323846))), g.number(0.1));
    Var voiced = g.cast(g.f.op("greater", {{"x", f0Samples}, {"y", lit::f32(10.0)}}, "bool", f0Samples.shape), "fp32");
    sines = g.mul(sines, voiced);
    g.output(g.unary("tanh", conv1d(g, sines, 1)), "source_har");
    model.write(dir);
}

/// The decoder's first half: the F0 and energy curves halved by strided
/// convolutions beside the aligned text features, one AdaIN block to 1024,
/// three more with the features' 64-channel residual beside them, and the
/// last to 512 channels upsampled to 2F frames.
void writeDecoderPre(const fs::path& dir) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    Var asr = g.cast(testsupport::flexibleInput(g.f, "asr", "fp32", {1, kHidden, kFlexible}), "fp16");
    Var f0 = g.cast(testsupport::flexibleInput(g.f, "f0_pred", "fp32", {1, kFlexible}), "fp16");
    Var energy = g.cast(testsupport::flexibleInput(g.f, "n_pred", "fp32", {1, kFlexible}), "fp16");
    Var style = g.cast(g.f.input("ref", "fp32", {1, kStyle}), "fp16");
    auto halve = [&](const Var& curve) { return conv1d(g, g.reshape(curve, {1, 1, kFlexible}), 1, {.kernel = 3, .stride = 2}); };
    Var f0Frames = halve(f0), energyFrames = halve(energy);
    Var x = adainResBlock(g, g.concat({asr, f0Frames, energyFrames}, 1), style, 1024, false);
    Var residual = conv1d(g, asr, 64);
    for (int block = 0; block < 4; ++block) {
        x = adainResBlock(g, g.concat({x, residual, f0Frames, energyFrames}, 1), style, block < 3 ? 1024 : kHidden, block == 3);
    }
    g.output(x, "x_pre");
    model.write(dir);
}

/// The HiFi-GAN generator: per stage a leaky ReLU, the transposed
/// upsampling convolution, the harmonic source brought to the stage's rate
/// by a strided convolution and its AdaIN resblock added, then the mean of
/// three resblocks of kernels 3, 7 and 11; a last convolution and tanh.
void writeDecoderUpsample(const fs::path& dir) {
    ModelBuilder model;
    Weights w;
    Graph g{model.function(), w, "fp16"};
    Var x = g.cast(testsupport::flexibleInput(g.f, "x_pre", "fp32", {1, kHidden, kFlexible}), "fp16");
    Var style = g.cast(g.f.input("ref", "fp32", {1, kStyle}), "fp16");
    Var har = g.cast(testsupport::flexibleInput(g.f, "har_source", "fp32", {1, 1, kFlexible}), "fp16");
    const int64_t rates[] = {10, 5, 3, 2}, kernels[] = {20, 10, 6, 4};
    int64_t channels = kHidden, sourceStride = 10 * 5 * 3 * 2;
    for (int stage = 0; stage < 4; ++stage) {
        const int64_t rate = rates[stage], kernel = kernels[stage];
        channels /= 2;
        sourceStride /= rate;
        x = convTranspose1d(g, g.leaky(x, 0.1), channels, kernel, rate, rate / 2 + rate % 2, rate % 2, 1);
        Var source = sourceStride > 1 ? conv1d(g, har, channels,
                                               {.kernel = 2 * sourceStride, .stride = sourceStride, .padBefore = (sourceStride + 1) / 2,
                                                .padAfter = (sourceStride + 1) / 2})
                                      : conv1d(g, har, channels);
        x = g.add(x, adainResBlock1(g, source, style, stage < 3 ? 7 : 11));
        Var sum = adainResBlock1(g, x, style, 3);
        sum = g.add(sum, adainResBlock1(g, x, style, 7));
        sum = g.add(sum, adainResBlock1(g, x, style, 11));
        x = g.mul(sum, g.number(1.0 / 3.0));
    }
    g.output(g.unary("tanh", conv1d(g, g.leaky(x, 0.01), 1, {.kernel = 7})), "audio");
    model.write(dir);
}

// ---- The benchmark.

/// The written repository, the loaded store and the chunk's inputs.
struct Setup {
    velmora::testsupport::TemporaryDirectory root{"velmora-styletts2-bench"};
    std::shared_ptr<StyleTTS2ModelStore> store;
    std::vector<int32_t> tokens;
    std::vector<float> mel;
    int melFrames = 0;

    Setup() {
        const fs::path repo = root.path() / "styletts2";
        fs::create_directories(repo);
        auto at = [&](std::string_view file) { return repo / std::string(file); };
        writeTextEncoder(at(names::textEncoderFile));
        writeBert(at(names::bertFile), StyleTTS2Constants::defaultBertTokens);
        writeBert(at(names::bertT256File), 256);
        writeRefEncoder(at(names::refEncoderFile));
        writeSampler(at(names::fusedDiffusionSamplerFile), StyleTTS2Constants::defaultBertTokens);
        writeSampler(at(names::fusedDiffusionSamplerT256File), 256);
        writeDurationPredictor(at(names::durationPredictorFile));
        writeF0nHarSource(at(names::fusedF0nHarSourceFile));
        writeDecoderPre(at(names::decoderPreFile));
        writeDecoderUpsample(at(names::decoderUpsampleFile));
        ostrelline::HFClient::setOfflineMode(true);
        store = std::make_shared<StyleTTS2ModelStore>(root.path(), coreml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        store->bertModel(kTokens);
        store->samplerModel(kTokens);

        for (int64_t i = 0; i < kTokens; ++i) tokens.push_back(static_cast<int32_t>(1 + (i * 37) % (kVocabulary - 1)));
        // A 3 s reference: a voiced tone with harmonics, through the engine's own mel front end.
        using C = StyleTTS2Constants;
        std::vector<float> audio(static_cast<std::size_t>(kReferenceSeconds * C::sampleRate));
        for (std::size_t n = 0; n < audio.size(); ++n) {
            const double time = static_cast<double>(n) / C::sampleRate;
            audio[n] = static_cast<float>(0.3 * std::sin(2 * 3.14159265358979323846 * 140 * time) +
                                          0.1 * std::sin(2 * 3.14159265358979323846 * 420 * time));
        }
        const ostrelline::StyleTTS2MelExtractor extractor(C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels,
                                                          C::melFilterSampleRate, C::melLogMean, C::melLogStd, C::melLogEpsilon);
        auto reference = extractor.compute(audio);
        mel = std::move(reference.mel);
        melFrames = reference.frames;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

/// One 200-token chunk through the synthesizer: `x_realtime` is audio seconds per second of synthesis.
void Chunk200Tokens(benchmark::State& state) {
    auto& s = setup();
    const ostrelline::StyleTTS2Synthesizer synthesizer(s.store);
    double audioSeconds = 0;
    // One call first: the models' working buffers are then in place, as they are for every chunk after the first.
    synthesizer.synthesize(s.tokens, s.mel, s.melFrames, StyleTTS2Constants::defaultAlpha, StyleTTS2Constants::defaultBeta, 0);
    for (auto _ : state) {
        const auto samples = synthesizer.synthesize(s.tokens, s.mel, s.melFrames, StyleTTS2Constants::defaultAlpha,
                                                    StyleTTS2Constants::defaultBeta, 0);
        audioSeconds += static_cast<double>(samples.size()) / StyleTTS2Constants::sampleRate;
        state.counters["audio_s"] = static_cast<double>(samples.size()) / StyleTTS2Constants::sampleRate;
    }
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(Chunk200Tokens)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Each stage's share (percent) of one pass over the eight models, on inputs
/// of the shapes the chunk gives (F frames from its audio length).
void StageShares(benchmark::State& state) {
    auto& s = setup();
    using Array = coreml::MLMultiArray;
    using Type = coreml::MLMultiArrayDataType;
    const auto samples = ostrelline::StyleTTS2Synthesizer(s.store)
                             .synthesize(s.tokens, s.mel, s.melFrames, 0.3f, 0.7f, 0);
    const int64_t N = kTokens, T = 256, M = s.melFrames;
    const int64_t F = (static_cast<int64_t>(samples.size()) + StyleTTS2Constants::tailTrimSamples) / (2 * StyleTTS2Constants::hopSamples);
    auto filled = [](std::vector<int64_t> shape, Type type, float value) {
        auto a = Array::make(std::move(shape), type);
        for (int64_t i = 0; i < a->count(); ++i) a->setValue(i, value);
        return a;
    };
    auto floats = [&](std::vector<int64_t> shape, float value = 0.1f) { return filled(std::move(shape), Type::float32, value); };
    auto ints = [&](std::vector<int64_t> shape, float value = 1.0f) { return filled(std::move(shape), Type::int32, value); };
    struct Stage {
        std::string name;
        StyleTTS2ModelStore::Model model;
        coreml::MLDictionaryFeatureProvider inputs;
        double seconds = 0;
    };
    std::vector<Stage> stages;
    stages.push_back({"text_encoder", s.store->textEncoder(),
                      {{"tokens", ints({1, N})}, {"input_lengths", ints({1}, float(N))}, {"text_mask", floats({1, N}, 0)}}});
    stages.push_back({"bert", s.store->bertModel(kTokens), {{"tokens", ints({1, T})}, {"attention_mask", ints({1, T})}}});
    stages.push_back({"ref_encoder", s.store->refEncoder(), {{"mel", floats({1, 1, 80, M})}}});
    stages.push_back({"fused_diffusion_sampler", s.store->samplerModel(kTokens),
                      {{"noise_init", floats({1, 1, 256})}, {"noises_aux", floats({4, 1, 1, 256})},
                       {"embedding", floats({1, T, kBert})}, {"features", floats({1, 256})}}});
    stages.push_back({"duration_predictor", s.store->durationPredictor(),
                      {{"d_en", floats({1, kHidden, N})}, {"s", floats({1, kStyle})}, {"text_mask", floats({1, N}, 0)}}});
    stages.push_back({"fused_f0n_har_source", s.store->fusedF0nHarSource(),
                      {{"en", floats({1, kHidden + kStyle, F})}, {"s", floats({1, kStyle})}}});
    stages.push_back({"decoder_pre", s.store->decoderPre(),
                      {{"asr", floats({1, kHidden, F})}, {"f0_pred", floats({1, 2 * F}, 120)}, {"n_pred", floats({1, 2 * F})},
                       {"ref", floats({1, kStyle})}}});
    stages.push_back({"decoder_upsample", s.store->decoderUpsample(),
                      {{"x_pre", floats({1, kHidden, 2 * F})}, {"ref", floats({1, kStyle})},
                       {"har_source", floats({1, 1, 2 * F * StyleTTS2Constants::hopSamples})}}});
    for (auto _ : state)
        for (auto& stage : stages) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(stage.model->prediction(stage.inputs));
            stage.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    double total = 0;
    for (const auto& stage : stages) total += stage.seconds;
    for (const auto& stage : stages) state.counters[stage.name + "_pct"] = 100.0 * stage.seconds / total;
    state.counters["frames"] = static_cast<double>(F);
}
BENCHMARK(StageShares)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
