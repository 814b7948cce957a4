// NeuTTS language-model steps on model directories with the engine's cache
// layout and random fp16 weights: 28 layers of 1024 wide (8 query heads and
// 4 key/value heads of 128, a 4096-wide gated MLP), a 2048-position cache per
// layer held in the state buffers "kv_k_<i>"/"kv_v_<i>", an embedding and
// head over the whole vocabulary (a byte-level BPE text vocabulary of 151,669
// tokens followed by the 65,536 speech tokens: about 1.3 GB of weights read
// per step). Figures: one decode step at position 1500 with the top-k draw
// of the next token from its scores (tokens per second against the 50 codes
// per second of real time, and the bytes it must read per second), the 28
// layers' cache updates and attention of such a step alone, the 768-token
// prefill, and the copy of the prefill's caches into a decode state. Each
// directory is written under the benchmark's own temporary folder and
// removed when it ends (about 1 GB at a time).

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/SplitMix64.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsSynthesizer.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using speechbench::FunctionBuilder;
using speechbench::ModelBuilder;
using speechbench::Var;
using speechbench::Weights;
namespace lit = speechbench::lit;
namespace fs = std::filesystem;
namespace constants = ostrelline::NeuTtsConstants;

constexpr int64_t kWidth = 1024, kHeads = 8, kKvHeads = constants::kvHeads, kHeadDim = constants::headDim;
constexpr int64_t kTextTokens = 151669, kVocab = kTextTokens + constants::codebookSize;
constexpr int64_t kMlp = 4096, kContext = constants::maxContext, kLayers = constants::layerCount;
constexpr int64_t kPrompt = constants::prefillLength;
constexpr int64_t kGroup = kHeads / kKvHeads;
const std::string kType = "fp16";

Var weight(FunctionBuilder& f, Weights& w, int64_t rows, int64_t cols) {
    return f.constant(kType, {rows, cols}, w.uniform(rows * cols, 1.0 / std::sqrt(static_cast<double>(cols))));
}

Var project(FunctionBuilder& f, Weights& w, const Var& x, int64_t out) {
    std::vector<int64_t> shape = x.shape;
    const int64_t in = shape.back();
    shape.back() = out;
    return f.op("linear", {{"x", x}, {"weight", weight(f, w, out, in)}}, kType, shape);
}

Var rmsNorm(FunctionBuilder& f, const Var& x) {
    std::vector<int64_t> reduced = x.shape;
    reduced.back() = 1;
    Var square = f.op("mul", {{"x", x}, {"y", x}}, kType, x.shape);
    Var mean = f.op("reduce_mean", {{"x", square}, {"axes", lit::ints({-1})}, {"keep_dims", lit::boolean(true)}}, kType, reduced);
    Var scale = f.op("rsqrt", {{"x", f.op("add", {{"x", mean}, {"y", lit::f16(1e-5)}}, kType, reduced)}}, kType, reduced);
    Var gamma = f.constant(kType, {x.shape.back()}, std::vector<double>(static_cast<std::size_t>(x.shape.back()), 1.0));
    return f.op("mul", {{"x", f.op("mul", {{"x", x}, {"y", scale}}, kType, x.shape)}, {"y", gamma}}, kType, x.shape);
}

Var mlp(FunctionBuilder& f, Weights& w, const Var& x) {
    Var h = rmsNorm(f, x);
    Var gate = f.op("silu", {{"x", project(f, w, h, kMlp)}}, kType, {x.shape[0], x.shape[1], kMlp});
    Var up = project(f, w, h, kMlp);
    Var down = project(f, w, f.op("mul", {{"x", gate}, {"y", up}}, kType, gate.shape), kWidth);
    return f.op("add", {{"x", x}, {"y", down}}, kType, x.shape);
}

Var logitsOf(FunctionBuilder& f, Weights& w, const Var& last) { return project(f, w, rmsNorm(f, last), kVocab); }

/// What every layer's cache step shares: the row "cur_len" writes (begin and
/// end of the slice) and the mask of the positions up to it.
struct CacheStep {
    Var begin, end, mask;
};

CacheStep cacheStep(FunctionBuilder& f, const Var& position) {
    Var begin = f.op("concat", {{"values", std::vector<Var>{f.constant("int32", {2}, {0, 0}, "", true), position,
                                                            f.constant("int32", {1}, {0}, "", true)}},
                                {"axis", lit::i32(0)}},
                     "int32", {4});
    Var end = f.op("add", {{"x", begin}, {"y", f.constant("int32", {4}, {1, double(kKvHeads), 1, double(kHeadDim)}, "", true)}},
                   "int32", {4});
    Var positions = f.op("range_1d", {{"start", lit::i32(0)}, {"end", lit::i32(kContext)}, {"step", lit::i32(1)}}, "int32", {kContext});
    Var visible = f.op("less_equal", {{"x", positions}, {"y", position}}, "bool", {kContext});
    return {begin, end, f.op("reshape", {{"x", visible}, {"shape", lit::ints({1, 1, 1, kContext})}}, "bool", {1, 1, 1, kContext})};
}

/// A layer's cache with `row` [1, kvHeads, 1, headDim] written at the step's position.
Var cachedRow(FunctionBuilder& f, const Var& state, const Var& row, const CacheStep& step) {
    const std::vector<int64_t> cacheShape{1, kKvHeads, kContext, kHeadDim};
    Var cache = f.op("read_state", {{"input", state}}, kType, cacheShape);
    Var updated = f.op("slice_update", {{"x", cache}, {"update", row}, {"begin", step.begin}, {"end", step.end}}, kType, cacheShape);
    f.call("write_state", {{"input", state}, {"data", updated}});
    return updated;
}

/// The stateful decoder: one token at "cur_len", its key and value written
/// into the layer's cache row, attention over the positions up to it (the
/// two query heads of a key/value head read its cache together).
void writeDecode(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const std::vector<int64_t> cacheShape{1, kKvHeads, kContext, kHeadDim};
    std::vector<Var> keys, values;
    for (int64_t i = 0; i < kLayers; ++i) {
        keys.push_back(f.state("kv_k_" + std::to_string(i), kType, cacheShape));
        values.push_back(f.state("kv_v_" + std::to_string(i), kType, cacheShape));
    }
    Var ids = f.input("input_ids", "int32", {1, 1});
    Var position = f.input("cur_len", "int32", {1});
    Var x = f.op("gather", {{"x", weight(f, w, kVocab, kWidth)}, {"indices", ids}, {"axis", lit::i32(0)}}, kType, {1, 1, kWidth});
    const CacheStep step = cacheStep(f, position);
    for (int64_t layer = 0; layer < kLayers; ++layer) {
        Var h = rmsNorm(f, x);
        Var q = f.op("reshape", {{"x", project(f, w, h, kWidth)}, {"shape", lit::ints({1, kKvHeads, kGroup, kHeadDim})}}, kType,
                     {1, kKvHeads, kGroup, kHeadDim});
        const auto cached = [&](const Var& state) {
            Var row = f.op("reshape", {{"x", project(f, w, h, kKvHeads * kHeadDim)}, {"shape", lit::ints({1, kKvHeads, 1, kHeadDim})}},
                           kType, {1, kKvHeads, 1, kHeadDim});
            return cachedRow(f, state, row, step);
        };
        Var k = cached(keys[static_cast<std::size_t>(layer)]);
        Var v = cached(values[static_cast<std::size_t>(layer)]);
        Var a = f.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}, {"attn_mask", step.mask}}, kType,
                     {1, kKvHeads, kGroup, kHeadDim});
        a = f.op("reshape", {{"x", a}, {"shape", lit::ints({1, 1, kWidth})}}, kType, {1, 1, kWidth});
        x = f.op("add", {{"x", x}, {"y", project(f, w, a, kWidth)}}, kType, {1, 1, kWidth});
        x = mlp(f, w, x);
    }
    f.output(f.op("identity", {{"x", logitsOf(f, w, x)}}, kType, {1, 1, kVocab}, "logits"));
    model.write(dir);
}

/// The decoder's attention alone: per layer its two caches updated at
/// "cur_len" with the input row and read by one attention of the 8 query
/// heads (each layer's output the next one's query).
void writeAttention(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    const std::vector<int64_t> cacheShape{1, kKvHeads, kContext, kHeadDim}, queryShape{1, kKvHeads, kGroup, kHeadDim};
    Var q = f.input("query", kType, queryShape);
    Var row = f.input("row", kType, {1, kKvHeads, 1, kHeadDim});
    const CacheStep step = cacheStep(f, f.input("cur_len", "int32", {1}));
    for (int64_t layer = 0; layer < kLayers; ++layer) {
        Var k = cachedRow(f, f.state("kv_k_" + std::to_string(layer), kType, cacheShape), row, step);
        Var v = cachedRow(f, f.state("kv_v_" + std::to_string(layer), kType, cacheShape), row, step);
        q = f.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}, {"attn_mask", step.mask}}, kType, queryShape);
    }
    f.output(f.op("identity", {{"x", q}}, kType, queryShape, "attention"));
    model.write(dir);
}

/// The prefill: the 768-token window with causal attention, the scores after
/// position input_len - 1 and every layer's keys and values padded to the
/// 2048-position cache layout.
void writePrefill(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var ids = f.input("input_ids", "int32", {1, kPrompt});
    Var length = f.input("input_len", "int32", {1});
    Var x = f.op("gather", {{"x", weight(f, w, kVocab, kWidth)}, {"indices", ids}, {"axis", lit::i32(0)}}, kType, {1, kPrompt, kWidth});
    Var index = f.op("range_1d", {{"start", lit::i32(0)}, {"end", lit::i32(kPrompt)}, {"step", lit::i32(1)}}, "int32", {kPrompt});
    Var rows = f.op("reshape", {{"x", index}, {"shape", lit::ints({kPrompt, 1})}}, "int32", {kPrompt, 1});
    Var causal = f.op("less_equal", {{"x", index}, {"y", rows}}, "bool", {kPrompt, kPrompt});
    Var mask = f.op("reshape", {{"x", causal}, {"shape", lit::ints({1, 1, kPrompt, kPrompt})}}, "bool", {1, 1, kPrompt, kPrompt});
    const auto heads = [&](const Var& v, int64_t count) {
        Var r = f.op("reshape", {{"x", v}, {"shape", lit::ints({1, kPrompt, count, kHeadDim})}}, kType, {1, kPrompt, count, kHeadDim});
        return f.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, kType, {1, count, kPrompt, kHeadDim});
    };
    const auto repeated = [&](const Var& v) {
        Var r = f.op("reshape", {{"x", v}, {"shape", lit::ints({1, kKvHeads, 1, kPrompt, kHeadDim})}}, kType,
                     {1, kKvHeads, 1, kPrompt, kHeadDim});
        r = f.op("tile", {{"x", r}, {"reps", lit::ints({1, 1, kGroup, 1, 1})}}, kType, {1, kKvHeads, kGroup, kPrompt, kHeadDim});
        return f.op("reshape", {{"x", r}, {"shape", lit::ints({1, kHeads, kPrompt, kHeadDim})}}, kType, {1, kHeads, kPrompt, kHeadDim});
    };
    const auto padded = [&](const Var& v) {
        return f.op("pad", {{"x", v}, {"pad", lit::ints({0, 0, 0, 0, 0, kContext - kPrompt, 0, 0})}, {"mode", lit::str("constant")},
                            {"constant_val", lit::f16(0)}},
                    kType, {1, kKvHeads, kContext, kHeadDim});
    };
    std::vector<Var> keyCaches, valueCaches;
    for (int64_t layer = 0; layer < kLayers; ++layer) {
        Var h = rmsNorm(f, x);
        Var q = heads(project(f, w, h, kWidth), kHeads);
        Var k = heads(project(f, w, h, kKvHeads * kHeadDim), kKvHeads);
        Var v = heads(project(f, w, h, kKvHeads * kHeadDim), kKvHeads);
        keyCaches.push_back(padded(k));
        valueCaches.push_back(padded(v));
        Var a = f.op("scaled_dot_product_attention", {{"query", q}, {"key", repeated(k)}, {"value", repeated(v)}, {"attn_mask", mask}},
                     kType, {1, kHeads, kPrompt, kHeadDim});
        a = f.op("transpose", {{"x", a}, {"perm", lit::ints({0, 2, 1, 3})}}, kType, {1, kPrompt, kHeads, kHeadDim});
        a = f.op("reshape", {{"x", a}, {"shape", lit::ints({1, kPrompt, kWidth})}}, kType, {1, kPrompt, kWidth});
        x = f.op("add", {{"x", x}, {"y", project(f, w, a, kWidth)}}, kType, {1, kPrompt, kWidth});
        x = mlp(f, w, x);
    }
    Var lastIndex = f.op("sub", {{"x", length}, {"y", lit::i32(1)}}, "int32", {1});
    Var last = f.op("gather", {{"x", x}, {"indices", lastIndex}, {"axis", lit::i32(1)}}, kType, {1, 1, kWidth});
    f.output(f.op("identity", {{"x", logitsOf(f, w, last)}}, kType, {1, 1, kVocab}, "logits_last"));
    const std::vector<int64_t> all{kLayers, kKvHeads, kContext, kHeadDim};
    f.output(f.op("concat", {{"values", keyCaches}, {"axis", lit::i32(0)}}, kType, all, "kv_k"));
    f.output(f.op("concat", {{"values", valueCaches}, {"axis", lit::i32(0)}}, kType, all, "kv_v"));
    model.write(dir);
}

std::shared_ptr<MLMultiArray> scalarInt(int64_t rows, int64_t value) {
    auto array = MLMultiArray::make(rows ? std::vector<int64_t>{1, rows} : std::vector<int64_t>{1}, MLMultiArrayDataType::int32);
    array->data<int32_t>()[0] = static_cast<int32_t>(value);
    return array;
}

/// The keys and values a step at position 1500 reads: 1,501 fp16 rows per head and layer.
constexpr double kvBytesAt1500 = 2.0 * kLayers * 2 * kKvHeads * 1501 * kHeadDim;

void BM_NeuTtsDecodeStep(benchmark::State& state) {
    velmora::testsupport::TemporaryDirectory temp("neutts-bench");
    const fs::path dir = temp.path() / "LM-Decode.mlmodelc";
    writeDecode(dir);
    auto model = coreml::MLModel::load(dir);
    fs::remove_all(dir);  // the weights stay mapped once the file is unlinked
    auto decodeState = model->makeState();
    const coreml::MLDictionaryFeatureProvider inputs{{"input_ids", coreml::MLFeatureValue(scalarInt(1, 1234))},
                                                     {"cur_len", coreml::MLFeatureValue(scalarInt(0, 1500))}};
    ostrelline::SplitMix64 rng{7};
    for (auto _ : state) {
        auto outputs = model->prediction(inputs, *decodeState);
        // The draw as the synthesis loop makes it: over the fp16 scores in place.
        benchmark::DoNotOptimize(ostrelline::NeuTtsSynthesizer::sampleTopK(*outputs->featureValue("logits")->multiArrayValue(), constants::topK,
                                                                            constants::temperature, std::nullopt, rng));
    }
    state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 50.0, benchmark::Counter::kIsRate);
    // What the step must read, against the machine's read bandwidth
    // (bench_MemoryBandwidthBench): every weight but the embedding's one row,
    // and the visible positions of every layer's keys and values.
    const double layerWeights = 2.0 * kWidth * kWidth + 2.0 * kKvHeads * kHeadDim * kWidth + 3.0 * kMlp * kWidth;
    const double bytes = 2.0 * (kLayers * layerWeights + static_cast<double>(kVocab) * kWidth) + kvBytesAt1500;
    state.counters["GBps"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NeuTtsDecodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The 28 layers' cache updates and attention of one decode step at position 1500.
void BM_NeuTtsDecodeAttention(benchmark::State& state) {
    velmora::testsupport::TemporaryDirectory temp("neutts-bench");
    const fs::path dir = temp.path() / "Attention.mlmodelc";
    writeAttention(dir);
    auto model = coreml::MLModel::load(dir);
    auto decodeState = model->makeState();
    const auto filled = [](std::vector<int64_t> shape, double scale) {
        auto array = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < array->count(); ++i) array->data<float>()[i] = static_cast<float>(scale * std::sin(0.37 * static_cast<double>(i)));
        return array;
    };
    const coreml::MLDictionaryFeatureProvider inputs{{"query", coreml::MLFeatureValue(filled({1, kKvHeads, kGroup, kHeadDim}, 1.0))},
                                                     {"row", coreml::MLFeatureValue(filled({1, kKvHeads, 1, kHeadDim}, 0.5))},
                                                     {"cur_len", coreml::MLFeatureValue(scalarInt(0, 1500))}};
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(inputs, *decodeState));
    state.counters["GBps"] = benchmark::Counter(kvBytesAt1500 * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NeuTtsDecodeAttention)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NeuTtsPrefill(benchmark::State& state) {
    velmora::testsupport::TemporaryDirectory temp("neutts-bench");
    const fs::path dir = temp.path() / "LM-Prefill.mlmodelc";
    writePrefill(dir);
    auto model = coreml::MLModel::load(dir);
    fs::remove_all(dir);
    auto ids = MLMultiArray::make({1, kPrompt}, MLMultiArrayDataType::int32);
    for (int64_t i = 0; i < kPrompt; ++i) ids->data<int32_t>()[i] = static_cast<int32_t>((i * 7919) % kVocab);
    const coreml::MLDictionaryFeatureProvider inputs{{"input_ids", coreml::MLFeatureValue(ids)},
                                                     {"input_len", coreml::MLFeatureValue(scalarInt(0, kPrompt))}};
    for (auto _ : state) {
        auto outputs = model->prediction(inputs);
        benchmark::DoNotOptimize(outputs);
    }
}
BENCHMARK(BM_NeuTtsPrefill)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The copy of two fp16 prefill caches into the 56 state buffers of one synthesis.
void BM_NeuTtsSeedState(benchmark::State& state) {
    const int64_t total = kLayers * constants::kvElementsPerLayer;
    auto kvK = MLMultiArray::make({total}, MLMultiArrayDataType::float16);
    auto kvV = MLMultiArray::make({total}, MLMultiArrayDataType::float16);
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> buffers;
    for (int64_t i = 0; i < kLayers; ++i) {
        for (const char* prefix : {"kv_k_", "kv_v_"}) {
            buffers.emplace_back(prefix + std::to_string(i),
                                 MLMultiArray::make({1, kKvHeads, kContext, kHeadDim}, MLMultiArrayDataType::float16));
        }
    }
    coreml::MLState decodeState(std::move(buffers));
    for (auto _ : state) ostrelline::NeuTtsSynthesizer::seedState(decodeState, *kvK, *kvV);
}
BENCHMARK(BM_NeuTtsSeedState)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
