// The model runtime on one joint-network step (encoder and decoder
// projections to 640, ReLU, output layer over 8198 token and duration
// classes) on one thread: run for every decoding step. Variants: fp32
// weights, fp16 weights with fp16 tensors between casts of the fp32 inputs
// and output, int8 weights (per-row scales) and int4 weights (a scale per
// row, or per row and block of 32 inputs; packed two per byte) through the exact and the
// 8-bit-activation kernels. `model_MB` is the resident memory the loaded
// model added.

#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::mil::ops::Int8Products;
using speechbench::WeightStorage;

constexpr int64_t kEncoderWidth = 1024, kHidden = 640, kClasses = 8198;

void JointStep(benchmark::State& state, WeightStorage storage, Int8Products products, const std::string& dtype = "fp32") {
    std::string name = "joint-network-8198" + speechbench::storageSuffix(storage);
    if (dtype != "fp32") name += "-" + dtype;
    const auto dir = speechbench::cachedModel(
        name, [&](const auto& d) { speechbench::writeJointNetwork(d, kEncoderWidth, kHidden, kClasses, storage, dtype); });
    const auto [model, loaded] = speechbench::loadStepModel(dir, products == Int8Products::dynamicActivations);
    auto encoder = MLMultiArray::make({1, kEncoderWidth}, MLMultiArrayDataType::float32);
    auto decoder = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < kEncoderWidth; ++i) encoder->setValue(i, std::sin(0.1 * static_cast<double>(i)));
    for (int64_t i = 0; i < kHidden; ++i) decoder->setValue(i, std::cos(0.1 * static_cast<double>(i)));
    coreml::MLDictionaryFeatureProvider inputs{{"encoder_step", encoder}, {"decoder_step", decoder}};
    if (products == Int8Products::dynamicActivations) {
        // The 8-bit activations' error against the exact kernel, and whether
        // the best class stays the same.
        const auto exact = speechbench::loadStepModel(dir, false).model;
        auto logits = [&](coreml::MLModel& m) { return m.prediction(inputs)->featureValue("logits")->multiArrayValue(); };
        const auto a = logits(*model), b = logits(*exact);
        auto best = [](const MLMultiArray& v) {
            int64_t k = 0;
            for (int64_t i = 1; i < v.count(); ++i)
                if (v.value(i) > v.value(k)) k = i;
            return k;
        };
        state.counters["error_vs_exact"] = speechbench::relativeDifference(*a, *b);
        state.counters["same_best_class"] = best(*a) == best(*b) ? 1 : 0;
    }
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["s_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["model_MB"] = static_cast<double>(loaded) / 1e6;
}
BENCHMARK_CAPTURE(JointStep, fp32, WeightStorage::floats, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, fp16, WeightStorage::floats, Int8Products::exact, "fp16")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, int8_exact, WeightStorage::int8, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, int8_vnni, WeightStorage::int8, Int8Products::dynamicActivations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, int4_rows_exact, WeightStorage::int4PerRow, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, int4_rows_vnni, WeightStorage::int4PerRow, Int8Products::dynamicActivations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, int4_exact, WeightStorage::int4, Int8Products::exact)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(JointStep, int4_vnni, WeightStorage::int4, Int8Products::dynamicActivations)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
