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
constexpr int64_t kHidden = 640, kClasses = 1027;

/// The cache-aware streaming encoder of one window geometry: the pre-cache
/// and the window's mel frames, with caches of 17 blocks in front.
void writeStreamingEncoder(const fs::path& dir, StreamingChunkSize size, WeightStorage storage) {
    speechbench::CacheAwareEncoderLayout layout;
    layout.blocks = kBlocks;
    layout.width = kWidth;
    layout.heads = kHeads;
    layout.feedForward = kFeedForward;
    layout.kernel = kKernel;
    layout.melFrames = size.melFrames();
    layout.preCacheFrames = size.preCacheSize();
    layout.subsampling = size.shiftSamples() / size.validOutputLen() / 160;
    layout.blocksFirst = true;
    layout.names = {"audio_signal", "audio_length", "pre_cache", "cache_last_channel", "cache_last_time",
                    "cache_last_channel_len", "encoded_output", "new_pre_cache", "new_cache_last_channel",
                    "new_cache_last_time", "new_cache_last_channel_len", "", ""};
    speechbench::writeCacheAwareEncoder(dir, layout, storage);
}

/// The joint network with its decision: projections of both steps to 640,
/// ReLU, the output layer over 1027 classes and the arg-max as `token_id`.
void writeJointDecision(const fs::path& dir, WeightStorage storage) {
    ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    Var enc = speechbench::reshape(f, f.input("encoder_step", "fp32", {1, kWidth, 1}), {1, kWidth});
    Var dec = speechbench::reshape(f, f.input("decoder_step", "fp32", {1, kHidden, 1}), {1, kHidden});
    Var h = f.op("relu",
                 {{"x", speechbench::add(f, speechbench::linear(f, w, enc, kWidth, kHidden, "fp32", storage),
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
