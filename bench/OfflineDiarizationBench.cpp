// Offline diarization at real size: the segmentation stage over ten minutes, one embedding pass, and the
// stages' own work around their predictions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Ostrelline/OfflineDiarization/OfflineSegmentationProcessor.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace {

using namespace speechbench;
using ostrelline::OfflineDiarizerConfig;

constexpr int64_t windowSamples = 160000;
constexpr int64_t segmentationFrames = 589;
constexpr int64_t fbankFrames = 998;
constexpr int64_t melBins = 80;

Var conv(FunctionBuilder& f, Weights& w, const Var& x, int64_t out, std::vector<int64_t> kernel,
         std::vector<int64_t> strides, std::vector<int64_t> pad, std::vector<int64_t> outShape) {
    const int64_t in = x.shape[1];
    int64_t taps = in;
    std::vector<int64_t> weightShape = {out, in};
    for (int64_t k : kernel) {
        taps *= k;
        weightShape.push_back(k);
    }
    const std::vector<int64_t> dilations(kernel.size(), 1);
    return f.op("conv",
                {{"x", x},
                 {"weight", f.constant("fp32", weightShape, w.uniform(out * taps, 1.0 / std::sqrt(double(taps))))},
                 {"bias", f.constant("fp32", {out}, w.uniform(out, 0.02))},
                 {"strides", lit::ints(strides)},
                 {"pad_type", lit::str("custom")},
                 {"pad", lit::ints(pad)},
                 {"dilations", lit::ints(dilations)},
                 {"groups", lit::i32(1)}},
                "fp32", std::move(outShape));
}

Var unary(FunctionBuilder& f, const std::string& op, const Var& x) { return f.op(op, {{"x", x}}, "fp32", x.shape); }

/// SincNet front end (80 filters of 251 taps, then two convolutions of 60
/// channels, each followed by pooling by 3, instance norm and leaky ReLU),
/// four bidirectional LSTM layers of 128, two feed-forward layers and the
/// 7 powerset classes as log probabilities: [B, 1, 160000] → [B, 589, 7].
/// `biased`: the logits also get each frame's mean sample (271-sample
/// frames) times a class vector, so a positive offset of the audio makes
/// local speaker 0 talk and a negative one local speaker 1.
void writeSegmentation(const fs::path& dir, bool biased) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var audio = f.input("audio", "fp32", {-1, 1, windowSamples});
    Var x = audio;
    f.rangeShape("audio", {{1, 32}, {1, 1}, {windowSamples, windowSamples}}, std::vector<int64_t>{1, 1, windowSamples});
    const auto block = [&](const Var& in, int64_t channels, int64_t kernel, int64_t stride, int64_t length) {
        Var c = conv(f, w, in, channels, {kernel}, {stride}, {0, 0}, {-1, channels, length});
        if (channels == 80) c = unary(f, "abs", c);
        const int64_t pooled = length / 3;
        c = f.op("max_pool", {{"x", c}, {"kernel_sizes", lit::ints({3})}, {"strides", lit::ints({3})}, {"pad_type", lit::str("valid")}},
                 "fp32", {-1, channels, pooled});
        c = f.op("instance_norm", {{"x", c}, {"epsilon", lit::f32(1e-5)}}, "fp32", c.shape);
        return f.op("leaky_relu", {{"x", c}, {"alpha", lit::f32(0.01)}}, "fp32", c.shape);
    };
    x = block(x, 80, 251, 10, 15975);  // → 5325
    x = block(x, 60, 5, 1, 5321);      // → 1773
    x = block(x, 60, 5, 1, 1769);      // → 589
    x = f.op("transpose", {{"x", x}, {"perm", lit::ints({2, 0, 1})}}, "fp32", {segmentationFrames, -1, 60});
    // Zero initial states of the batch's size.
    Var first = f.op("slice_by_index", {{"x", x}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 0, 1})},
                                        {"end_mask", lit::bools({false, true, false})}},
                     "fp32", {1, -1, 1});
    first = f.op("squeeze", {{"x", first}, {"axes", lit::ints({0})}}, "fp32", {-1, 1});
    first = f.op("mul", {{"x", first}, {"y", lit::f32(0)}}, "fp32", {-1, 1});
    const Var zeros = f.op("tile", {{"x", first}, {"reps", lit::ints({1, 256})}}, "fp32", {-1, 256});
    int64_t inputs = 60;
    for (int layer = 0; layer < 4; ++layer) {
        const double scale = 1.0 / std::sqrt(128.0);
        const std::string l = std::to_string(layer);
        auto out = f.ops("lstm",
                         {{"x", x},
                          {"initial_h", zeros},
                          {"initial_c", zeros},
                          {"weight_ih", f.constant("fp32", {512, inputs}, w.uniform(512 * inputs, scale))},
                          {"weight_hh", f.constant("fp32", {512, 128}, w.uniform(512 * 128, scale))},
                          {"bias", f.constant("fp32", {512}, w.uniform(512, 0.02))},
                          {"weight_ih_back", f.constant("fp32", {512, inputs}, w.uniform(512 * inputs, scale))},
                          {"weight_hh_back", f.constant("fp32", {512, 128}, w.uniform(512 * 128, scale))},
                          {"bias_back", f.constant("fp32", {512}, w.uniform(512, 0.02))},
                          {"direction", lit::str("bidirectional")},
                          {"output_sequence", lit::boolean(true)}},
                         {Var{"lstm_seq_" + l, "fp32", {segmentationFrames, -1, 256}}, Var{"lstm_h_" + l, "fp32", {-1, 256}},
                          Var{"lstm_c_" + l, "fp32", {-1, 256}}});
        x = out[0];
        inputs = 256;
    }
    x = f.op("transpose", {{"x", x}, {"perm", lit::ints({1, 0, 2})}}, "fp32", {-1, segmentationFrames, 256});
    x = f.op("leaky_relu", {{"x", linear(f, w, x, 256, 128, "fp32")}, {"alpha", lit::f32(0.01)}}, "fp32",
             {-1, segmentationFrames, 128});
    x = f.op("leaky_relu", {{"x", linear(f, w, x, 128, 128, "fp32")}, {"alpha", lit::f32(0.01)}}, "fp32",
             {-1, segmentationFrames, 128});
    x = linear(f, w, x, 128, 7, "fp32");
    if (biased) {
        Var mean = f.op("avg_pool", {{"x", audio}, {"kernel_sizes", lit::ints({271})}, {"strides", lit::ints({271})},
                                     {"pad_type", lit::str("valid")}},
                        "fp32", {-1, 1, 590});
        mean = f.op("slice_by_index", {{"x", mean}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({0, 1, segmentationFrames})},
                                       {"begin_mask", lit::bools({true, true, true})}, {"end_mask", lit::bools({true, true, false})}},
                    "fp32", {-1, 1, segmentationFrames});
        mean = f.op("transpose", {{"x", mean}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {-1, segmentationFrames, 1});
        const Var bias = f.op("mul", {{"x", mean}, {"y", f.constant("fp32", {7}, {0, 400, -400, 0, 0, 0, 0})}},
                              "fp32", {-1, segmentationFrames, 7});
        const Var magnitude = f.op("abs", {{"x", mean}}, "fp32", {-1, segmentationFrames, 1});
        const Var others = f.op("mul", {{"x", magnitude}, {"y", f.constant("fp32", {7}, {-400, 0, 0, -400, -400, -400, -400})}}, "fp32",
                                    {-1, segmentationFrames, 7});
        x = f.op("add", {{"x", x}, {"y", f.op("add", {{"x", bias}, {"y", others}}, "fp32", x.shape)}}, "fp32", x.shape);
    }
    x = f.op("softmax", {{"x", x}, {"axis", lit::i32(-1)}}, "fp32", {-1, segmentationFrames, 7});
    f.output(f.op("log", {{"x", x}, {"epsilon", lit::f32(1e-12)}}, "fp32", x.shape, "segments"));
    model.write(dir);
}

void writeSegmentation(const fs::path& dir) { writeSegmentation(dir, false); }
void writeBiasedSegmentation(const fs::path& dir) { writeSegmentation(dir, true); }

/// 80 log-mel bins of 25 ms frames every 10 ms: a windowed DFT basis as a
/// strided convolution, the power spectrum and the mel matrix.
void writeFbank(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var audio = f.input("audio", "fp32", {1, 1, windowSamples});
    constexpr int64_t bins = 201;
    std::vector<double> basis(2 * bins * 400);
    for (int64_t k = 0; k < bins; ++k) {
        for (int64_t n = 0; n < 400; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / 400.0);
            basis[std::size_t(k * 400 + n)] = window * std::cos(2 * M_PI * double(k * n) / 400.0);
            basis[std::size_t((bins + k) * 400 + n)] = -window * std::sin(2 * M_PI * double(k * n) / 400.0);
        }
    }
    Var spectrum = f.op("conv",
                        {{"x", audio}, {"weight", f.constant("fp32", {2 * bins, 1, 400}, basis)}, {"strides", lit::ints({160})},
                         {"pad_type", lit::str("valid")}, {"dilations", lit::ints({1})}, {"groups", lit::i32(1)}},
                        "fp32", {1, 2 * bins, fbankFrames});
    spectrum = f.op("mul", {{"x", spectrum}, {"y", spectrum}}, "fp32", spectrum.shape);
    auto halves = f.ops("split", {{"x", spectrum}, {"axis", lit::i32(1)}, {"num_splits", lit::i32(2)}},
                        {Var{"real", "fp32", {1, bins, fbankFrames}}, Var{"imaginary", "fp32", {1, bins, fbankFrames}}});
    Var power = f.op("add", {{"x", halves[0]}, {"y", halves[1]}}, "fp32", {1, bins, fbankFrames});
    power = f.op("transpose", {{"x", power}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, fbankFrames, bins});
    const Var mel = f.op("linear", {{"x", power}, {"weight", f.constant("fp32", {melBins, bins}, w.uniform(melBins * bins, 0.05))}},
                         "fp32", {1, fbankFrames, melBins});
    const Var positive = f.op("abs", {{"x", mel}}, "fp32", mel.shape);
    f.output(f.op("log", {{"x", positive}, {"epsilon", lit::f32(1e-6)}}, "fp32", mel.shape, "fbank_features"));
    model.write(dir);
}

/// ResNet34 over [1, 1, 80, 998] (widths 32, 64, 128, 256; 3, 4, 6, 3 basic
/// blocks), statistics pooling over time weighted by the 589 frame weights
/// (resampled to the 125 output frames) and a 5120 → 256 projection.
void writeEmbedding(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var features = f.input("fbank_features", "fp32", {1, fbankFrames, melBins});
    const Var weights = f.input("weights", "fp32", {1, segmentationFrames});
    Var x = f.op("transpose", {{"x", features}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, melBins, fbankFrames});
    x = f.op("reshape", {{"x", x}, {"shape", lit::ints({1, 1, melBins, fbankFrames})}}, "fp32", {1, 1, melBins, fbankFrames});
    const auto conv3 = [&](const Var& in, int64_t out, int64_t stride) {
        const int64_t h = (in.shape[2] - 1) / stride + 1, t = (in.shape[3] - 1) / stride + 1;
        return conv(f, w, in, out, {3, 3}, {stride, stride}, {1, 1, 1, 1}, {1, out, h, t});
    };
    const auto relu = [&](const Var& in) { return unary(f, "relu", in); };
    x = relu(conv3(x, 32, 1));
    const int64_t widths[] = {32, 64, 128, 256}, blocks[] = {3, 4, 6, 3};
    for (int stage = 0; stage < 4; ++stage) {
        for (int64_t b = 0; b < blocks[stage]; ++b) {
            const int64_t stride = stage > 0 && b == 0 ? 2 : 1;
            Var y = relu(conv3(x, widths[stage], stride));
            y = conv3(y, widths[stage], 1);
            Var shortcut = x;
            if (stride != 1 || x.shape[1] != widths[stage]) {
                shortcut = conv(f, w, x, widths[stage], {1, 1}, {stride, stride}, {0, 0, 0, 0}, y.shape);
            }
            x = relu(f.op("add", {{"x", y}, {"y", shortcut}}, "fp32", y.shape));
        }
    }
    const int64_t channels = 256 * x.shape[2], frames = x.shape[3];  // 2560 × 125
    x = f.op("reshape", {{"x", x}, {"shape", lit::ints({1, channels, frames})}}, "fp32", {1, channels, frames});
    // The frame weights, linearly resampled to the output frames, as [1, 1, frames].
    std::vector<double> resample(std::size_t(segmentationFrames * frames), 0.0);
    for (int64_t t = 0; t < frames; ++t) {
        const double p = (double(t) + 0.5) * double(segmentationFrames) / double(frames) - 0.5;
        const auto lower = int64_t(std::floor(std::max(p, 0.0)));
        const int64_t upper = std::min(lower + 1, segmentationFrames - 1);
        const double fraction = std::max(p, 0.0) - double(lower);
        resample[std::size_t(lower * frames + t)] += 1 - fraction;
        resample[std::size_t(upper * frames + t)] += fraction;
    }
    Var wt = f.op("matmul", {{"x", weights}, {"y", f.constant("fp32", {segmentationFrames, frames}, resample)}}, "fp32", {1, frames});
    wt = f.op("reshape", {{"x", wt}, {"shape", lit::ints({1, 1, frames})}}, "fp32", {1, 1, frames});
    const Var total = f.op("add", {{"x", f.op("reduce_sum", {{"x", wt}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}},
                                              "fp32", {1, 1, 1})},
                                   {"y", lit::f32(1e-6)}},
                           "fp32", {1, 1, 1});
    const auto weightedMean = [&](const Var& v) {
        const Var product = f.op("mul", {{"x", v}, {"y", wt}}, "fp32", {1, channels, frames});
        const Var s = f.op("reduce_sum", {{"x", product}, {"axes", lit::ints({2})}, {"keep_dims", lit::boolean(true)}}, "fp32",
                           {1, channels, 1});
        return f.op("real_div", {{"x", s}, {"y", total}}, "fp32", {1, channels, 1});
    };
    const Var mean = weightedMean(x);
    const Var centred = f.op("sub", {{"x", x}, {"y", mean}}, "fp32", {1, channels, frames});
    const Var variance = weightedMean(f.op("mul", {{"x", centred}, {"y", centred}}, "fp32", {1, channels, frames}));
    const Var deviation = f.op("sqrt", {{"x", f.op("add", {{"x", variance}, {"y", lit::f32(1e-6)}}, "fp32", variance.shape)}}, "fp32",
                               variance.shape);
    Var stats = f.op("concat", {{"values", std::vector<Var>{mean, deviation}}, {"axis", lit::i32(1)}, {"interleave", lit::boolean(false)}},
                     "fp32", {1, 2 * channels, 1});
    stats = f.op("reshape", {{"x", stats}, {"shape", lit::ints({1, 2 * channels})}}, "fp32", {1, 2 * channels});
    f.output(f.op("identity", {{"x", linear(f, w, stats, 2 * channels, 256, "fp32")}}, "fp32", {1, 256}, "embedding"));
    model.write(dir);
}

void writePlda(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var embedding = f.input("embedding", "fp32", {-1, 256});
    f.rangeShape("embedding", {{1, 32}, {256, 256}}, std::vector<int64_t>{1, 256});
    f.output(f.op("identity", {{"x", linear(f, w, embedding, 256, 128, "fp32")}}, "fp32", {-1, 128}, "rho"));
    model.write(dir);
}

std::shared_ptr<coreml::MLModel> load(const std::string& name, void (*write)(const fs::path&)) {
    return coreml::MLModel::load(cachedModel(name, write));
}

std::vector<float> noise(std::size_t count) {
    std::vector<float> samples(count);
    uint64_t state = 7;
    for (auto& s : samples) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        s = 0.1f * (float(state >> 40) / float(1 << 24) - 0.5f);
    }
    return samples;
}

/// A model that answers every prediction at once with `outputs` (the stage's own work alone).
std::shared_ptr<velmora::testsupport::ScriptedModel> instant(coreml::MLModelDescription description,
                                                           std::vector<std::pair<std::string, coreml::MLFeatureValue>> outputs) {
    return std::make_shared<velmora::testsupport::ScriptedModel>(
        std::move(description), [outputs](const coreml::MLFeatureProvider&) {
            return std::make_shared<coreml::MLDictionaryFeatureProvider>(outputs);
        });
}

void BM_SegmentationTenMinutes(benchmark::State& state) {
    const auto model = load("offline-segmentation", writeSegmentation);
    const ostrelline::ArrayAudioSampleSource audio(noise(16000 * 600));
    const ostrelline::OfflineSegmentationProcessor processor;
    const OfflineDiarizerConfig config;
    int64_t windows = 0;
    for (auto _ : state) windows = processor.process(audio, *model, config).numChunks;
    state.counters["windows"] = double(windows);
}
BENCHMARK(BM_SegmentationTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_SegmentationBatch(benchmark::State& state) {
    const auto model = load("offline-segmentation", writeSegmentation);
    const int64_t batch = state.range(0);
    auto input = coreml::MLMultiArray::fromValues({batch, 1, windowSamples}, coreml::MLMultiArrayDataType::float32,
                                                  noise(std::size_t(batch * windowSamples)));
    const coreml::MLDictionaryFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(provider));
    state.counters["windowsPerSecond"] = benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentationBatch)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The segmentation stage's work besides predictions, per window: filling,
/// decoding, statistics (10 minutes, 300 windows).
void BM_SegmentationStageOverhead(benchmark::State& state) {
    std::vector<float> logits(std::size_t(32 * segmentationFrames * 7));
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = float(i % 7) * 0.3f - float(i % 5) * 0.2f;
    const auto full = coreml::MLMultiArray::fromValues({32, segmentationFrames, 7}, coreml::MLMultiArrayDataType::float32, logits);
    const auto model = instant({}, {{"segments", coreml::MLFeatureValue(full)}});
    const ostrelline::ArrayAudioSampleSource audio(noise(16000 * 600));
    const ostrelline::OfflineSegmentationProcessor processor;
    const OfflineDiarizerConfig config;
    for (auto _ : state) benchmark::DoNotOptimize(processor.process(audio, *model, config).numChunks);
    state.counters["windowsPerSecond"] = benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentationStageOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

ostrelline::OfflineEmbeddingExtractor realExtractor() {
    const auto plda = load("offline-plda", writePlda);
    return ostrelline::OfflineEmbeddingExtractor(load("offline-fbank", writeFbank), load("offline-embedding", writeEmbedding),
                                                 ostrelline::PLDATransform(plda, std::vector<double>(128, 1.0)),
                                                 OfflineDiarizerConfig());
}

/// One embedding pass: FBANK and the masked embedding of one window.
void BM_EmbeddingPass(benchmark::State& state) {
    const auto extractor = realExtractor();
    const auto samples = noise(windowSamples);
    std::vector<float> mask(segmentationFrames, 0.0f);
    std::fill(mask.begin() + 100, mask.begin() + 400, 1.0f);
    for (auto _ : state) {
        const auto features = extractor.runFbankModel(extractor.prepareFbankInput(samples.data(), windowSamples));
        benchmark::DoNotOptimize(extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(mask)));
    }
}
BENCHMARK(BM_EmbeddingPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PldaBatch(benchmark::State& state) {
    const ostrelline::PLDATransform plda(load("offline-plda", writePlda), std::vector<double>(128, 1.0));
    std::vector<std::vector<float>> embeddings(32, std::vector<float>(256));
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto values = noise(256 * (i + 1));
        embeddings[i].assign(values.end() - 256, values.end());
    }
    for (auto _ : state) benchmark::DoNotOptimize(plda.transform(embeddings));
}
BENCHMARK(BM_PldaBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The embedding stage's work besides predictions, per window with two
/// active local speakers (300 windows of ten minutes).
void BM_EmbeddingStageOverhead(benchmark::State& state) {
    const auto real = realExtractor();
    const auto features = coreml::MLMultiArray::make({1, fbankFrames, melBins}, coreml::MLMultiArrayDataType::float32);
    const auto embedding = coreml::MLMultiArray::make({1, 256}, coreml::MLMultiArrayDataType::float32);
    const auto rho = coreml::MLMultiArray::make({32, 128}, coreml::MLMultiArrayDataType::float32);
    const ostrelline::OfflineEmbeddingExtractor extractor(
        instant(real.fbankModel->modelDescription(), {{"fbank_features", coreml::MLFeatureValue(features)}}),
        instant(real.embeddingModel->modelDescription(), {{"embedding", coreml::MLFeatureValue(embedding)}}),
        ostrelline::PLDATransform(instant({}, {{"rho", coreml::MLFeatureValue(rho)}}), std::vector<double>(128, 1.0)),
        OfflineDiarizerConfig());
    ostrelline::SegmentationOutput segmentation;
    segmentation.numChunks = 300;
    segmentation.numFrames = segmentationFrames;
    segmentation.numSpeakers = 3;
    segmentation.frameDuration = 10.0 / double(segmentationFrames);
    for (int64_t w = 0; w < 300; ++w) {
        std::vector<std::vector<float>> weights(segmentationFrames, std::vector<float>(3, 0.0f));
        for (int64_t t = 0; t < segmentationFrames; ++t) weights[std::size_t(t)][t < 300 ? 0 : 1] = 1.0f;
        segmentation.speakerWeights.push_back(std::move(weights));
        segmentation.chunkOffsets.push_back(2.0 * double(w));
    }
    const auto samples = noise(16000 * 600);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extractEmbeddings(samples, segmentation).size());
    state.counters["windowsPerSecond"] = benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmbeddingStageOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The clustering stage on a synthetic hour: 1,800 ten-second windows every
/// 2 s, three local speakers each, 5,400 embeddings scattered around four
/// voices. Run with OPENBLAS_NUM_THREADS=1 for the one-thread figure.
void BM_ClusterSyntheticHour(benchmark::State& state) {
    constexpr int64_t windows = 1800, speakers = 3, voices = 4;
    std::vector<std::vector<float>> centres;
    for (int64_t v = 0; v < voices; ++v) {
        auto centre = noise(std::size_t(256 * (v + 2)));
        centres.emplace_back(centre.end() - 256, centre.end());
    }
    ostrelline::PreparedDiarization prepared;
    prepared.audioSource = std::make_shared<const ostrelline::ArrayAudioSampleSource>(std::vector<float>(16000, 0.0f));
    auto& segmentation = prepared.segmentation;
    segmentation.numChunks = windows;
    segmentation.numFrames = segmentationFrames;
    segmentation.numSpeakers = speakers;
    segmentation.frameDuration = 10.0 / double(segmentationFrames);
    std::vector<std::vector<float>> frames(segmentationFrames, std::vector<float>(speakers, 0.0f));
    for (int64_t t = 0; t < segmentationFrames; ++t) frames[std::size_t(t)][std::size_t(t * speakers / segmentationFrames)] = 1.0f;
    const auto jitter = noise(std::size_t(windows * speakers * 256));
    for (int64_t w = 0; w < windows; ++w) {
        segmentation.speakerWeights.push_back(frames);
        segmentation.chunkOffsets.push_back(2.0 * double(w));
        for (int64_t s = 0; s < speakers; ++s) {
            ostrelline::TimedEmbedding e;
            e.chunkIndex = w;
            e.speakerIndex = s;
            e.startFrame = s * segmentationFrames / speakers;
            e.endFrame = (s + 1) * segmentationFrames / speakers - 1;
            e.startTime = 2.0 * double(w) + double(e.startFrame) * segmentation.frameDuration;
            e.endTime = 2.0 * double(w) + double(e.endFrame + 1) * segmentation.frameDuration;
            const auto& centre = centres[std::size_t((w / 5 + s) % voices)];
            e.embedding256.resize(256);
            for (std::size_t d = 0; d < 256; ++d) {
                e.embedding256[d] = centre[d] + 0.3f * jitter[std::size_t((w * speakers + s) * 256) + d];
            }
            e.rho128.assign(e.embedding256.begin(), e.embedding256.begin() + 128);
            prepared.timedEmbeddings.push_back(std::move(e));
        }
    }
    prepared.prepareWallSeconds = 1.0;
    ostrelline::OfflineDiarizerManager manager{OfflineDiarizerConfig()};
    const auto plda = load("offline-plda", writePlda);
    manager.initialize(ostrelline::OfflineDiarizerModels(plda, plda, plda, plda, std::vector<double>(128, 1.0), 0.0));
    std::size_t segments = 0;
    for (auto _ : state) segments = manager.cluster(prepared).segments.size();
    state.counters["segments"] = double(segments);
}
BENCHMARK(BM_ClusterSyntheticHour)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/// A whole run over ten minutes of two speakers taking 10 s turns (noise
/// with a positive or negative offset, which the biased segmentation model
/// turns into its masks), at real size on the machine's threads.
void BM_ProcessTenMinutes(benchmark::State& state) {
    const auto plda = load("offline-plda", writePlda);
    ostrelline::OfflineDiarizerManager manager{OfflineDiarizerConfig()};
    manager.initialize(ostrelline::OfflineDiarizerModels(load("offline-segmentation-biased", writeBiasedSegmentation),
                                                         load("offline-fbank", writeFbank),
                                                         load("offline-embedding", writeEmbedding), plda,
                                                         std::vector<double>(128, 1.0), 0.0));
    auto audio = noise(16000 * 600);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] += (i / 160000) % 2 == 0 ? 0.05f : -0.05f;
    ostrelline::DiarizationResult result;
    for (auto _ : state) result = manager.process(audio);
    const auto& t = *result.timings;
    state.counters["segmentationSeconds"] = t.segmentationSeconds;
    state.counters["embeddingSeconds"] = t.embeddingExtractionSeconds;
    state.counters["clusteringSeconds"] = t.speakerClusteringSeconds;
    state.counters["segments"] = double(result.segments.size());
    state.counters["speakers"] = double(result.speakerDatabase ? result.speakerDatabase->size() : 0);
}
BENCHMARK(BM_ProcessTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
