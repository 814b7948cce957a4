// The model runtime on one prediction-network step (token embedding and a
// 2-layer LSTM of width 640, fp32 weights) on one thread: the recurrent part
// of transducer decoding, run once per emitted token.

#include <benchmark/benchmark.h>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int64_t kVocabulary = 8193, kHidden = 640;

void PredictionNetworkStep(benchmark::State& state) {
    const auto dir = speechbench::cachedModel("prediction-network-640",
                                              [](const auto& d) { speechbench::writePredictionNetwork(d, kVocabulary, kHidden); });
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 1;
    auto model = coreml::MLModel::load(dir, configuration);
    auto h = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto c = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    coreml::MLDictionaryFeatureProvider inputs{{"targets", token}, {"h_in", h}, {"c_in", c}};
    int32_t next = 0;
    for (auto _ : state) {
        token->setValue(0, next);
        next = (next + 97) % static_cast<int32_t>(kVocabulary);
        benchmark::DoNotOptimize(model->prediction(inputs));
    }
    state.counters["s_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(PredictionNetworkStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
