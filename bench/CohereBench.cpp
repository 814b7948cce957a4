// The Cohere recognizer's own work: log-mel features of one 35 s window, and the host side of a full decoder run
// (108 steps of masks, 16384 half-precision scores, penalty, n-gram ban and arg-max) over a decoder that returns
// ready arrays.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "Ostrelline/Engines/Cohere/CoherePipeline.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ostrelline::CohereMelSpectrogram;
using ostrelline::CoherePipeline;

constexpr int rate = 16000;

std::vector<float> window() {
    // 35 s at 16000 samples per second is 560000 samples.
    std::vector<float> x(560000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 2400 * t));
    }
    return x;
}

void BM_CohereMel_35sWindow(benchmark::State& state) {
    const auto audio = window();
    const CohereMelSpectrogram mel(
        CohereMelSpectrogram::Config{rate, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-8f, 1e-5f});
    for (auto _ : state) {
        auto output = mel.compute(audio);
        // Fitting to 3500 frames is timed along with the features. Only the mel member is handed
        // over by the move; validFrames stays readable in the same call.
        auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(output.mel), output.validFrames, 3500);
        benchmark::DoNotOptimize(fitted.first.data());
    }
    // Each iteration covers 35 s of audio, so the rate is seconds of audio per second of wall
    // time.
    state.counters["realTimeFactor"] =
        benchmark::Counter(35.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CohereMel_35sWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A decoder whose outputs are made once: scores that never end the run, and one cache array per name.
class ReadyDecoder : public velmora::testsupport::ScriptedModelBase {
public:
    ReadyDecoder() {
        std::vector<float> scores(16384);
        // Scores lie between 0 and 9.99 and repeat every 1000 ids; id 1 gets 7919 % 1000 / 100 =
        // 9.19.
        for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = static_cast<float>((i * 7919) % 1000) / 100.0f;
        // The formula would give id 3 a score of 7.57; -1 puts it below all the others, so that it
        // does not win the arg-max and end the run.
        scores[3] = -1.0f;
        outputs_ = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        outputs_->set("logits", MLMultiArray::fromValues({1, 1, 16384}, MLMultiArrayDataType::float16, scores));
        // Makes 16 arrays, a key and a value cache for each index, named from k_cache_0_out to
        // v_cache_7_out.
        for (int i = 0; i < 8; ++i) {
            for (const char* kind : {"k_cache_", "v_cache_"}) {
                outputs_->set(kind + std::to_string(i) + "_out",
                              MLMultiArray::make({1, 8, 108, 128}, MLMultiArrayDataType::float16));
            }
        }
    }

protected:
    // Ignores its inputs and hands out the same shared provider each time, so a call costs little
    // more than a pointer copy.
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider&, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        return outputs_;
    }

private:
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> outputs_;
};

void BM_CohereDecoderLoop_108Steps(benchmark::State& state) {
    ReadyDecoder decoder;
    // The decoder never reads its inputs, so the contents of this array cannot change the scores
    // it returns.
    const auto hidden = MLMultiArray::make({1, 438, 1024}, MLMultiArrayDataType::float16);
    for (auto _ : state) {
        auto tokens = CoherePipeline::decodeCacheExternal(hidden, 438, ostrelline::CohereAsrConfig::Language::english,
                                                          200, 1.1f, 3, decoder, true);
        benchmark::DoNotOptimize(tokens.data());
    }
}
BENCHMARK(BM_CohereDecoderLoop_108Steps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
