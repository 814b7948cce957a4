// The model runtime on one prediction-network step (token embedding and a
// 2-layer LSTM of width 640) on one thread: the recurrent part of transducer
// decoding, run once per emitted token. Variants: fp32 weights, fp16
// weights with fp16 tensors between casts of the fp32 inputs and outputs,
// int8 weights (per-row scales) and int4 weights (a scale per row, or per row
// and block of 32 inputs; packed two per byte) through the exact and the 8-bit-activation
// kernels. `model_MB` is the resident memory the loaded model added.

#include <benchmark/benchmark.h>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::mil::ops::Int8Products;
using speechbench::WeightStorage;

constexpr int64_t kVocabulary = 8193, kHidden = 640;

void PredictionNetworkStep(benchmark::State& state, WeightStorage storage, Int8Products products, const std::string& dtype = "fp32") {
    std::string name = "prediction-network-640" + speechbench::storageSuffix(storage);
    if (dtype != "fp32") name += "-" + dtype;
    speechbench::PredictionNetworkShape shape;
    shape.dtype = dtype;
    const auto dir = speechbench::cachedModel(
        name, [&](const auto& d) { speechbench::writePredictionNetwork(d, kVocabulary, kHidden, storage, shape); });
    const auto [model, loaded] = speechbench::loadStepModel(dir, products == Int8Products::dynamicActivations);
    auto h = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto c = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    coreml::MLDictionaryFeatureProvider inputs{{"targets", token}, {"h_in", h}, {"c_in", c}};
    if (products == Int8Products::dynamicActivations) {
        // The 8-bit activations' error against the exact kernel: 30 steps
        // with the states fed back, the worst output relative to its range.
        const auto exact = speechbench::loadStepModel(dir, false).model;
        auto output = [](const auto& outputs, const char* name) { return outputs->featureValue(name)->multiArrayValue(); };
        coreml::MLDictionaryFeatureProvider fast{{"targets", token}, {"h_in", h}, {"c_in", c}}, reference = fast;
        double worst = 0;
        for (int32_t step = 0; step < 30; ++step) {
            token->setValue(0, (step * 331) % static_cast<int32_t>(kVocabulary));
            auto a = model->prediction(fast), b = exact->prediction(reference);
            for (const char* name : {"decoder", "h_out", "c_out"}) worst = std::max(worst, speechbench::relativeDifference(*output(a, name), *output(b, name)));
            fast = coreml::MLDictionaryFeatureProvider{{"targets", token}, {"h_in", output(a, "h_out")}, {"c_in", output(a, "c_out")}};
            reference = coreml::MLDictionaryFeatureProvider{{"targets", token}, {"h_in", output(b, "h_out")}, {"c_in", output(b, "c_out")}};
        }
        state.counters["error_vs_exact"] = worst;
    }
    int32_t next = 0;
    for (auto _ : state) {
        token->setValue(0, next);
        next = (next + 97) % static_cast<int32_t>(kVocabulary);
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
    state.counters["s_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["model_MB"] = static_cast<double>(loaded) / 1e6;
}
BENCHMARK_CAPTURE(PredictionNetworkStep, fp32, WeightStorage::floats, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, fp16, WeightStorage::floats, Int8Products::exact, "fp16")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, int8_exact, WeightStorage::int8, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, int8_vnni, WeightStorage::int8, Int8Products::dynamicActivations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, int4_rows_exact, WeightStorage::int4PerRow, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, int4_rows_vnni, WeightStorage::int4PerRow, Int8Products::dynamicActivations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, int4_exact, WeightStorage::int4, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(PredictionNetworkStep, int4_vnni, WeightStorage::int4, Int8Products::dynamicActivations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
