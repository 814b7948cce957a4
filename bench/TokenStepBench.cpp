// The model runtime on the per-token work of transducer decoding on one
// thread: a prediction-network step (token embedding, 2-layer LSTM of
// width 640) whose output feeds a joint-network step (projections to 640,
// ReLU, output layer over 8198 token and duration classes), as the decoder
// runs them for every emitted token. Variants: fp32 weights, and int4
// weights packed two per byte (a scale per row, or per row and block of 32
// inputs) through the 8-bit-activation kernel. `weights_MB` is what the
// two models' products read per step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using speechbench::WeightStorage;

constexpr int64_t kVocabulary = 8193, kEncoderWidth = 1024, kHidden = 640, kClasses = 8198;

void TokenStep(benchmark::State& state, WeightStorage storage, bool quantizedActivations) {
    const std::string suffix = speechbench::storageSuffix(storage);
    const auto predictionDir = speechbench::cachedModel("prediction-network-640" + suffix, [&](const auto& d) {
        speechbench::writePredictionNetwork(d, kVocabulary, kHidden, storage);
    });
    const auto jointDir = speechbench::cachedModel("joint-network-8198" + suffix, [&](const auto& d) {
        speechbench::writeJointNetwork(d, kEncoderWidth, kHidden, kClasses, storage);
    });
    const auto prediction = speechbench::loadStepModel(predictionDir, quantizedActivations).model;
    const auto joint = speechbench::loadStepModel(jointDir, quantizedActivations).model;
    auto h = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto c = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    auto encoder = MLMultiArray::make({1, kEncoderWidth}, MLMultiArrayDataType::float32);
    auto decoder = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < kEncoderWidth; ++i) encoder->setValue(i, std::sin(0.1 * static_cast<double>(i)));
    coreml::MLDictionaryFeatureProvider predictionInputs{{"targets", token}, {"h_in", h}, {"c_in", c}};
    coreml::MLDictionaryFeatureProvider jointInputs{{"encoder_step", encoder}, {"decoder_step", decoder}};
    int32_t next = 0;
    for (auto _ : state) {
        token->setValue(0, next);
        next = (next + 97) % static_cast<int32_t>(kVocabulary);
        const auto out = prediction->prediction(predictionInputs)->featureValue("decoder")->multiArrayValue();
        std::memcpy(decoder->dataPointer(), out->dataPointer(), kHidden * sizeof(float));
        benchmark::DoNotOptimize(joint->prediction(jointInputs));
    }
    state.counters["s_per_step"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double weights = static_cast<double>(2 * 2 * 4 * kHidden * kHidden + kHidden * (kEncoderWidth + kHidden + kClasses));
    state.counters["weights_MB"] = weights * (storage == WeightStorage::floats ? 4.0 : 0.5) / 1e6;
}
BENCHMARK_CAPTURE(TokenStep, fp32, WeightStorage::floats, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int4_rows_vnni, WeightStorage::int4PerRow, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int4_vnni, WeightStorage::int4, true)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
