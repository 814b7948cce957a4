// The voice activity engines on models of real size with random weights:
//
// - SileroChunk: one 4096-sample chunk through `VadManager::processChunk`
//   with the carried state, on a Silero-shaped model (the STFT as a
//   258 × 256-tap convolution of stride 128, magnitudes of 129 bins,
//   convolution + ReLU layers 129 → 128 → 64 → 64 → 128, two of stride 2,
//   an LSTM of 128 over the state inputs and a 1 × 1 head with a sigmoid).
//   Target: under 1 ms per chunk (256 ms of audio) on one thread.
// - FsmnHour: `FsmnVadManager::detect` of one hour of audio on an FSMN pair
//   (a 400-value front end of 80 log filter energies stacked over 5 frames;
//   a scorer of four FSMN layers of width 128 with 20-tap memories and 248
//   outputs). Target: under 10 s on one thread.
// Run with OPENBLAS_NUM_THREADS=1 for the one-thread figures.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Ostrelline/VAD/FsmnVadManager.hpp"
#include "Ostrelline/VAD/VadManager.hpp"
#include "bench/SpeechModels.hpp"
#include "platform/coreml/CoreML.hpp"

namespace {

using speechbench::Weights;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace fs = std::filesystem;

// Builds three random-weight CoreML models and times two voice activity engines on them. The write
// functions assemble a model op by op through a ModelBuilder and draw constants from a Weights
// source; conv1d is the convolution step that the Silero-shaped model repeats. The shapes given to
// the ops are computed by hand, so a changed kernel, stride or width has to be carried through the
// ops after it. The benchmark functions get a model path from cachedModel, load the model and make
// noise as input before their timed loop starts. The front end and the scorer of the FSMN pair
// must agree on 400 features per frame.
Var conv1d(FunctionBuilder& f, Weights& w, const Var& x, int64_t out, int64_t kernel, int64_t stride, int64_t length,
           bool relu = true, int64_t groups = 1) {
    // Channels sit on axis 1, so the input width is read from the variable and callers pass just
    // the output width.
    const int64_t in = x.shape[1];
    // The scale shrinks with the number of inputs an output value sums, which keeps activations of
    // similar size from layer to layer. For 129 channels and a kernel of 3 it is 1 / sqrt(387),
    // about 0.051.
    const double scale = 1.0 / std::sqrt(static_cast<double>(in / groups * kernel));
    auto weight = f.constant("fp32", {out, in / groups, kernel}, w.uniform(out * (in / groups) * kernel, scale));
    // With "same" padding the output length is the input length divided by the stride, rounded up.
    // The caller works that out and passes it as `length`; nothing here checks it.
    auto y = f.op("conv",
                  {{"x", x},
                   {"weight", weight},
                   {"strides", lit::ints({stride})},
                   {"pad_type", lit::str("same")},
                   {"groups", lit::i32(groups)}},
                  "fp32", {1, out, length});
    return relu ? f.op("relu", {{"x", y}}, "fp32", y.shape) : y;
}

void writeSilero(const fs::path& path) {
    Weights w;
    ModelBuilder model;
    auto& f = model.function();
    // The input is 64 samples longer than the 4096-sample chunk that SileroChunk hands to the
    // engine.
    auto audio = f.input("audio_input", "fp32", {1, 4160});
    auto hidden = f.input("hidden_state", "fp32", {1, 128});
    auto cell = f.input("cell_state", "fp32", {1, 128});
    auto signal = f.op("expand_dims", {{"x", audio}, {"axes", lit::ints({1})}}, "fp32", {1, 1, 4160});
    // No padding is asked for, so the frame count is (4160 - 256) / 128 + 1, with the division
    // rounded down: 30 + 1 = 31.
    auto stft = f.op("conv",
                     {{"x", signal},
                      {"weight", f.constant("fp32", {258, 1, 256}, w.uniform(258 * 256, 0.0625))},
                      {"strides", lit::ints({128})}},
                     "fp32", {1, 258, 31});
    // The first 129 of the 258 channels stand for the real parts and the other 129 for the
    // imaginary parts. The end indices are exclusive, so the two slices meet at 129 without
    // overlap.
    auto re = f.op("slice_by_index", {{"x", stft}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 129, 31})}},
                   "fp32", {1, 129, 31});
    auto im = f.op("slice_by_index", {{"x", stft}, {"begin", lit::ints({0, 129, 0})}, {"end", lit::ints({1, 258, 31})}},
                   "fp32", {1, 129, 31});
    // A sum of two squares cannot be negative, so the square root that follows is defined even
    // with random filters.
    auto power = f.op("add", {{"x", f.op("mul", {{"x", re}, {"y", re}}, "fp32", re.shape)},
                              {"y", f.op("mul", {{"x", im}, {"y", im}}, "fp32", im.shape)}},
                      "fp32", re.shape);
    auto magnitude = f.op("sqrt", {{"x", power}}, "fp32", re.shape);
    // The last argument follows the frame count through the strides: 31 stays 31, stride 2 gives
    // 16 and then 8, and the last layer keeps 8.
    auto x = conv1d(f, w, magnitude, 128, 3, 1, 31);
    x = conv1d(f, w, x, 64, 3, 2, 16);
    x = conv1d(f, w, x, 64, 3, 2, 8);
    x = conv1d(f, w, x, 128, 3, 1, 8);
    // Averaging over the time axis removes it, leaving one vector of 128 per chunk whatever the
    // number of frames left.
    auto pooled = f.op("reduce_mean", {{"x", x}, {"axes", lit::ints({2})}}, "fp32", {1, 128});
    // The new leading axis is the sequence axis of the LSTM: one step, batch of one, 128 features.
    // The recurrent state therefore advances once per chunk.
    auto step = f.op("expand_dims", {{"x", pooled}, {"axes", lit::ints({0})}}, "fp32", {1, 1, 128});
    const double scale = 1.0 / std::sqrt(128.0);
    // The 512 rows of the weights and the bias are four blocks of 128, one for each of the LSTM's
    // three gates and one for the cell candidate.
    auto results = f.ops("lstm",
                         {{"x", step},
                          {"initial_h", hidden},
                          {"initial_c", cell},
                          {"weight_ih", f.constant("fp32", {512, 128}, w.uniform(512 * 128, scale))},
                          {"weight_hh", f.constant("fp32", {512, 128}, w.uniform(512 * 128, scale))},
                          {"bias", f.constant("fp32", {512}, w.uniform(512, scale))}},
                         {{"lstm_out", "fp32", {1, 1, 128}},
                          {"new_hidden_state", "fp32", {1, 128}},
                          {"new_cell_state", "fp32", {1, 128}}});
    // With a sequence of one step, the new hidden state is also the LSTM's output for that step,
    // so the head can read it directly.
    auto head = f.op("linear",
                     {{"x", results[1]},
                      {"weight", f.constant("fp32", {1, 128}, w.uniform(128, scale))},
                      {"bias", f.constant("fp32", {1}, {0.0}, {}, true)}},
                     "fp32", {1, 1});
    f.output(f.op("sigmoid", {{"x", head}}, "fp32", {1, 1}, "vad_output"));
    // Both new states leave the model as outputs so that the caller can feed them back as
    // `hidden_state` and `cell_state` with the next chunk.
    f.output(results[1]);
    f.output(results[2]);
    model.write(path);
}

void writeFsmnPreprocessor(const fs::path& path) {
    Weights w;
    ModelBuilder model;
    auto& f = model.function();
    auto waveform = f.input("waveform", "fp32", {1, -1});
    // The shortest input is 160 samples. With the 240 zeros added below that makes exactly one
    // 400-sample window.
    f.rangeShape("waveform", {{1, 1}, {160, -1}});
    // 240 zeros behind the samples: one 400-sample window per 160 samples.
    auto padded = f.op("pad", {{"x", waveform}, {"pad", lit::ints({0, 240})}}, "fp32", {1, -1});
    auto signal = f.op("expand_dims", {{"x", padded}, {"axes", lit::ints({1})}}, "fp32", {1, 1, -1});
    // For n samples the padded signal gives (n + 240 - 400) / 160 + 1 frames, which is n / 160
    // rounded down: 16,000 samples make 100 frames.
    auto filters = f.op("conv",
                        {{"x", signal},
                         {"weight", f.constant("fp32", {80, 1, 400}, w.uniform(80 * 400, 1.0 / 400 / 32768))},
                         {"strides", lit::ints({160})}},
                        "fp32", {1, 80, -1});
    auto energy = f.op("mul", {{"x", filters}, {"y", filters}}, "fp32", {1, 80, -1});
    // The small addend keeps the logarithm finite on digital silence, where the energy is 0 and
    // the result is about -13.8.
    auto logEnergy = f.op("log", {{"x", f.op("add", {{"x", energy}, {"y", lit::f32(1e-6)}}, "fp32", {1, 80, -1})}},
                          "fp32", {1, 80, -1});
    // A kernel of 5 with "same" padding sees two frames on either side and keeps the frame count,
    // while the channels grow from 80 to 400.
    auto stacked = f.op("conv",
                        {{"x", logEnergy},
                         {"weight", f.constant("fp32", {400, 80, 5}, w.uniform(400 * 80 * 5, 0.05))},
                         {"pad_type", lit::str("same")}},
                        "fp32", {1, 400, -1});
    // Convolutions keep time on the last axis, but the scorer's `feats` input wants frames on axis
    // 1 and features on axis 2.
    f.output(f.op("transpose", {{"x", stacked}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, -1, 400}, "features"));
    model.write(path);
}

void writeFsmnScorer(const fs::path& path) {
    Weights w;
    ModelBuilder model;
    auto& f = model.function();
    auto feats = f.input("feats", "fp32", {1, -1, 400});
    // The scorer accepts just these four frame counts. An hour at 160 samples per frame is 360,000
    // frames, so it cannot go through in one call.
    f.enumeratedShapes("feats", {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}});
    // Weights are laid out as outputs by inputs, and the scale follows the input width: 0.05 for
    // 400 inputs, about 0.088 for 128.
    const auto linear = [&](const Var& x, int64_t in, int64_t out) {
        return f.op("linear",
                    {{"x", x},
                     {"weight", f.constant("fp32", {out, in}, w.uniform(out * in, 1.0 / std::sqrt(in)))},
                     {"bias", f.constant("fp32", {out}, w.uniform(out, 0.01))}},
                    "fp32", {1, -1, out});
    };
    auto x = f.op("relu", {{"x", linear(feats, 400, 128)}}, "fp32", {1, -1, 128});
    // A layer projects each frame, filters the projection along time and adds the two. The
    // transposes are there because the convolution wants channels before time and the linear op
    // wants features last.
    for (int layer = 0; layer < 4; ++layer) {
        auto projected = linear(x, 128, 128);
        auto channels = f.op("transpose", {{"x", projected}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, 128, -1});
        // With 128 groups a channel is filtered by its own 20 taps, so the weights number 128 * 20
        // = 2,560 and channels do not mix. The "same" padding adds 19 frames split over both ends,
        // so the memory reaches backwards and forwards in time.
        auto memory = f.op("conv",
                           {{"x", channels},
                            {"weight", f.constant("fp32", {128, 1, 20}, w.uniform(128 * 20, 0.2))},
                            {"pad_type", lit::str("same")},
                            {"groups", lit::i32(128)}},
                           "fp32", {1, 128, -1});
        auto back = f.op("transpose", {{"x", memory}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, -1, 128});
        // The sum needs equal frame counts on both sides, which the stride of 1 and the padding
        // above preserve.
        x = f.op("add", {{"x", projected}, {"y", back}}, "fp32", {1, -1, 128});
    }
    auto logits = linear(x, 128, 248);
    f.output(f.op("softmax", {{"x", logits}, {"axis", lit::i32(-1)}}, "fp32", {1, -1, 248}, "scores"));
    model.write(path);
}

// The values are drawn as doubles and then narrowed, so both vectors exist for a moment. For the
// hour of audio that is about 461 MB beside 230 MB, spent before timing starts.
std::vector<float> noise(std::size_t count) {
    Weights w;
    const std::vector<double> values = w.uniform(static_cast<int64_t>(count), 0.3);
    return std::vector<float>(values.begin(), values.end());
}

void SileroChunk(benchmark::State& state) {
    const fs::path path = speechbench::cachedModel("silero-vad-bench", writeSilero);
    ostrelline::VadManager engine(ostrelline::VadConfig::defaults(), coreml::MLModel::load(path));
    const std::vector<float> chunk = noise(4096);
    ostrelline::VadState carried = ostrelline::VadState::initial();
    // The chunk stays the same while the state moves on, so an iteration depends on the one before
    // it as in a live stream. The probability is read before the state is moved out of the result.
    for (auto _ : state) {
        ostrelline::VadResult result = engine.processChunk(chunk, carried);
        benchmark::DoNotOptimize(result.probability);
        carried = std::move(result.outputState);
    }
    // The target is a constant printed beside the measured time; no code compares the two.
    state.counters["target_ms"] = 1.0;
}
BENCHMARK(SileroChunk)->Unit(benchmark::kMicrosecond);

void FsmnHour(benchmark::State& state) {
    const fs::path preprocessor = speechbench::cachedModel("fsmn-vad-preprocessor-bench", writeFsmnPreprocessor);
    const fs::path scorer = speechbench::cachedModel("fsmn-vad-scorer-bench", writeFsmnScorer);
    ostrelline::FsmnVadManager engine(
        ostrelline::FsmnVadModels(coreml::MLModel::load(preprocessor), coreml::MLModel::load(scorer)));
    // 57,600,000 samples, which still fits the int in which the product is computed.
    const std::vector<float> hour = noise(3600 * 16000);
    for (auto _ : state) benchmark::DoNotOptimize(engine.detect(hour));
    state.counters["target_s"] = 10.0;
}
// One iteration is fixed because a pass is long; the library would otherwise choose the count
// itself. The reported time is thus a single measurement, not an average.
BENCHMARK(FsmnHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
