#pragma once

// Speech-scale model directories for the runtime benchmarks, written with the
// test-support model writer: a mel front end, a conformer-shaped encoder, a
// recurrent prediction network and a joint network, with random weights of a
// sensible scale. Directories are cached under the temporary directory (the encoder's
// weights are 2.4 GB) and rebuilt when missing, or written into a folder of
// the run's own that is removed at exit.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/mil/Tensor.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace speechbench {

namespace fs = std::filesystem;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

/// Encoder geometry: 15 s of audio at 80 ms per frame after subsampling.
struct EncoderShape {
    int64_t blocks = 24, width = 1024, heads = 8, feedForward = 4096, frames = 188, kernel = 9;
    double audioSeconds = 15.0;
    /// Reads the front end's `mel` [1, melBands, melFrames] and `mel_length`
    /// instead of `audio_features`, subsampled 8× by a strided convolution,
    /// and writes `encoder` [1, D, T] and `encoder_length`, as the
    /// recogniser's encoder does.
    bool melInput = false;
    int64_t melBands = 128, melFrames = 1501, subsampling = 8;
    int64_t parameterCount() const {
        const int64_t d = width, f = feedForward;
        const int64_t ff = 2 * (d * f + f + f * d + d) + 2 * 2 * d;
        const int64_t attention = 4 * (d * d + d) + 2 * d;
        const int64_t conv = (2 * d * d + 2 * d) + d * kernel + d + 4 * d + (d * d + d) + 2 * d;
        return blocks * (ff + attention + conv + 2 * d);
    }
};

/// Uniform values in [-scale, scale] from a small fast generator.
class Weights {
public:
    std::vector<double> uniform(int64_t count, double scale) {
        std::vector<double> v(static_cast<std::size_t>(count));
        for (auto& x : v) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            x = scale * (static_cast<double>(state_ >> 40) / static_cast<double>(1ULL << 24) * 2.0 - 1.0);
        }
        return v;
    }
    std::vector<double> filled(int64_t count, double value) { return std::vector<double>(static_cast<std::size_t>(count), value); }

private:
    uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

/// Runs `build(dir)` in a child process: the writer holds the weights
/// several times over, and what it leaves in this process's heap would count
/// in the memory figures of the benchmark that follows.
inline void writeInChildProcess(const fs::path& dir, const std::function<void(const fs::path&)>& build) {
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 0;
        try {
            build(dir);
        } catch (...) {
            status = 1;
        }
        std::_Exit(status);
    }
    int status = -1;
    if (child < 0) build(dir);
    else if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("writing the benchmark model " + dir.string() + " failed");
}

/// The cached directory `name` under the temporary directory, written by
/// `build` when it is not there yet or was written by an older version of
/// these models (a marker file says it is complete and which version).
inline fs::path cachedModel(const std::string& name, const std::function<void(const fs::path&)>& build) {
    const std::string version = "weights in [-scale, scale]";
    const fs::path dir = fs::temp_directory_path() / "velmora-bench" / (name + ".mlmodelc");
    const fs::path marker = dir.parent_path() / (name + ".complete");
    std::string written;
    if (std::ifstream in(marker); in) std::getline(in, written);
    if (written == version && fs::exists(dir / "model.mil")) return dir;
    fs::create_directories(dir.parent_path());
    writeInChildProcess(dir, build);
    std::ofstream(marker) << version << "\n";
    return dir;
}

/// A folder of this run's own under the temporary directory, for model sets
/// too large to keep between runs: written on demand, removed with the
/// object (hold it in a function-level static to remove it at exit).
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name)
        : path_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const fs::path& path() const { return path_; }
    /// `<folder>/<name>`, written by `build` in a child process.
    fs::path model(const std::string& name, const std::function<void(const fs::path&)>& build) const {
        const fs::path dir = path_ / name;
        writeInChildProcess(dir, build);
        return dir;
    }

private:
    fs::path path_;
};

/// Writes a model directory with `build` (in a child process) into a
/// temporary folder of its own, loads it with `configuration` and removes the
/// folder again: the loaded model holds its weights itself, and nothing of
/// the size of a real model is left on the disk.
inline std::shared_ptr<coreml::MLModel> loadWrittenModel(const std::string& name,
                                                         const std::function<void(const fs::path&)>& build,
                                                         std::shared_ptr<const coreml::MLModelConfiguration> configuration) {
    const ScratchFolder folder("velmora-bench-" + name);
    return coreml::MLModel::load(folder.model(name + ".mlmodelc", build), std::move(configuration));
}

/// `count` samples of white noise in [-0.05, 0.05).
inline std::vector<float> noiseSamples(std::size_t count) {
    std::vector<float> samples(count);
    uint64_t state = 7;
    for (auto& s : samples) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        s = 0.1f * (static_cast<float>(state >> 40) / static_cast<float>(1 << 24) - 0.5f);
    }
    return samples;
}

/// A loaded model whose predictions are timed and counted.
class TimedModel : public coreml::MLModel {
public:
    explicit TimedModel(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<const coreml::MLModelConfiguration> configuration() const override { return inner_->configuration(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }

    double seconds = 0;
    int64_t calls = 0;
    void reset() {
        seconds = 0;
        calls = 0;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState* state,
                                                       const coreml::MLPredictionOptions& options) override {
        const auto start = std::chrono::steady_clock::now();
        auto outputs = state ? inner_->prediction(inputs, *state, options) : inner_->prediction(inputs, options);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++calls;
        return outputs;
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
};

/// How the benchmark models store their matrix weights.
enum class WeightStorage { floats, int8, int4, int4PerRow };

/// The suffix of a cached model's name for its weight storage.
inline std::string storageSuffix(WeightStorage storage) {
    switch (storage) {
        case WeightStorage::floats: return "";
        case WeightStorage::int8: return "-int8";
        case WeightStorage::int4: return "-int4";
        case WeightStorage::int4PerRow: return "-int4-rows";
    }
    return "";
}

/// Inputs per int4 scale: the block size converters write int4 weights with.
constexpr int64_t kInt4Block = 32;

/// A constant weight [rows, cols]: floats; int8 with one scale per row
/// (symmetric, dequantized by constexpr_affine_dequantize); or int4 with a
/// scale per row and block of 32 inputs, or per row (symmetric, −7..7,
/// dequantized by constexpr_blockwise_shift_scale, the data packed two per
/// byte in the weight file).
inline Var matrixWeight(FunctionBuilder& f, const std::vector<double>& values, int64_t rows, int64_t cols, WeightStorage storage,
                        const std::string& dtype = "fp32") {
    if (storage == WeightStorage::floats) return f.constant(dtype, {rows, cols}, values);
    if (storage == WeightStorage::int4 || storage == WeightStorage::int4PerRow) {
        const int64_t block = storage == WeightStorage::int4 ? kInt4Block : cols, blocks = cols / block;
        if (cols % block != 0) throw std::invalid_argument("int4 weights need whole blocks of 32 inputs");
        std::vector<double> q(values.size()), scale(static_cast<std::size_t>(rows * blocks));
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t b = 0; b < blocks; ++b) {
                double largest = 0;
                for (int64_t c = b * block; c < (b + 1) * block; ++c)
                    largest = std::max(largest, std::abs(values[static_cast<std::size_t>(r * cols + c)]));
                const double s = largest > 0 ? largest / 7.0 : 1.0;
                scale[static_cast<std::size_t>(r * blocks + b)] = s;
                for (int64_t c = b * block; c < (b + 1) * block; ++c)
                    q[static_cast<std::size_t>(r * cols + c)] = std::round(values[static_cast<std::size_t>(r * cols + c)] / s);
            }
        return f.op("constexpr_blockwise_shift_scale",
                    {{"data", f.constant("int4", {rows, cols}, q)}, {"scale", f.constant(dtype, {rows, blocks}, scale)}}, dtype,
                    {rows, cols});
    }
    std::vector<double> q(values.size()), scale(static_cast<std::size_t>(rows));
    for (int64_t r = 0; r < rows; ++r) {
        double largest = 0;
        for (int64_t c = 0; c < cols; ++c) largest = std::max(largest, std::abs(values[static_cast<std::size_t>(r * cols + c)]));
        const double s = largest > 0 ? largest / 127.0 : 1.0;
        scale[static_cast<std::size_t>(r)] = s;
        for (int64_t c = 0; c < cols; ++c)
            q[static_cast<std::size_t>(r * cols + c)] = std::round(values[static_cast<std::size_t>(r * cols + c)] / s);
    }
    return f.op("constexpr_affine_dequantize",
                {{"quantized_data", f.constant("int8", {rows, cols}, q)},
                 {"zero_point", f.constant("int8", {rows}, std::vector<double>(static_cast<std::size_t>(rows), 0.0))},
                 {"scale", f.constant(dtype, {rows}, scale)}, {"axis", lit::i32(0)}},
                dtype, {rows, cols});
}

inline Var linear(FunctionBuilder& f, Weights& w, const Var& x, int64_t in, int64_t out, const std::string& dtype,
                  WeightStorage storage = WeightStorage::floats) {
    auto weight = matrixWeight(f, w.uniform(out * in, 1.0 / std::sqrt(static_cast<double>(in))), out, in, storage, dtype);
    auto bias = f.constant(dtype, {out}, w.uniform(out, 0.02));
    std::vector<int64_t> shape = x.shape;
    shape.back() = out;
    return f.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, dtype, shape);
}

inline Var layerNorm(FunctionBuilder& f, Weights& w, const Var& x, const std::string& dtype) {
    const int64_t d = x.shape.back();
    auto gamma = f.constant(dtype, {d}, w.filled(d, 1.0));
    auto beta = f.constant(dtype, {d}, w.filled(d, 0.0));
    return f.op("layer_norm", {{"x", x}, {"axes", lit::ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", lit::f32(1e-5)}},
                dtype, x.shape);
}

/// A literal of `value` in the element type of `x`.
inline testsupport::Lit scalarLike(const Var& x, double value) {
    return x.dtype == "fp16" ? lit::f16(value) : lit::f32(value);
}

/// Multi-head self-attention of `heads` heads over the normalised frames
/// `x` [1, T, D], ending in the output projection; `bias` [1, 1, 1, T], when
/// given, is added to every row of scores (a large negative value hides a
/// frame). Weights and tensors of `x`'s type.
inline Var selfAttention(FunctionBuilder& f, Weights& w, const Var& x, int64_t heads,
                         const std::optional<Var>& bias = std::nullopt) {
    const std::string& dtype = x.dtype;
    const int64_t T = x.shape[1], D = x.shape[2], H = heads, dh = D / H;
    auto split = [&](const Var& v) {
        Var r = f.op("reshape", {{"x", v}, {"shape", lit::ints({1, T, H, dh})}}, dtype, {1, T, H, dh});
        return f.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, dtype, {1, H, T, dh});
    };
    Var q = split(linear(f, w, x, D, D, dtype)), k = split(linear(f, w, x, D, D, dtype)), v = split(linear(f, w, x, D, D, dtype));
    Var scores = f.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                      dtype, {1, H, T, T});
    scores = f.op("mul", {{"x", scores}, {"y", scalarLike(x, 1.0 / std::sqrt(static_cast<double>(dh)))}}, dtype, scores.shape);
    if (bias) scores = f.op("add", {{"x", scores}, {"y", *bias}}, dtype, scores.shape);
    Var p = f.op("softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, dtype, {1, H, T, T});
    Var a = f.op("matmul", {{"x", p}, {"y", v}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                 dtype, {1, H, T, dh});
    a = f.op("transpose", {{"x", a}, {"perm", lit::ints({0, 2, 1, 3})}}, dtype, {1, T, H, dh});
    a = f.op("reshape", {{"x", a}, {"shape", lit::ints({1, T, D})}}, dtype, {1, T, D});
    return linear(f, w, a, D, D, dtype);
}

/// One conformer block of `s`'s width, heads, feed-forward and kernel over
/// `x` [1, T, D]: half-step feed-forward, multi-head self-attention (with the
/// optional score bias of `selfAttention`), convolution module (pointwise +
/// GLU, depthwise, batch norm, SiLU, pointwise), half-step feed-forward,
/// layer norm. `block` numbers the block's intermediate names.
inline Var conformerBlock(FunctionBuilder& f, Weights& w, Var x, const EncoderShape& s, int64_t block,
                          const std::optional<Var>& bias = std::nullopt) {
    const std::string dtype = x.dtype;
    const int64_t T = x.shape[1], D = s.width;
    auto add = [&](const Var& a, const Var& b) { return f.op("add", {{"x", a}, {"y", b}}, dtype, a.shape); };
    auto feedForward = [&](const Var& in) {
        Var h = linear(f, w, layerNorm(f, w, in, dtype), D, s.feedForward, dtype);
        h = f.op("silu", {{"x", h}}, dtype, h.shape);
        Var out = linear(f, w, h, s.feedForward, D, dtype);
        return add(in, f.op("mul", {{"x", out}, {"y", scalarLike(out, 0.5)}}, dtype, out.shape));
    };
    x = feedForward(x);
    x = add(x, selfAttention(f, w, layerNorm(f, w, x, dtype), s.heads, bias));

    Var n = layerNorm(f, w, x, dtype);
    Var c = f.op("transpose", {{"x", n}, {"perm", lit::ints({0, 2, 1})}}, dtype, {1, D, T});
    auto conv = [&](const Var& in, int64_t out, int64_t kernel, int64_t groups) {
        const int64_t inPerGroup = in.shape[1] / groups;
        auto weight = f.constant(dtype, {out, inPerGroup, kernel},
                                 w.uniform(out * inPerGroup * kernel, 1.0 / std::sqrt(static_cast<double>(inPerGroup * kernel))));
        auto convBias = f.constant(dtype, {out}, w.uniform(out, 0.02));
        const int64_t pad = (kernel - 1) / 2;
        return f.op("conv",
                    {{"x", in}, {"weight", weight}, {"bias", convBias}, {"strides", lit::ints({1})}, {"pad_type", lit::str("custom")},
                     {"pad", lit::ints({pad, pad})}, {"dilations", lit::ints({1})}, {"groups", lit::i32(groups)}},
                    dtype, {1, out, T});
    };
    Var glu = conv(c, 2 * D, 1, 1);
    auto halves = f.ops("split", {{"x", glu}, {"axis", lit::i32(1)}, {"num_splits", lit::i32(2)}},
                        {Var{"glu_a_" + std::to_string(block), dtype, {1, D, T}}, Var{"glu_b_" + std::to_string(block), dtype, {1, D, T}}});
    c = f.op("mul", {{"x", halves[0]}, {"y", f.op("sigmoid", {{"x", halves[1]}}, dtype, {1, D, T})}}, dtype, {1, D, T});
    c = conv(c, D, s.kernel, D);
    c = f.op("batch_norm",
             {{"x", c}, {"mean", f.constant(dtype, {D}, w.uniform(D, 0.1))}, {"variance", f.constant(dtype, {D}, w.filled(D, 1.0))},
              {"gamma", f.constant(dtype, {D}, w.filled(D, 1.0))}, {"beta", f.constant(dtype, {D}, w.filled(D, 0.0))},
              {"epsilon", lit::f32(1e-5)}},
             dtype, {1, D, T});
    c = f.op("silu", {{"x", c}}, dtype, {1, D, T});
    c = conv(c, D, 1, 1);
    x = add(x, f.op("transpose", {{"x", c}, {"perm", lit::ints({0, 2, 1})}}, dtype, {1, T, D}));

    return layerNorm(f, w, feedForward(x), dtype);
}

/// A conformer block stack (`conformerBlock`). Input `audio_features`
/// [1, T, D] fp32, output `encoder_output` [1, T, D] of `dtype`: with fp16,
/// weights and every tensor after a `cast` of the input are fp16.
inline void writeEncoder(const fs::path& dir, const EncoderShape& s, const std::string& dtype = "fp32") {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const int64_t T = s.frames, D = s.width;
    Var x, melLength;
    if (s.melInput) {
        Var mel = f.input("mel", "fp32", {1, s.melBands, s.melFrames});
        melLength = f.input("mel_length", "int32", {1});
        if (dtype != "fp32") mel = f.op("cast", {{"x", mel}, {"dtype", lit::str(dtype)}}, dtype, mel.shape);
        const int64_t taps = s.melBands * s.subsampling;
        auto weight = f.constant(dtype, {D, s.melBands, s.subsampling}, w.uniform(D * taps, 1.0 / std::sqrt(static_cast<double>(taps))));
        x = f.op("conv",
                 {{"x", mel}, {"weight", weight}, {"bias", f.constant(dtype, {D}, w.uniform(D, 0.02))},
                  {"strides", lit::ints({s.subsampling})}, {"pad_type", lit::str("custom")},
                  {"pad", lit::ints({0, T * s.subsampling - s.melFrames})}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                 dtype, {1, D, T});
        x = f.op("transpose", {{"x", x}, {"perm", lit::ints({0, 2, 1})}}, dtype, {1, T, D});
    } else {
        x = f.input("audio_features", "fp32", {1, T, D});
        if (dtype != "fp32") x = f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape);
    }
    for (int64_t block = 0; block < s.blocks; ++block) x = conformerBlock(f, w, x, s, block);
    if (s.melInput) {
        Var frames = f.op("transpose", {{"x", x}, {"perm", lit::ints({0, 2, 1})}}, dtype, {1, D, T});
        f.output(dtype == "fp32" ? f.op("identity", {{"x", frames}}, "fp32", frames.shape, "encoder")
                                 : f.op("cast", {{"x", frames}, {"dtype", lit::str("fp32")}}, "fp32", frames.shape, "encoder"));
        Var rounded = f.op("add", {{"x", melLength}, {"y", lit::i32(static_cast<int>(s.subsampling - 1))}}, "int32", {1});
        f.output(f.op("floor_div", {{"x", rounded}, {"y", lit::i32(static_cast<int>(s.subsampling))}}, "int32", {1}, "encoder_length"));
    } else {
        f.output(f.op("identity", {{"x", x}}, dtype, x.shape, "encoder_output"));
    }
    model.write(dir);
}

/// The recogniser's mel front end over a 15 s window: inputs
/// `audio_signal` [1, 240000] and `audio_length` [1]; pre-emphasis (a
/// two-tap convolution), a 512-point STFT as a strided convolution over the
/// reflect-padded signal (Hann window of 400 samples, hop 160), the power
/// spectrum, 128 mel bands (triangular filters), log and per-band
/// normalisation over time; outputs `mel` [1, 128, 1501] and `mel_length`.
inline void writeMelFrontEnd(const fs::path& dir) {
    constexpr int64_t kSamples = 240000, kFft = 512, kWindow = 400, kHop = 160, kBins = kFft / 2 + 1, kBands = 128;
    constexpr int64_t kFrames = kSamples / kHop + 1;
    constexpr double kPi = 3.14159265358979323846;
    ModelBuilder model;
    auto& f = model.function();
    Var audio = f.input("audio_signal", "fp32", {1, kSamples});
    Var length = f.input("audio_length", "int32", {1});
    Var x = f.op("reshape", {{"x", audio}, {"shape", lit::ints({1, 1, kSamples})}}, "fp32", {1, 1, kSamples});
    x = f.op("conv",
             {{"x", x}, {"weight", f.constant("fp32", {1, 1, 2}, {-0.97, 1.0})}, {"strides", lit::ints({1})},
              {"pad_type", lit::str("custom")}, {"pad", lit::ints({1, 0})}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
             "fp32", {1, 1, kSamples});
    x = f.op("pad", {{"x", x}, {"pad", lit::ints({0, 0, 0, 0, kFft / 2, kFft / 2})}, {"mode", lit::str("reflect")}}, "fp32",
             {1, 1, kSamples + kFft});
    // Rows 0..256 the windowed cosines, 257..513 the sines.
    std::vector<double> basis(static_cast<std::size_t>(2 * kBins * kFft), 0.0);
    const int64_t start = (kFft - kWindow) / 2;
    for (int64_t k = 0; k < kBins; ++k)
        for (int64_t n = 0; n < kWindow; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * kPi * static_cast<double>(n) / kWindow);
            const double angle = 2 * kPi * static_cast<double>(k * (n + start)) / kFft;
            basis[static_cast<std::size_t>(k * kFft + n + start)] = window * std::cos(angle);
            basis[static_cast<std::size_t>((kBins + k) * kFft + n + start)] = -window * std::sin(angle);
        }
    Var spectrum = f.op("conv",
                        {{"x", x}, {"weight", f.constant("fp32", {2 * kBins, 1, kFft}, basis)}, {"strides", lit::ints({kHop})},
                         {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                        "fp32", {1, 2 * kBins, kFrames});
    Var parts = f.op("reshape", {{"x", f.op("square", {{"x", spectrum}}, "fp32", spectrum.shape)}, {"shape", lit::ints({1, 2, kBins, kFrames})}},
                     "fp32", {1, 2, kBins, kFrames});
    Var power = f.op("reduce_sum", {{"x", parts}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}}, "fp32", {1, kBins, kFrames});
    // Triangular filters evenly spaced on the mel scale up to 8 kHz.
    auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> filters(static_cast<std::size_t>(kBands * kBins), 0.0);
    for (int64_t b = 0; b < kBands; ++b) {
        const double lo = hz(mel(8000.0) * static_cast<double>(b) / (kBands + 1)), mid = hz(mel(8000.0) * static_cast<double>(b + 1) / (kBands + 1)),
                     hi = hz(mel(8000.0) * static_cast<double>(b + 2) / (kBands + 1));
        for (int64_t k = 0; k < kBins; ++k) {
            const double frequency = 8000.0 * static_cast<double>(k) / (kBins - 1);
            const double v = frequency < mid ? (frequency - lo) / (mid - lo) : (hi - frequency) / (hi - mid);
            filters[static_cast<std::size_t>(b * kBins + k)] = std::max(0.0, v);
        }
    }
    Var bands = f.op("linear", {{"x", f.op("transpose", {{"x", power}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, kFrames, kBins})},
                                {"weight", f.constant("fp32", {kBands, kBins}, filters)}},
                     "fp32", {1, kFrames, kBands});
    bands = f.op("transpose", {{"x", bands}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, kBands, kFrames});
    Var logs = f.op("log", {{"x", f.op("add", {{"x", bands}, {"y", lit::f32(5.96e-8)}}, "fp32", bands.shape)}}, "fp32", bands.shape);
    auto mean = [&](const Var& v) {
        return f.op("reduce_mean", {{"x", v}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}}, "fp32", {1, kBands, 1});
    };
    Var centred = f.op("sub", {{"x", logs}, {"y", mean(logs)}}, "fp32", logs.shape);
    Var spread = f.op("sqrt", {{"x", f.op("add", {{"x", mean(f.op("square", {{"x", centred}}, "fp32", logs.shape))}, {"y", lit::f32(1e-5)}},
                                          "fp32", {1, kBands, 1})}},
                      "fp32", {1, kBands, 1});
    f.output(f.op("real_div", {{"x", centred}, {"y", spread}}, "fp32", logs.shape, "mel"));
    Var frames = f.op("floor_div", {{"x", length}, {"y", lit::i32(static_cast<int>(kHop))}}, "int32", {1});
    f.output(f.op("add", {{"x", frames}, {"y", lit::i32(1)}}, "int32", {1}, "mel_length"));
    model.write(dir);
}

/// Small graph helpers of the streaming-encoder writer.
inline Var slice(FunctionBuilder& f, const Var& x, std::vector<int64_t> begin, std::vector<int64_t> end) {
    std::vector<int64_t> shape;
    for (std::size_t i = 0; i < begin.size(); ++i) shape.push_back(end[i] - begin[i]);
    return f.op("slice_by_index", {{"x", x}, {"begin", lit::ints(begin)}, {"end", lit::ints(end)}}, x.dtype, shape);
}

inline Var reshape(FunctionBuilder& f, const Var& x, std::vector<int64_t> shape) {
    return f.op("reshape", {{"x", x}, {"shape", lit::ints(shape)}}, x.dtype, shape);
}

inline Var transpose(FunctionBuilder& f, const Var& x, std::vector<int64_t> perm) {
    std::vector<int64_t> shape;
    for (const int64_t axis : perm) shape.push_back(x.shape[static_cast<std::size_t>(axis)]);
    return f.op("transpose", {{"x", x}, {"perm", lit::ints(perm)}}, x.dtype, shape);
}

inline Var concat(FunctionBuilder& f, const std::vector<Var>& values, int64_t axis) {
    std::vector<int64_t> shape = values[0].shape;
    shape[static_cast<std::size_t>(axis)] = 0;
    for (const auto& v : values) shape[static_cast<std::size_t>(axis)] += v.shape[static_cast<std::size_t>(axis)];
    return f.op("concat", {{"values", values}, {"axis", lit::i32(axis)}, {"interleave", lit::boolean(false)}}, values[0].dtype,
                shape);
}

inline Var add(FunctionBuilder& f, const Var& a, const Var& b) { return f.op("add", {{"x", a}, {"y", b}}, "fp32", a.shape); }
inline Var scaled(FunctionBuilder& f, const Var& x, double factor) {
    return f.op("mul", {{"x", x}, {"y", lit::f32(factor)}}, "fp32", x.shape);
}

/// A cache-aware streaming encoder: an optional pre-cache in front of the
/// chunk's mel frames, a strided subsampling convolution to `outputFrames`
/// frames, then conformer blocks whose attention also sees the cached frames
/// and whose depthwise convolution continues from the cached columns. The
/// caches are laid out blocks first ([blocks, 1, 70, D], [blocks, 1, D, 8])
/// or after a batch axis ([1, blocks, 70, D], [1, blocks, D, 8]); the
/// length output is the length input plus the frames.
struct CacheAwareEncoderLayout {
    int64_t blocks = 24, width = 1024, heads = 8, feedForward = 4096, kernel = 9;
    int64_t melBands = 128, melFrames = 233, preCacheFrames = 0, subsampling = 8, outputFrames = 0;
    int64_t attentionCache = 70, convolutionCache = 8;
    bool blocksFirst = false;
    /// With a prompt input: its int32 [1] id picks a row of a table of
    /// `prompts` embeddings added to every subsampled frame.
    int64_t prompts = 128;
    /// With a projection output: the frames projected to this width, [1, T, width].
    int64_t projectionWidth = 640;
    /// Channel 0 of the encoded frames (and of the projection) is the mean
    /// log-mel value of the frame's mel frames, and channel 1 of the
    /// projection that of the encoded frames: a joint written for a benchmark
    /// can tell loud frames from quiet ones and both joints see one value.
    bool loudnessChannel = false;
    /// Inputs mel, length, pre-cache, channel, time, cache length and prompt;
    /// outputs encoded, pre-cache (when there is one), channel, time, cache
    /// length and projection (empty names: no such input or output).
    struct Names {
        std::string mel, melLength, preCache, channel, time, length, encoded, preCacheOut, channelOut, timeOut, lengthOut,
            prompt, projection;
    } names;

    /// `outputFrames`, or as many as the mel frames give.
    int64_t frames() const { return outputFrames > 0 ? outputFrames : (preCacheFrames + melFrames) / subsampling; }
    std::vector<int64_t> channelShape() const {
        return blocksFirst ? std::vector<int64_t>{blocks, 1, attentionCache, width}
                           : std::vector<int64_t>{1, blocks, attentionCache, width};
    }
    std::vector<int64_t> timeShape() const {
        return blocksFirst ? std::vector<int64_t>{blocks, 1, width, convolutionCache}
                           : std::vector<int64_t>{1, blocks, width, convolutionCache};
    }
};

inline void writeCacheAwareEncoder(const fs::path& dir, const CacheAwareEncoderLayout& layout, WeightStorage storage) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const auto& n = layout.names;
    const int64_t F = layout.melFrames, P = layout.preCacheFrames, M = layout.melBands, sub = layout.subsampling;
    const int64_t T = layout.frames(), D = layout.width, H = layout.heads, dh = D / H;
    const int64_t A = layout.attentionCache, K = layout.convolutionCache, C = A + T;
    const int64_t blockAxis = layout.blocksFirst ? 0 : 1;
    auto blockSlice = [&](const Var& cache, int64_t b, std::vector<int64_t> rest) {
        std::vector<int64_t> begin{0, 0, 0, 0}, end{1, 1, rest[0], rest[1]};
        begin[static_cast<std::size_t>(blockAxis)] = b;
        end[static_cast<std::size_t>(blockAxis)] = b + 1;
        return reshape(f, slice(f, cache, begin, end), {1, rest[0], rest[1]});
    };

    Var mel = f.input(n.mel, "fp32", {1, M, F});
    f.input(n.melLength, "int32", {1});
    Var frames = mel;
    if (P > 0) frames = concat(f, {f.input(n.preCache, "fp32", {1, M, P}), mel}, 2);
    Var channel = f.input(n.channel, "fp32", layout.channelShape());
    Var time = f.input(n.time, "fp32", layout.timeShape());
    Var length = f.input(n.length, "int32", {1});

    auto subsampling = f.constant("fp32", {D, M, sub}, w.uniform(D * M * sub, 1.0 / std::sqrt(static_cast<double>(M * sub))));
    Var x = f.op("conv",
                 {{"x", slice(f, frames, {0, 0, 0}, {1, M, T * sub})}, {"weight", subsampling},
                  {"strides", lit::ints({sub})}, {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})},
                  {"groups", lit::i32(1)}},
                 "fp32", {1, D, T});
    x = transpose(f, x, {0, 2, 1});
    if (!n.prompt.empty()) {
        Var table = f.constant("fp32", {layout.prompts, D}, w.uniform(layout.prompts * D, 0.1));
        Var prompt = f.op("gather", {{"x", table}, {"indices", f.input(n.prompt, "int32", {1})}, {"axis", lit::i32(0)}}, "fp32", {1, D});
        x = add(f, x, reshape(f, prompt, {1, 1, D}));
    }

    auto feedForward = [&](const Var& in) {
        Var h = linear(f, w, layerNorm(f, w, in, "fp32"), D, layout.feedForward, "fp32", storage);
        h = f.op("silu", {{"x", h}}, "fp32", h.shape);
        return add(f, in, scaled(f, linear(f, w, h, layout.feedForward, D, "fp32", storage), 0.5));
    };
    auto heads = [&](const Var& v, int64_t rows) { return transpose(f, reshape(f, v, {1, rows, H, dh}), {0, 2, 1, 3}); };
    std::vector<Var> channels, times;
    for (int64_t b = 0; b < layout.blocks; ++b) {
        x = feedForward(x);

        Var normed = layerNorm(f, w, x, "fp32");
        Var context = concat(f, {blockSlice(channel, b, {A, D}), normed}, 1);
        channels.push_back(reshape(f, slice(f, context, {0, T, 0}, {1, C, D}), {1, 1, A, D}));
        Var q = heads(linear(f, w, normed, D, D, "fp32", storage), T);
        Var k = heads(linear(f, w, context, D, D, "fp32", storage), C);
        Var v = heads(linear(f, w, context, D, D, "fp32", storage), C);
        Var scores = f.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                          "fp32", {1, H, T, C});
        Var p = f.op("softmax", {{"x", scaled(f, scores, 1.0 / std::sqrt(static_cast<double>(dh)))}, {"axis", lit::i32(-1)}},
                     "fp32", {1, H, T, C});
        Var a = f.op("matmul", {{"x", p}, {"y", v}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                     "fp32", {1, H, T, dh});
        a = reshape(f, transpose(f, a, {0, 2, 1, 3}), {1, T, D});
        x = add(f, x, linear(f, w, a, D, D, "fp32", storage));

        normed = layerNorm(f, w, x, "fp32");
        Var glu = linear(f, w, normed, D, 2 * D, "fp32", storage);
        Var gated = f.op("mul", {{"x", slice(f, glu, {0, 0, 0}, {1, T, D})},
                                 {"y", f.op("sigmoid", {{"x", slice(f, glu, {0, 0, D}, {1, T, 2 * D})}}, "fp32", {1, T, D})}},
                         "fp32", {1, T, D});
        Var history = concat(f, {blockSlice(time, b, {D, K}), transpose(f, gated, {0, 2, 1})}, 2);
        times.push_back(reshape(f, slice(f, history, {0, 0, T}, {1, D, T + K}), {1, 1, D, K}));
        Var depthwise = f.op("conv",
                             {{"x", slice(f, history, {0, 0, K + 1 - layout.kernel}, {1, D, K + T})},
                              {"weight", f.constant("fp32", {D, 1, layout.kernel}, w.uniform(D * layout.kernel, 1.0 / 3.0))},
                              {"bias", f.constant("fp32", {D}, w.uniform(D, 0.02))},
                              {"strides", lit::ints({1})}, {"pad_type", lit::str("valid")},
                              {"dilations", lit::ints({1})}, {"groups", lit::i32(D)}},
                             "fp32", {1, D, T});
        Var c = f.op("silu", {{"x", depthwise}}, "fp32", {1, D, T});
        x = add(f, x, linear(f, w, transpose(f, c, {0, 2, 1}), D, D, "fp32", storage));

        x = layerNorm(f, w, feedForward(x), "fp32");
    }
    Var out = x;
    std::optional<Var> loudness;
    if (layout.loudnessChannel) {
        Var groups = reshape(f, slice(f, frames, {0, 0, 0}, {1, M, T * sub}), {1, M, T, sub});
        loudness = reshape(f, f.op("reduce_mean", {{"x", groups}, {"axes", lit::ints({1, 3})}, {"keep_dims", lit::boolean(false)}}, "fp32", {1, T}),
                           {1, T, 1});
        out = concat(f, {*loudness, slice(f, x, {0, 0, 1}, {1, T, D})}, 2);
    }
    f.output(f.op("transpose", {{"x", out}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, D, T}, n.encoded));
    if (!n.projection.empty()) {
        const int64_t width = layout.projectionWidth;
        Var projected = linear(f, w, x, D, width, "fp32", storage);
        if (loudness) projected = concat(f, {*loudness, slice(f, x, {0, 0, 1}, {1, T, 2}), slice(f, projected, {0, 0, 2}, {1, T, width})}, 2);
        f.output(f.op("identity", {{"x", projected}}, "fp32", {1, T, width}, n.projection));
    }
    if (P > 0)
        f.output(f.op("identity", {{"x", slice(f, mel, {0, 0, F - P}, {1, M, F})}}, "fp32", {1, M, P}, n.preCacheOut));
    f.output(f.op("concat", {{"values", channels}, {"axis", lit::i32(blockAxis)}, {"interleave", lit::boolean(false)}}, "fp32",
                  layout.channelShape(), n.channelOut));
    f.output(f.op("concat", {{"values", times}, {"axis", lit::i32(blockAxis)}, {"interleave", lit::boolean(false)}}, "fp32",
                  layout.timeShape(), n.timeOut));
    f.output(f.op("add", {{"x", length}, {"y", lit::i32(static_cast<int>(T))}}, "int32", {1}, n.lengthOut));
    model.write(dir);
}

/// A cast of `x` to `dtype` (x itself when it has that type already).
inline Var castTo(FunctionBuilder& f, const Var& x, const std::string& dtype, const std::string& name = {}) {
    if (x.dtype == dtype && name.empty()) return x;
    return f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape, name);
}

/// How a prediction network is laid out.
struct PredictionNetworkShape {
    int64_t layers = 2;
    /// `decoder` as [1, H, 1] (channels first) instead of [1, 1, H], and a
    /// `target_length` [1] int32 input (unused, as the models have it).
    bool channelsFirst = false;
    /// Adds 1000 × the fed token to element 0 of the output, so that a joint
    /// written for a benchmark can tell which token was fed.
    bool marksFedToken = false;
    std::string tokenName = "targets", lengthName = "target_length", outputName = "decoder";
    /// The type of the weights and of every tensor between the casts of the
    /// fp32 inputs and outputs ("fp32" or "fp16").
    std::string dtype = "fp32";
};

/// The prediction network's layers over `targets` [1, 1] int32 and the
/// states `hIn`, `cIn` [layers, 1, H] of `dtype`: the token embedding over
/// `vocabulary` rows and an LSTM of `layers` layers. The output [1, 1, H]
/// and each layer's new states [1, H].
struct PredictionLayers {
    Var output;
    std::vector<Var> hs, cs;
};

inline PredictionLayers predictionNetworkLayers(FunctionBuilder& f, Weights& w, const Var& targets, const Var& hIn, const Var& cIn,
                                                int64_t vocabulary, WeightStorage storage, const std::string& dtype) {
    const int64_t L = hIn.shape[0], H = hIn.shape[2];
    const std::string& t = dtype;
    Var table = f.constant(t, {vocabulary, H}, w.uniform(vocabulary * H, 0.5));
    Var x = f.op("gather", {{"x", table}, {"indices", targets}, {"axis", lit::i32(0)}}, t, {1, 1, H});
    PredictionLayers result;
    for (int64_t layer = 0; layer < L; ++layer) {
        auto slice = [&](const Var& v) {
            Var s = f.op("slice_by_index", {{"x", v}, {"begin", lit::ints({layer, 0, 0})}, {"end", lit::ints({layer + 1, 1, H})}}, t,
                         {1, 1, H});
            return f.op("squeeze", {{"x", s}, {"axes", lit::ints({0})}}, t, {1, H});
        };
        const double scale = 1.0 / std::sqrt(static_cast<double>(H));
        Var wih = matrixWeight(f, w.uniform(4 * H * H, scale), 4 * H, H, storage, t);
        Var whh = matrixWeight(f, w.uniform(4 * H * H, scale), 4 * H, H, storage, t);
        Var bias = f.constant(t, {4 * H}, w.uniform(4 * H, 0.02));
        const std::string l = std::to_string(layer);
        auto out = f.ops("lstm",
                         {{"x", x}, {"initial_h", slice(hIn)}, {"initial_c", slice(cIn)}, {"weight_ih", wih}, {"weight_hh", whh}, {"bias", bias},
                          {"output_sequence", lit::boolean(true)}, {"direction", lit::str("forward")},
                          {"recurrent_activation", lit::str("sigmoid")}, {"cell_activation", lit::str("tanh")},
                          {"activation", lit::str("tanh")}},
                         {Var{"seq_" + l, t, {1, 1, H}}, Var{"h_" + l, t, {1, H}}, Var{"c_" + l, t, {1, H}}});
        x = out[0];
        result.hs.push_back(out[1]);
        result.cs.push_back(out[2]);
    }
    result.output = x;
    return result;
}

/// Prediction network: token embedding and an LSTM of `layers` layers
/// (2 by default). Inputs `targets` [1, 1] int32, `h_in` and `c_in`
/// [layers, 1, H]; outputs `decoder` [1, 1, H], `h_out`, `c_out` [layers, 1, H].
inline void writePredictionNetwork(const fs::path& dir, int64_t vocabulary, int64_t hidden,
                                   WeightStorage storage = WeightStorage::floats, PredictionNetworkShape shape = {}) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const int64_t H = hidden;
    const int64_t L = shape.layers;
    const std::string& t = shape.dtype;
    Var targets = f.input(shape.tokenName, "int32", {1, 1});
    if (shape.channelsFirst) f.input(shape.lengthName, "int32", {1});
    Var hIn = castTo(f, f.input("h_in", "fp32", {L, 1, H}), t);
    Var cIn = castTo(f, f.input("c_in", "fp32", {L, 1, H}), t);
    auto [x, hs, cs] = predictionNetworkLayers(f, w, targets, hIn, cIn, vocabulary, storage, t);
    if (shape.marksFedToken) {
        std::vector<double> unit(static_cast<std::size_t>(H), 0.0);
        unit[0] = 1000.0;
        Var token = f.op("cast", {{"x", targets}, {"dtype", lit::str(t)}}, t, {1, 1});
        Var mark = f.op("mul", {{"x", f.constant(t, {1, 1, H}, unit)}, {"y", token}}, t, {1, 1, H});
        x = f.op("add", {{"x", x}, {"y", mark}}, t, {1, 1, H});
    }
    auto output = [&](const Var& v, const std::string& name) {
        if (t == "fp32") f.output(f.op("identity", {{"x", v}}, "fp32", v.shape, name));
        else f.output(castTo(f, v, "fp32", name));
    };
    if (shape.channelsFirst) {
        Var channels = f.op("transpose", {{"x", x}, {"perm", lit::ints({0, 2, 1})}}, t, {1, H, 1}, t == "fp32" ? shape.outputName : "");
        if (t == "fp32") f.output(channels);
        else output(channels, shape.outputName);
    } else {
        output(x, shape.outputName);
    }
    auto stacked = [&](const std::vector<Var>& values, const std::string& name) {
        Var v = f.op("stack", {{"values", values}, {"axis", lit::i32(0)}}, t, {L, 1, H}, t == "fp32" ? name : "");
        if (t == "fp32") f.output(v);
        else output(v, name);
    };
    stacked(hs, "h_out");
    stacked(cs, "c_out");
    model.write(dir);
}

/// The joint network's layers over the fp32 steps `encoderStep` [1, E] and
/// `decoderStep` [1, H]: encoder and decoder projections, ReLU, and the
/// output layer over the classes, whose biases `outputBias` adds to;
/// weights and tensors of `dtype`.
inline Var jointLogits(FunctionBuilder& f, Weights& w, const Var& encoderStep, const Var& decoderStep, int64_t classes,
                       WeightStorage storage, const std::string& dtype, const std::vector<double>& outputBias = {}) {
    const int64_t encoderWidth = encoderStep.shape.back(), hidden = decoderStep.shape.back();
    Var enc = castTo(f, encoderStep, dtype), dec = castTo(f, decoderStep, dtype);
    Var sum = f.op("add",
                   {{"x", linear(f, w, enc, encoderWidth, hidden, dtype, storage)}, {"y", linear(f, w, dec, hidden, hidden, dtype, storage)}},
                   dtype, {1, hidden});
    Var h = f.op("relu", {{"x", sum}}, dtype, {1, hidden});
    auto weight = matrixWeight(f, w.uniform(classes * hidden, 1.0 / std::sqrt(static_cast<double>(hidden))), classes, hidden, storage, dtype);
    std::vector<double> bias = w.uniform(classes, 0.02);
    for (std::size_t i = 0; i < outputBias.size(); ++i) bias[i] += outputBias[i];
    return f.op("linear", {{"x", h}, {"weight", weight}, {"bias", f.constant(dtype, {classes}, bias)}}, dtype, {1, classes});
}

/// How a benchmark joint turns random layers into speech-like decisions:
/// a frame whose loudness value is above `speakingAbove` answers the
/// candidate round(value × `candidateScale` + `candidateOffset`), clipped to
/// 1 … `candidateMax`, unless that token was just fed (then the blank, so a
/// frame emits once); other frames answer the blank.
struct SpeechLikeChoice {
    double speakingAbove = 0.43;
    double candidateScale = 100.0, candidateOffset = 500.0, candidateMax = 1000.0;
    int64_t blank = 1024;
};

/// Logits [..., classes] that peak at the choice, with the real layers'
/// logits `real` added scaled down (so they are computed, but never change
/// the winner). `loudness`, `candidate` and `fed` (the fed token) are fp32
/// of one shape [..., 1].
inline Var speechLikeLogits(FunctionBuilder& f, const Var& loudness, const Var& candidateValue, const Var& fed, const Var& real,
                            const SpeechLikeChoice& choice) {
    const std::vector<int64_t> one = loudness.shape;
    const int64_t classes = real.shape.back();
    Var speaking = f.op("cast", {{"x", f.op("greater", {{"x", loudness}, {"y", lit::f32(choice.speakingAbove)}}, "bool", one)},
                                 {"dtype", lit::str("fp32")}},
                        "fp32", one);
    Var raw = add(f, scaled(f, candidateValue, choice.candidateScale), f.constant("fp32", std::vector<int64_t>(one.size(), 1), {choice.candidateOffset}));
    Var candidate = f.op("clip", {{"x", f.op("round", {{"x", raw}}, "fp32", one)}, {"alpha", lit::f32(1.0)}, {"beta", lit::f32(choice.candidateMax)}},
                         "fp32", one);
    Var fresh = f.op("cast", {{"x", f.op("not_equal", {{"x", candidate}, {"y", fed}}, "bool", one)}, {"dtype", lit::str("fp32")}},
                     "fp32", one);
    Var emit = f.op("mul", {{"x", speaking}, {"y", fresh}}, "fp32", one);
    // chosen = blank + emit × (candidate − blank)
    const auto blank = static_cast<double>(choice.blank);
    Var towardCandidate = f.op("sub", {{"x", candidate}, {"y", lit::f32(blank)}}, "fp32", one);
    Var chosen = f.op("add", {{"x", f.op("mul", {{"x", emit}, {"y", towardCandidate}}, "fp32", one)}, {"y", lit::f32(blank)}}, "fp32", one);
    std::vector<double> positions(static_cast<std::size_t>(classes));
    for (int64_t k = 0; k < classes; ++k) positions[static_cast<std::size_t>(k)] = static_cast<double>(k);
    std::vector<int64_t> row(real.shape.size(), 1);
    row.back() = classes;
    Var distance = f.op("sub", {{"x", f.constant("fp32", row, positions)}, {"y", chosen}}, "fp32", real.shape);
    // Neighbours of the peak lose by 1000; the scaled real logits stay far below that.
    Var peak = f.op("mul", {{"x", f.op("mul", {{"x", distance}, {"y", distance}}, "fp32", real.shape)}, {"y", lit::f32(-1000.0)}}, "fp32",
                    real.shape);
    return f.op("add", {{"x", peak}, {"y", scaled(f, real, 1e-6)}}, "fp32", real.shape);
}

/// Joint network: encoder and decoder projections, ReLU, and the output
/// layer over the token and duration classes. Inputs `encoder_step` [1, E]
/// and `decoder_step` [1, H]; output `logits` [1, classes]; weights and the
/// tensors between the casts of inputs and output of `dtype`.
inline void writeJointNetwork(const fs::path& dir, int64_t encoderWidth, int64_t hidden, int64_t classes,
                              WeightStorage storage = WeightStorage::floats, const std::string& dtype = "fp32") {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var logits = jointLogits(f, w, f.input("encoder_step", "fp32", {1, encoderWidth}), f.input("decoder_step", "fp32", {1, hidden}),
                             classes, storage, dtype);
    if (dtype == "fp32") f.output(f.op("identity", {{"x", logits}}, "fp32", {1, classes}, "logits"));
    else f.output(castTo(f, logits, "fp32", "logits"));
    model.write(dir);
}

/// How the recogniser's joint decision model is shaped: `tokens` token
/// classes (the last one the blank) and `durations` duration classes.
/// `blankBias` is added to the blank's logit and `durationBias` to that of
/// the one-frame duration, so that random weights decode like speech: the
/// blank wins about two steps in three, and most steps move one frame.
struct JointDecisionShape {
    int64_t encoderWidth = 1024, hidden = 640, tokens = 8193, durations = 5;
    double blankBias = 0.0, durationBias = 0.0;
    WeightStorage storage = WeightStorage::floats;
    std::string dtype = "fp32";
};

/// The joint decision model the TDT decoder runs: inputs `encoder_step`
/// [1, E, 1] and `decoder_step` [1, H, 1]; the joint network's logits, then
/// `token_id` (argmax over the tokens), `token_prob` (its softmax
/// probability) and `duration` (argmax over the durations), each [1, 1, 1].
inline void writeJointDecision(const fs::path& dir, const JointDecisionShape& s) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const int64_t E = s.encoderWidth, H = s.hidden, classes = s.tokens + s.durations;
    Var enc = f.op("reshape", {{"x", f.input("encoder_step", "fp32", {1, E, 1})}, {"shape", lit::ints({1, E})}}, "fp32", {1, E});
    Var dec = f.op("reshape", {{"x", f.input("decoder_step", "fp32", {1, H, 1})}, {"shape", lit::ints({1, H})}}, "fp32", {1, H});
    std::vector<double> bias(static_cast<std::size_t>(classes), 0.0);
    bias[static_cast<std::size_t>(s.tokens - 1)] = s.blankBias;
    bias[static_cast<std::size_t>(s.tokens + 1)] = s.durationBias;
    Var logits = castTo(f, jointLogits(f, w, enc, dec, classes, s.storage, s.dtype, bias), "fp32");
    Var tokens = slice(f, logits, {0, 0}, {1, s.tokens});
    Var durations = slice(f, logits, {0, s.tokens}, {1, classes});
    auto scalar = [&](const Var& v, const std::string& name) {
        f.output(f.op("reshape", {{"x", v}, {"shape", lit::ints({1, 1, 1})}}, v.dtype, {1, 1, 1}, name));
    };
    auto argmax = [&](const Var& v) {
        return f.op("reduce_argmax", {{"x", v}, {"axis", lit::i32(-1)}, {"keep_dims", lit::boolean(true)}}, "int32", {1, 1});
    };
    scalar(argmax(tokens), "token_id");
    Var probabilities = f.op("softmax", {{"x", tokens}, {"axis", lit::i32(-1)}}, "fp32", tokens.shape);
    scalar(f.op("reduce_max", {{"x", probabilities}, {"axes", lit::ints({-1})}, {"keep_dims", lit::boolean(true)}}, "fp32", {1, 1}), "token_prob");
    scalar(argmax(durations), "duration");
    model.write(dir);
}

/// A memory figure of this process (bytes) from /proc/self/status.
inline int64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == field) {
            int64_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        std::getline(status, key);
    }
    return 0;
}

/// Peak resident memory since the last `resetPeakMemory` (bytes).
inline int64_t peakResidentBytes() { return statusBytes("VmHWM:"); }

/// Heap memory in use now (bytes): what a loaded model holds, whatever
/// the allocator reuses from models freed before. The runtime's large
/// blocks are mappings of their own, outside the C heap's statistics.
inline int64_t heapBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd + coreml::mil::Buffer::mappedBytes());
}

/// A decoder-step model loaded for one thread, and the heap memory it holds.
struct StepModel {
    std::shared_ptr<coreml::MLModel> model;
    int64_t heapBytes = 0;
};

inline StepModel loadStepModel(const fs::path& dir, bool quantizedActivations) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 1;
    configuration->quantizedActivations = quantizedActivations;
    const int64_t before = heapBytesInUse();
    auto model = coreml::MLModel::load(dir, configuration);
    return {std::move(model), heapBytesInUse() - before};
}

/// max |a - b| / max |b| over two arrays of one shape.
inline double relativeDifference(const coreml::MLMultiArray& a, const coreml::MLMultiArray& b) {
    double difference = 0, largest = 0;
    for (int64_t i = 0; i < b.count(); ++i) {
        difference = std::max(difference, std::abs(a.value(i) - b.value(i)));
        largest = std::max(largest, std::abs(b.value(i)));
    }
    return largest > 0 ? difference / largest : difference;
}

/// Resets the kernel's peak-resident-memory mark of this process.
inline void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace speechbench
