// Kokoro synthesis through the seven-stage synthesizer on stage models of the 82M-parameter model's size.
//
// The seven stage directories are written once per run into a folder of the
// run's own (about 0.35 GB of fp32 weights, removed at exit) with the real
// feature names, types and flexible shapes, random weights, and the layer
// widths of the published configuration: ALBERT of hidden size 768 (12 heads,
// feed-forward 2048, embeddings 128, one layer shared by 12 steps), the
// prosody predictor of width 512 with style 128 (three duration-encoder
// LSTMs, the duration LSTM and projection over 50 bins, the text encoder of
// three convolutions of kernel 5 and an LSTM, the shared LSTM and the F0 and
// N residual blocks), and the iSTFTNet decoder (encode 1024, four decode
// blocks, upsampling by 10 and 6 from 512 channels, residual blocks of
// kernels 3, 7 and 11 with dilations 1, 3, 5, snake activations, the
// harmonic source with 9 harmonics, n_fft 20 and hop 5: 600 samples of
// 24 kHz per acoustic frame). The duration projection is biased so that a
// phoneme lasts about 2.5 frames (60 ms), as in speech.
//
// - KokoroSynthesis/phonemes:200: a 200-phoneme utterance (about 12 s);
//   `times_real_time` against a target of 10 on 8 threads.
// - KokoroSynthesis/phonemes:20: a 20-phoneme phrase; `chain_ms`, the
//   whole chain (vocabulary, voice row and the seven stages), against a
//   target of 250 ms.
// Both report the audio length and each stage's mean prediction time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneStage.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "bench/SpeechModels.hpp"

namespace {

namespace fs = std::filesystem;
using speechbench::Weights;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

constexpr int64_t dyn = -1;
constexpr int64_t kTokens = 178, kBert = 768, kBertHeads = 12, kBertFeedForward = 2048, kBertEmbedding = 128,
                  kBertLayers = 12, kHidden = 512, kStyle = 128, kMaxDuration = 50, kDecoder = 1024, kAsrResidual = 64,
                  kUpsampleChannels = 512, kFft = 20, kHop = 5, kHarmonics = 9, kSamplesPerF0 = 300;
/// The duration bins' bias: sigmoid(-3.1) × 50 ≈ 2.1 frames per phoneme,
/// about 2.5 with each symbol's own offset.
constexpr double kDurationBias = -3.1;

Var op(FunctionBuilder& f, const std::string& type, const testsupport::Args& args, std::vector<int64_t> shape,
       const std::string& name = {}) {
    return f.op(type, args, "fp32", std::move(shape), name);
}
Var mul(FunctionBuilder& f, const Var& a, const Var& b, std::vector<int64_t> shape) { return op(f, "mul", {{"x", a}, {"y", b}}, std::move(shape)); }
Var sum(FunctionBuilder& f, const Var& a, const Var& b, std::vector<int64_t> shape) { return op(f, "add", {{"x", a}, {"y", b}}, std::move(shape)); }
Var times(FunctionBuilder& f, const Var& x, double factor) { return op(f, "mul", {{"x", x}, {"y", lit::f32(factor)}}, x.shape); }
Var leakyRelu(FunctionBuilder& f, const Var& x, double alpha) { return op(f, "leaky_relu", {{"x", x}, {"alpha", lit::f32(alpha)}}, x.shape); }
Var transposed(FunctionBuilder& f, const Var& x, std::vector<int64_t> perm) {
    std::vector<int64_t> shape;
    for (const int64_t axis : perm) shape.push_back(x.shape[static_cast<std::size_t>(axis)]);
    return op(f, "transpose", {{"x", x}, {"perm", lit::ints(perm)}}, shape);
}
Var reshaped(FunctionBuilder& f, const Var& x, std::vector<int64_t> shape) {
    return op(f, "reshape", {{"x", x}, {"shape", lit::ints(shape)}}, shape);
}
/// Channels [from, to) of a [1, C, T] tensor.
Var channels(FunctionBuilder& f, const Var& x, int64_t from, int64_t to) {
    return op(f, "slice_by_index",
              {{"x", x}, {"begin", lit::ints({0, from, 0})}, {"end", lit::ints({1, to, 0})}, {"end_mask", lit::bools({true, false, true})}},
              {1, to - from, x.shape[2]});
}
Var joined(FunctionBuilder& f, const std::vector<Var>& values, int64_t axis, std::vector<int64_t> shape) {
    return op(f, "concat", {{"values", values}, {"axis", lit::i32(axis)}, {"interleave", lit::boolean(false)}}, std::move(shape));
}
Var input16(FunctionBuilder& f, const std::string& name, std::vector<int64_t> shape) {
    return speechbench::castTo(f, testsupport::flexibleInput(f, name, "fp16", std::move(shape)), "fp32");
}

/// A [1, out, T'] convolution of [1, in, T] with "same" padding by default.
Var conv1d(FunctionBuilder& f, Weights& w, const Var& x, int64_t in, int64_t out, int64_t kernel, int64_t dilation = 1,
           int64_t stride = 1, std::optional<std::pair<int64_t, int64_t>> pad = std::nullopt, bool bias = true, double gain = 1.0) {
    const int64_t p = dilation * (kernel - 1) / 2;
    const auto padding = pad.value_or(std::pair<int64_t, int64_t>{p, p});
    testsupport::Args args{{"x", x},
                           {"weight", f.constant("fp32", {out, in, kernel}, w.uniform(out * in * kernel, gain / std::sqrt(static_cast<double>(in * kernel))))},
                           {"strides", lit::ints({stride})},
                           {"pad_type", lit::str("custom")},
                           {"pad", lit::ints({padding.first, padding.second})},
                           {"dilations", lit::ints({dilation})},
                           {"groups", lit::i32(1)}};
    if (bias) args.push_back({"bias", f.constant("fp32", {out}, w.uniform(out, 0.02))});
    return op(f, "conv", args, {1, out, dyn});
}

/// A transposed convolution [1, in, T] → [1, out, (T − 1)·stride + kernel − pads].
Var convTranspose1d(FunctionBuilder& f, Weights& w, const Var& x, int64_t in, int64_t out, int64_t kernel, int64_t stride,
                    std::pair<int64_t, int64_t> pad, int64_t groups = 1) {
    const int64_t perGroup = out / groups;
    return op(f, "conv_transpose",
              {{"x", x},
               {"weight", f.constant("fp32", {in, perGroup, kernel}, w.uniform(in * perGroup * kernel, 1.0 / std::sqrt(static_cast<double>(in / groups * kernel) / stride)))},
               {"bias", f.constant("fp32", {out}, w.uniform(out, 0.02))},
               {"strides", lit::ints({stride})},
               {"pad_type", lit::str("custom")},
               {"pad", lit::ints({pad.first, pad.second})},
               {"dilations", lit::ints({1})},
               {"groups", lit::i32(groups)}},
              {1, out, dyn});
}

/// Instance norm of [1, C, T] scaled by (1 + γ) and shifted by β, both from the style.
Var adain(FunctionBuilder& f, Weights& w, const Var& x, const Var& style, int64_t c) {
    Var affine = speechbench::linear(f, w, style, kStyle, 2 * c, "fp32");
    Var gamma = reshaped(f, op(f, "slice_by_index", {{"x", affine}, {"begin", lit::ints({0, 0})}, {"end", lit::ints({1, c})}}, {1, c}), {1, c, 1});
    Var beta = reshaped(f, op(f, "slice_by_index", {{"x", affine}, {"begin", lit::ints({0, c})}, {"end", lit::ints({1, 2 * c})}}, {1, c}), {1, c, 1});
    Var normed = op(f, "instance_norm",
                    {{"x", x}, {"gamma", f.constant("fp32", {c}, w.filled(c, 1.0))}, {"beta", f.constant("fp32", {c}, w.filled(c, 0.0))},
                     {"epsilon", lit::f32(1e-5)}},
                    x.shape);
    Var scale = op(f, "add", {{"x", gamma}, {"y", lit::f32(1.0)}}, {1, c, 1});
    return sum(f, mul(f, normed, scale, x.shape), beta, x.shape);
}

/// x + sin²(αx)/α per channel.
Var snake(FunctionBuilder& f, Weights& w, const Var& x, int64_t c) {
    const auto alphas = w.uniform(c, 0.2);
    std::vector<double> alpha(alphas.size()), inverse(alphas.size());
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        alpha[i] = 1.0 + alphas[i];
        inverse[i] = 1.0 / alpha[i];
    }
    Var s = op(f, "sin", {{"x", mul(f, x, f.constant("fp32", {1, c, 1}, alpha), x.shape)}}, x.shape);
    return sum(f, x, mul(f, op(f, "square", {{"x", s}}, x.shape), f.constant("fp32", {1, c, 1}, inverse), x.shape), x.shape);
}

/// The generator's residual block: for dilations 1, 3, 5 an AdaIN, snake and
/// dilated convolution, then AdaIN, snake and convolution, added to the input.
Var generatorResBlock(FunctionBuilder& f, Weights& w, Var x, const Var& style, int64_t c, int64_t kernel) {
    for (const int64_t dilation : {1, 3, 5}) {
        Var t = conv1d(f, w, snake(f, w, adain(f, w, x, style, c), c), c, c, kernel, dilation);
        t = conv1d(f, w, snake(f, w, adain(f, w, t, style, c), c), c, c, kernel);
        x = sum(f, x, t, x.shape);
    }
    return x;
}

/// The predictor's and decoder's residual block: AdaIN, leaky ReLU, an
/// optional ×2 upsampling (a depthwise transposed convolution), two
/// convolutions of kernel 3; the shortcut upsampled by repetition and
/// projected when the widths differ; the sum over √2.
Var adainResBlock(FunctionBuilder& f, Weights& w, const Var& x, const Var& style, int64_t in, int64_t out, bool upsample) {
    Var r = leakyRelu(f, adain(f, w, x, style, in), 0.2);
    if (upsample) r = convTranspose1d(f, w, r, in, in, 3, 2, {1, 0}, in);
    r = conv1d(f, w, r, in, out, 3);
    r = conv1d(f, w, leakyRelu(f, adain(f, w, r, style, out), 0.2), out, out, 3);
    Var shortcut = x;
    if (upsample) {
        Var pairs = op(f, "tile", {{"x", op(f, "expand_dims", {{"x", x}, {"axes", lit::ints({-1})}}, {1, in, dyn, 1})}, {"reps", lit::ints({1, 1, 1, 2})}},
                       {1, in, dyn, 2});
        shortcut = reshaped(f, pairs, {1, in, -1});
    }
    if (in != out) shortcut = conv1d(f, w, shortcut, in, out, 1, 1, 1, std::nullopt, false);
    return times(f, sum(f, r, shortcut, {1, out, dyn}), 1.0 / std::sqrt(2.0));
}

/// A bidirectional LSTM of `hidden` per direction over [1, C, T] (channels
/// first, `channelsFirst`) or [1, T, C]; the output [1, T, 2·hidden].
Var biLstm(FunctionBuilder& f, Weights& w, const Var& x, int64_t in, int64_t hidden, bool channelsFirst) {
    Var sequence = channelsFirst ? transposed(f, x, {2, 0, 1}) : transposed(f, x, {1, 0, 2});
    const double scale = 1.0 / std::sqrt(static_cast<double>(hidden));
    auto weight = [&](int64_t cols) { return f.constant("fp32", {4 * hidden, cols}, w.uniform(4 * hidden * cols, scale)); };
    Var zeros = f.constant("fp32", {1, 2 * hidden}, w.filled(2 * hidden, 0.0));
    static int counter = 0;
    const std::string id = std::to_string(counter++);
    auto out = f.ops("lstm",
                     {{"x", sequence}, {"initial_h", zeros}, {"initial_c", zeros}, {"weight_ih", weight(in)}, {"weight_hh", weight(hidden)},
                      {"bias", f.constant("fp32", {4 * hidden}, w.uniform(4 * hidden, 0.02))}, {"weight_ih_back", weight(in)},
                      {"weight_hh_back", weight(hidden)}, {"bias_back", f.constant("fp32", {4 * hidden}, w.uniform(4 * hidden, 0.02))},
                      {"output_sequence", lit::boolean(true)}, {"direction", lit::str("bidirectional")},
                      {"recurrent_activation", lit::str("sigmoid")}, {"cell_activation", lit::str("tanh")}, {"activation", lit::str("tanh")}},
                     {Var{"lstm_seq_" + id, "fp32", {dyn, 1, 2 * hidden}}, Var{"lstm_h_" + id, "fp32", {1, 2 * hidden}},
                      Var{"lstm_c_" + id, "fp32", {1, 2 * hidden}}});
    return transposed(f, out[0], {1, 0, 2});
}

/// Layer norm over the last axis without affine parameters.
Var plainLayerNorm(FunctionBuilder& f, const Var& x) {
    return op(f, "layer_norm", {{"x", x}, {"axes", lit::ints({-1})}, {"epsilon", lit::f32(1e-5)}}, x.shape);
}

/// [1, N, c] copies of the style row, one per token of `like` [1, N, ·].
Var stylePerToken(FunctionBuilder& f, const Var& style, const Var& like, int64_t c) {
    Var zero = times(f, op(f, "slice_by_index", {{"x", like}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 0, 1})},
                                                 {"end_mask", lit::bools({true, true, false})}},
                           {1, dyn, 1}),
                     0.0);
    return sum(f, zero, reshaped(f, style, {1, 1, c}), {1, dyn, c});
}

void writeAlbert(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var ids = testsupport::flexibleInput(f, "input_ids", "int32", {1, dyn});
    Var mask = testsupport::flexibleInput(f, "attention_mask", "int32", {1, dyn});
    Var positions = f.op("sub", {{"x", f.op("cumsum", {{"x", mask}, {"axis", lit::i32(1)}}, "int32", {1, dyn})}, {"y", lit::i32(1)}}, "int32", {1, dyn});
    auto embed = [&](const Var& indices, int64_t rows) {
        return op(f, "gather", {{"x", f.constant("fp32", {rows, kBertEmbedding}, w.uniform(rows * kBertEmbedding, 0.5))}, {"indices", indices}, {"axis", lit::i32(0)}},
                  {1, dyn, kBertEmbedding});
    };
    Var x = sum(f, embed(ids, kTokens), embed(positions, 512), {1, dyn, kBertEmbedding});
    x = speechbench::linear(f, w, speechbench::layerNorm(f, w, x, "fp32"), kBertEmbedding, kBert, "fp32");
    // Masked positions get −10000 before the softmax.
    Var blocked = times(f, op(f, "sub", {{"x", lit::f32(1.0)}, {"y", speechbench::castTo(f, mask, "fp32")}}, {1, dyn}), -10000.0);
    blocked = reshaped(f, blocked, {1, 1, 1, -1});
    // One layer's weights, applied 12 times.
    struct Dense {
        Var weight, bias;
    };
    auto dense = [&](int64_t in, int64_t out) {
        return Dense{f.constant("fp32", {out, in}, w.uniform(out * in, 1.0 / std::sqrt(static_cast<double>(in)))), f.constant("fp32", {out}, w.uniform(out, 0.02))};
    };
    auto apply = [&](const Dense& d, const Var& v, int64_t out) {
        return op(f, "linear", {{"x", v}, {"weight", d.weight}, {"bias", d.bias}}, {1, dyn, out});
    };
    const Dense q = dense(kBert, kBert), k = dense(kBert, kBert), v = dense(kBert, kBert), o = dense(kBert, kBert);
    const Dense up = dense(kBert, kBertFeedForward), down = dense(kBertFeedForward, kBert);
    const Var gamma = f.constant("fp32", {kBert}, w.filled(kBert, 1.0)), beta = f.constant("fp32", {kBert}, w.filled(kBert, 0.0));
    auto norm = [&](const Var& value) {
        return op(f, "layer_norm", {{"x", value}, {"axes", lit::ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", lit::f32(1e-12)}}, value.shape);
    };
    const int64_t dh = kBert / kBertHeads;
    auto heads = [&](const Var& value) { return transposed(f, reshaped(f, value, {1, -1, kBertHeads, dh}), {0, 2, 1, 3}); };
    for (int64_t layer = 0; layer < kBertLayers; ++layer) {
        Var scores = op(f, "matmul", {{"x", heads(apply(q, x, kBert))}, {"y", heads(apply(k, x, kBert))}, {"transpose_x", lit::boolean(false)},
                                      {"transpose_y", lit::boolean(true)}},
                        {1, kBertHeads, dyn, dyn});
        scores = sum(f, times(f, scores, 1.0 / std::sqrt(static_cast<double>(dh))), blocked, scores.shape);
        Var p = op(f, "softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, scores.shape);
        Var a = op(f, "matmul", {{"x", p}, {"y", heads(apply(v, x, kBert))}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                   {1, kBertHeads, dyn, dh});
        a = reshaped(f, transposed(f, a, {0, 2, 1, 3}), {1, -1, kBert});
        x = norm(sum(f, x, apply(o, a, kBert), x.shape));
        Var h = op(f, "gelu", {{"x", apply(up, x, kBertFeedForward)}, {"mode", lit::str("TANH_APPROXIMATION")}}, {1, dyn, kBertFeedForward});
        x = norm(sum(f, x, apply(down, h, kBert), x.shape));
    }
    f.output(op(f, "identity", {{"x", x}}, x.shape, "bert_dur"));
    model.write(dir);
}

void writePostAlbert(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var bert = input16(f, "bert_dur", {1, dyn, kBert});
    Var ids = testsupport::flexibleInput(f, "input_ids", "int32", {1, dyn});
    Var style = speechbench::castTo(f, f.input("style_s", "fp16", {1, kStyle}), "fp32");
    Var speed = speechbench::castTo(f, f.input("speed", "fp16", {1}), "fp32");
    Var mask = speechbench::castTo(f, testsupport::flexibleInput(f, "attention_mask", "int32", {1, dyn}), "fp32");

    // Duration encoder: three LSTMs over the text features and the style, each
    // followed by a style-conditioned layer norm.
    Var x = speechbench::linear(f, w, bert, kBert, kHidden, "fp32");
    Var styles = stylePerToken(f, style, x, kStyle);
    for (int layer = 0; layer < 3; ++layer) {
        x = biLstm(f, w, joined(f, {x, styles}, 2, {1, dyn, kHidden + kStyle}), kHidden + kStyle, kHidden / 2, false);
        Var affine = reshaped(f, speechbench::linear(f, w, style, kStyle, 2 * kHidden, "fp32"), {1, 1, 2 * kHidden});
        Var gamma = op(f, "slice_by_index", {{"x", affine}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 1, kHidden})}}, {1, 1, kHidden});
        Var betaShift = op(f, "slice_by_index", {{"x", affine}, {"begin", lit::ints({0, 0, kHidden})}, {"end", lit::ints({1, 1, 2 * kHidden})}}, {1, 1, kHidden});
        Var scale = op(f, "add", {{"x", gamma}, {"y", lit::f32(1.0)}}, gamma.shape);
        x = sum(f, mul(f, plainLayerNorm(f, x), scale, x.shape), betaShift, x.shape);
    }
    Var d = joined(f, {x, styles}, 2, {1, dyn, kHidden + kStyle});
    f.output(op(f, "identity", {{"x", d}}, d.shape, "d"));

    // Durations: an LSTM and the projection to 50 bins, whose sigmoids add up.
    Var lstm = biLstm(f, w, d, kHidden + kStyle, kHidden / 2, false);
    Var bins = op(f, "linear",
                  {{"x", lstm},
                   {"weight", f.constant("fp32", {kMaxDuration, kHidden}, w.uniform(kMaxDuration * kHidden, 0.1 / std::sqrt(static_cast<double>(kHidden))))},
                   {"bias", f.constant("fp32", {kMaxDuration}, w.filled(kMaxDuration, kDurationBias))}},
                  {1, dyn, kMaxDuration});
    // Each symbol its own length: an offset in [-0.6, 0.6] on all its bins.
    Var offset = op(f, "gather", {{"x", f.constant("fp32", {kTokens, 1}, w.uniform(kTokens, 0.6))}, {"indices", ids}, {"axis", lit::i32(0)}},
                    {1, dyn, 1});
    bins = sum(f, bins, offset, bins.shape);
    Var frames = op(f, "reduce_sum", {{"x", op(f, "sigmoid", {{"x", bins}}, bins.shape)}, {"axes", lit::ints({-1})}, {"keep_dims", lit::boolean(false)}},
                    {1, dyn});
    f.output(op(f, "real_div", {{"x", mul(f, frames, mask, {1, dyn})}, {"y", speed}}, {1, dyn}, "duration"));

    // Text encoder: embedding, three convolutions of kernel 5 with layer
    // norm and leaky ReLU, and an LSTM.
    Var t = op(f, "gather", {{"x", f.constant("fp32", {kTokens, kHidden}, w.uniform(kTokens * kHidden, 0.5))}, {"indices", ids}, {"axis", lit::i32(0)}},
               {1, dyn, kHidden});
    t = transposed(f, t, {0, 2, 1});
    for (int layer = 0; layer < 3; ++layer) {
        t = conv1d(f, w, t, kHidden, kHidden, 5);
        t = transposed(f, speechbench::layerNorm(f, w, transposed(f, t, {0, 2, 1}), "fp32"), {0, 2, 1});
        t = leakyRelu(f, t, 0.2);
    }
    Var encoded = biLstm(f, w, t, kHidden, kHidden / 2, true);
    f.output(op(f, "transpose", {{"x", encoded}, {"perm", lit::ints({0, 2, 1})}}, {1, kHidden, dyn}, "t_en"));
    model.write(dir);
}

void writeAlignment(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Var predDur = testsupport::flexibleInput(f, "pred_dur", "int32", {1, dyn});
    Var d = input16(f, "d", {1, dyn, kHidden + kStyle});
    Var tEn = input16(f, "t_en", {1, kHidden, dyn});
    Var durations = f.op("squeeze", {{"x", predDur}, {"axes", lit::ints({0})}}, "int32", {dyn});
    Var ends = f.op("cumsum", {{"x", durations}, {"axis", lit::i32(0)}}, "int32", {dyn});
    Var starts = f.op("sub", {{"x", ends}, {"y", durations}}, "int32", {dyn});
    Var total = f.op("reduce_sum", {{"x", durations}, {"axes", lit::ints({0})}, {"keep_dims", lit::boolean(false)}}, "int32", {});
    Var frames = f.op("range_1d", {{"start", lit::i32(0)}, {"end", total}, {"step", lit::i32(1)}}, "int32", {dyn});
    Var row = f.op("expand_dims", {{"x", frames}, {"axes", lit::ints({0})}}, "int32", {1, dyn});
    Var from = f.op("expand_dims", {{"x", starts}, {"axes", lit::ints({1})}}, "int32", {dyn, 1});
    Var to = f.op("expand_dims", {{"x", ends}, {"axes", lit::ints({1})}}, "int32", {dyn, 1});
    Var inside = f.op("logical_and",
                      {{"x", f.op("greater_equal", {{"x", row}, {"y", from}}, "bool", {dyn, dyn})}, {"y", f.op("less", {{"x", row}, {"y", to}}, "bool", {dyn, dyn})}},
                      "bool", {dyn, dyn});
    Var alignment = speechbench::castTo(f, inside, "fp32");
    Var dT = transposed(f, d, {0, 2, 1});
    f.output(op(f, "matmul", {{"x", dT}, {"y", alignment}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                {1, kHidden + kStyle, dyn}, "en"));
    f.output(op(f, "matmul", {{"x", tEn}, {"y", alignment}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                {1, kHidden, dyn}, "asr"));
    model.write(dir);
}

void writeProsody(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var en = input16(f, "en", {1, kHidden + kStyle, dyn});
    Var style = speechbench::castTo(f, f.input("style_s", "fp16", {1, kStyle}), "fp32");
    Var shared = transposed(f, biLstm(f, w, en, kHidden + kStyle, kHidden / 2, true), {0, 2, 1});
    auto branch = [&](const std::string& name, double bias) {
        Var x = adainResBlock(f, w, shared, style, kHidden, kHidden, false);
        x = adainResBlock(f, w, x, style, kHidden, kHidden / 2, true);
        x = adainResBlock(f, w, x, style, kHidden / 2, kHidden / 2, false);
        Var projected = conv1d(f, w, x, kHidden / 2, 1, 1);
        projected = op(f, "add", {{"x", projected}, {"y", lit::f32(bias)}}, projected.shape);
        f.output(op(f, "reshape", {{"x", projected}, {"shape", lit::ints({1, -1})}}, {1, dyn}, name));
    };
    branch("F0", 150.0);  // a pitch in Hz, so the harmonic source is voiced
    branch("N", 0.0);
    model.write(dir);
}

/// The harmonic source and the noise branch of the generator: the F0 curve
/// upsampled to samples, 9 harmonics merged by a linear layer and tanh, its
/// short-time spectrum (n_fft 20, hop 5), and per upsampling level the
/// source convolution and a residual block of kernel 7 (256 channels at 20
/// steps per frame) or 11 (128 channels at 120 steps).
void writeNoise(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var f0 = testsupport::flexibleInput(f, "F0_curve", "fp32", {1, dyn});
    Var style = f.input("style_timbre", "fp32", {1, kStyle});
    Var perSample = op(f, "tile", {{"x", op(f, "expand_dims", {{"x", f0}, {"axes", lit::ints({-1})}}, {1, dyn, 1})}, {"reps", lit::ints({1, 1, kSamplesPerF0})}},
                       {1, dyn, kSamplesPerF0});
    perSample = reshaped(f, perSample, {1, 1, -1});
    std::vector<double> harmonics(kHarmonics);
    for (int64_t h = 0; h < kHarmonics; ++h) harmonics[static_cast<std::size_t>(h)] = static_cast<double>(h + 1) / 24000.0;
    Var steps = mul(f, perSample, f.constant("fp32", {1, kHarmonics, 1}, harmonics), {1, kHarmonics, dyn});
    Var phase = op(f, "cumsum", {{"x", steps}, {"axis", lit::i32(2)}}, steps.shape);
    Var sines = times(f, op(f, "sin", {{"x", times(f, phase, 2 * 3.14159265358979)}}, phase.shape), 0.1);
    Var voiced = speechbench::castTo(f, f.op("greater", {{"x", perSample}, {"y", lit::f32(10.0)}}, "bool", perSample.shape), "fp32");
    Var source = op(f, "tanh", {{"x", conv1d(f, w, mul(f, sines, voiced, sines.shape), kHarmonics, 1, 1)}}, {1, 1, dyn});
    // Short-time spectrum over the reflect-padded source: 11 cosine and 11 sine rows.
    constexpr int64_t bins = kFft / 2 + 1;
    std::vector<double> basis(static_cast<std::size_t>(2 * bins * kFft));
    for (int64_t k = 0; k < bins; ++k)
        for (int64_t n = 0; n < kFft; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * 3.14159265358979 * static_cast<double>(n) / kFft);
            const double angle = 2 * 3.14159265358979 * static_cast<double>(k * n) / kFft;
            basis[static_cast<std::size_t>(k * kFft + n)] = window * std::cos(angle);
            basis[static_cast<std::size_t>((bins + k) * kFft + n)] = -window * std::sin(angle);
        }
    Var padded = op(f, "pad", {{"x", source}, {"pad", lit::ints({0, 0, 0, 0, kFft / 2, kFft / 2})}, {"mode", lit::str("reflect")}}, {1, 1, dyn});
    Var spectrum = op(f, "conv",
                      {{"x", padded}, {"weight", f.constant("fp32", {2 * bins, 1, kFft}, basis)}, {"strides", lit::ints({kHop})},
                       {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                      {1, 2 * bins, dyn});
    Var re = channels(f, spectrum, 0, bins), im = channels(f, spectrum, bins, 2 * bins);
    Var magnitude = op(f, "sqrt", {{"x", op(f, "add", {{"x", sum(f, mul(f, re, re, re.shape), mul(f, im, im, im.shape), re.shape)}, {"y", lit::f32(1e-9)}}, re.shape)}},
                       re.shape);
    Var sine = op(f, "real_div", {{"x", im}, {"y", magnitude}}, re.shape);
    Var har = joined(f, {magnitude, sine}, 1, {1, 2 * bins, dyn});
    const int64_t c0 = kUpsampleChannels / 2, c1 = kUpsampleChannels / 4;
    Var first = conv1d(f, w, har, 2 * bins, c0, 12, 1, 6, std::pair<int64_t, int64_t>{3, 3});
    f.output(op(f, "identity", {{"x", generatorResBlock(f, w, first, style, c0, 7)}}, {1, c0, dyn}, "x_source_0"));
    Var second = conv1d(f, w, har, 2 * bins, c1, 1);
    f.output(op(f, "identity", {{"x", generatorResBlock(f, w, second, style, c1, 11)}}, {1, c1, dyn}, "x_source_1"));
    model.write(dir);
}

/// The decoder: F0 and N brought to the frame rate, the encode block to
/// 1024 channels, four decode blocks fed the aligned text, F0 and N again
/// (the last upsampling to two steps per frame and 512 channels), then the
/// generator: per level a leaky ReLU, the transposed convolution (×10 to
/// 256 channels, ×6 to 128), the noise branch added, the mean of three
/// residual blocks of kernels 3, 7, 11; a final leaky ReLU and the output
/// convolution to the 22 spectrum rows.
void writeVocoder(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var asr = input16(f, "asr", {1, kHidden, dyn});
    Var f0Curve = reshaped(f, input16(f, "F0_curve", {1, dyn}), {1, 1, -1});
    Var nCurve = reshaped(f, input16(f, "N_pred", {1, dyn}), {1, 1, -1});
    Var source0 = input16(f, "x_source_0", {1, kUpsampleChannels / 2, dyn});
    Var source1 = input16(f, "x_source_1", {1, kUpsampleChannels / 4, dyn});
    Var style = speechbench::castTo(f, f.input("style_timbre", "fp16", {1, kStyle}), "fp32");
    Var f0 = conv1d(f, w, f0Curve, 1, 1, 3, 1, 2, std::pair<int64_t, int64_t>{1, 1});
    Var n = conv1d(f, w, nCurve, 1, 1, 3, 1, 2, std::pair<int64_t, int64_t>{1, 1});
    Var x = adainResBlock(f, w, joined(f, {asr, f0, n}, 1, {1, kHidden + 2, dyn}), style, kHidden + 2, kDecoder, false);
    Var asrResidual = conv1d(f, w, asr, kHidden, kAsrResidual, 1);
    const int64_t fed = kDecoder + 2 + kAsrResidual;
    for (int block = 0; block < 4; ++block) {
        const bool last = block == 3;
        x = adainResBlock(f, w, joined(f, {x, asrResidual, f0, n}, 1, {1, fed, dyn}), style, fed, last ? kUpsampleChannels : kDecoder, last);
    }
    const int64_t c0 = kUpsampleChannels / 2, c1 = kUpsampleChannels / 4;
    x = convTranspose1d(f, w, leakyRelu(f, x, 0.1), kUpsampleChannels, c0, 20, 10, {5, 5});
    x = sum(f, x, source0, x.shape);
    auto mixed = [&](const Var& in, int64_t c) {
        Var total = generatorResBlock(f, w, in, style, c, 3);
        total = sum(f, total, generatorResBlock(f, w, in, style, c, 7), in.shape);
        total = sum(f, total, generatorResBlock(f, w, in, style, c, 11), in.shape);
        return times(f, total, 1.0 / 3.0);
    };
    x = mixed(x, c0);
    x = convTranspose1d(f, w, leakyRelu(f, x, 0.1), c0, c1, 12, 6, {3, 3});
    x = op(f, "pad", {{"x", x}, {"pad", lit::ints({0, 0, 0, 0, 1, 0})}, {"mode", lit::str("reflect")}}, {1, c1, dyn});
    x = mixed(sum(f, x, source1, x.shape), c1);
    Var post = conv1d(f, w, leakyRelu(f, x, 0.01), c1, kFft + 2, 7, 1, 1, std::nullopt, true, 0.1);
    f.output(op(f, "identity", {{"x", post}}, post.shape, "x_pre"));
    model.write(dir);
}

/// The inverse short-time transform: magnitudes exp(x[:11]) with phases
/// sin(x[11:]), overlap-added by a transposed convolution with the windowed
/// inverse basis (hop 5), the half-window trimmed from both ends.
void writeTail(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Var x = testsupport::flexibleInput(f, "x_pre", "fp32", {1, kFft + 2, dyn});
    constexpr int64_t bins = kFft / 2 + 1;
    Var magnitude = op(f, "exp", {{"x", channels(f, x, 0, bins)}}, {1, bins, dyn});
    Var phase = op(f, "sin", {{"x", channels(f, x, bins, 2 * bins)}}, {1, bins, dyn});
    Var re = mul(f, magnitude, op(f, "cos", {{"x", phase}}, phase.shape), phase.shape);
    Var im = mul(f, magnitude, op(f, "sin", {{"x", phase}}, phase.shape), phase.shape);
    std::vector<double> basis(static_cast<std::size_t>(2 * bins * kFft));
    for (int64_t k = 0; k < bins; ++k)
        for (int64_t n = 0; n < kFft; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * 3.14159265358979 * static_cast<double>(n) / kFft);
            const double angle = 2 * 3.14159265358979 * static_cast<double>(k * n) / kFft;
            const double weight = (k == 0 || k == bins - 1 ? 1.0 : 2.0) / kFft;
            basis[static_cast<std::size_t>(k * kFft + n)] = weight * window * std::cos(angle);
            basis[static_cast<std::size_t>((bins + k) * kFft + n)] = -weight * window * std::sin(angle);
        }
    Var frames = op(f, "conv_transpose",
                    {{"x", joined(f, {re, im}, 1, {1, 2 * bins, dyn})}, {"weight", f.constant("fp32", {2 * bins, 1, kFft}, basis)},
                     {"strides", lit::ints({kHop})}, {"pad_type", lit::str("custom")}, {"pad", lit::ints({kFft / 2, kFft / 2})},
                     {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                    {1, 1, dyn});
    f.output(op(f, "reshape", {{"x", frames}, {"shape", lit::ints({1, -1})}}, {1, dyn}, "audio"));
    model.write(dir);
}

/// Phoneme symbols of the vocabulary (ids from 1; 0 is the boundary token).
const std::vector<std::string>& symbols() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> s;
        for (const char* c : {"a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m", "n", "o", "p", "r", "s", "t", "u", "v", "w", "z",
                              "\xC9\x91", "\xC9\x90", "\xC9\x92", "\xC3\xA6", "\xCE\xB2", "\xC9\x94", "\xC3\xB0", "\xCA\xA4", "\xC9\x99",
                              "\xC9\x9A", "\xC9\x9B", "\xC9\x9C", "\xC9\xA1", "\xC9\xAA", "\xC5\x8B", "\xC9\xB9", "\xCA\x83", "\xCA\x8A",
                              "\xCA\x8C", "\xCA\x92", "\xCE\xB8", "\xCB\x88", "\xCB\x8C", "\xCB\x90", " ", ",", "."})
            s.emplace_back(c);
        return s;
    }();
    return list;
}

/// The stage directories, vocabulary and default voice, written and loaded
/// once per run (hold it in a function-level static).
struct KokoroSet {
    speechbench::ScratchFolder folder{"velmora-bench-kokoro"};
    std::unique_ptr<ostrelline::KokoroAneModelStore> store;

    KokoroSet() {
        const fs::path& d = folder.path();
        using Writer = void (*)(const fs::path&);
        const Writer writers[] = {writeAlbert, writePostAlbert, writeAlignment, writeProsody, writeNoise, writeVocoder, writeTail};
        std::size_t next = 0;
        for (const auto stage : ostrelline::KokoroAneStages::allCases())
            folder.model(std::string(ostrelline::KokoroAneStages::bundleName(stage)), writers[next++]);
        {
            std::ofstream vocab(d / "vocab.json");
            vocab << "{";
            for (std::size_t i = 0; i < symbols().size(); ++i) vocab << (i ? ", " : "") << "\"" << symbols()[i] << "\": " << i + 1;
            vocab << "}";
        }
        {
            Weights w;
            std::vector<float> pack;
            for (const double v : w.uniform(510 * 256, 0.3)) pack.push_back(static_cast<float>(v));
            std::ofstream(d / "af_heart.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size() * sizeof(float)));
        }
        store = std::make_unique<ostrelline::KokoroAneModelStore>(d, ostrelline::KokoroAneComputeUnits::cpuOnly(),
                                                                  ostrelline::KokoroAneVariant::english,
                                                                  [d](ostrelline::KokoroAneVariant, const auto&) { return d; });
        store->loadIfNeeded();
    }
};

KokoroSet& kokoro() {
    static KokoroSet set;
    return set;
}

/// `count` phonemes of English-like text: words of 2 to 7 symbols between blanks.
std::string phonemes(int64_t count) {
    Weights w;
    const auto picks = w.uniform(count, 1.0);
    std::string text;
    int64_t inWord = 0;
    const std::size_t letters = symbols().size() - 3;
    for (int64_t i = 0; i < count; ++i) {
        const double u = 0.5 * (picks[static_cast<std::size_t>(i)] + 1.0);
        if (inWord >= 2 && (inWord >= 7 || u < 0.2) && i + 1 < count) {
            text += " ";
            inWord = 0;
            continue;
        }
        text += symbols()[static_cast<std::size_t>(u * static_cast<double>(letters - 1))];
        ++inWord;
    }
    return text;
}

void KokoroSynthesis(benchmark::State& state) {
    auto& set = kokoro();
    const int64_t count = state.range(0);
    const std::string text = phonemes(count);
    const auto vocab = set.store->vocabulary();
    const auto voice = set.store->voicePack("af_heart");
    double seconds = 0, audio = 0, runs = 0;
    ostrelline::KokoroAneStageTimings stages;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto ids = vocab->encode(text);
        const auto row = voice->slice(count);
        const auto result = ostrelline::KokoroAneSynthesizer::synthesize(ids, row.styleS, row.styleTimbre, 1.0f, *set.store);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        audio += result.durationSeconds();
        runs += 1;
        const auto& t = result.timings;
        stages.albert += t.albert;
        stages.postAlbert += t.postAlbert;
        stages.alignment += t.alignment;
        stages.prosody += t.prosody;
        stages.noise += t.noise;
        stages.vocoder += t.vocoder;
        stages.tail += t.tail;
    }
    state.counters["audio_s"] = audio / runs;
    state.counters["chain_ms"] = seconds * 1000 / runs;
    state.counters["times_real_time"] = audio / seconds;
    if (count >= 200) state.counters["target_times_real_time"] = 10;
    else state.counters["target_ms"] = 250;
    state.counters["albert_ms"] = stages.albert / runs;
    state.counters["postAlbert_ms"] = stages.postAlbert / runs;
    state.counters["alignment_ms"] = stages.alignment / runs;
    state.counters["prosody_ms"] = stages.prosody / runs;
    state.counters["noise_ms"] = stages.noise / runs;
    state.counters["vocoder_ms"] = stages.vocoder / runs;
    state.counters["tail_ms"] = stages.tail / runs;
}
BENCHMARK(KokoroSynthesis)->ArgName("phonemes")->Arg(200)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
