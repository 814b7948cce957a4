// The Parakeet TDT recogniser end to end at real size: a 15 s window through
// the offline engine as the bridge runs it (mel front end, the 24-block
// encoder, greedy token-and-duration decoding through the prediction and
// joint decision models), with fp16 weights and tensors in the three
// networks and random weights biased so that about one frame in three emits
// a token. Each model is wrapped to time its calls, which gives the split
// between front end, encoder and decoding, and the decoding steps per
// second. TokenStep runs one prediction step and one joint step on one
// thread, as decoding does for each emitted token, with int8 weights or int4
// ones (a scale per row, or per row and block of 32 inputs) through the
// exact and the 8-bit-activation kernels.

#include <benchmark/benchmark.h>

#include <cstring>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/ops/QuantizedGemm.hpp"

namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using speechbench::WeightStorage;

constexpr int64_t kTokens = 8193, kHidden = 640, kEncoderWidth = 1024;
constexpr double kWindowSeconds = 15.0;
constexpr int kWindowSamples = 240000;
// Chosen so that the random joint emits about one token per three frames
// and nearly every step moves one frame.
constexpr double kBlankBias = 0.72, kOneFrameBias = 1.0;

/// The recogniser's four models, each written once under the temporary directory.
struct WindowModels {
    fs::path preprocessor, encoder, decoder, joint, vocabulary;
};

WindowModels windowModels(const std::string& dtype) {
    WindowModels m;
    m.preprocessor = speechbench::cachedModel("mel-front-end-128", [](const auto& d) { speechbench::writeMelFrontEnd(d); });
    speechbench::EncoderShape shape;
    shape.melInput = true;
    m.encoder = speechbench::cachedModel("parakeet-encoder-24x1024-" + dtype,
                                         [&](const auto& d) { speechbench::writeEncoder(d, shape, dtype); });
    speechbench::PredictionNetworkShape decoder;
    decoder.channelsFirst = true;
    decoder.dtype = dtype;
    m.decoder = speechbench::cachedModel("parakeet-decoder-640-" + dtype, [&](const auto& d) {
        speechbench::writePredictionNetwork(d, kTokens, kHidden, WeightStorage::floats, decoder);
    });
    speechbench::JointDecisionShape joint;
    joint.blankBias = kBlankBias;
    joint.durationBias = kOneFrameBias;
    joint.dtype = dtype;
    m.joint = speechbench::cachedModel("parakeet-joint-decision-" + dtype + "-blank" + std::to_string(kBlankBias),
                                       [&](const auto& d) { speechbench::writeJointDecision(d, joint); });
    m.vocabulary = m.preprocessor.parent_path() / "parakeet-vocabulary-8192.json";
    if (!fs::exists(m.vocabulary)) {
        std::ofstream out(m.vocabulary);
        out << "[";
        for (int64_t t = 0; t + 1 < kTokens; ++t) out << (t ? ", " : "") << "\"" << (t % 3 == 0 ? "\\u2581" : "") << "t" << t << "\"";
        out << "]";
    }
    return m;
}

/// 15 s of a voiced-sounding signal: a few harmonics under a slow envelope, and noise.
std::vector<float> windowAudio() {
    std::vector<float> samples(kWindowSamples);
    uint32_t noise = 12345;
    for (int i = 0; i < kWindowSamples; ++i) {
        const double t = i / 16000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * 3.14159265358979 * 3.0 * t);
        double v = 0;
        for (int h = 1; h <= 5; ++h) v += std::sin(2 * 3.14159265358979 * 140.0 * h * t) / h;
        noise = noise * 1664525u + 1013904223u;
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(0.1 * envelope * v + 0.01 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5));
    }
    return samples;
}

void WholeWindow(benchmark::State& state, const std::string& dtype) {
    using namespace ostrelline;
    const WindowModels files = windowModels(dtype);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->threadCount = static_cast<int>(state.range(0));
    auto timed = [&](const fs::path& dir) {
        return std::make_shared<speechbench::TimedModel>(coreml::MLModel::load(dir, configuration));
    };
    const auto preprocessor = timed(files.preprocessor), encoder = timed(files.encoder), decoder = timed(files.decoder),
               joint = timed(files.joint);
    AsrModels models;
    models.preprocessor = preprocessor;
    models.encoder = encoder;
    models.decoder = decoder;
    models.joint = joint;
    models.configuration = configuration;
    models.vocabulary = AsrModels::loadVocabulary(files.vocabulary);
    models.version = AsrModelVersion::v3;
    AsrManager engine(ASRConfig::defaults(), models);

    const std::vector<float> samples = windowAudio();
    std::size_t tokens = 0;
    auto window = [&] {
        TdtDecoderState decoderState(engine.decoderLayerCount());
        const ASRResult result = engine.transcribe(samples, decoderState);
        tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    };
    window();  // first call outside the timing
    for (const auto& m : {preprocessor, encoder, decoder, joint}) m->reset();
    for (auto _ : state) window();

    const double windows = static_cast<double>(state.iterations());
    const double decoding = decoder->seconds + joint->seconds;
    const double total = preprocessor->seconds + encoder->seconds + decoding;
    state.counters["x_real_time"] = benchmark::Counter(windows * kWindowSeconds, benchmark::Counter::kIsRate);
    state.counters["preprocessor_share"] = preprocessor->seconds / total;
    state.counters["encoder_share"] = encoder->seconds / total;
    state.counters["decoding_share"] = decoding / total;
    state.counters["steps_per_s"] = static_cast<double>(decoder->calls + joint->calls) / decoding;
    state.counters["joint_steps"] = static_cast<double>(joint->calls) / windows;
    state.counters["prediction_steps"] = static_cast<double>(decoder->calls) / windows;
    state.counters["tokens_per_frame"] = static_cast<double>(tokens) / 188.0;
}
BENCHMARK_CAPTURE(WholeWindow, fp16, std::string("fp16"))
    ->ArgName("threads")->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(5.0);

/// One prediction step, its output fed to one joint step, on one thread.
void TokenStep(benchmark::State& state, WeightStorage storage, coreml::mil::ops::Int8Products products) {
    // The directories of the prediction and joint step benchmarks.
    const auto predictionDir = speechbench::cachedModel("prediction-network-640" + speechbench::storageSuffix(storage), [&](const auto& d) {
        speechbench::writePredictionNetwork(d, kTokens, kHidden, storage);
    });
    const auto jointDir = speechbench::cachedModel("joint-network-8198" + speechbench::storageSuffix(storage), [&](const auto& d) {
        speechbench::writeJointNetwork(d, kEncoderWidth, kHidden, kTokens + 5, storage);
    });
    const bool quantizedActivations = products == coreml::mil::ops::Int8Products::dynamicActivations;
    const auto prediction = speechbench::loadStepModel(predictionDir, quantizedActivations);
    const auto jointModel = speechbench::loadStepModel(jointDir, quantizedActivations);
    auto h = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto c = MLMultiArray::make({2, 1, kHidden}, MLMultiArrayDataType::float32);
    auto token = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    auto encoderStep = MLMultiArray::make({1, kEncoderWidth}, MLMultiArrayDataType::float32);
    auto decoderStep = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
    for (int64_t i = 0; i < kEncoderWidth; ++i) encoderStep->setValue(i, std::sin(0.1 * static_cast<double>(i)));
    const coreml::MLDictionaryFeatureProvider predictionInputs{{"targets", token}, {"h_in", h}, {"c_in", c}};
    const coreml::MLDictionaryFeatureProvider jointInputs{{"encoder_step", encoderStep}, {"decoder_step", decoderStep}};
    int32_t next = 0;
    for (auto _ : state) {
        token->setValue(0, next);
        next = (next + 97) % static_cast<int32_t>(kTokens);
        const auto predicted = prediction.model->prediction(predictionInputs);
        // The decoder's output [1, 1, H] becomes the joint's [1, H] input, as the engine copies it.
        const auto output = predicted->featureValue("decoder")->multiArrayValue();
        std::memcpy(decoderStep->dataPointer(), output->dataPointer(), sizeof(float) * kHidden);
        benchmark::DoNotOptimize(jointModel.model->prediction(jointInputs));
    }
    state.counters["s_per_step"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["models_MB"] = static_cast<double>(prediction.heapBytes + jointModel.heapBytes) / 1e6;
}
BENCHMARK_CAPTURE(TokenStep, int8_exact, WeightStorage::int8, coreml::mil::ops::Int8Products::exact)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int8_vnni, WeightStorage::int8, coreml::mil::ops::Int8Products::dynamicActivations)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int4_rows_exact, WeightStorage::int4PerRow, coreml::mil::ops::Int8Products::exact)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int4_rows_vnni, WeightStorage::int4PerRow, coreml::mil::ops::Int8Products::dynamicActivations)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int4_exact, WeightStorage::int4, coreml::mil::ops::Int8Products::exact)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(TokenStep, int4_vnni, WeightStorage::int4, coreml::mil::ops::Int8Products::dynamicActivations)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
