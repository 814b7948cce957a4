// PocketTTS generation on model directories of the real dimensions with
// random weights: the flow LM (width 1024, 16 heads of 64, a [2, 1, 512, 16,
// 64] cache per layer; its conditioning prefill takes blocks of 256 rows; its
// end-of-speech head held below the threshold so that a text runs its frame
// budget), a fused flow decoder (8 unrolled steps of a 512-wide residual
// network) and the streaming Mimi decoder (upsampler, two-layer windowed
// transformer and SEANet decoder, with its 24 state tensors). Figures: the
// compute of one 80 ms frame (flow-LM step, flow decoding, Mimi decoding),
// the first frame of a 10-word sentence from the call (prefill of a 125-row
// voice and the text, one frame), and a whole 30-word text with its
// real-time factor; for the 6- and 24-layer packs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "bench/PocketTtsMimiDecoder.hpp"
#include "bench/SpeechModels.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestFiles.hpp"

namespace {

using ostrelline::PocketTtsLayerKeys;
using ostrelline::PocketTtsMimiKeys;
using ostrelline::PocketTtsSynthesizer;
using speechbench::FunctionBuilder;
using speechbench::ModelBuilder;
using speechbench::Var;
using speechbench::Weights;
namespace lit = speechbench::lit;
namespace fs = std::filesystem;

// kHeads * kHeadDim must equal kWidth (16 * 64 = 1024), because the attention reshapes rows of
// kWidth into heads and back. kRows is the capacity of a layer's cache, so a write of T rows at
// position p needs p + T <= 512; a prefill block of 256 rows therefore fits up to position 256.
constexpr int64_t kWidth = 1024, kHeads = 16, kHeadDim = 64, kRows = 512, kMlp = 4096, kBlock = 256;

/// The flow LM over `T` conditioning rows (256: cond_prefill) or one latent
/// step (flowlm_step): per layer the rows' keys and values are written into
/// the cache at the layer's position, attention runs over the filled rows,
/// then a 4096-wide GELU MLP.
void writeFlowLM(const fs::path& dir, int layers, bool step) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    // T is the row count of one call. Both variants share the layer code and the cache shape, so
    // the state that the prefill returns can be fed to the step model.
    const int64_t T = step ? 1 : kBlock;
    Var x;
    Var advance;
    if (step) {
        Var sequence = f.input("sequence", "fp32", {1, 1, 32});
        Var bos = f.input("bos_emb", "fp32", {32});
        // The NaN sequence of a chunk's first step stands for the BOS latent.
        Var isNumber = f.op("equal", {{"x", sequence}, {"y", sequence}}, "bool", {1, 1, 32});
        Var bosRow = f.op("reshape", {{"x", bos}, {"shape", lit::ints({1, 1, 32})}}, "fp32", {1, 1, 32});
        // A NaN never equals itself, so the comparison is false exactly at NaN elements. The
        // choice is made element by element: an ordinary latent passes unchanged, and an all-NaN
        // sequence becomes the whole BOS row.
        Var latent = f.op("select", {{"cond", isNumber}, {"a", sequence}, {"b", bosRow}}, "fp32", {1, 1, 32});
        x = speechbench::linear(f, w, latent, 32, kWidth, "fp32");
        advance = f.constant("fp32", {1}, {1}, "one");
    } else {
        x = f.input("conditioning", "fp32", {1, kBlock, kWidth});
        // The position moves on by valid_len, not by the 256 rows written. With position 125 and
        // valid_len 10, rows 125 to 380 are written but the next position is 135, so the next call
        // overwrites the padding from row 135 on.
        advance = f.input("valid_len", "fp32", {1});
    }
    Var rowIndex = f.op("range_1d", {{"start", lit::i32(0)}, {"end", lit::i32(kRows)}, {"step", lit::i32(1)}}, "int32", {kRows});
    // Splits [1, T, 1024] into [1, 16, T, 64], with heads ahead of rows so that matmul works on
    // each head separately.
    const auto heads = [&](const Var& v) {
        Var r = f.op("reshape", {{"x", v}, {"shape", lit::ints({1, T, kHeads, kHeadDim})}}, "fp32", {1, T, kHeads, kHeadDim});
        return f.op("transpose", {{"x", r}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, kHeads, T, kHeadDim});
    };
    for (int layer = 0; layer < layers; ++layer) {
        const std::string n = std::to_string(layer);
        Var cache = f.input("cache" + n, "fp32", {2, 1, kRows, kHeads, kHeadDim});
        Var position = f.input("position" + n, "fp32", {1});
        // The position travels as a float state and is cast only for indexing. The next position
        // is computed from the float itself.
        Var at = f.op("cast", {{"x", position}, {"dtype", lit::str("int32")}}, "int32", {1});
        Var normed = speechbench::layerNorm(f, w, x, "fp32");
        Var q = heads(speechbench::linear(f, w, normed, kWidth, kWidth, "fp32"));
        Var k = speechbench::linear(f, w, normed, kWidth, kWidth, "fp32");
        Var v = speechbench::linear(f, w, normed, kWidth, kWidth, "fp32");
        const std::vector<int64_t> rowsShape{1, 1, T, kHeads, kHeadDim};
        // Keys go to index 0 and values to index 1 of the first axis, with rows ahead of heads as
        // in the cache. part(0) and part(1) below rely on this order.
        Var kv = f.op("concat",
                      {{"values", std::vector<Var>{f.op("reshape", {{"x", k}, {"shape", lit::ints({1, 1, T, kHeads, kHeadDim})}}, "fp32", rowsShape),
                                             f.op("reshape", {{"x", v}, {"shape", lit::ints({1, 1, T, kHeads, kHeadDim})}}, "fp32", rowsShape)}},
                       {"axis", lit::i32(0)}},
                      "fp32", {2, 1, T, kHeads, kHeadDim});
        Var zero = f.constant("int32", {2}, {0, 0}, "", true);
        Var tail = f.constant("int32", {2}, {0, 0}, "", true);
        // Only the row coordinate varies. With position 125 and T = 1, begin is [0, 0, 125, 0, 0]
        // and end, the sum with the update's shape, is [2, 1, 126, 16, 64].
        Var begin = f.op("concat", {{"values", std::vector<Var>{zero, at, tail}}, {"axis", lit::i32(0)}}, "int32", {5});
        Var end = f.op("add", {{"x", begin}, {"y", f.constant("int32", {5}, {2, 1, double(T), kHeads, kHeadDim}, "", true)}}, "int32", {5});
        // The output number is 2 * layer + 1, so layer 0 returns new_cache_1_c and layer 5
        // new_cache_11_c, while the position outputs and the inputs carry the plain layer number.
        // pack() looks such names up through discover, so a renamed tensor must still be found
        // there.
        Var updated = f.op("slice_update", {{"x", cache}, {"update", kv}, {"begin", begin}, {"end", end}}, "fp32",
                           {2, 1, kRows, kHeads, kHeadDim}, "new_cache_" + std::to_string(2 * layer + 1) + "_c");
        f.output(updated);
        Var nextPosition = f.op("add", {{"x", position}, {"y", advance}}, "fp32", {1}, "new_position_" + n);
        f.output(nextPosition);

        // Reads from the updated cache rather than the input one, so that the queries also see the
        // rows written in this call. The slice is put into heads-first order to match q.
        const auto part = [&](int index) {
            Var s = f.op("slice_by_index", {{"x", updated}, {"begin", lit::ints({index, 0, 0, 0, 0})}, {"end", lit::ints({index + 1, 1, kRows, kHeads, kHeadDim})}},
                         "fp32", {1, 1, kRows, kHeads, kHeadDim});
            s = f.op("reshape", {{"x", s}, {"shape", lit::ints({1, kRows, kHeads, kHeadDim})}}, "fp32", {1, kRows, kHeads, kHeadDim});
            return f.op("transpose", {{"x", s}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, kHeads, kRows, kHeadDim});
        };
        Var scores = f.op("matmul", {{"x", q}, {"y", part(0)}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(true)}},
                          "fp32", {1, kHeads, T, kRows});
        // The factor is 1 / sqrt(64) = 0.125, which keeps the spread of the dot products
        // independent of the head width.
        scores = f.op("mul", {{"x", scores}, {"y", lit::f32(1.0 / std::sqrt(double(kHeadDim)))}}, "fp32", scores.shape);
        // Rows past the filled ones are masked.
        Var filled = f.op("add", {{"x", at}, {"y", lit::i32(int(T))}}, "int32", {1});
        // For a step at position 125, filled is 126 and rows 0 to 125 are visible, the last being
        // the row just written. The mask is one line of 512 entries, broadcast over heads and
        // queries.
        Var visible = f.op("less", {{"x", rowIndex}, {"y", filled}}, "bool", {kRows});
        // Adding -1e9 before the softmax drives the weight of a masked row to zero, whatever the
        // cache holds there.
        Var mask = f.op("select", {{"cond", visible}, {"a", lit::f32(0)}, {"b", lit::f32(-1e9)}}, "fp32", {kRows});
        scores = f.op("add", {{"x", scores}, {"y", mask}}, "fp32", scores.shape);
        Var p = f.op("softmax", {{"x", scores}, {"axis", lit::i32(-1)}}, "fp32", scores.shape);
        Var a = f.op("matmul", {{"x", p}, {"y", part(1)}, {"transpose_x", lit::boolean(false)}, {"transpose_y", lit::boolean(false)}},
                     "fp32", {1, kHeads, T, kHeadDim});
        // Rows have to come ahead of heads again before the reshape, or the 1024 values of a row
        // would be mixed from different rows.
        a = f.op("transpose", {{"x", a}, {"perm", lit::ints({0, 2, 1, 3})}}, "fp32", {1, T, kHeads, kHeadDim});
        a = f.op("reshape", {{"x", a}, {"shape", lit::ints({1, T, kWidth})}}, "fp32", {1, T, kWidth});
        x = f.op("add", {{"x", x}, {"y", speechbench::linear(f, w, a, kWidth, kWidth, "fp32")}}, "fp32", {1, T, kWidth});
        Var h = speechbench::linear(f, w, speechbench::layerNorm(f, w, x, "fp32"), kWidth, kMlp, "fp32");
        h = f.op("gelu", {{"x", h}, {"mode", lit::str("TANH_APPROXIMATION")}}, "fp32", h.shape);
        x = f.op("add", {{"x", x}, {"y", speechbench::linear(f, w, h, kMlp, kWidth, "fp32")}}, "fp32", {1, T, kWidth});
    }
    // The prefill model returns just the caches and positions; the hidden rows after its last
    // layer are not an output.
    if (step) {
        Var out = speechbench::layerNorm(f, w, x, "fp32");
        f.output(f.op("identity", {{"x", out}}, "fp32", {1, 1, kWidth}, "transformer_out"));
        // The end-of-speech head stays far below its threshold (random
        // weights fire it at once): a text runs its whole frame budget.
        Var eos = f.op("linear", {{"x", out}, {"weight", f.constant("fp32", {1, kWidth}, w.filled(kWidth, 0.0))},
                                  {"bias", f.constant("fp32", {1}, {-10.0})}},
                       "fp32", {1, 1, 1});
        // With zero weights the head gives exactly its bias, -10, for any finite input. The
        // identity op is there to give the output its name.
        f.output(f.op("identity", {{"x", eos}}, "fp32", {1, 1, 1}, "is_eos"));
    }
    model.write(dir);
}

/// The fused flow decoder: the transformer output conditions 8 unrolled
/// steps of a 512-wide residual network that move the noise to the latent.
void writeFlowDecoder(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    Var condition = f.input("transformer_out", "fp32", {1, kWidth});
    Var latent = f.input("latent_init", "fp32", {1, 32});
    // The condition is projected once and added in each of the 8 steps, so it costs one matrix
    // product per frame.
    Var c = speechbench::linear(f, w, condition, kWidth, 512, "fp32");
    // The four matrices are created outside the loop and shared by all steps: unrolling repeats
    // the operations, not the weights. Shapes are given as outputs by inputs, so this one maps 32
    // values to 512.
    const auto in = speechbench::matrixWeight(f, w.uniform(512 * 32, 0.17), 512, 32, speechbench::WeightStorage::floats);
    const auto blockA = speechbench::matrixWeight(f, w.uniform(512 * 512, 0.04), 512, 512, speechbench::WeightStorage::floats);
    const auto blockB = speechbench::matrixWeight(f, w.uniform(512 * 512, 0.04), 512, 512, speechbench::WeightStorage::floats);
    const auto out = speechbench::matrixWeight(f, w.uniform(32 * 512, 0.04), 32, 512, speechbench::WeightStorage::floats);
    for (int stepIndex = 0; stepIndex < 8; ++stepIndex) {
        Var h = f.op("linear", {{"x", latent}, {"weight", in}}, "fp32", {1, 512});
        h = f.op("silu", {{"x", f.op("add", {{"x", h}, {"y", c}}, "fp32", {1, 512})}}, "fp32", {1, 512});
        for (const auto& weight : {blockA, blockB})
            h = f.op("add", {{"x", h}, {"y", f.op("silu", {{"x", f.op("linear", {{"x", h}, {"weight", weight}}, "fp32", {1, 512})}}, "fp32", {1, 512})}},
                     "fp32", {1, 512});
        Var velocity = f.op("linear", {{"x", h}, {"weight", out}}, "fp32", {1, 32});
        // An Euler step of 1/8: eight additions of 0.125 times the velocity cover the unit
        // interval. Just the last result gets a name, since it alone is an output.
        latent = f.op("add", {{"x", latent}, {"y", f.op("mul", {{"x", velocity}, {"y", lit::f32(0.125)}}, "fp32", {1, 32})}}, "fp32", {1, 32},
                      stepIndex == 7 ? "latent_final" : "");
    }
    f.output(latent);
    model.write(dir);
}

// Models, tensor names, constants and voice for one layer count. They belong together, because the
// voice snapshot holds one cache per layer of the flow LM.
struct Pack {
    PocketTtsSynthesizer::KVPipeline pipeline;
    ostrelline::PocketTtsVoiceData voice;
};

/// The pack of `layers` layers, models written once into the cache; the
/// voice is a 125-row snapshot.
Pack& pack(int layers) {
    // References into a std::map stay valid when other entries are added, so a benchmark may keep
    // its reference to the 6-layer pack while the 24-layer one is built. A second call with the
    // same count returns the loaded pack.
    static std::map<int, Pack> packs;
    if (auto found = packs.find(layers); found != packs.end()) return found->second;
    const std::string suffix = "-" + std::to_string(layers) + "l";
    const auto prefill = speechbench::cachedModel("pocket-cond-prefill" + suffix, [&](const fs::path& d) { writeFlowLM(d, layers, false); });
    const auto step = speechbench::cachedModel("pocket-flowlm-step-quiet-eos" + suffix, [&](const fs::path& d) { writeFlowLM(d, layers, true); });
    // Neither this writer nor the Mimi one depends on the layer count, so their cache names have
    // no suffix and both packs use the same files.
    const auto flow = speechbench::cachedModel("pocket-flow-decoder", [](const fs::path& d) { writeFlowDecoder(d); });
    const auto mimi = speechbench::cachedModel("pocket-mimi-decoder-seanet", [](const fs::path& d) { speechbench::writeMimiDecoder(d); });
    Pack p;
    auto& pipe = p.pipeline;
    using Kind = PocketTtsLayerKeys::ModelKind;
    // One loaded model fills both conditioning roles, so a single set of discovered names serves
    // both as well. No one-row conditioning model is built.
    pipe.condModel = pipe.condPrefillModel = coreml::MLModel::load(prefill);
    pipe.condLayerKeys = PocketTtsLayerKeys::discover(*pipe.condModel, Kind::cond, layers, "cond_prefill");
    pipe.condPrefillLayerKeys = pipe.condLayerKeys;
    pipe.useCondPrefill = true;
    pipe.stepModel = coreml::MLModel::load(step);
    pipe.flowlmLayerKeys = PocketTtsLayerKeys::discover(*pipe.stepModel, Kind::flowLM, layers, "flowlm_step");
    pipe.flowModel = coreml::MLModel::load(flow);
    pipe.mimiModel = coreml::MLModel::load(mimi);
    pipe.mimiKeys = PocketTtsMimiKeys::discover(*pipe.mimiModel);
    pipe.languageRoot = fs::temp_directory_path() / "velmora-bench";
    auto constants = std::make_shared<ostrelline::PocketTtsConstantsBundle>();
    Weights w;
    for (const double v : w.uniform(32, 1.0)) constants->bosEmbedding.push_back(float(v));
    // A table of 200 rows of width 1024, which covers the token ids 5 to 8 that FrameCompute
    // embeds.
    for (const double v : w.uniform(200 * kWidth, 1.0)) constants->textEmbedTable.push_back(float(v));
    const std::string tokenizer = pockettest::wordTokenizerModel();
    constants->tokenizer =
        std::make_shared<ostrelline::SentencePieceTokenizer>(std::vector<std::uint8_t>(tokenizer.begin(), tokenizer.end()));
    pipe.constants = constants;
    ostrelline::PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = 125;
    for (int l = 0; l < layers; ++l) {
        ostrelline::PocketTtsVoiceCacheSnapshot::LayerCache layer;
        // One row takes 2 * 16 * 64 = 2048 floats, keys and values for 16 heads of 64, so a layer
        // holds 125 * 2048 = 256000. The count has to agree with cacheSeqLen and offset, both 125.
        for (const double v : w.uniform(125 * 2048, 1.0)) layer.cache.push_back(float(v));
        layer.offset = 125;
        snapshot.layers.push_back(std::move(layer));
    }
    p.voice.cacheSnapshot = std::move(snapshot);
    return packs.emplace(layers, std::move(p)).first->second;
}

const std::string kTenWords = "one two three four five six seven eight nine ten.";
const std::string kThirtyWords =
    "one two three four five six seven eight nine ten. hello world, it went home and it cost ten dollars. "
    "why, yes it is done, ok, more or less.";

// Needs the tokenizer that pack() has put into the constants. FirstFrame and ThirtyWords call it
// ahead of their loops, so splitting the text is not in their times.
std::vector<PocketTtsSynthesizer::TextChunk> chunks(const Pack& p, const std::string& text) {
    return PocketTtsSynthesizer::chunkTextWithMetadata(text, *p.pipeline.constants->tokenizer, 50,
                                                       ostrelline::PocketTtsLanguage::english);
}

/// One 80 ms frame: a flow-LM step, the flow decoder and the Mimi decoder.
void FrameCompute(benchmark::State& state, int layers) {
    // The first call for a layer count writes and loads the models, which must happen before the
    // timed loop starts.
    auto& p = pack(layers);
    using S = PocketTtsSynthesizer;
    auto cache = S::prefillKVCache(p.voice, S::embedTokens({5, 6, 7, 8}, *p.pipeline.constants), std::nullopt,
                                   *p.pipeline.condModel, p.pipeline.condLayerKeys, p.pipeline.condPrefillModel.get(),
                                   p.pipeline.condPrefillLayerKeys, true);
    auto mimi = S::loadMimiInitialState(p.pipeline.languageRoot, p.pipeline.mimiKeys);
    const auto bos = S::createBosEmbedding(p.pipeline.constants->bosEmbedding);
    ostrelline::SeededRNG rng(1);
    auto sequence = S::createNaNSequence();
    // Kept as the prefill left it, since every later reset starts from it. The loop therefore
    // works on cache and takes a fresh clone at each reset.
    const auto start = S::cloneKVCacheState(cache);
    int steps = 0;
    for (auto _ : state) {
        // The reset keeps the cache from running past its 512 rows. The first round has 300 steps;
        // later ones have 301, because the iteration that resets also runs a step with the count
        // at 0. With 125 voice rows and 4 tokens that comes to at most 430 rows.
        if (++steps > 300) {
            // Cloning the caches is not part of a frame, so the clock stands still meanwhile. The
            // Mimi state and the last latent run on across the reset.
            state.PauseTiming();
            cache = S::cloneKVCacheState(start);
            steps = 0;
            state.ResumeTiming();
        }
        const auto out = S::runFlowLMStep(sequence, bos, cache, *p.pipeline.stepModel, p.pipeline.flowlmLayerKeys);
        const auto latent = S::flowDecode(*out.transformerOut, 0.7f, *p.pipeline.flowModel, rng);
        benchmark::DoNotOptimize(S::runMimiDecoder(latent, mimi, *p.pipeline.mimiModel, p.pipeline.mimiKeys));
        // The latent becomes the input of the next step, so iterations depend on each other and
        // must run in order. After the first one, the NaN sequence is gone.
        sequence = S::createSequenceFromLatent(latent);
    }
    // kIsRate divides by the elapsed seconds and kInvert takes the reciprocal. For 200 frames in 4
    // s, 0.2 / 4 = 0.05 inverts to 20 ms per frame, and the counter below gives 200 * 0.08 / 4 = 4
    // times real time.
    state.counters["ms_per_frame"] =
        benchmark::Counter(double(state.iterations()) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * 0.08, benchmark::Counter::kIsRate);
}
// Wall time is the measure, because Core ML may work on other threads or devices, which the CPU
// time of this thread would miss.
BENCHMARK_CAPTURE(FrameCompute, layers6, 6)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(FrameCompute, layers24, 24)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// The Mimi decoder's share of a frame: one latent to 1920 samples.
void MimiFrame(benchmark::State& state) {
    // The decoder is the same for both packs, so the smaller one serves. Its tensor shapes are
    // fixed whatever the latent holds, so one random latent can be decoded in each iteration.
    auto& p = pack(6);
    using S = PocketTtsSynthesizer;
    auto mimi = S::loadMimiInitialState(p.pipeline.languageRoot, p.pipeline.mimiKeys);
    Weights w;
    std::vector<float> latent;
    for (const double v : w.uniform(32, 1.0)) latent.push_back(float(v));
    for (auto _ : state) benchmark::DoNotOptimize(S::runMimiDecoder(latent, mimi, *p.pipeline.mimiModel, p.pipeline.mimiKeys));
}
BENCHMARK(MimiFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// From the call to the first frame of a 10-word sentence: set-up, the
/// prefill of voice and text, one frame.
void FirstFrame(benchmark::State& state, int layers) {
    auto& p = pack(layers);
    const auto text = chunks(p, kTenWords);
    for (auto _ : state) {
        // Creating the stream is inside the timed part on purpose of the figure: it runs from the
        // call to the return of the first next().
        auto stream = PocketTtsSynthesizer::makeStream(p.pipeline, p.voice, text, 0.7f, 1, ostrelline::PocketTtsLanguage::english);
        benchmark::DoNotOptimize(stream->next());
        // Dropping the stream and waiting are not part of the latency. Without the wait, work left
        // from this stream could overlap the next iteration and lengthen its time.
        state.PauseTiming();
        stream.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the generator winds down
        state.ResumeTiming();
    }
}
// The count is fixed, so the untimed waits add a known 10 * 100 ms = 1 s to the run.
BENCHMARK_CAPTURE(FirstFrame, layers6, 6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_CAPTURE(FirstFrame, layers24, 24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/// A whole 30-word text, collected; `x_realtime` is audio seconds per second.
void ThirtyWords(benchmark::State& state, int layers) {
    auto& p = pack(layers);
    const auto text = chunks(p, kThirtyWords);
    double audio = 0;
    for (auto _ : state) {
        const auto result = PocketTtsSynthesizer::collect(
            PocketTtsSynthesizer::makeStream(p.pipeline, p.voice, text, 0.7f, 1, ostrelline::PocketTtsLanguage::english), false);
        // At 24000 samples a second, one frame of 1920 samples adds 0.08 s.
        audio += double(result.samples.size()) / 24000.0;
        // Both counters are overwritten in each iteration and describe one run, whereas audio adds
        // up over all of them, to match the total time by which the rate divides it.
        state.counters["frames"] = result.frameCount;
        state.counters["chunks"] = double(text.size());
    }
    state.counters["x_realtime"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(ThirtyWords, layers6, 6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(ThirtyWords, layers24, 24)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The macro defines main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
