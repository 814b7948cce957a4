// The Parakeet EOU streaming engine on speech-scale models with random
// weights:
//
// - EouWindow: one window through the engine (mel features, the
//   cache-aware encoder of 17 conformer blocks of width 512 with the real
//   feature names and cache shapes, and the RNN-T decoding of its frames) on
//   4 threads, per window geometry; `target_ms` is a quarter of the window
//   shift. Encoder weights int8 (per-row scales) or fp32.
// - EouDecoderJointStep: one decoding step (the LSTM prediction network of
//   width 640, then the joint network with its arg-max over 1027 classes)
//   on one thread, with fresh inputs as the decoder makes them; fp32 or
//   int8 weights, the latter also with 8-bit activations.
// The window benchmarks use the same weight storage for all three models.

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ostrelline::StreamingChunkSize;
using ostrelline::StreamingEouAsrManager;
using speechbench::WeightStorage;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace fs = std::filesystem;

constexpr int64_t kBlocks = 17, kWidth = 512, kHeads = 8, kFeedForward = 2048, kKernel = 9;
constexpr int64_t kAttentionCache = 70, kConvolutionCache = 8, kMelBands = 128;
constexpr int64_t kHidden = 640, kClasses = 1027;

Var slice(FunctionBuilder& f, const Var& x, std::vector<int64_t> begin, std::vector<int64_t> end) {
    std::vector<int64_t> shape;
    for (std::size_t i = 0; i < begin.size(); ++i) shape.push_back(end[i] - begin[i]);
    return f.op("slice_by_index", {{"x", x}, {"begin", lit::ints(begin)}, {"end", lit::ints(end)}}, x.dtype, shape);
}

Var reshape(FunctionBuilder& f, const Var& x, std::vector<int64_t> shape) {
    return f.op("reshape", {{"x", x}, {"shape", lit::ints(shape)}}, x.dtype, shape);
}

Var transpose(FunctionBuilder& f, const Var& x, std::vector<int64_t> perm) {
    std::vector<int64_t> shape;
    for (const int64_t axis : perm) shape.push_back(x.shape[static_cast<std::size_t>(axis)]);
    return f.op("transpose", {{"x", x}, {"perm", lit::ints(perm)}}, x.dtype, shape);
}

Var concat(FunctionBuilder& f, const std::vector<Var>& values, int64_t axis) {
    std::vector<int64_t> shape = values[0].shape;
    shape[static_cast<std::size_t>(axis)] = 0;
    for (const auto& v : values) shape[static_cast<std::size_t>(axis)] += v.shape[static_cast<std::size_t>(axis)];
    return f.op("concat", {{"values", values}, {"axis", lit::i32(axis)}, {"interleave", lit::boolean(false)}}, "fp32",
                shape);
}

Var add(FunctionBuilder& f, const Var& a, const Var& b) { return f.op("add", {{"x", a}, {"y", b}}, "fp32", a.shape); }
Var scaled(FunctionBuilder& f, const Var& x, double factor) {
    return f.op("mul", {{"x", x}, {"y", lit::f32(factor)}}, "fp32", x.shape);
}

/// The cache-aware streaming encoder of one window geometry: a strided
/// subsampling convolution over the pre-cache and the window's mel frames,
/// then conformer blocks whose attention also sees the 70 cached frames and
/// whose depthwise convolution continues from the 8 cached columns.
void writeStreamingEncoder(const fs::path& dir, StreamingChunkSize size, WeightStorage storage) {
    ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    const int64_t F = size.melFrames(), P = size.preCacheSize();
    const int64_t sub = size.shiftSamples() / size.validOutputLen() / 160;
    const int64_t T = (P + F) / sub, D = kWidth, H = kHeads, dh = D / H, C = kAttentionCache + T;

    Var mel = f.input("audio_signal", "fp32", {1, kMelBands, F});
    f.input("audio_length", "int32", {1});
    Var pre = f.input("pre_cache", "fp32", {1, kMelBands, P});
    Var channel = f.input("cache_last_channel", "fp32", {kBlocks, 1, kAttentionCache, D});
    Var time = f.input("cache_last_time", "fp32", {kBlocks, 1, D, kConvolutionCache});
    Var length = f.input("cache_last_channel_len", "int32", {1});

    Var frames = concat(f, {pre, mel}, 2);
    auto subsampling = f.constant("fp32", {D, kMelBands, sub}, w.uniform(D * kMelBands * sub, 1.0 / std::sqrt(128.0 * sub)));
    Var x = f.op("conv",
                 {{"x", slice(f, frames, {0, 0, 0}, {1, kMelBands, T * sub})}, {"weight", subsampling},
                  {"strides", lit::ints({sub})}, {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})},
                  {"groups", lit::i32(1)}},
                 "fp32", {1, D, T});
    x = transpose(f, x, {0, 2, 1});

    auto feedForward = [&](const Var& in) {
        Var h = speechbench::linear(f, w, speechbench::layerNorm(f, w, in, "fp32"), D, kFeedForward, "fp32", storage);
        h = f.op("silu", {{"x", h}}, "fp32", h.shape);
        return add(f, in, scaled(f, speechbench::linear(f, w, h, kFeedForward, D, "fp32", storage), 0.5));
    };
    auto heads = [&](const Var& v, int64_t rows) {
        return transpose(f, reshape(f, v, {1, rows, H, dh}), {0, 2, 1, 3});
    };
    std::vector<Var> channels, times;
    for (int64_t b = 0; b < kBlocks; ++b) {
        x = feedForward(x);

        Var n = speechbench::layerNorm(f, w, x, "fp32");
        Var cached = reshape(f, slice(f, channel, {b, 0, 0, 0}, {b + 1, 1, kAttentionCache, D}), {1, kAttentionCache, D});
        Var context = concat(f, {cached, n}, 1);
        channels.push_back(reshape(f, slice(f, context, {0, T, 0}, {1, C, D}), {1, 1, kAttentionCache, D}));
        Var q = heads(speechbench::linear(f, w, n, D, D, "fp32", storage), T);
        Var k = heads(speechbench::linear(f, w, context, D, D, "fp32", storage), C);
        Var v = heads(speechbench::linear(f, w, context, D, D, "fp32", storage), C);
        Var scores = f.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                          "fp32", {1, H, T, C});
        Var p = f.op("softmax", {{"x", scaled(f, scores, 1.0 / std::sqrt(static_cast<double>(dh)))}, {"axis", lit::i32(-1)}},
                     "fp32", {1, H, T, C});
        Var a = f.op("matmul", {{"x", p}, {"y", v}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                     "fp32", {1, H, T, dh});
        a = reshape(f, transpose(f, a, {0, 2, 1, 3}), {1, T, D});
        x = add(f, x, speechbench::linear(f, w, a, D, D, "fp32", storage));

        n = speechbench::layerNorm(f, w, x, "fp32");
        Var glu = speechbench::linear(f, w, n, D, 2 * D, "fp32", storage);
        Var gated = f.op("mul", {{"x", slice(f, glu, {0, 0, 0}, {1, T, D})},
                                 {"y", f.op("sigmoid", {{"x", slice(f, glu, {0, 0, D}, {1, T, 2 * D})}}, "fp32", {1, T, D})}},
                         "fp32", {1, T, D});
        Var column = reshape(f, slice(f, time, {b, 0, 0, 0}, {b + 1, 1, D, kConvolutionCache}), {1, D, kConvolutionCache});
        Var history = concat(f, {column, transpose(f, gated, {0, 2, 1})}, 2);
        times.push_back(reshape(f, slice(f, history, {0, 0, T}, {1, D, T + kConvolutionCache}), {1, 1, D, kConvolutionCache}));
        Var depthwise = f.op("conv",
                             {{"x", slice(f, history, {0, 0, kConvolutionCache + 1 - kKernel}, {1, D, kConvolutionCache + T})},
                              {"weight", f.constant("fp32", {D, 1, kKernel}, w.uniform(D * kKernel, 1.0 / 3.0))},
                              {"bias", f.constant("fp32", {D}, w.uniform(D, 0.02))},
                              {"strides", lit::ints({1})}, {"pad_type", lit::str("valid")},
                              {"dilations", lit::ints({1})}, {"groups", lit::i32(D)}},
                             "fp32", {1, D, T});
        Var c = f.op("silu", {{"x", depthwise}}, "fp32", {1, D, T});
        x = add(f, x, speechbench::linear(f, w, transpose(f, c, {0, 2, 1}), D, D, "fp32", storage));

        x = speechbench::layerNorm(f, w, feedForward(x), "fp32");
    }
    f.output(f.op("transpose", {{"x", x}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, D, T}, "encoded_output"));
    f.output(f.op("identity", {{"x", slice(f, mel, {0, 0, F - P}, {1, kMelBands, F})}}, "fp32", {1, kMelBands, P},
                  "new_pre_cache"));
    f.output(f.op("concat", {{"values", channels}, {"axis", lit::i32(0)}, {"interleave", lit::boolean(false)}}, "fp32",
                  {kBlocks, 1, kAttentionCache, D}, "new_cache_last_channel"));
    f.output(f.op("concat", {{"values", times}, {"axis", lit::i32(0)}, {"interleave", lit::boolean(false)}}, "fp32",
                  {kBlocks, 1, D, kConvolutionCache}, "new_cache_last_time"));
    f.output(f.op("add", {{"x", length}, {"y", lit::i32(static_cast<int>(T))}}, "int32", {1}, "new_cache_last_channel_len"));
    model.write(dir);
}

/// The joint network with its decision: projections of both steps to 640,
/// ReLU, the output layer over 1027 classes and the arg-max as `token_id`.
void writeJointDecision(const fs::path& dir, WeightStorage storage) {
    ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    Var enc = reshape(f, f.input("encoder_step", "fp32", {1, kWidth, 1}), {1, kWidth});
    Var dec = reshape(f, f.input("decoder_step", "fp32", {1, kHidden, 1}), {1, kHidden});
    Var h = f.op("relu",
                 {{"x", add(f, speechbench::linear(f, w, enc, kWidth, kHidden, "fp32", storage),
                            speechbench::linear(f, w, dec, kHidden, kHidden, "fp32", storage))}},
                 "fp32", {1, kHidden});
    Var logits = speechbench::linear(f, w, h, kHidden, kClasses, "fp32", storage);
    f.output(f.op("reduce_argmax", {{"x", logits}, {"axis", lit::i32(-1)}, {"keep_dims", lit::boolean(true)}}, "int32",
                  {1, 1}, "token_id"));
    model.write(dir);
}

const char* suffix(WeightStorage storage) { return storage == WeightStorage::int8 ? "-int8" : "-fp32"; }

fs::path predictionNetwork(WeightStorage storage) {
    return speechbench::cachedModel(std::string("eou-decoder-640") + suffix(storage), [storage](const fs::path& d) {
        speechbench::writePredictionNetwork(d, kClasses, kHidden, storage, {1, true});
    });
}

fs::path jointDecision(WeightStorage storage) {
    return speechbench::cachedModel(std::string("eou-joint-1027") + suffix(storage),
                                    [storage](const fs::path& d) { writeJointDecision(d, storage); });
}

std::shared_ptr<coreml::MLModelConfiguration> threads(int count, bool quantizedActivations = false) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = count;
    configuration->quantizedActivations = quantizedActivations;
    return configuration;
}

void EouWindow(benchmark::State& state, StreamingChunkSize size, WeightStorage storage) {
    const std::string name = "eou-encoder-" + size.modelSubdirectory() + suffix(storage);
    const auto encoderDir = speechbench::cachedModel(name, [size, storage](const fs::path& d) { writeStreamingEncoder(d, size, storage); });
    const auto vocab = encoderDir.parent_path() / "eou-vocab.json";
    {
        std::ofstream out(vocab);
        out << "{";
        for (int id = 0; id < kClasses; ++id) out << (id ? ", " : "") << "\"" << id << "\": \"\xE2\x96\x81t" << id << "\"";
        out << "}";
    }
    const auto configuration = threads(4);
    StreamingEouAsrManager engine(configuration, size);
    engine.installModels({coreml::MLModel::load(encoderDir, configuration), coreml::MLModel::load(predictionNetwork(storage), configuration),
                          coreml::MLModel::load(jointDecision(storage), configuration), nullptr,
                          std::make_shared<const ostrelline::Tokenizer>(vocab)});

    const auto format = platform::audio::AudioFormat::standard(16000, 1);
    auto shift = platform::audio::AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(size.shiftSamples()));
    speechbench::Weights noise;
    const auto values = noise.uniform(size.shiftSamples(), 0.1);
    for (std::size_t i = 0; i < values.size(); ++i) shift->floatChannelData()[0][i] = static_cast<float>(values[i]);
    shift->setFrameLength(static_cast<std::uint32_t>(size.shiftSamples()));
    // Prime the buffer so that every shift completes exactly one window.
    while (engine.bufferedSampleCount() + static_cast<std::size_t>(size.shiftSamples()) <
           static_cast<std::size_t>(size.chunkSamples()))
        engine.appendAudio(*shift);
    for (auto _ : state) {
        engine.appendAudio(*shift);
        engine.processBufferedAudio();
    }
    state.counters["windows"] = static_cast<double>(engine.processedChunks());
    state.counters["target_ms"] = size.shiftSamples() / 16.0 / 4.0;
}
BENCHMARK_CAPTURE(EouWindow, ms160_int8, StreamingChunkSize::ms160, WeightStorage::int8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EouWindow, ms320_int8, StreamingChunkSize::ms320, WeightStorage::int8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EouWindow, ms1280_int8, StreamingChunkSize::ms1280, WeightStorage::int8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(EouWindow, ms160_fp32, StreamingChunkSize::ms160, WeightStorage::floats)->Unit(benchmark::kMillisecond)->UseRealTime();

void EouDecoderJointStep(benchmark::State& state, WeightStorage storage, bool quantizedActivations) {
    const auto configuration = threads(1, quantizedActivations);
    const auto decoder = coreml::MLModel::load(predictionNetwork(storage), configuration);
    const auto joint = coreml::MLModel::load(jointDecision(storage), configuration);
    speechbench::Weights w;
    const auto encoderValues = w.uniform(kWidth, 1.0);
    const std::vector<float> encoderFloats(encoderValues.begin(), encoderValues.end());
    const auto encoderStep = MLMultiArray::fromValues({1, kWidth, 1}, MLMultiArrayDataType::float32, encoderFloats);
    auto h = MLMultiArray::make({1, 1, kHidden}, MLMultiArrayDataType::float32);
    auto c = MLMultiArray::make({1, 1, kHidden}, MLMultiArrayDataType::float32);
    int32_t token = 1026;
    for (auto _ : state) {
        auto targets = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
        targets->data<int32_t>()[0] = token;
        auto targetLength = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
        targetLength->data<int32_t>()[0] = 1;
        const auto decoded = decoder->prediction(
            coreml::MLDictionaryFeatureProvider{{"targets", targets}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}});
        const auto answer = joint->prediction(
            coreml::MLDictionaryFeatureProvider{{"encoder_step", encoderStep}, {"decoder_step", decoded->multiArrayValue("decoder")}});
        token = answer->multiArrayValue("token_id")->intValue(0);
        h = decoded->multiArrayValue("h_out");
        c = decoded->multiArrayValue("c_out");
    }
}
BENCHMARK_CAPTURE(EouDecoderJointStep, fp32, WeightStorage::floats, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(EouDecoderJointStep, int8_exact, WeightStorage::int8, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(EouDecoderJointStep, int8_vnni, WeightStorage::int8, true)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
