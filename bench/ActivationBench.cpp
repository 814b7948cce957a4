// The runtime's element-wise activations, one op per model, beside silu (the
// cheapest of the transcendental ones) on the same sizes: a decoder block's
// 64K elements (in the second cache level) and 4M elements (beyond it), on
// one thread and on the model's pool of 8. Reports GB/s (the bytes the op
// reads and writes). Scores are a smooth ramp over [-12, 12], where every
// function takes both of its branches.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

namespace {

using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

struct ActivationOp {
    const char* name;
    const char* op;
    /// The op's parameters besides x.
    std::vector<std::pair<std::string, testsupport::Lit>> parameters;
};

const std::vector<ActivationOp>& activationOps() {
    static const std::vector<ActivationOp> ops = {
        {"silu", "silu", {}},
        {"sigmoid", "sigmoid", {}},
        {"elu", "elu", {{"alpha", lit::f32(1.0)}}},
        {"gelu_exact", "gelu", {{"mode", lit::str("EXACT")}}},
        {"gelu_tanh", "gelu", {{"mode", lit::str("TANH_APPROXIMATION")}}},
        {"gelu_sigmoid", "gelu", {{"mode", lit::str("SIGMOID_APPROXIMATION")}}},
        {"softplus", "softplus", {}},
        {"tanh", "tanh", {}},
        {"erf", "erf", {}},
        {"softmax_last_axis", "softmax", {{"axis", lit::i32(-1)}}},
        {"softmax_channels", "softmax", {{"axis", lit::i32(1)}}},
        {"log_softmax_last_axis", "log_softmax", {{"axis", lit::i32(-1)}}},
    };
    return ops;
}

/// [1, channels, frames]: 64K and 4M elements.
constexpr int64_t kShapes[][2] = {{512, 128}, {512, 8192}};

void Activation(benchmark::State& state) {
    const ActivationOp& a = activationOps()[static_cast<std::size_t>(state.range(0))];
    const int64_t channels = kShapes[state.range(1)][0], frames = kShapes[state.range(1)][1];
    const int threads = static_cast<int>(state.range(2));
    const std::vector<int64_t> shape = {1, channels, frames};
    const auto build = [&](const std::filesystem::path& dir) {
        ModelBuilder model;
        auto& f = model.function();
        testsupport::Args args = {{"x", f.input("x", "fp32", shape)}};
        for (const auto& [name, value] : a.parameters) args.emplace_back(name, value);
        f.output(f.op(a.op, args, "fp32", shape, "y"));
        model.write(dir);
    };
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = threads;
    const auto model = speechbench::loadWrittenModel(std::string("activation_") + a.name, build, configuration);
    const int64_t n = channels * frames;
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = -12.0f + 24.0f * static_cast<float>(i % 4099) / 4098.0f;
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("x", coreml::MLMultiArray::fromValues(shape, coreml::MLMultiArrayDataType::float32, x));
    model->prediction(inputs);  // the frame's buffers
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["GBps"] = benchmark::Counter(8.0 * static_cast<double>(n) * static_cast<double>(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
    state.SetLabel(std::string(a.name) + " " + std::to_string(n) + " elements");
}
BENCHMARK(Activation)
    ->ArgNames({"op", "size", "threads"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int64_t>(activationOps().size()) - 1, 1), {0, 1}, {1, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
