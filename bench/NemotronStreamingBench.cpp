// The English Nemotron streaming engine on speech-scale models with random
// int8 weights:
//
// - NemotronChunk: one chunk through the engine on 8 threads (mel features,
//   the cache-aware encoder of 24 conformer blocks of width 1024 with 8
//   heads, feed-forward 4096 and kernel 9, with the real feature names and
//   cache shapes [1, 24, 70, 1024] and [1, 24, 1024, 8], and the greedy
//   decoding of its frames over a 2-layer LSTM of width 640 and a joint
//   over 1025 classes), per chunk length. The joint computes its real
//   layers but answers a token on about one frame in three (decided by the
//   encoder frame), so decoding does the work of speech. `target_ms` is a
//   fifth of the chunk at 2240 and 1120 ms and a third at 560 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Streaming/StreamingNemotronAsrManager.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using ostrelline::NemotronStreamingConfig;
using ostrelline::StreamingNemotronAsrManager;
using speechbench::WeightStorage;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace fs = std::filesystem;

constexpr int64_t kWidth = 1024, kHidden = 640, kBlank = 1024, kClasses = kBlank + 1;

NemotronStreamingConfig geometry(int64_t chunkMelFrames) {
    NemotronStreamingConfig config;
    config.chunkMelFrames = chunkMelFrames;
    config.chunkMs = chunkMelFrames * 10;
    config.totalMelFrames = chunkMelFrames + config.preEncodeCache;
    return config;
}

fs::path encoder(const NemotronStreamingConfig& config) {
    return speechbench::cachedModel("nemotron-encoder-" + std::to_string(config.chunkMs) + "ms-int8", [config](const fs::path& d) {
        speechbench::CacheAwareEncoderLayout layout;
        layout.melFrames = config.totalMelFrames;
        layout.outputFrames = config.chunkMelFrames / 8;
        layout.names = {"mel", "mel_length", "", "cache_channel", "cache_time", "cache_len", "encoded", "",
                        "cache_channel_out", "cache_time_out", "cache_len_out"};
        speechbench::writeCacheAwareEncoder(d, layout, WeightStorage::int8);
    });
}

fs::path predictionNetwork() {
    return speechbench::cachedModel("nemotron-decoder-640-int8", [](const fs::path& d) {
        speechbench::writePredictionNetwork(d, kClasses, kHidden, WeightStorage::int8,
                                            {2, true, true, "token", "token_length", "decoder_out"});
    });
}

/// Projections of both inputs to 640, ReLU and the output layer over 1025
/// classes, scaled down and added to logits that peak at the chosen token:
/// on a frame whose channel 0 is above 0.43 (about one in three) a token
/// taken from channel 1, unless it was just fed (then the blank).
fs::path joint() {
    return speechbench::cachedModel("nemotron-joint-1025-int8", [](const fs::path& d) {
        ModelBuilder model;
        auto& f = model.function();
        speechbench::Weights w;
        Var enc = speechbench::reshape(f, f.input("encoder", "fp32", {1, kWidth, 1}), {1, kWidth});
        Var dec = speechbench::reshape(f, f.input("decoder", "fp32", {1, kHidden, 1}), {1, kHidden});
        Var h = f.op("relu",
                     {{"x", speechbench::add(f, speechbench::linear(f, w, enc, kWidth, kHidden, "fp32", WeightStorage::int8),
                                             speechbench::linear(f, w, dec, kHidden, kHidden, "fp32", WeightStorage::int8))}},
                     "fp32", {1, kHidden});
        Var real = speechbench::linear(f, w, h, kHidden, kClasses, "fp32", WeightStorage::int8);

        const std::vector<int64_t> one{1, 1};
        Var speaking = f.op("cast", {{"x", f.op("greater", {{"x", speechbench::slice(f, enc, {0, 0}, {1, 1})}, {"y", lit::f32(0.43)}},
                                                "bool", one)},
                                     {"dtype", lit::str("fp32")}},
                            "fp32", one);
        Var candidate = f.op("clip", {{"x", f.op("round", {{"x", speechbench::add(f, speechbench::scaled(f, speechbench::slice(f, enc, {0, 1}, {1, 2}), 100.0), f.constant("fp32", {1, 1}, {500.0}))}},
                                                 "fp32", one)},
                                      {"alpha", lit::f32(1.0)}, {"beta", lit::f32(1000.0)}},
                             "fp32", one);
        Var fed = f.op("round", {{"x", speechbench::scaled(f, speechbench::slice(f, dec, {0, 0}, {1, 1}), 0.001)}}, "fp32", one);
        Var fresh = f.op("cast", {{"x", f.op("not_equal", {{"x", candidate}, {"y", fed}}, "bool", one)}, {"dtype", lit::str("fp32")}},
                         "fp32", one);
        Var emit = f.op("mul", {{"x", speaking}, {"y", fresh}}, "fp32", one);
        // chosen = blank + emit × (candidate − blank)
        Var towardCandidate = f.op("sub", {{"x", candidate}, {"y", lit::f32(kBlank)}}, "fp32", one);
        Var chosen = f.op("add", {{"x", f.op("mul", {{"x", emit}, {"y", towardCandidate}}, "fp32", one)}, {"y", lit::f32(kBlank)}},
                          "fp32", one);
        std::vector<double> positions(static_cast<std::size_t>(kClasses));
        for (int64_t k = 0; k < kClasses; ++k) positions[static_cast<std::size_t>(k)] = static_cast<double>(k);
        const std::vector<int64_t> row{1, kClasses};
        Var distance = f.op("sub", {{"x", f.constant("fp32", row, positions)}, {"y", chosen}}, "fp32", row);
        Var peak = f.op("mul", {{"x", f.op("mul", {{"x", distance}, {"y", distance}}, "fp32", row)}, {"y", lit::f32(-1.0)}}, "fp32", row);
        f.output(f.op("add", {{"x", peak}, {"y", speechbench::scaled(f, real, 1e-6)}}, "fp32", row, "logits"));
        model.write(d);
    });
}

void NemotronChunk(benchmark::State& state, int64_t chunkMelFrames, double budget) {
    const auto config = geometry(chunkMelFrames);
    const auto encoderDir = encoder(config);
    const auto vocab = encoderDir.parent_path() / "nemotron-vocab.json";
    {
        std::ofstream out(vocab);
        out << "{";
        for (int id = 0; id < kBlank; ++id) out << (id ? ", " : "") << "\"" << id << "\": \"\xE2\x96\x81t" << id << "\"";
        out << "}";
    }
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 8;
    StreamingNemotronAsrManager engine(configuration);
    engine.installModels({coreml::MLModel::load(encoderDir, configuration), coreml::MLModel::load(predictionNetwork(), configuration),
                          coreml::MLModel::load(joint(), configuration), nullptr,
                          std::make_shared<const ostrelline::Tokenizer>(vocab)},
                         config);

    const auto samples = static_cast<std::uint32_t>(config.chunkSamples());
    const auto format = platform::audio::AudioFormat::standard(16000, 1);
    auto chunk = platform::audio::AudioPCMBuffer::make(*format, samples);
    // Speech-like variety: every 80 ms slot its own tone and loudness over noise.
    speechbench::Weights noise;
    const auto values = noise.uniform(samples, 0.02);
    const auto slots = noise.uniform(2 * (samples / 1280 + 1), 1.0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::size_t slot = i / 1280;
        const double hz = 1200 + 1000 * slots[2 * slot];
        const double gain = 0.25 * (1 + slots[2 * slot + 1]);
        chunk->floatChannelData()[0][i] =
            static_cast<float>(values[i] + gain * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 16000));
    }
    chunk->setFrameLength(samples);
    for (auto _ : state) engine.process(*chunk);
    const double frames = static_cast<double>(engine.absoluteFrameBase());
    state.counters["chunks"] = static_cast<double>(engine.processedChunks());
    state.counters["tokens_per_frame"] = frames > 0 ? static_cast<double>(engine.getTokenTimings().size()) / frames : 0.0;
    state.counters["target_ms"] = static_cast<double>(config.chunkMs) * budget;
}
BENCHMARK_CAPTURE(NemotronChunk, ms2240, 224, 0.2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(NemotronChunk, ms1120, 112, 0.2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(NemotronChunk, ms560, 56, 1.0 / 3.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
