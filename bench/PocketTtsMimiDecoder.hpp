/*
 * Builds the graph of a streaming decoder that turns one 32-value latent into 1920 audio samples,
 * and writes it to a directory as a model. The latent is upsampled to 16 positions, passes through
 * a windowed transformer and then through convolution stages that raise the rate to that of the
 * samples. Each part that needs the past declares its state as an input and leaves the successor
 * in a shared map under the same name; the end of the function exports these successors in a fixed
 * order. The graph itself remembers nothing between calls, so its user must feed the returned
 * states into the next call, frame by frame.
 */
#pragma once

// The streaming Mimi decoder of the PocketTTS benchmark, at the real
// decoder's structure and sizes (random weights), also run by the tests
// that check its states are carried from frame to frame.

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/SpeechModels.hpp"

namespace speechbench {

/// The streaming Mimi decoder at its real structure: the latent projected to
/// 512 channels, a depthwise transposed convolution upsampling 12.5 to 200
/// frames a second (16 per frame), a two-layer causal transformer (width 512,
/// 8 heads of 64 with rotary positions, a 250-position window of keys and
/// values, a 2048-wide GELU MLP, layer scales), then the SEANet decoder: a
/// kernel-7 convolution, three stages of ELU, transposed convolution
/// (strides 6, 5, 4, kernels twice the stride) and a residual block (kernel-3
/// convolution to half the channels, kernel-1 back), and a kernel-3
/// convolution to the 1920 samples. Every convolution keeps its history, and
/// every transposed convolution its overlapping tail, as state: the 24 state
/// inputs, each returned under "mimi_state_<order>" in the discovery order.
inline void writeMimiDecoder(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    // The sizes depend on each other: 8 heads of 64 make the 512 channels, and 16 positions times
    // the strides 6, 5 and 4 make 1920 samples.
    constexpr int64_t kChannels = 512, kSteps = 16, kAttnHeads = 8, kAttnDim = 64, kContextRows = 250, kFeedForward = 2048;
    std::map<std::string, Var> inputs;
    std::map<std::string, Var> nexts;
    // Each name declared here needs an entry in nexts and a place in the order list at the end, or
    // its successor is not returned.
    const auto stateInput = [&](const std::string& name, std::vector<int64_t> shape) {
        return inputs[name] = f.input(name, "fp32", std::move(shape));
    };
    // The bound of the random values shrinks with the inputs summed per output, so that signals
    // keep a moderate size through the layers. For conv0 it is 1 / sqrt(512 * 7), about 0.017.
    const auto constantWeight = [&](std::vector<int64_t> shape, int64_t fanIn) {
        int64_t count = 1;
        for (const int64_t d : shape) count *= d;
        return f.constant("fp32", std::move(shape), w.uniform(count, 1.0 / std::sqrt(double(fanIn))));
    };
    const auto elu = [&](const Var& x) { return f.op("elu", {{"x", x}, {"alpha", lit::f32(1.0)}}, "fp32", x.shape); };
    // A causal convolution of kernel `kernel` over [1, C, T]: its last
    // kernel - 1 input columns are the state `<name>_prev`; `<name>_first`
    // marks the stream's first frame (cleared after it).
    const auto streamingConv = [&](const std::string& name, const Var& x, int64_t out, int64_t kernel) {
        // History of kernel - 1 columns makes the unpadded convolution return as many columns as
        // came in. For kernel 7 and T = 16, 6 + 16 = 22 columns give 22 - 6 = 16. For kernel 1,
        // keep is 0 and the _prev state has no columns, yet it is still passed in and returned.
        const int64_t in = x.shape[1], T = x.shape[2], keep = kernel - 1;
        Var prev = stateInput(name + "_prev", {1, in, keep});
        Var first = stateInput(name + "_first", {1});
        Var history = f.op("concat", {{"values", std::vector<Var>{prev, x}}, {"axis", lit::i32(2)}}, "fp32", {1, in, T + keep});
        // Taken from the joined history rather than from x, so it would hold even for a frame
        // shorter than keep. For T = 16 and keep = 6 these are columns 16 to 21, the newest ones.
        nexts[name + "_prev"] = f.op("slice_by_index", {{"x", history}, {"begin", lit::ints({0, 0, T})}, {"end", lit::ints({1, in, T + keep})}},
                                     "fp32", {1, in, keep});
        // The flag enters no other operation: it is read, multiplied to zero and returned.
        nexts[name + "_first"] = f.op("mul", {{"x", first}, {"y", lit::f32(0.0)}}, "fp32", {1});
        return f.op("conv",
                    {{"x", history}, {"weight", constantWeight({out, in, kernel}, in * kernel)}, {"bias", f.constant("fp32", {out}, w.uniform(out, 0.02))},
                     {"strides", lit::ints({1})}, {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                    "fp32", {1, out, T});
    };
    // A transposed convolution of stride s and kernel 2s: the s columns that
    // overlap the next frame are carried as `<name>_partial` and added to it.
    const auto streamingConvTranspose = [&](const std::string& name, const Var& x, int64_t out, int64_t stride, int64_t groups) {
        // T columns give (T - 1) * stride + 2 * stride = length + stride columns. In the
        // upsampler, T = 1 and stride 16 give 32: the first 16 are returned and the last 16 wait
        // for the next frame.
        const int64_t in = x.shape[1], T = x.shape[2], length = T * stride;
        Var partial = stateInput(name + "_partial", {1, out, stride});
        // The weight is laid out as inputs, outputs per group, kernel. As the kernel is twice the
        // stride, two input columns reach each output column, hence the factor 2 in the fan-in.
        Var y = f.op("conv_transpose",
                     {{"x", x}, {"weight", constantWeight({in, out / groups, 2 * stride}, in / groups * 2)}, {"strides", lit::ints({stride})},
                      {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})}, {"groups", lit::i32(int(groups))}},
                     "fp32", {1, out, length + stride});
        // Zeros are appended on the right of the last axis, so that the old tail lines up with the
        // first stride columns of this frame.
        Var carried = f.op("pad", {{"x", partial}, {"pad", lit::ints({0, 0, 0, 0, 0, length})}, {"mode", lit::str("constant")}, {"constant_val", lit::f32(0)}},
                           "fp32", {1, out, length + stride});
        y = f.op("add", {{"x", y}, {"y", carried}}, "fp32", y.shape);
        // The old tail covers columns 0 to stride - 1 and the new one starts at length, which is
        // at least stride. The slice can thus be taken after the addition without carrying the old
        // tail twice.
        nexts[name + "_partial"] = f.op("slice_by_index", {{"x", y}, {"begin", lit::ints({0, 0, length})}, {"end", lit::ints({1, out, length + stride})}},
                                        "fp32", {1, out, stride});
        return f.op("slice_by_index", {{"x", y}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, out, length})}}, "fp32", {1, out, length});
    };

    Var latent = f.input("latent", "fp32", {1, 32});
    Var x = speechbench::linear(f, w, latent, 32, kChannels, "fp32");
    x = f.op("reshape", {{"x", x}, {"shape", lit::ints({1, kChannels, 1})}}, "fp32", {1, kChannels, 1});
    // As many groups as channels: each of the 512 channels is upsampled by a filter of its own,
    // from 1 column to 16.
    x = streamingConvTranspose("upsample", x, kChannels, kSteps, kChannels);

    // The transformer over the frame's 16 positions, [1, 16, 512].
    x = f.op("transpose", {{"x", x}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, kSteps, kChannels});
    std::vector<double> inverseFrequency;
    // One frequency per pair of values, falling from 1 at i = 0 through 0.01 at i = 16 to about
    // 0.00013 at i = 31.
    for (int64_t i = 0; i < kAttnDim / 2; ++i) inverseFrequency.push_back(std::pow(10000.0, -2.0 * double(i) / double(kAttnDim)));
    Var frequencies = f.constant("fp32", {1, kAttnDim / 2}, inverseFrequency);
    Var stepIndex = f.op("range_1d", {{"start", lit::f32(0)}, {"end", lit::f32(double(kSteps))}, {"step", lit::f32(1)}}, "fp32", {kSteps});
    Var keyIndex = f.op("range_1d", {{"start", lit::f32(0)}, {"end", lit::f32(double(kContextRows + kSteps))}, {"step", lit::f32(1)}}, "fp32",
                        {kContextRows + kSteps});
    // Query i (absolute position offset + i) sees keys j - 250 + offset for
    // j in (i, 250 + i]: the window, causal within the frame.
    std::vector<double> window;
    // Key column 250 + i is query i itself. Query 0 sees columns 1 to 250 and query 15 sees 16 to
    // 265, so each has 250 keys with its own as the newest.
    for (int64_t i = 0; i < kSteps; ++i)
        for (int64_t j = 0; j < kContextRows + kSteps; ++j) window.push_back(j > i && j <= kContextRows + i ? 1.0 : 0.0);
    Var windowMask = f.constant("bool", {kSteps, kContextRows + kSteps}, window);
    // Neighbouring values form the real and imaginary part of a number that is turned by its
    // position's angle. The result is returned heads first, [1, 8, 16, 64], ready for matmul.
    const auto rotate = [&](const Var& v, const Var& cosine, const Var& sine) {  // v [1, 16, 8, 64], pairs rotated
        const std::vector<int64_t> pairs{1, kSteps, kAttnHeads, kAttnDim / 2, 2}, half{1, kSteps, kAttnHeads, kAttnDim / 2, 1};
        Var p = f.op("reshape", {{"x", v}, {"shape", lit::ints(pairs)}}, "fp32", pairs);
        Var re = f.op("slice_by_index", {{"x", p}, {"begin", lit::ints({0, 0, 0, 0, 0})}, {"end", lit::ints({1, kSteps, kAttnHeads, kAttnDim / 2, 1})}}, "fp32", half);
        Var im = f.op("slice_by_index", {{"x", p}, {"begin", lit::ints({0, 0, 0, 0, 1})}, {"end", lit::ints({1, kSteps, kAttnHeads, kAttnDim / 2, 2})}}, "fp32", half);
        const auto mul = [&](const Var& a, const Var& b) { return f.op("mul", {{"x", a}, {"y", b}}, "fp32", half); };
        Var outRe = f.op("sub", {{"x", mul(re, cosine)}, {"y", mul(im, sine)}}, "fp32", half);
        Var outIm = f.op("add", {{"x", mul(re, sine)}, {"y", mul(im, cosine)}}, "fp32", half);
        Var joined = f.op("concat", {{"values", std::vector<Var>{outRe, outIm}}, {"axis", lit::i32(4)}}, "fp32", pairs);
        Var r = f.op("reshape", {{"x", joined}, {"shape", lit::ints({1, kSteps, kAttnHeads, kAttnDim})}}, "fp32", {1, kSteps, kAttnHeads, kAttnDim});
        return f.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, kAttnHeads, kSteps, kAttnDim});
    };
    // A factor of 0.01 per channel keeps what attention and MLP add small against the residual
    // path. Each call creates its own constant.
    const auto layerScale = [&](const Var& v) {
        return f.op("mul", {{"x", v}, {"y", f.constant("fp32", {kChannels}, w.filled(kChannels, 0.01))}}, "fp32", v.shape);
    };
    for (int layer = 0; layer < 2; ++layer) {
        const std::string n = "attn" + std::to_string(layer);
        const std::vector<int64_t> cacheShape{2, 1, kAttnHeads, kContextRows, kAttnDim};
        Var cache = stateInput(n + "_cache", cacheShape);
        Var offset = stateInput(n + "_offset", {1});
        // Positions count from the start of the stream: with offset 0 the first frame has 0 to 15,
        // and with offset 16 the second has 16 to 31.
        Var positions = f.op("reshape", {{"x", f.op("add", {{"x", stepIndex}, {"y", offset}}, "fp32", {kSteps})}, {"shape", lit::ints({kSteps, 1})}},
                             "fp32", {kSteps, 1});
        Var angles = f.op("mul", {{"x", positions}, {"y", frequencies}}, "fp32", {kSteps, kAttnDim / 2});
        // The head axis has size 1, so the same angles are broadcast to all 8 heads.
        const std::vector<int64_t> rotaryShape{1, kSteps, 1, kAttnDim / 2, 1};
        Var cosine = f.op("reshape", {{"x", f.op("cos", {{"x", angles}}, "fp32", angles.shape)}, {"shape", lit::ints(rotaryShape)}}, "fp32", rotaryShape);
        Var sine = f.op("reshape", {{"x", f.op("sin", {{"x", angles}}, "fp32", angles.shape)}, {"shape", lit::ints(rotaryShape)}}, "fp32", rotaryShape);

        Var h = speechbench::layerNorm(f, w, x, "fp32");
        Var qkv = f.op("linear", {{"x", h}, {"weight", constantWeight({3 * kChannels, kChannels}, kChannels)}}, "fp32", {1, kSteps, 3 * kChannels});
        const std::vector<int64_t> split{1, kSteps, 3, kAttnHeads, kAttnDim};
        qkv = f.op("reshape", {{"x", qkv}, {"shape", lit::ints(split)}}, "fp32", split);
        const auto part = [&](int index) {
            Var s = f.op("slice_by_index", {{"x", qkv}, {"begin", lit::ints({0, 0, index, 0, 0})}, {"end", lit::ints({1, kSteps, index + 1, kAttnHeads, kAttnDim})}},
                         "fp32", {1, kSteps, 1, kAttnHeads, kAttnDim});
            return f.op("reshape", {{"x", s}, {"shape", lit::ints({1, kSteps, kAttnHeads, kAttnDim})}}, "fp32", {1, kSteps, kAttnHeads, kAttnDim});
        };
        // Keys are rotated by their absolute position before they enter the cache, so cached keys
        // need no further rotation when the window moves. Values are not rotated and therefore
        // need their own transpose.
        Var q = rotate(part(0), cosine, sine);
        Var k = rotate(part(1), cosine, sine);
        Var v = f.op("transpose", {{"x", part(2)}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, kAttnHeads, kSteps, kAttnDim});
        const std::vector<int64_t> rows{1, 1, kAttnHeads, kSteps, kAttnDim};
        Var fresh = f.op("concat", {{"values", std::vector<Var>{f.op("reshape", {{"x", k}, {"shape", lit::ints(rows)}}, "fp32", rows),
                                                                 f.op("reshape", {{"x", v}, {"shape", lit::ints(rows)}}, "fp32", rows)}},
                                    {"axis", lit::i32(0)}},
                         "fp32", {2, 1, kAttnHeads, kSteps, kAttnDim});
        const std::vector<int64_t> allShape{2, 1, kAttnHeads, kContextRows + kSteps, kAttnDim};
        Var all = f.op("concat", {{"values", std::vector<Var>{cache, fresh}}, {"axis", lit::i32(3)}}, "fp32", allShape);
        // Dropping the oldest 16 of the 266 rows leaves rows 16 to 265, so the cache keeps its 250
        // rows and the newest stays last.
        nexts[n + "_cache"] = f.op("slice_by_index", {{"x", all}, {"begin", lit::ints({0, 0, 0, kSteps, 0})},
                                                      {"end", lit::ints({2, 1, kAttnHeads, kContextRows + kSteps, kAttnDim})}},
                                   "fp32", cacheShape);
        nexts[n + "_offset"] = f.op("add", {{"x", offset}, {"y", lit::f32(double(kSteps))}}, "fp32", {1});
        // Index 0 gives keys and 1 gives values, as joined in fresh. They come from all 266 rows,
        // so a query reaches the past and its own frame.
        const auto keysOrValues = [&](int index) {
            Var s = f.op("slice_by_index", {{"x", all}, {"begin", lit::ints({index, 0, 0, 0, 0})},
                                            {"end", lit::ints({index + 1, 1, kAttnHeads, kContextRows + kSteps, kAttnDim})}},
                         "fp32", {1, 1, kAttnHeads, kContextRows + kSteps, kAttnDim});
            return f.op("reshape", {{"x", s}, {"shape", lit::ints({1, kAttnHeads, kContextRows + kSteps, kAttnDim})}}, "fp32",
                        {1, kAttnHeads, kContextRows + kSteps, kAttnDim});
        };
        Var scores = f.op("matmul", {{"x", q}, {"y", keysOrValues(0)}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                          "fp32", {1, kAttnHeads, kSteps, kContextRows + kSteps});
        scores = f.op("mul", {{"x", scores}, {"y", lit::f32(1.0 / std::sqrt(double(kAttnDim)))}}, "fp32", scores.shape);
        // Rows before the stream's start hold no keys yet.
        Var firstFilled = f.op("sub", {{"x", lit::f32(double(kContextRows))}, {"y", offset}}, "fp32", {1});
        // The cache fills from its end. At offset 0 only columns from 250 on count, the fresh
        // rows; at offset 16 they start at 234; from offset 256 on the bound is negative and every
        // column counts.
        Var filled = f.op("greater_equal", {{"x", keyIndex}, {"y", firstFilled}}, "bool", {kContextRows + kSteps});
        // In the first frame, query 3 has the window 4 to 253 and the filled columns from 250,
        // which leaves 250 to 253. A query's own column passes both tests, so the softmax has at
        // least one unmasked entry.
        Var visible = f.op("logical_and", {{"x", windowMask}, {"y", filled}}, "bool", {kSteps, kContextRows + kSteps});
        Var mask = f.op("select", {{"cond", visible}, {"a", lit::f32(0)}, {"b", lit::f32(-1e9)}}, "fp32", {kSteps, kContextRows + kSteps});
        scores = f.op("add", {{"x", scores}, {"y", mask}}, "fp32", scores.shape);
        Var p = f.op("softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, "fp32", scores.shape);
        Var a = f.op("matmul", {{"x", p}, {"y", keysOrValues(1)}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                     "fp32", {1, kAttnHeads, kSteps, kAttnDim});
        a = f.op("transpose", {{"x", a}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, kSteps, kAttnHeads, kAttnDim});
        a = f.op("reshape", {{"x", a}, {"shape", lit::ints({1, kSteps, kChannels})}}, "fp32", {1, kSteps, kChannels});
        a = f.op("linear", {{"x", a}, {"weight", constantWeight({kChannels, kChannels}, kChannels)}}, "fp32", {1, kSteps, kChannels});
        x = f.op("add", {{"x", x}, {"y", layerScale(a)}}, "fp32", x.shape);
        Var m = f.op("linear", {{"x", speechbench::layerNorm(f, w, x, "fp32")}, {"weight", constantWeight({kFeedForward, kChannels}, kChannels)}}, "fp32",
                     {1, kSteps, kFeedForward});
        m = f.op("gelu", {{"x", m}, {"mode", lit::str("EXACT")}}, "fp32", m.shape);
        m = f.op("linear", {{"x", m}, {"weight", constantWeight({kChannels, kFeedForward}, kFeedForward)}}, "fp32", {1, kSteps, kChannels});
        x = f.op("add", {{"x", x}, {"y", layerScale(m)}}, "fp32", x.shape);
    }
    // The convolutions expect channels ahead of time, so the order used by the transformer is
    // undone.
    x = f.op("transpose", {{"x", x}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, kChannels, kSteps});

    // SEANet.
    x = streamingConv("conv0", x, kChannels, 7);
    // Output channels and stride per stage. Time grows from 16 to 96, 480 and 1920 columns, while
    // channels fall from 512 to 256, 128 and 64.
    const std::pair<int64_t, int64_t> stages[] = {{256, 6}, {128, 5}, {64, 4}};
    for (int stage = 0; stage < 3; ++stage) {
        const auto [out, stride] = stages[stage];
        x = streamingConvTranspose("convtr" + std::to_string(stage), elu(x), out, stride, 1);
        const std::string res = "res" + std::to_string(stage);
        // The branch starts from the activated signal, but its result is added to x as it was
        // before the activation. The kernel-1 convolution restores the channel count, which the
        // addition needs.
        Var r = streamingConv(res + "_conv0", elu(x), out / 2, 3);
        r = streamingConv(res + "_conv1", elu(r), out, 1);
        x = f.op("add", {{"x", x}, {"y", r}}, "fp32", x.shape);
    }
    x = streamingConv("conv_final", elu(x), 1, 3);
    f.output(f.op("identity", {{"x", x}}, "fp32", {1, 1, 1920}, "audio"));
    // The place in this list sets the output number: attn0_offset is third and becomes
    // mimi_state_3. The list follows the order in which the states are declared above, so a new
    // state needs an entry at its place and a higher bound in the loop below.
    const char* order[] = {"upsample_partial", "attn0_cache",      "attn0_offset",     "attn1_cache",      "attn1_offset",     "conv0_prev",
                           "conv0_first",      "convtr0_partial",  "res0_conv0_prev",  "res0_conv0_first", "res0_conv1_prev",  "res0_conv1_first",
                           "convtr1_partial",  "res1_conv0_prev",  "res1_conv0_first", "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial",
                           "res2_conv0_prev",  "res2_conv0_first", "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev",  "conv_final_first"};
    for (int i = 0; i < 24; ++i) {
        // at() throws std::out_of_range if a listed name has no successor, so a misspelt entry
        // stops the writing before any model is produced.
        const Var& next = nexts.at(order[i]);
        f.output(f.op("identity", {{"x", next}}, "fp32", next.shape, "mimi_state_" + std::to_string(i + 1)));
    }
    model.write(dir);
}

}  // namespace speechbench
