// The model runtime on one joint-network step (encoder and decoder
// projections to 640, ReLU, output layer over 8198 token and duration
// classes, fp32 weights) on one thread: run for every decoding step.

#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr int64_t kEncoderWidth = 1024, kHidden = 640, kClasses = 8198;

void JointStep(benchmark::State& state) {
    const auto dir = speechbench::cachedModel("joint-network-8198",
                                              [](const auto& d) { speechbench::writeJointNetwork(d, kEncoderWidth, kHidden, kClasses); });
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 1;
    auto model = coreml::MLModel::load(dir, configuration);
    auto encoder = MLMultiArray::make({1, kEncoderWidth}, MLMultiArrayDataType::float32);
    auto decoder = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < kEncoderWidth; ++i) encoder->setValue(i, std::sin(0.1 * static_cast<double>(i)));
    for (int64_t i = 0; i < kHidden; ++i) decoder->setValue(i, std::cos(0.1 * static_cast<double>(i)));
    coreml::MLDictionaryFeatureProvider inputs{{"encoder_step", encoder}, {"decoder_step", decoder}};
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs));
    state.counters["s_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(JointStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
