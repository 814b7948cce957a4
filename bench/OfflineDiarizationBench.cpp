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
#include "bench/DiarizationModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace {

using namespace speechbench;
using ostrelline::OfflineDiarizerConfig;

// load() takes a plain function of one path, so the two wrappers fix the flag of
// writeSegmentationModel. Each goes with its own cache name below, "offline-segmentation" and
// "offline-segmentation-biased", to keep the two models apart.
void writeSegmentation(const fs::path& dir) { writeSegmentationModel(dir, false); }
void writeBiasedSegmentation(const fs::path& dir) { writeSegmentationModel(dir, true); }

// Takes one window of raw audio. The output name "fbank_features" is also the input name of the
// model writeEmbedding builds, so a change to one has to be made in the other.
void writeFbank(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    f.output(fbankFeatures(f, w, f.input("audio", "fp32", {1, 1, windowSamples}), "fbank_features"));
    model.write(dir);
}

void writeEmbedding(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var features = f.input("fbank_features", "fp32", {1, fbankFrames, melBins});
    // One weight per segmentation frame, not per FBANK frame: the mask comes straight from the
    // segmentation stage's frame grid.
    const Var weights = f.input("weights", "fp32", {1, segmentationFrames});
    f.output(weightedResNetEmbedding(f, w, features, weights, "embedding"));
    model.write(dir);
}

void writePlda(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    // The -1 leaves the batch open. The range on the next line bounds it to 1 to 32 embeddings and
    // pins the width to 256, with a single embedding as the default shape.
    const Var embedding = f.input("embedding", "fp32", {-1, 256});
    f.rangeShape("embedding", {{1, 32}, {256, 256}}, std::vector<int64_t>{1, 256});
    f.output(f.op("identity", {{"x", linear(f, w, embedding, 256, 128, "fp32")}}, "fp32", {-1, 128}, "rho"));
    model.write(dir);
}

// The name identifies the cached directory, so two different writers must not share one.
std::shared_ptr<coreml::MLModel> load(const std::string& name, void (*write)(const fs::path&)) {
    return coreml::MLModel::load(cachedModel(name, write));
}


/// A model that answers every prediction at once with `outputs` (the stage's own work alone).
std::shared_ptr<velmora::testsupport::ScriptedModel> instant(coreml::MLModelDescription description,
                                                           std::vector<std::pair<std::string, coreml::MLFeatureValue>> outputs) {
    // The lambda keeps its own copy of `outputs`, so the model may outlive the caller's list. Each
    // prediction ignores its input and wraps the same values in a new provider, so the arrays must
    // already have the shape the stage expects for its largest batch.
    return std::make_shared<velmora::testsupport::ScriptedModel>(
        std::move(description), [outputs](const coreml::MLFeatureProvider&) {
            return std::make_shared<coreml::MLDictionaryFeatureProvider>(outputs);
        });
}

void BM_SegmentationTenMinutes(benchmark::State& state) {
    const auto model = load("offline-segmentation", writeSegmentation);
    // 16,000 samples a second for 600 seconds: 9.6 million samples, made before timing starts.
    const ostrelline::ArrayAudioSampleSource audio(noiseSamples(16000 * 600));
    const ostrelline::OfflineSegmentationProcessor processor;
    const OfflineDiarizerConfig config;
    int64_t windows = 0;
    for (auto _ : state) windows = processor.process(audio, *model, config).numChunks;
    state.counters["windows"] = double(windows);
}
// One pass already covers ten minutes of audio, so the iteration count is fixed at one rather than
// left to the library to choose.
BENCHMARK(BM_SegmentationTenMinutes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_SegmentationBatch(benchmark::State& state) {
    const auto model = load("offline-segmentation", writeSegmentation);
    const int64_t batch = state.range(0);
    auto input = coreml::MLMultiArray::fromValues({batch, 1, windowSamples}, coreml::MLMultiArrayDataType::float32,
                                                  noiseSamples(std::size_t(batch * windowSamples)));
    const coreml::MLDictionaryFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(provider));
    // The counter is multiplied by the iterations and divided by the elapsed time. With a batch of
    // 32, ten iterations in 2 s give 32 * 10 / 2 = 160 windows per second, so the figures for
    // batches of 1 and 32 compare directly.
    state.counters["windowsPerSecond"] = benchmark::Counter(double(batch), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentationBatch)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The segmentation stage's work besides predictions, per window: filling,
/// decoding, statistics (10 minutes, 300 windows).
void BM_SegmentationStageOverhead(benchmark::State& state) {
    std::vector<float> logits(std::size_t(32 * segmentationFrames * 7));
    // The scores vary, yet the last of the 7 classes leads in every frame, by at least 0.1. In the
    // first frame class 5 gets 1.5 - 0 = 1.5 and class 6 gets 1.8 - 0.2 = 1.6. Since 7 is also the
    // last dimension, i % 7 is the class index throughout.
    for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = float(i % 7) * 0.3f - float(i % 5) * 0.2f;
    const auto full = coreml::MLMultiArray::fromValues({32, segmentationFrames, 7}, coreml::MLMultiArrayDataType::float32, logits);
    // Every call gets this same array of 32 windows, however many windows the stage asked for.
    const auto model = instant({}, {{"segments", coreml::MLFeatureValue(full)}});
    const ostrelline::ArrayAudioSampleSource audio(noiseSamples(16000 * 600));
    const ostrelline::OfflineSegmentationProcessor processor;
    const OfflineDiarizerConfig config;
    for (auto _ : state) benchmark::DoNotOptimize(processor.process(audio, *model, config).numChunks);
    // The 300 is written out, not taken from numChunks, so it has to follow any change to the
    // audio length or the window step.
    state.counters["windowsPerSecond"] = benchmark::Counter(300, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SegmentationStageOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds the extractor from the generated models at real size. The 128 ones match the width of the
// "rho" output of writePlda.
ostrelline::OfflineEmbeddingExtractor realExtractor() {
    const auto plda = load("offline-plda", writePlda);
    return ostrelline::OfflineEmbeddingExtractor(load("offline-fbank", writeFbank), load("offline-embedding", writeEmbedding),
                                                 ostrelline::PLDATransform(plda, std::vector<double>(128, 1.0)),
                                                 OfflineDiarizerConfig());
}

/// One embedding pass: FBANK and the masked embedding of one window.
void BM_EmbeddingPass(benchmark::State& state) {
    const auto extractor = realExtractor();
    const auto samples = noiseSamples(windowSamples);
    std::vector<float> mask(segmentationFrames, 0.0f);
    // Frames 100 to 399 are active. The fill is unchecked, so segmentationFrames must be at least
    // 400.
    std::fill(mask.begin() + 100, mask.begin() + 400, 1.0f);
    for (auto _ : state) {
        // Both inputs are prepared inside the loop, so their cost counts towards the pass along
        // with the two predictions.
        const auto features = extractor.runFbankModel(extractor.prepareFbankInput(samples.data(), windowSamples));
        benchmark::DoNotOptimize(extractor.runEmbeddingModel(features, extractor.prepareWeightsInput(mask)));
    }
    // Only the operations reported by resNetEmbeddingFlops(1) are counted, while the measured time
    // also holds the FBANK model and the preparation of the inputs. The rate is therefore that of
    // the whole pass, not of the network alone.
    state.counters["GFLOPs"] = benchmark::Counter(resNetEmbeddingFlops(1) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EmbeddingPass)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Loading the embedding network's directory (written once): its weights
/// packed for the direct tiles and, for the 3x3 layers, transformed.
void BM_EmbeddingLoad(benchmark::State& state) {
    // The first load runs outside the timing so that writing the directory is not measured; its
    // result is dropped at once.
    load("offline-embedding", writeEmbedding);
    for (auto _ : state) benchmark::DoNotOptimize(load("offline-embedding", writeEmbedding));
}
BENCHMARK(BM_EmbeddingLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PldaBatch(benchmark::State& state) {
    const ostrelline::PLDATransform plda(load("offline-plda", writePlda), std::vector<double>(128, 1.0));
    // 32 embeddings are the largest batch the range in writePlda admits.
    std::vector<std::vector<float>> embeddings(32, std::vector<float>(256));
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // Row i keeps the last 256 of 256 * (i + 1) samples: for i = 2, samples 512 to 767 of 768.
        // Each row thus takes a different stretch.
        const auto values = noiseSamples(256 * (i + 1));
        embeddings[i].assign(values.end() - 256, values.end());
    }
    for (auto _ : state) benchmark::DoNotOptimize(plda.transform(embeddings));
}
BENCHMARK(BM_PldaBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The embedding stage's work besides predictions, per window with two
/// active local speakers (300 windows of ten minutes).
void BM_EmbeddingStageOverhead(benchmark::State& state) {
    // The real models are loaded only for their descriptions, so that the instant models declare
    // the same inputs and outputs. They make no predictions here.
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
        // Speaker 0 holds frames 0 to 299 and speaker 1 the rest; speaker 2 stays at zero in every
        // frame, which leaves two active speakers per window.
        for (int64_t t = 0; t < segmentationFrames; ++t) weights[std::size_t(t)][t < 300 ? 0 : 1] = 1.0f;
        segmentation.speakerWeights.push_back(std::move(weights));
        // Windows start every 2 s and last 10 s, so window 295 ends exactly at 600 s and windows
        // 296 to 299 reach past the end of the samples.
        segmentation.chunkOffsets.push_back(2.0 * double(w));
    }
    const auto samples = noiseSamples(16000 * 600);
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
        auto centre = noiseSamples(std::size_t(256 * (v + 2)));
        centres.emplace_back(centre.end() - 256, centre.end());
    }
    ostrelline::PreparedDiarization prepared;
    // One second of silence, not the hour the windows describe: the embeddings to be clustered are
    // filled in directly below.
    prepared.audioSource = std::make_shared<const ostrelline::ArrayAudioSampleSource>(std::vector<float>(16000, 0.0f));
    auto& segmentation = prepared.segmentation;
    segmentation.numChunks = windows;
    segmentation.numFrames = segmentationFrames;
    segmentation.numSpeakers = speakers;
    segmentation.frameDuration = 10.0 / double(segmentationFrames);
    std::vector<std::vector<float>> frames(segmentationFrames, std::vector<float>(speakers, 0.0f));
    // The integer division gives each speaker a third of the frames, the same thirds as startFrame
    // and endFrame below up to rounding. As t stays below segmentationFrames, the index never
    // exceeds 2.
    for (int64_t t = 0; t < segmentationFrames; ++t) frames[std::size_t(t)][std::size_t(t * speakers / segmentationFrames)] = 1.0f;
    const auto jitter = noiseSamples(std::size_t(windows * speakers * 256));
    for (int64_t w = 0; w < windows; ++w) {
        segmentation.speakerWeights.push_back(frames);
        segmentation.chunkOffsets.push_back(2.0 * double(w));
        for (int64_t s = 0; s < speakers; ++s) {
            ostrelline::TimedEmbedding e;
            e.chunkIndex = w;
            e.speakerIndex = s;
            e.startFrame = s * segmentationFrames / speakers;
            // endFrame is inclusive, hence the - 1 here and the + 1 in endTime. One speaker's end
            // time then equals the next one's start time, with neither gap nor overlap.
            e.endFrame = (s + 1) * segmentationFrames / speakers - 1;
            e.startTime = 2.0 * double(w) + double(e.startFrame) * segmentation.frameDuration;
            e.endTime = 2.0 * double(w) + double(e.endFrame + 1) * segmentation.frameDuration;
            // The voices shift by one every five windows, or 10 s: for s = 2, window 7 takes voice
            // (1 + 2) % 4 = 3 and window 12 voice (2 + 2) % 4 = 0. With three speakers and four
            // voices, the speakers of one window always get different voices, while the same
            // speakerIndex changes voice over the hour.
            const auto& centre = centres[std::size_t((w / 5 + s) % voices)];
            e.embedding256.resize(256);
            for (std::size_t d = 0; d < 256; ++d) {
                // Each embedding has its own run of 256 jitter values. The last one, w = 1799 and
                // s = 2, starts at 5399 * 256 and just fits the 5,400 runs made above.
                e.embedding256[d] = centre[d] + 0.3f * jitter[std::size_t((w * speakers + s) * 256) + d];
            }
            // The first half of the embedding is copied as its rho; the PLDA model is not run for
            // it.
            e.rho128.assign(e.embedding256.begin(), e.embedding256.begin() + 128);
            prepared.timedEmbeddings.push_back(std::move(e));
        }
    }
    // A made-up figure, since no preparation took place.
    prepared.prepareWallSeconds = 1.0;
    ostrelline::OfflineDiarizerManager manager{OfflineDiarizerConfig()};
    const auto plda = load("offline-plda", writePlda);
    // The PLDA model fills all four places, which BM_ProcessTenMinutes gives to segmentation,
    // FBANK, embedding and PLDA in that order. Clustering starts here from embeddings that are
    // already prepared.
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
    auto audio = noiseSamples(16000 * 600);
    // 160,000 samples are 10 s, so the ten minutes hold 60 turns: samples 0 to 159,999 are raised
    // by 0.05, the next 160,000 lowered by 0.05, and so on.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] += (i / 160000) % 2 == 0 ? 0.05f : -0.05f;
    // Declared outside the loop because the counters read it afterwards; they show the last run,
    // which is the only one with Iterations(1).
    ostrelline::DiarizationResult result;
    for (auto _ : state) result = manager.process(audio);
    // The dereference is unchecked, so process() must have filled in the timings; the speaker
    // database, by contrast, may be absent and then counts as 0 speakers.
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
