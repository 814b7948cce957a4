// The runtime's convolutions on the shapes of a speech vocoder (an iSTFTNet
// generator of the 82M-parameter synthesis model): its residual blocks'
// dilated convolutions at 20 and 120 steps per acoustic frame, a decoder
// block's wide convolution at the frame rate, and the two upsampling
// transposed convolutions, for about 12 s of audio (486 frames). One op per
// model, constant weights, on one thread and on the model's pool of 8; and
// the last two upsamplings of a HiFi-GAN generator (the StyleTTS2 decoder's);
// a speech encoder's two pointwise convolutions; and the 2-D convolutions of
// the speaker-embedding ResNet. Reports GFLOP/s (2 per multiply-add of the
// direct sum).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

namespace {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

struct ConvShape {
    const char* name;
    bool transposed;
    int64_t in, out, length, kernel, stride, dilation, groups;
};

constexpr ConvShape kShapes[] = {
    {"res128_k11_d5", false, 128, 128, 58321, 11, 1, 5, 1},
    {"res128_k3", false, 128, 128, 58321, 3, 1, 1, 1},
    {"res256_k7_d3", false, 256, 256, 9720, 7, 1, 3, 1},
    {"decode1090_k3", false, 1090, 1024, 486, 3, 1, 1, 1},
    {"post128_k7_to22", false, 128, 22, 58321, 7, 1, 1, 1},
    {"up512_k20_s10", true, 512, 256, 972, 20, 10, 1, 1},
    {"up256_k12_s6", true, 256, 128, 9720, 12, 6, 1, 1},
    {"up_depthwise1090_k3_s2", true, 1090, 1090, 486, 3, 2, 1, 1090},
    // A HiFi-GAN generator's last two upsamplings (about 10.5 s of audio at 24 kHz).
    {"up128_k6_s3", true, 128, 64, 42000, 6, 3, 1, 1},
    {"up64_k4_s2", true, 64, 32, 126000, 4, 2, 1, 1},
    // A speech encoder's convolution module over a 15 s window (188 frames):
    // the pointwise convolution before the GLU and the one after the depthwise.
    {"pointwise1024_to2048", false, 1024, 2048, 188, 1, 1, 1, 1},
    {"pointwise1024", false, 1024, 1024, 188, 1, 1, 1, 1},
};

int64_t outputLength(const ConvShape& s) {
    return s.transposed ? s.length * s.stride : s.length;  // the padding below keeps or multiplies the length
}

double flops(const ConvShape& s) {
    const double taps = static_cast<double>(s.in / s.groups * s.kernel);
    const double positions = static_cast<double>(s.transposed ? s.length : outputLength(s));
    return 2.0 * taps * static_cast<double>(s.transposed ? s.out : s.out) * positions;
}

void ConvolutionOp(benchmark::State& state) {
    const ConvShape& s = kShapes[state.range(0)];
    const int threads = static_cast<int>(state.range(1));
    speechbench::Weights w;
    const auto build = [&](const std::filesystem::path& dir) {
        ModelBuilder model;
        auto& f = model.function();
        Var x = f.input("x", "fp32", {1, s.in, s.length});
        // Transposed: (k − stride) cropped; else "same" padding of (k − 1)·d / 2 a side.
        const int64_t crop = (s.kernel - s.stride) / 2, pad = s.dilation * (s.kernel - 1) / 2;
        const std::vector<int64_t> weightShape = s.transposed ? std::vector<int64_t>{s.in, s.out / s.groups, s.kernel}
                                                              : std::vector<int64_t>{s.out, s.in / s.groups, s.kernel};
        f.output(f.op(s.transposed ? "conv_transpose" : "conv",
                      {{"x", x},
                       {"weight", f.constant("fp32", weightShape, w.uniform(s.out * (s.in / s.groups) * s.kernel, 0.05))},
                       {"bias", f.constant("fp32", {s.out}, w.uniform(s.out, 0.02))},
                       {"strides", lit::ints({s.stride})},
                       {"dilations", lit::ints({s.dilation})},
                       {"groups", lit::i32(static_cast<int32_t>(s.groups))},
                       {"pad_type", lit::str("custom")},
                       {"pad", lit::ints(s.transposed ? std::vector<int64_t>{crop, s.kernel - s.stride - crop} : std::vector<int64_t>{pad, pad})}},
                      "fp32", {1, s.out, outputLength(s)}, "y"));
        model.write(dir);
    };
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = threads;
    const auto model = speechbench::loadWrittenModel("conv", build, configuration);
    coreml::MLDictionaryFeatureProvider inputs;
    std::vector<float> x(static_cast<std::size_t>(s.in * s.length));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i * 7919 % 2001) - 1000) / 1000.0f;
    inputs.set("x", coreml::MLMultiArray::fromValues({1, s.in, s.length}, coreml::MLMultiArrayDataType::float32, x));
    model->prediction(inputs);  // the frame's buffers
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["GFLOPs"] = benchmark::Counter(flops(s) * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(s.name);
}
BENCHMARK(ConvolutionOp)
    ->ArgNames({"shape", "threads"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(std::size(kShapes)) - 1, 1), {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// The 2-D convolutions of the speaker-embedding ResNet34 over [batch, 1, 80
/// mel bands, 998 frames] (widths 32, 64, 128, 256; the first conv of each
/// later stage and its 1x1 shortcut at stride 2), with the ReLU, or the
/// residual add and ReLU, that follow them in the network; batch 1 (an
/// offline window) and 3 (the streaming model's batch).
struct PlaneShape {
    const char* name;
    int64_t in, out, height, width, kernel, stride;
    bool residual;  // followed by add(·, shortcut) and ReLU, else by ReLU alone
};

constexpr PlaneShape kPlaneShapes[] = {
    {"stem1_32", 1, 32, 80, 998, 3, 1, false},
    {"s1_32_relu", 32, 32, 80, 998, 3, 1, false},
    {"s1_32_add_relu", 32, 32, 80, 998, 3, 1, true},
    {"s2_down32_64", 32, 64, 80, 998, 3, 2, false},
    {"s2_shortcut32_64", 32, 64, 80, 998, 1, 2, false},
    {"s2_64", 64, 64, 40, 499, 3, 1, true},
    {"s3_down64_128", 64, 128, 40, 499, 3, 2, false},
    {"s3_128", 128, 128, 20, 250, 3, 1, true},
    {"s4_down128_256", 128, 256, 20, 250, 3, 2, false},
    {"s4_256", 256, 256, 10, 125, 3, 1, true},
};

void PlaneConvolutionOp(benchmark::State& state) {
    const PlaneShape& s = kPlaneShapes[state.range(0)];
    const int64_t batch = state.range(1);
    const int threads = static_cast<int>(state.range(2));
    const int64_t pad = s.kernel / 2, oh = (s.height - 1) / s.stride + 1, ow = (s.width - 1) / s.stride + 1;
    const std::vector<int64_t> outShape = {batch, s.out, oh, ow};
    speechbench::Weights w;
    const auto build = [&](const std::filesystem::path& dir) {
        ModelBuilder model;
        auto& f = model.function();
        Var x = f.input("x", "fp32", {batch, s.in, s.height, s.width});
        Var y = f.op("conv",
                     {{"x", x},
                      {"weight", f.constant("fp32", {s.out, s.in, s.kernel, s.kernel}, w.uniform(s.out * s.in * s.kernel * s.kernel, 0.05))},
                      {"bias", f.constant("fp32", {s.out}, w.uniform(s.out, 0.02))},
                      {"strides", lit::ints({s.stride, s.stride})},
                      {"dilations", lit::ints({1, 1})},
                      {"groups", lit::i32(1)},
                      {"pad_type", lit::str("custom")},
                      {"pad", lit::ints({pad, pad, pad, pad})}},
                     "fp32", outShape);
        if (s.residual) y = f.op("add", {{"x", y}, {"y", f.input("shortcut", "fp32", outShape)}}, "fp32", outShape);
        f.output(f.op("relu", {{"x", y}}, "fp32", outShape, "y"));
        model.write(dir);
    };
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = threads;
    const auto model = speechbench::loadWrittenModel("plane", build, configuration);
    coreml::MLDictionaryFeatureProvider inputs;
    const auto values = [](int64_t n) {
        std::vector<float> v(static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(static_cast<int>(i * 7919 % 2001) - 1000) / 1000.0f;
        return v;
    };
    inputs.set("x", coreml::MLMultiArray::fromValues({batch, s.in, s.height, s.width}, coreml::MLMultiArrayDataType::float32,
                                                     values(batch * s.in * s.height * s.width)));
    if (s.residual) inputs.set("shortcut", coreml::MLMultiArray::fromValues(outShape, coreml::MLMultiArrayDataType::float32, values(batch * s.out * oh * ow)));
    model->prediction(inputs);  // the frame's buffers
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    const double flops = 2.0 * static_cast<double>(batch * s.out * oh * ow * s.in * s.kernel * s.kernel);
    state.counters["GFLOPs"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
    state.SetLabel(s.name);
}
BENCHMARK(PlaneConvolutionOp)
    ->ArgNames({"shape", "batch", "threads"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(std::size(kPlaneShapes)) - 1, 1), {1, 3}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
