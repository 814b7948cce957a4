// The LS-EEND diarizer on a written stand-in at speech scale with random
// weights: 8 kHz audio, 23 mel bands, the 100 ms step (one output frame of
// ten mel frames, seven frames of context), width 256 with 4 heads, 4
// encoder layers and 2 decoder layers over 4 speaker streams, each layer a
// retention update of its state (kv ← 0.9 kv + k vᵀ) with a feed-forward of
// 1024, every state output bound to its input array.
//
// - LseendStream: 100 ms of audio per iteration through `process`, one
//   thread; `x_realtime` is the audio duration over the time taken (target:
//   at least 50).
// - LseendHour: `processComplete` of one hour, one thread, once.
// - LseendOverhead: the same stream over a model that only writes its bound
//   outputs, so the time is what the diarizer, the feature provider and the
//   timeline spend per chunk (target: at most 50 µs).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDDiarizer.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDModel.hpp"
#include "bench/SpeechModels.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace {

using ostrelline::LSEENDDiarizer;
using ostrelline::LSEENDMetadata;
using ostrelline::LSEENDModel;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace fs = std::filesystem;

LSEENDMetadata standIn() {
    LSEENDMetadata m;
    m.chunkSize = 1;
    m.frameDurationSeconds = 0.1f;
    m.maxSpeakers = 4;
    m.sampleRate = 8000;
    m.maxNspks = 4;
    m.hopLength = 80;
    m.winLength = 200;
    m.nMels = 23;
    m.contextSize = 7;
    m.subsampling = 10;
    m.convDelay = 2;
    m.nUnits = 256;
    m.nHeads = 4;
    m.encNLayers = 4;
    m.decNLayers = 2;
    m.convKernelSize = 15;
    return m;
}

/// One retention layer over `streams` rows of width D: the state slice `kv`
/// [streams × H, dh, dh] becomes 0.9 kv + k vᵀ and is read with q; then a
/// feed-forward. Returns the new rows and appends the new state slice.
Var retentionLayer(FunctionBuilder& f, speechbench::Weights& w, const Var& x, const Var& kv, std::int64_t streams,
                   std::int64_t H, std::int64_t dh, std::vector<Var>& states, std::vector<std::int64_t> stateShape) {
    const std::int64_t D = H * dh, G = streams * H;
    Var n = speechbench::layerNorm(f, w, x, "fp32");
    Var q = speechbench::reshape(f, speechbench::linear(f, w, n, D, D, "fp32"), {G, 1, dh});
    Var k = speechbench::reshape(f, speechbench::linear(f, w, n, D, D, "fp32"), {G, dh, 1});
    Var v = speechbench::reshape(f, speechbench::linear(f, w, n, D, D, "fp32"), {G, 1, dh});
    Var outer = f.op("matmul", {{"x", k}, {"y", v}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                     "fp32", {G, dh, dh});
    Var next = speechbench::add(f, speechbench::scaled(f, kv, 0.9), outer);
    states.push_back(speechbench::reshape(f, next, stateShape));
    Var a = f.op("matmul", {{"x", q}, {"y", next}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                 "fp32", {G, 1, dh});
    Var y = speechbench::add(f, x, speechbench::linear(f, w, speechbench::reshape(f, a, {streams, D}), D, D, "fp32"));
    Var h = f.op("silu", {{"x", speechbench::linear(f, w, speechbench::layerNorm(f, w, y, "fp32"), D, 4 * D, "fp32")}},
                 "fp32", {streams, 4 * D});
    return speechbench::add(f, y, speechbench::linear(f, w, h, 4 * D, D, "fp32"));
}

void writeStandIn(const fs::path& dir) {
    const LSEENDMetadata m = standIn();
    const std::int64_t D = m.nUnits, H = m.nHeads, dh = m.headDim(), S = m.maxNspks, K = m.convKernelSize;
    const std::int64_t E = m.encNLayers, L = m.decNLayers, W = 2 * m.convDelay;
    ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    Var features = f.input("features", "fp32", {1, m.melFrames(), m.nMels});
    Var encKv = f.input("enc_kv", "fp32", {E, 1, H, dh, dh});
    Var encScale = f.input("enc_scale", "fp32", {E, 1});
    Var encConv = f.input("enc_conv_cache", "fp32", {E, 1, K, D});
    Var window = f.input("cnn_window", "fp32", {1, D, W});
    Var decKv = f.input("dec_kv", "fp32", {L, S, H, dh, dh});
    Var decScale = f.input("dec_scale", "fp32", {L, 1});
    f.input("valid_mask", "fp32", {m.chunkSize});

    const std::int64_t inputs = m.melFrames() * m.nMels;
    Var x = speechbench::linear(f, w, speechbench::reshape(f, features, {1, inputs}), inputs, D, "fp32");
    std::vector<Var> encStates;
    for (std::int64_t l = 0; l < E; ++l) {
        Var kv = speechbench::reshape(f, speechbench::slice(f, encKv, {l, 0, 0, 0, 0}, {l + 1, 1, H, dh, dh}), {H, dh, dh});
        x = retentionLayer(f, w, x, kv, 1, H, dh, encStates, {1, 1, H, dh, dh});
    }
    f.output(f.op("concat", {{"values", encStates}, {"axis", lit::i32(0)}, {"interleave", lit::boolean(false)}}, "fp32",
                  {E, 1, H, dh, dh}, "enc_kv_new"));
    f.output(f.op("add", {{"x", speechbench::scaled(f, encScale, 0.9)}, {"y", lit::f32(0.1)}}, "fp32", {E, 1}, "enc_scale_new"));
    Var frame = f.op("add", {{"x", f.constant("fp32", {E, 1, 1, D}, std::vector<double>(static_cast<std::size_t>(E * D), 0.0))},
                             {"y", speechbench::reshape(f, x, {1, 1, 1, D})}},
                     "fp32", {E, 1, 1, D});
    f.output(f.op("concat", {{"values", std::vector<Var>{speechbench::slice(f, encConv, {0, 0, 1, 0}, {E, 1, K, D}), frame}},
                             {"axis", lit::i32(2)}, {"interleave", lit::boolean(false)}},
                  "fp32", {E, 1, K, D}, "enc_conv_cache_new"));
    f.output(f.op("concat", {{"values", std::vector<Var>{speechbench::slice(f, window, {0, 0, 1}, {1, D, W}),
                                                       speechbench::reshape(f, x, {1, D, 1})}},
                             {"axis", lit::i32(2)}, {"interleave", lit::boolean(false)}},
                  "fp32", {1, D, W}, "cnn_window_new"));

    Var h = f.op("add", {{"x", f.constant("fp32", {S, D}, w.uniform(S * D, 0.1))}, {"y", x}}, "fp32", {S, D});
    std::vector<Var> decStates;
    for (std::int64_t l = 0; l < L; ++l) {
        Var kv = speechbench::reshape(f, speechbench::slice(f, decKv, {l, 0, 0, 0, 0}, {l + 1, S, H, dh, dh}), {S * H, dh, dh});
        h = retentionLayer(f, w, h, kv, S, H, dh, decStates, {1, S, H, dh, dh});
    }
    f.output(f.op("concat", {{"values", decStates}, {"axis", lit::i32(0)}, {"interleave", lit::boolean(false)}}, "fp32",
                  {L, S, H, dh, dh}, "dec_kv_new"));
    f.output(f.op("add", {{"x", speechbench::scaled(f, decScale, 0.9)}, {"y", lit::f32(0.1)}}, "fp32", {L, 1}, "dec_scale_new"));
    Var logits = speechbench::linear(f, w, h, D, 1, "fp32");
    f.output(f.op("sigmoid", {{"x", speechbench::reshape(f, logits, {1, m.chunkSize, m.maxSpeakers})}}, "fp32",
                  {1, m.chunkSize, m.maxSpeakers}, "probs"));
    model.setUserDefined("config", m.encode());
    model.write(dir);
}

std::shared_ptr<LSEENDModel> standInModel() {
    const fs::path dir = speechbench::cachedModel("lseend-8k-256", writeStandIn);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 1;
    return std::make_shared<LSEENDModel>(coreml::MLModel::load(dir, configuration));
}

/// A model whose outputs are already in their bound arrays: it runs nothing.
class BoundOutputsOnly : public velmora::testsupport::ScriptedModelBase {
public:
    BoundOutputsOnly() : ScriptedModelBase(description()) {}

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider&, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        return std::make_shared<coreml::MLDictionaryFeatureProvider>();
    }

private:
    static coreml::MLModelDescription description() {
        coreml::MLModelDescription d;
        d.metadata.creatorDefined["config"] = standIn().encode();
        return d;
    }
};

std::vector<float> noise(std::size_t count) {
    speechbench::Weights w;
    const auto values = w.uniform(static_cast<std::int64_t>(count), 0.2);
    return {values.begin(), values.end()};
}

void stream(benchmark::State& state, const std::shared_ptr<LSEENDModel>& model) {
    LSEENDDiarizer diarizer(model);
    const std::vector<float> step = noise(800);  // 100 ms
    diarizer.process(noise(8000), std::nullopt);
    std::int64_t chunks = 0;
    for (auto _ : state) {
        const auto update = diarizer.process(step, std::nullopt);
        chunks += update ? update->chunkResult.finalizedFrameCount : 0;
        if (diarizer.timeline()->numFinalizedFrames() > 20000) {
            state.PauseTiming();
            diarizer.reset();
            diarizer.process(noise(8000), std::nullopt);
            state.ResumeTiming();
        }
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["x_realtime"] = benchmark::Counter(0.1 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void LseendStream(benchmark::State& state) { stream(state, standInModel()); }
BENCHMARK(LseendStream)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

void LseendOverhead(benchmark::State& state) {
    stream(state, std::make_shared<LSEENDModel>(std::make_shared<BoundOutputsOnly>()));
}
BENCHMARK(LseendOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void LseendHour(benchmark::State& state) {
    const auto model = standInModel();
    LSEENDDiarizer diarizer(model);
    const std::vector<float> hour = noise(3600 * 8000);
    for (auto _ : state) diarizer.processComplete(hour, std::nullopt, std::nullopt, true, {});
    state.counters["frames"] = static_cast<double>(diarizer.numFramesProcessed());
    state.counters["x_realtime"] = benchmark::Counter(3600.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(LseendHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
