// The chunked diarizer at real size: one 10 s chunk with two active speakers (a segmentation run and two
// WeSpeaker-shaped embedding runs over a batch of three), and one embedding run alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Ostrelline/Diarization/DiarizerManager.hpp"
#include "Ostrelline/Diarization/EmbeddingExtractor.hpp"
#include "bench/DiarizationModels.hpp"

namespace {

using namespace speechbench;

void writeBiasedSegmentation(const fs::path& dir) { writeSegmentationModel(dir, true); }

/// "waveform" [3, 160000] and "mask" [3, 589] → FBANK, ResNet34 and the
/// mask-weighted statistics pooling → "embedding" [3, 256].
void writeWeSpeaker(const fs::path& dir) {
    ModelBuilder model;
    auto& f = model.function();
    Weights w;
    const Var waveform = f.input("waveform", "fp32", {3, windowSamples});
    const Var mask = f.input("mask", "fp32", {3, segmentationFrames});
    const Var audio = f.op("reshape", {{"x", waveform}, {"shape", lit::ints({3, 1, windowSamples})}}, "fp32", {3, 1, windowSamples});
    f.output(weightedResNetEmbedding(f, w, fbankFeatures(f, w, audio), mask, "embedding"));
    model.write(dir);
}

std::shared_ptr<coreml::MLModel> load(const std::string& name, void (*write)(const fs::path&)) {
    return coreml::MLModel::load(cachedModel(name, write));
}

/// Noise around +0.05 for the first five seconds and −0.05 for the last: the
/// biased segmentation model hears local speaker 0, then local speaker 1.
std::vector<float> twoSpeakers() {
    std::vector<float> samples(windowSamples);
    uint64_t state = 7;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float noise = 0.02f * (float(state >> 40) / float(1 << 24) - 0.5f);
        samples[i] = noise + (i < samples.size() / 2 ? 0.05f : -0.05f);
    }
    return samples;
}

void BM_StreamingChunkTwoSpeakers(benchmark::State& state) {
    // Debug mode: the result carries the stages' timings (and a copy of the speaker database).
    auto config = ostrelline::DiarizerConfig::defaults();
    config.debugMode = true;
    ostrelline::DiarizerManager manager(config);
    manager.initialize(ostrelline::DiarizerModels(load("offline-segmentation-biased", writeBiasedSegmentation),
                                                  load("streaming-wespeaker", writeWeSpeaker), 0));
    const auto audio = twoSpeakers();
    std::size_t segments = 0;
    double segmentation = 0, embedding = 0, clustering = 0;
    for (auto _ : state) {
        const auto result = manager.performCompleteDiarization(audio);
        segments = result.segments.size();
        if (result.timings) {
            segmentation += result.timings->segmentationSeconds;
            embedding += result.timings->embeddingExtractionSeconds;
            clustering += result.timings->speakerClusteringSeconds;
        }
    }
    // Where a chunk's time goes (seconds per chunk).
    const double runs = double(state.iterations());
    state.counters["segmentationSeconds"] = segmentation / runs;
    state.counters["embeddingSeconds"] = embedding / runs;
    state.counters["clusteringSeconds"] = clustering / runs;
    state.counters["segments"] = double(segments);
    state.counters["speakers"] = double(manager.speakerManager().speakerCount());
}
BENCHMARK(BM_StreamingChunkTwoSpeakers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_WeSpeakerRun(benchmark::State& state) {
    const ostrelline::EmbeddingExtractor extractor(load("streaming-wespeaker", writeWeSpeaker));
    const auto audio = twoSpeakers();
    std::vector<float> mask(segmentationFrames, 0.0f);
    std::fill(mask.begin(), mask.begin() + 294, 1.0f);
    for (auto _ : state) benchmark::DoNotOptimize(extractor.getEmbeddings(audio, {mask}, 10.0f));
    state.counters["GFLOPs"] = benchmark::Counter(resNetEmbeddingFlops(3) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WeSpeakerRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
