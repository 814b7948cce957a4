#pragma once

// Diarization models at real size for the benchmarks, written with the
// test-support model writer and random weights: the powerset segmentation
// network, the FBANK front end, the weighted ResNet34 speaker embedding and
// the end-to-end Sortformer in its offline and streaming forms.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/OfflineSortformerConfig.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"
#include "bench/SpeechModels.hpp"

namespace speechbench {

constexpr int64_t windowSamples = 160000;
constexpr int64_t segmentationFrames = 589;
constexpr int64_t fbankFrames = 998;
constexpr int64_t melBins = 80;

/// A convolution of `out` channels over `x` [B, C, ...] with `kernel`,
/// `strides` and custom padding, weights and tensors of `x`'s type;
/// `groups` C for a depthwise one.
inline Var conv(FunctionBuilder& f, Weights& w, const Var& x, int64_t out, std::vector<int64_t> kernel,
         std::vector<int64_t> strides, std::vector<int64_t> pad, std::vector<int64_t> outShape, int64_t groups = 1) {
    const int64_t in = x.shape[1] / groups;
    int64_t taps = in;
    std::vector<int64_t> weightShape = {out, in};
    for (int64_t k : kernel) {
        taps *= k;
        weightShape.push_back(k);
    }
    const std::vector<int64_t> dilations(kernel.size(), 1);
    return f.op("conv",
                {{"x", x},
                 {"weight", f.constant(x.dtype, weightShape, w.uniform(out * taps, 1.0 / std::sqrt(double(taps))))},
                 {"bias", f.constant(x.dtype, {out}, w.uniform(out, 0.02))},
                 {"strides", lit::ints(strides)},
                 {"pad_type", lit::str("custom")},
                 {"pad", lit::ints(pad)},
                 {"dilations", lit::ints(dilations)},
                 {"groups", lit::i32(groups)}},
                x.dtype, std::move(outShape));
}

inline Var unary(FunctionBuilder& f, const std::string& op, const Var& x) { return f.op(op, {{"x", x}}, x.dtype, x.shape); }

/// SincNet front end (80 filters of 251 taps, then two convolutions of 60
/// channels, each followed by pooling by 3, instance norm and leaky ReLU),
/// four bidirectional LSTM layers of 128, two feed-forward layers and the
/// 7 powerset classes as log probabilities: [B, 1, 160000] → [B, 589, 7].
/// `biased`: the logits also get each frame's mean sample (271-sample
/// frames) times a class vector, so a positive offset of the audio makes
/// local speaker 0 talk and a negative one local speaker 1.
inline void writeSegmentationModel(const fs::path& dir, bool biased) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var audio = f.input("audio", "fp32", {-1, 1, windowSamples});
    Var x = audio;
    f.rangeShape("audio", {{1, 32}, {1, 1}, {windowSamples, windowSamples}}, std::vector<int64_t>{1, 1, windowSamples});
    const auto block = [&](const Var& in, int64_t channels, int64_t kernel, int64_t stride, int64_t length) {
        Var c = conv(f, w, in, channels, {kernel}, {stride}, {0, 0}, {-1, channels, length});
        if (channels == 80) c = unary(f, "abs", c);
        const int64_t pooled = length / 3;
        c = f.op("max_pool", {{"x", c}, {"kernel_sizes", lit::ints({3})}, {"strides", lit::ints({3})}, {"pad_type", lit::str("valid")}},
                 "fp32", {-1, channels, pooled});
        c = f.op("instance_norm", {{"x", c}, {"epsilon", lit::f32(1e-5)}}, "fp32", c.shape);
        return f.op("leaky_relu", {{"x", c}, {"alpha", lit::f32(0.01)}}, "fp32", c.shape);
    };
    x = block(x, 80, 251, 10, 15975);  // → 5325
    x = block(x, 60, 5, 1, 5321);      // → 1773
    x = block(x, 60, 5, 1, 1769);      // → 589
    x = f.op("transpose", {{"x", x}, {"perm", lit::ints({2, 0, 1})}}, "fp32", {segmentationFrames, -1, 60});
    // Zero initial states of the batch's size.
    Var first = f.op("slice_by_index", {{"x", x}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 0, 1})},
                                        {"end_mask", lit::bools({false, true, false})}},
                     "fp32", {1, -1, 1});
    first = f.op("squeeze", {{"x", first}, {"axes", lit::ints({0})}}, "fp32", {-1, 1});
    first = f.op("mul", {{"x", first}, {"y", lit::f32(0)}}, "fp32", {-1, 1});
    const Var zeros = f.op("tile", {{"x", first}, {"reps", lit::ints({1, 256})}}, "fp32", {-1, 256});
    int64_t inputs = 60;
    for (int layer = 0; layer < 4; ++layer) {
        const double scale = 1.0 / std::sqrt(128.0);
        const std::string l = std::to_string(layer);
        auto out = f.ops("lstm",
                         {{"x", x},
                          {"initial_h", zeros},
                          {"initial_c", zeros},
                          {"weight_ih", f.constant("fp32", {512, inputs}, w.uniform(512 * inputs, scale))},
                          {"weight_hh", f.constant("fp32", {512, 128}, w.uniform(512 * 128, scale))},
                          {"bias", f.constant("fp32", {512}, w.uniform(512, 0.02))},
                          {"weight_ih_back", f.constant("fp32", {512, inputs}, w.uniform(512 * inputs, scale))},
                          {"weight_hh_back", f.constant("fp32", {512, 128}, w.uniform(512 * 128, scale))},
                          {"bias_back", f.constant("fp32", {512}, w.uniform(512, 0.02))},
                          {"direction", lit::str("bidirectional")},
                          {"output_sequence", lit::boolean(true)}},
                         {Var{"lstm_seq_" + l, "fp32", {segmentationFrames, -1, 256}}, Var{"lstm_h_" + l, "fp32", {-1, 256}},
                          Var{"lstm_c_" + l, "fp32", {-1, 256}}});
        x = out[0];
        inputs = 256;
    }
    x = f.op("transpose", {{"x", x}, {"perm", lit::ints({1, 0, 2})}}, "fp32", {-1, segmentationFrames, 256});
    x = f.op("leaky_relu", {{"x", linear(f, w, x, 256, 128, "fp32")}, {"alpha", lit::f32(0.01)}}, "fp32",
             {-1, segmentationFrames, 128});
    x = f.op("leaky_relu", {{"x", linear(f, w, x, 128, 128, "fp32")}, {"alpha", lit::f32(0.01)}}, "fp32",
             {-1, segmentationFrames, 128});
    x = linear(f, w, x, 128, 7, "fp32");
    if (biased) {
        Var mean = f.op("avg_pool", {{"x", audio}, {"kernel_sizes", lit::ints({271})}, {"strides", lit::ints({271})},
                                     {"pad_type", lit::str("valid")}},
                        "fp32", {-1, 1, 590});
        mean = f.op("slice_by_index", {{"x", mean}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({0, 1, segmentationFrames})},
                                       {"begin_mask", lit::bools({true, true, true})}, {"end_mask", lit::bools({true, true, false})}},
                    "fp32", {-1, 1, segmentationFrames});
        mean = f.op("transpose", {{"x", mean}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {-1, segmentationFrames, 1});
        const Var bias = f.op("mul", {{"x", mean}, {"y", f.constant("fp32", {7}, {0, 400, -400, 0, 0, 0, 0})}},
                              "fp32", {-1, segmentationFrames, 7});
        const Var magnitude = f.op("abs", {{"x", mean}}, "fp32", {-1, segmentationFrames, 1});
        const Var others = f.op("mul", {{"x", magnitude}, {"y", f.constant("fp32", {7}, {-400, 0, 0, -400, -400, -400, -400})}}, "fp32",
                                    {-1, segmentationFrames, 7});
        x = f.op("add", {{"x", x}, {"y", f.op("add", {{"x", bias}, {"y", others}}, "fp32", x.shape)}}, "fp32", x.shape);
    }
    x = f.op("softmax", {{"x", x}, {"axis", lit::i32(-1)}}, "fp32", {-1, segmentationFrames, 7});
    f.output(f.op("log", {{"x", x}, {"epsilon", lit::f32(1e-12)}}, "fp32", x.shape, "segments"));
    model.write(dir);
}

/// 80 log-mel bins of 25 ms frames every 10 ms: a windowed DFT basis as a
/// strided convolution, the power spectrum and the mel matrix;
/// audio [B, 1, 160000] → [B, 998, 80].
inline Var fbankFeatures(FunctionBuilder& f, Weights& w, const Var& audio, const std::string& name = {}) {
    const int64_t batch = audio.shape[0];
    constexpr int64_t bins = 201;
    std::vector<double> basis(2 * bins * 400);
    for (int64_t k = 0; k < bins; ++k) {
        for (int64_t n = 0; n < 400; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / 400.0);
            basis[std::size_t(k * 400 + n)] = window * std::cos(2 * M_PI * double(k * n) / 400.0);
            basis[std::size_t((bins + k) * 400 + n)] = -window * std::sin(2 * M_PI * double(k * n) / 400.0);
        }
    }
    Var spectrum = f.op("conv",
                        {{"x", audio}, {"weight", f.constant("fp32", {2 * bins, 1, 400}, basis)}, {"strides", lit::ints({160})},
                         {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                        "fp32", {batch, 2 * bins, fbankFrames});
    spectrum = f.op("mul", {{"x", spectrum}, {"y", spectrum}}, "fp32", spectrum.shape);
    auto halves = f.ops("split", {{"x", spectrum}, {"axis", lit::i32(1)}, {"num_splits", lit::i32(2)}},
                        {Var{"real", "fp32", {batch, bins, fbankFrames}}, Var{"imaginary", "fp32", {batch, bins, fbankFrames}}});
    Var power = f.op("add", {{"x", halves[0]}, {"y", halves[1]}}, "fp32", {batch, bins, fbankFrames});
    power = f.op("transpose", {{"x", power}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {batch, fbankFrames, bins});
    const Var mel = f.op("linear", {{"x", power}, {"weight", f.constant("fp32", {melBins, bins}, w.uniform(melBins * bins, 0.05))}},
                         "fp32", {batch, fbankFrames, melBins});
    const Var positive = f.op("abs", {{"x", mel}}, "fp32", mel.shape);
    return f.op("log", {{"x", positive}, {"epsilon", lit::f32(1e-6)}}, "fp32", mel.shape, name);
}

/// ResNet34 over [B, 1, 80, 998] (widths 32, 64, 128, 256; 3, 4, 6, 3 basic
/// blocks), statistics pooling over time weighted by the 589 frame weights
/// (resampled to the 125 output frames) and a 5120 → 256 projection:
/// features [B, 998, 80] and weights [B, 589] → [B, 256].
inline Var weightedResNetEmbedding(FunctionBuilder& f, Weights& w, const Var& features, const Var& weights,
                                   const std::string& name) {
    const int64_t batch = features.shape[0];
    Var x = f.op("transpose", {{"x", features}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {batch, melBins, fbankFrames});
    x = f.op("reshape", {{"x", x}, {"shape", lit::ints({batch, 1, melBins, fbankFrames})}}, "fp32", {batch, 1, melBins, fbankFrames});
    const auto conv3 = [&](const Var& in, int64_t out, int64_t stride) {
        const int64_t h = (in.shape[2] - 1) / stride + 1, t = (in.shape[3] - 1) / stride + 1;
        return conv(f, w, in, out, {3, 3}, {stride, stride}, {1, 1, 1, 1}, {batch, out, h, t});
    };
    const auto relu = [&](const Var& in) { return unary(f, "relu", in); };
    x = relu(conv3(x, 32, 1));
    const int64_t widths[] = {32, 64, 128, 256}, blocks[] = {3, 4, 6, 3};
    for (int stage = 0; stage < 4; ++stage) {
        for (int64_t b = 0; b < blocks[stage]; ++b) {
            const int64_t stride = stage > 0 && b == 0 ? 2 : 1;
            Var y = relu(conv3(x, widths[stage], stride));
            y = conv3(y, widths[stage], 1);
            Var shortcut = x;
            if (stride != 1 || x.shape[1] != widths[stage]) {
                shortcut = conv(f, w, x, widths[stage], {1, 1}, {stride, stride}, {0, 0, 0, 0}, y.shape);
            }
            x = relu(f.op("add", {{"x", y}, {"y", shortcut}}, "fp32", y.shape));
        }
    }
    const int64_t channels = 256 * x.shape[2], frames = x.shape[3];  // 2560 × 125
    x = f.op("reshape", {{"x", x}, {"shape", lit::ints({batch, channels, frames})}}, "fp32", {batch, channels, frames});
    // The frame weights, linearly resampled to the output frames, as [1, 1, frames].
    std::vector<double> resample(std::size_t(segmentationFrames * frames), 0.0);
    for (int64_t t = 0; t < frames; ++t) {
        const double p = (double(t) + 0.5) * double(segmentationFrames) / double(frames) - 0.5;
        const auto lower = int64_t(std::floor(std::max(p, 0.0)));
        const int64_t upper = std::min(lower + 1, segmentationFrames - 1);
        const double fraction = std::max(p, 0.0) - double(lower);
        resample[std::size_t(lower * frames + t)] += 1 - fraction;
        resample[std::size_t(upper * frames + t)] += fraction;
    }
    Var wt = f.op("matmul", {{"x", weights}, {"y", f.constant("fp32", {segmentationFrames, frames}, resample)}}, "fp32", {batch, frames});
    wt = f.op("reshape", {{"x", wt}, {"shape", lit::ints({batch, 1, frames})}}, "fp32", {batch, 1, frames});
    const Var total = f.op("add", {{"x", f.op("reduce_sum", {{"x", wt}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}},
                                              "fp32", {batch, 1, 1})},
                                   {"y", lit::f32(1e-6)}},
                           "fp32", {batch, 1, 1});
    const auto weightedMean = [&](const Var& v) {
        const Var product = f.op("mul", {{"x", v}, {"y", wt}}, "fp32", {batch, channels, frames});
        const Var s = f.op("reduce_sum", {{"x", product}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}}, "fp32",
                           {batch, channels, 1});
        return f.op("real_div", {{"x", s}, {"y", total}}, "fp32", {batch, channels, 1});
    };
    const Var mean = weightedMean(x);
    const Var centred = f.op("sub", {{"x", x}, {"y", mean}}, "fp32", {batch, channels, frames});
    const Var variance = weightedMean(f.op("mul", {{"x", centred}, {"y", centred}}, "fp32", {batch, channels, frames}));
    const Var deviation = f.op("sqrt", {{"x", f.op("add", {{"x", variance}, {"y", lit::f32(1e-6)}}, "fp32", variance.shape)}}, "fp32",
                               variance.shape);
    Var stats = f.op("concat", {{"values", std::vector<Var>{mean, deviation}}, {"axis", lit::i32(1)}, {"interleave", lit::boolean(false)}},
                     "fp32", {batch, 2 * channels, 1});
    stats = f.op("reshape", {{"x", stats}, {"shape", lit::ints({batch, 2 * channels})}}, "fp32", {batch, 2 * channels});
    return f.op("identity", {{"x", linear(f, w, stats, 2 * channels, 256, "fp32")}}, "fp32", {batch, 256}, name);
}

/// The multiply-adds of `weightedResNetEmbedding`'s convolutions, times 2
/// (its pooling and projection add well under 0.1 %): about 45.2 GFLOP a
/// window.
inline double resNetEmbeddingFlops(int64_t batch) {
    const auto conv = [](int64_t in, int64_t out, int64_t kernel, int64_t h, int64_t t) { return 2.0 * double(in * out * kernel * kernel * h * t); };
    int64_t h = melBins, t = fbankFrames, channels = 32;
    double flops = conv(1, 32, 3, h, t);
    const int64_t widths[] = {32, 64, 128, 256}, blocks[] = {3, 4, 6, 3};
    for (int stage = 0; stage < 4; ++stage)
        for (int64_t b = 0; b < blocks[stage]; ++b) {
            const bool down = stage > 0 && b == 0;
            if (down) h = (h - 1) / 2 + 1, t = (t - 1) / 2 + 1;
            flops += conv(channels, widths[stage], 3, h, t) + conv(widths[stage], widths[stage], 3, h, t);
            if (down) flops += conv(channels, widths[stage], 1, h, t);
            channels = widths[stage];
        }
    return flops * double(batch);
}

/// The Sortformer network at real size. Mel frames [1, T, 128] are
/// subsampled ×8 (a 3×3 stride-2 convolution to 256 channels, then twice a
/// depthwise 3×3 stride-2 convolution with a pointwise one, each followed by
/// ReLU, and a projection of 256 × 16 to 512); 17 conformer blocks of width
/// 512 (8 heads, feed-forward 2048, kernel 9) run over those frames, a
/// projection to 192 and 18 post-norm transformer layers of width 192 (8
/// heads, feed-forward 768) follow, and a ReLU layer and 4 sigmoid outputs
/// end it. Weights and tensors are of `dtype` between the casts of the fp32
/// inputs and outputs; frames past the valid length are hidden from
/// attention.
struct SortformerShape {
    EncoderShape conformer{17, 512, 8, 2048, 0, 9};
    int64_t melBands = 128, channels = 256, layers = 18, width = 192, heads = 8, feedForward = 768, speakers = 4;
    std::string dtype = "fp16";

    int64_t preEncoderParameters() const {
        const int64_t c = channels, conv = 9 * c + c, pointwise = c * c + c, flat = c * (melBands / 8);
        return conv + 2 * (conv + pointwise) + flat * conformer.width + conformer.width;
    }
    int64_t parameterCount() const {
        const int64_t d = width, layer = 4 * (d * d + d) + (d * feedForward + feedForward) + (feedForward * d + d) + 4 * d;
        return preEncoderParameters() + conformer.parameterCount() + (conformer.width * d + d) + layers * layer +
               (d * d + d) + (d * speakers + speakers);
    }
};

/// Frames after each stride-2 step of the subsampling: ⌊(n − 1) / 2⌋ + 1.
inline int64_t sortformerHalved(int64_t n) { return (n - 1) / 2 + 1; }

/// The subsampling of `SortformerShape`: mel frames [1, T, melBands] →
/// embeddings [1, T', 512] (T' = T halved three times).
inline Var sortformerPreEncode(FunctionBuilder& f, Weights& w, const Var& frames, const SortformerShape& s) {
    const int64_t C = s.channels;
    int64_t t = frames.shape[1], bands = s.melBands;
    Var x = reshape(f, frames, {1, 1, t, bands});
    t = sortformerHalved(t);
    bands = sortformerHalved(bands);
    x = unary(f, "relu", conv(f, w, x, C, {3, 3}, {2, 2}, {1, 1, 1, 1}, {1, C, t, bands}));
    for (int step = 0; step < 2; ++step) {
        t = sortformerHalved(t);
        bands = sortformerHalved(bands);
        x = conv(f, w, x, C, {3, 3}, {2, 2}, {1, 1, 1, 1}, {1, C, t, bands}, C);
        x = unary(f, "relu", conv(f, w, x, C, {1, 1}, {1, 1}, {0, 0, 0, 0}, {1, C, t, bands}));
    }
    x = reshape(f, transpose(f, x, {0, 2, 1, 3}), {1, t, C * bands});
    return linear(f, w, x, C * bands, s.conformer.width, s.dtype);
}

/// The subsampled length of `melLength` [1] int32.
inline Var sortformerSubsampledLength(FunctionBuilder& f, Var length) {
    for (int step = 0; step < 3; ++step) {
        length = f.op("floor_div", {{"x", f.op("sub", {{"x", length}, {"y", lit::i32(1)}}, "int32", {1})}, {"y", lit::i32(2)}},
                      "int32", {1});
        length = f.op("add", {{"x", length}, {"y", lit::i32(1)}}, "int32", {1});
    }
    return length;
}

/// A score bias [1, 1, 1, T] of 0 for positions below `valid` [1] and
/// −10000 from there on; `positions` are 0 … T − 1 (int32).
inline Var sortformerLengthBias(FunctionBuilder& f, const Var& positions, const Var& valid, const std::string& dtype) {
    const int64_t T = positions.shape[0];
    Var inside = f.op("cast", {{"x", f.op("less", {{"x", positions}, {"y", valid}}, "bool", {T})}, {"dtype", lit::str(dtype)}},
                      dtype, {T});
    Var scaledUp = f.op("mul", {{"x", f.op("sub", {{"x", inside}, {"y", scalarLike(inside, 1.0)}}, dtype, {T})},
                                {"y", scalarLike(inside, 10000.0)}},
                        dtype, {T});
    return reshape(f, scaledUp, {1, 1, 1, T});
}

/// The encoder and the speaker head of `SortformerShape` over embeddings
/// [1, T, 512]: speaker probabilities [1, T, speakers] as fp32.
inline Var sortformerSpeakerProbabilities(FunctionBuilder& f, Weights& w, Var x, const Var& bias, const SortformerShape& s,
                                          const std::string& name) {
    const std::string& t = s.dtype;
    const int64_t T = x.shape[1], d = s.width;
    for (int64_t block = 0; block < s.conformer.blocks; ++block) x = conformerBlock(f, w, x, s.conformer, block, bias);
    x = linear(f, w, x, s.conformer.width, d, t);
    auto add = [&](const Var& a, const Var& b) { return f.op("add", {{"x", a}, {"y", b}}, t, a.shape); };
    for (int64_t layer = 0; layer < s.layers; ++layer) {
        x = layerNorm(f, w, add(x, selfAttention(f, w, x, s.heads, bias)), t);
        Var h = f.op("relu", {{"x", linear(f, w, x, d, s.feedForward, t)}}, t, {1, T, s.feedForward});
        x = layerNorm(f, w, add(x, linear(f, w, h, s.feedForward, d, t)), t);
    }
    Var h = f.op("relu", {{"x", linear(f, w, x, d, d, t)}}, t, {1, T, d});
    Var p = f.op("sigmoid", {{"x", linear(f, w, h, d, s.speakers, t)}}, t, {1, T, s.speakers});
    return castTo(f, p, "fp32", name);
}

/// The 0 … count − 1 positions as int32.
inline Var sortformerPositions(FunctionBuilder& f, int64_t count) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<double>(i);
    return f.constant("int32", {count}, values);
}

/// A Sortformer program of `SortformerShape`. The offline form (no
/// `streaming` configuration) reads one window, "mel" [1, 128, 3072]
/// band-major and "mel_length" [1], and writes "speaker_preds" [1, 384, 4].
/// The streaming form of a configuration reads "chunk" [1, chunk mel
/// frames, 128] with "chunk_lengths", "spkcache" [1, spkcacheLen, 512] and
/// "fifo" [1, fifoLen, 512] with their lengths; it subsamples the chunk, puts
/// the valid cache rows, the valid FIFO rows and the chunk's frames one after
/// the other, runs the encoder over them and writes "speaker_preds_out"
/// [1, spkcacheLen + fifoLen + chunk frames, 4] in that order,
/// "chunk_pre_encoder_embs_out" [1, chunk frames, 512] (of `dtype`) and
/// "chunk_pre_encoder_lengths_out" [1]; its metadata holds the geometry.
inline void writeSortformer(const fs::path& dir, const std::optional<ostrelline::SortformerConfig>& streaming,
                            const SortformerShape& s = {}) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const std::string& t = s.dtype;
    const int64_t D = s.conformer.width;
    if (!streaming) {
        const int64_t M = ostrelline::OfflineSortformerConfig::offlineV2_1().windowMelFrames();
        Var mel = castTo(f, f.input("mel", "fp32", {1, s.melBands, M}), t);
        Var length = sortformerSubsampledLength(f, f.input("mel_length", "int32", {1}));
        Var x = sortformerPreEncode(f, w, transpose(f, mel, {0, 2, 1}), s);
        Var bias = sortformerLengthBias(f, sortformerPositions(f, x.shape[1]), length, t);
        f.output(sortformerSpeakerProbabilities(f, w, x, bias, s, "speaker_preds"));
        model.write(dir);
        return;
    }
    const ostrelline::SortformerConfig& c = *streaming;
    const int64_t L = c.spkcacheLen, F = c.fifoLen;
    Var chunk = castTo(f, f.input("chunk", "fp32", {1, c.chunkMelFrames(), s.melBands}), t);
    Var chunkLength = f.input("chunk_lengths", "int32", {1});
    Var cache = castTo(f, f.input("spkcache", "fp32", {1, L, D}), t);
    Var cacheLength = f.input("spkcache_lengths", "int32", {1});
    Var fifo = castTo(f, f.input("fifo", "fp32", {1, F, D}), t);
    Var fifoLength = f.input("fifo_lengths", "int32", {1});

    Var embeddings = sortformerPreEncode(f, w, chunk, s);
    Var embeddingLength = sortformerSubsampledLength(f, chunkLength);
    const int64_t T = L + F + embeddings.shape[1];
    // Row i of the encoder's input: cache row i below the cache length, then
    // FIFO rows up to both lengths, then the chunk's frames.
    Var positions = sortformerPositions(f, T);
    auto ints = [&](const std::string& op, const Var& a, const testsupport::Arg& b, std::vector<int64_t> shape) {
        return f.op(op, {{"x", a}, {"y", b}}, "int32", std::move(shape));
    };
    Var cacheAndFifo = ints("add", cacheLength, fifoLength, {1});
    Var fromFifo = ints("add", ints("sub", positions, cacheLength, {T}), lit::i32(static_cast<int>(L)), {T});
    Var fromChunk = ints("minimum", ints("add", ints("sub", positions, cacheAndFifo, {T}), lit::i32(static_cast<int>(L + F)), {T}),
                         lit::i32(static_cast<int>(T - 1)), {T});
    auto below = [&](const Var& limit) { return f.op("less", {{"x", positions}, {"y", limit}}, "bool", {T}); };
    Var rows = f.op("select", {{"cond", below(cacheAndFifo)}, {"a", fromFifo}, {"b", fromChunk}}, "int32", {T});
    rows = f.op("select", {{"cond", below(cacheLength)}, {"a", positions}, {"b", rows}}, "int32", {T});
    Var x = f.op("gather", {{"x", concat(f, {cache, fifo, embeddings}, 1)}, {"indices", rows}, {"axis", lit::i32(1)}}, t, {1, T, D});
    Var bias = sortformerLengthBias(f, positions, ints("add", cacheAndFifo, embeddingLength, {1}), t);

    f.output(sortformerSpeakerProbabilities(f, w, x, bias, s, "speaker_preds_out"));
    f.output(f.op("identity", {{"x", embeddings}}, t, embeddings.shape, "chunk_pre_encoder_embs_out"));
    f.output(f.op("identity", {{"x", embeddingLength}}, "int32", {1}, "chunk_pre_encoder_lengths_out"));
    model.setUserDefined("chunk_len", std::to_string(c.chunkLen));
    model.setUserDefined("chunk_left_context", std::to_string(c.chunkLeftContext));
    model.setUserDefined("chunk_right_context", std::to_string(c.chunkRightContext));
    model.setUserDefined("fifo_len", std::to_string(c.fifoLen));
    model.setUserDefined("spkcache_len", std::to_string(c.spkcacheLen));
    model.write(dir);
}

}  // namespace speechbench
