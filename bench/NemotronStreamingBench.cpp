// The English Nemotron streaming engine on speech-scale models with random
// int8 weights:
//
// - NemotronChunk: one chunk through the engine on 8 threads (mel features,
//   the cache-aware encoder of 24 conformer blocks of width 1024 with 8
//   heads, feed-forward 4096 and kernel 9, with the real feature names and
//   cache shapes [1, 24, 70, 1024] and [1, 24, 1024, 8], and the greedy
//   decoding of its frames over a 2-layer LSTM of width 640 and a joint
//   over 1025 classes), per chunk length. The chunk is speech-like audio
//   (about one 80 ms slot in three loud, the rest near-silence); channel 0
//   of each encoded frame carries its loudness, and the joint computes its
//   real layers but answers a token on the loud frames, so decoding does
//   the work of speech (about one token per three frames, reported as
//   `tokens_per_frame`). `target_ms` is a fifth of the chunk at 2240 and
//   1120 ms and a third at 560 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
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

/// Mean log-mel value above which a frame counts as speech: broadband
/// slots lie near -3, quiet ones near the floor of -16.6.
constexpr double kLoudAbove = -8.0;

/// `samples` of audio in 80 ms slots: with `speech`, about one slot in three
/// broadband noise with a tone (each slot its own loudness and pitch), the
/// rest near-silence; without, near-silence throughout.
std::vector<float> speechLikeAudio(std::size_t samples, bool speech) {
    constexpr std::size_t kSlot = 1280;
    speechbench::Weights random;
    const auto floor = random.uniform(samples, 1e-4);
    const auto noise = random.uniform(samples, 1.0);
    const auto slots = random.uniform(3 * (samples / kSlot + 1), 1.0);
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t slot = i / kSlot;
        double value = floor[i];
        if (speech && slots[3 * slot] > 1.0 / 3.0) {
            const double gain = 0.05 + 0.05 * (1 + slots[3 * slot + 1]);
            const double hz = 300 + 1200 * (1 + slots[3 * slot + 2]);
            value += gain * (noise[i] + std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 16000));
        }
        out[i] = static_cast<float>(value);
    }
    return out;
}

fs::path encoder(const NemotronStreamingConfig& config) {
    return speechbench::cachedModel("nemotron-encoder-" + std::to_string(config.chunkMs) + "ms-loudness-int8", [config](const fs::path& d) {
        speechbench::CacheAwareEncoderLayout layout;
        layout.melFrames = config.totalMelFrames;
        layout.outputFrames = config.chunkMelFrames / 8;
        layout.loudnessChannel = true;
        layout.names = {"mel", "mel_length", "", "cache_channel", "cache_time", "cache_len", "encoded", "",
                        "cache_channel_out", "cache_time_out", "cache_len_out", "", ""};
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
/// on a loud frame (channel 0, its loudness, above kLoudAbove) a token
/// taken from channel 1, unless it was just fed (then the blank).
fs::path joint() {
    return speechbench::cachedModel("nemotron-joint-1025-loudness-int8", [](const fs::path& d) {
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
        Var fed = f.op("round", {{"x", speechbench::scaled(f, speechbench::slice(f, dec, {0, 0}, {1, 1}), 0.001)}}, "fp32", one);
        f.output(f.op("identity",
                      {{"x", speechbench::speechLikeLogits(f, speechbench::slice(f, enc, {0, 0}, {1, 1}), speechbench::slice(f, enc, {0, 1}, {1, 2}),
                                                           fed, real, {.speakingAbove = kLoudAbove})}},
                      "fp32", {1, kClasses}, "logits"));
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
    const auto audio = speechLikeAudio(samples, true);
    std::copy(audio.begin(), audio.end(), chunk->floatChannelData()[0]);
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


// MARK: The multilingual engine

constexpr int64_t kMlBlank = 13087, kMlClasses = kMlBlank + 1, kMlK = 8, kMlProjection = 640;
constexpr int64_t kMlChunkMelFrames = 112, kMlFrames = 14;
/// Language tags 13000 … 13009; candidates stay below them.
constexpr int64_t kMlFirstTag = 13000, kMlTags = 10;
const char* const kMlLanguages[kMlTags] = {"en", "de", "fr", "es", "it", "pt", "nl", "pl", "ru", "uk"};

speechbench::SpeechLikeChoice multilingualChoice() {
    return {.speakingAbove = kLoudAbove, .candidateScale = 2000.0, .candidateOffset = 6500.0,
            .candidateMax = static_cast<double>(kMlFirstTag - 1), .blank = kMlBlank};
}

void writeMultilingualMetadata(const fs::path& file) {
    std::ofstream out(file);
    out << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " << kMlChunkMelFrames
        << ", \"chunk_ms\": 1120, \"pre_encode_cache\": 9, \"total_mel_frames\": 121, \"vocab_size\": " << kMlBlank
        << ", \"blank_idx\": " << kMlBlank << ", \"encoder_dim\": " << kWidth << ", \"decoder_hidden\": " << kHidden
        << ", \"decoder_layers\": 2, \"cache_channel_shape\": [1, 24, 56, 1024], \"cache_time_shape\": [1, 24, 1024, 8]"
        << ", \"num_prompts\": 128, \"default_prompt_id\": 101, \"prompt_dictionary\": {\"auto\": 101";
    for (int64_t i = 0; i < kMlTags; ++i) out << ", \"" << kMlLanguages[i] << "\": " << i;
    out << "}, \"lang_tag_token_ids\": [";
    for (int64_t i = 0; i < kMlTags; ++i) out << (i ? ", " : "") << kMlFirstTag + i;
    out << "]}";
}

void writeMultilingualTokenizer(const fs::path& file) {
    std::ofstream out(file);
    out << "{";
    for (int64_t id = 0; id < kMlFirstTag; ++id) out << (id ? ", " : "") << "\"" << id << "\": \"\xE2\x96\x81w" << id << "\"";
    for (int64_t i = 0; i < kMlTags; ++i) out << ", \"" << kMlFirstTag + i << "\": \"<" << kMlLanguages[i] << ">\"";
    out << ", \"" << kMlBlank << "\": \"<blank>\"}";
}

/// The fused decoder, joint and arg-max (B2): the prediction network's
/// layers on "token", the joint's real layers on "encoder" [1, 1024, 1] and
/// the LSTM output, and the speech-like choice; "token_id" [1, 1] int32,
/// "h_out" and "c_out".
void writeMultilingualArgmaxJoint(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    Var token = f.input("token", "int32", {1, 1});
    f.input("token_length", "int32", {1});
    Var hIn = f.input("h_in", "fp32", {2, 1, kHidden}), cIn = f.input("c_in", "fp32", {2, 1, kHidden});
    Var enc = speechbench::reshape(f, f.input("encoder", "fp32", {1, kWidth, 1}), {1, kWidth});
    auto network = speechbench::predictionNetworkLayers(f, w, token, hIn, cIn, kMlClasses, WeightStorage::int8, "fp32");
    Var real = speechbench::jointLogits(f, w, enc, speechbench::reshape(f, network.output, {1, kHidden}), kMlClasses,
                                        WeightStorage::int8, "fp32");
    Var fed = speechbench::castTo(f, token, "fp32");
    Var logits = speechbench::speechLikeLogits(f, speechbench::slice(f, enc, {0, 0}, {1, 1}), speechbench::slice(f, enc, {0, 1}, {1, 2}),
                                               fed, real, multilingualChoice());
    f.output(f.op("reduce_argmax", {{"x", logits}, {"axis", lit::i32(-1)}, {"keep_dims", lit::boolean(true)}}, "int32", {1, 1}, "token_id"));
    f.output(f.op("stack", {{"values", network.hs}, {"axis", lit::i32(0)}}, "fp32", {2, 1, kHidden}, "h_out"));
    f.output(f.op("stack", {{"values", network.cs}, {"axis", lit::i32(0)}}, "fp32", {2, 1, kHidden}, "c_out"));
    model.write(dir);
}

/// The batched joint: "encoder_proj" [1, K, 640] (frames already projected)
/// plus the projected "decoder" [1, 640, 1], ReLU, the output layer over the
/// classes and the speech-like choice per row; "logits" [1, K, 1, classes].
/// The fed token comes from the prediction network's mark.
void writeMultilingualBatchedJoint(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    speechbench::Weights w;
    Var proj = f.input("encoder_proj", "fp32", {1, kMlK, kMlProjection});
    Var dec = speechbench::reshape(f, f.input("decoder", "fp32", {1, kHidden, 1}), {1, kHidden});
    Var decoderStep = speechbench::reshape(f, speechbench::linear(f, w, dec, kHidden, kMlProjection, "fp32", WeightStorage::int8),
                                           {1, 1, kMlProjection});
    Var h = f.op("relu", {{"x", speechbench::add(f, proj, decoderStep)}}, "fp32", {1, kMlK, kMlProjection});
    Var real = speechbench::linear(f, w, h, kMlProjection, kMlClasses, "fp32", WeightStorage::int8);
    const std::vector<int64_t> rows{1, kMlK, 1};
    Var fed = speechbench::reshape(
        f, f.op("round", {{"x", speechbench::scaled(f, speechbench::slice(f, dec, {0, 0}, {1, 1}), 0.001)}}, "fp32", {1, 1}), {1, 1, 1});
    Var fedRows = f.op("tile", {{"x", fed}, {"reps", lit::ints({1, kMlK, 1})}}, "fp32", rows);
    Var logits = speechbench::speechLikeLogits(f, speechbench::slice(f, proj, {0, 0, 0}, {1, kMlK, 1}),
                                               speechbench::slice(f, proj, {0, 0, 1}, {1, kMlK, 2}), fedRows, real, multilingualChoice());
    f.output(f.op("reshape", {{"x", logits}, {"shape", lit::ints({1, kMlK, 1, kMlClasses})}}, "fp32", {1, kMlK, 1, kMlClasses}, "logits"));
    model.write(dir);
}

/// The variant directory, written once per run into a folder of its own
/// (about 0.6 GB, removed at exit): metadata, tokenizer, the cache-aware
/// encoder of 24 blocks of width 1024 with "prompt_id" and "encoder_proj",
/// the bare prediction network (2-layer LSTM of width 640), B2 and the
/// batched joint with K = 8 over 13088 classes, all with int8 weights.
const fs::path& multilingualDirectory() {
    static const speechbench::ScratchFolder folder("velmora-bench-multilingual");
    static const fs::path directory = [] {
        const fs::path& d = folder.path();
        writeMultilingualMetadata(d / "metadata.json");
        writeMultilingualTokenizer(d / "tokenizer.json");
        folder.model("encoder.mlmodelc", [](const fs::path& dir) {
            speechbench::CacheAwareEncoderLayout layout;
            layout.melFrames = 121;
            layout.outputFrames = kMlFrames;
            layout.attentionCache = 56;
            layout.loudnessChannel = true;
            layout.names = {"mel", "mel_length", "", "cache_channel", "cache_time", "cache_len", "encoded", "",
                            "cache_channel_out", "cache_time_out", "cache_len_out", "prompt_id", "encoder_proj"};
            speechbench::writeCacheAwareEncoder(dir, layout, WeightStorage::int8);
        });
        folder.model("decoder.mlmodelc", [](const fs::path& dir) {
            speechbench::writePredictionNetwork(dir, kMlClasses, kHidden, WeightStorage::int8,
                                                {2, true, true, "token", "token_length", "decoder_out"});
        });
        folder.model("decoder_joint_argmax.mlmodelc", writeMultilingualArgmaxJoint);
        folder.model("joint_noencproj_batched.mlmodelc", writeMultilingualBatchedJoint);
        return d;
    }();
    return directory;
}

/// 60 s of speech-like audio (or near-silence throughout).
std::vector<float> multilingualAudio(bool speech) { return speechLikeAudio(60 * 16000, speech); }

/// Sets or clears an engine switch for the runs that follow (the engine
/// reads both per chunk).
void setSwitch(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

struct MultilingualRun {
    double seconds = 0, decodeNanos = 0, encodeNanos = 0;
    int64_t chunks = 0, tokens = 0, windows = 0, blankWindows = 0;
};

/// One pass over the audio from a fresh stream: every complete chunk, then
/// the zero-padded rest.
MultilingualRun decodeOnce(ostrelline::StreamingNemotronMultilingualAsrManager& engine, const std::vector<float>& audio) {
    engine.reset();
    const auto dec = engine.decNanos(), enc = engine.encNanos();
    const auto chunks = engine.chunkCount(), windows = engine.specWindowsTotal(), blank = engine.specWindowsAllBlank();
    const auto start = std::chrono::steady_clock::now();
    engine.process(audio);
    engine.finish();
    MultilingualRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.decodeNanos = static_cast<double>(engine.decNanos() - dec);
    run.encodeNanos = static_cast<double>(engine.encNanos() - enc);
    run.chunks = engine.chunkCount() - chunks;
    run.tokens = engine.lastDecodeStats().tokenCount;
    run.windows = engine.specWindowsTotal() - windows;
    run.blankWindows = engine.specWindowsAllBlank() - blank;
    return run;
}

std::unique_ptr<ostrelline::StreamingNemotronMultilingualAsrManager> multilingualEngine() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = 8;
    auto engine = std::make_unique<ostrelline::StreamingNemotronMultilingualAsrManager>(configuration);
    engine->loadModels(multilingualDirectory());
    return engine;
}

/// 60 s of speech-like audio through the multilingual engine loaded with
/// `loadModels`, on 8 threads: per-frame (B2) or speculative decoding, the
/// next chunk encoded while the current one decodes or not. `chunk_ms` is
/// the mean time of a 1120 ms chunk; on the per-frame path `target_ms` is
/// an eighth of the chunk.
void MultilingualChunk(benchmark::State& state, bool speculative, bool prefetch) {
    setSwitch("OSTRELLINE_ENABLE_SMART_SPECULATIVE", speculative ? nullptr : "0");
    setSwitch("OSTRELLINE_DISABLE_TRIPLE_STAGE", prefetch ? nullptr : "1");
    const auto engine = multilingualEngine();
    const auto audio = multilingualAudio(true);
    MultilingualRun total;
    for (auto _ : state) {
        const auto run = decodeOnce(*engine, audio);
        total.seconds += run.seconds;
        total.decodeNanos += run.decodeNanos;
        total.chunks += run.chunks;
        total.tokens += run.tokens;
        total.windows += run.windows;
        total.blankWindows += run.blankWindows;
    }
    setSwitch("OSTRELLINE_ENABLE_SMART_SPECULATIVE", nullptr);
    setSwitch("OSTRELLINE_DISABLE_TRIPLE_STAGE", nullptr);
    const double chunks = static_cast<double>(std::max<int64_t>(total.chunks, 1));
    state.counters["chunk_ms"] = total.seconds * 1000 / chunks;
    state.counters["decode_ms"] = total.decodeNanos / 1e6 / chunks;
    state.counters["times_real_time"] = chunks * 1.12 / total.seconds;
    state.counters["tokens_per_frame"] = static_cast<double>(total.tokens) / (chunks * kMlFrames);
    state.counters["spec_windows"] = static_cast<double>(total.windows) / chunks;
    if (!speculative) state.counters["target_ms"] = 1120.0 / 8;
}
BENCHMARK_CAPTURE(MultilingualChunk, perFrame_prefetch, false, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(MultilingualChunk, perFrame_noPrefetch, false, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(MultilingualChunk, speculative_prefetch, true, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(MultilingualChunk, speculative_noPrefetch, true, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/// 60 s of near-silence (every chunk all blank) decoded per-frame and then
/// speculatively by one engine, prefetch on or off: the mean decode time of
/// a chunk on both paths and their ratio, whose target is at most a third.
void MultilingualBlankDecode(benchmark::State& state, bool prefetch) {
    setSwitch("OSTRELLINE_DISABLE_TRIPLE_STAGE", prefetch ? nullptr : "1");
    const auto engine = multilingualEngine();
    const auto audio = multilingualAudio(false);
    double perFrame = 0, speculative = 0, chunks = 0, tokens = 0, windows = 0, blankWindows = 0;
    for (auto _ : state) {
        setSwitch("OSTRELLINE_ENABLE_SMART_SPECULATIVE", "0");
        const auto frameRun = decodeOnce(*engine, audio);
        setSwitch("OSTRELLINE_ENABLE_SMART_SPECULATIVE", nullptr);
        const auto specRun = decodeOnce(*engine, audio);
        perFrame += frameRun.decodeNanos;
        speculative += specRun.decodeNanos;
        chunks += static_cast<double>(frameRun.chunks);
        tokens += static_cast<double>(frameRun.tokens + specRun.tokens);
        windows += static_cast<double>(specRun.windows);
        blankWindows += static_cast<double>(specRun.blankWindows);
    }
    setSwitch("OSTRELLINE_DISABLE_TRIPLE_STAGE", nullptr);
    chunks = std::max(chunks, 1.0);
    state.counters["per_frame_decode_ms"] = perFrame / 1e6 / chunks;
    state.counters["speculative_decode_ms"] = speculative / 1e6 / chunks;
    state.counters["decode_ratio"] = perFrame > 0 ? speculative / perFrame : 0.0;
    state.counters["target_ratio"] = 1.0 / 3.0;
    state.counters["tokens"] = tokens;
    state.counters["blank_windows"] = windows > 0 ? blankWindows / windows : 0.0;
}
BENCHMARK_CAPTURE(MultilingualBlankDecode, prefetch, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(MultilingualBlankDecode, noPrefetch, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
