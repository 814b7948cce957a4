// Wall-clock seconds of the stages of one diarization run.
#include "Ostrelline/Diarization/PipelineTimings.hpp"

#include <array>

#include "Ostrelline/Diarization/DiarizationJson.hpp"

namespace ostrelline {

namespace json = platform::json;

// The position links a name to its duration: stages() must list the fields in this same order. The
// names are also the keys of the percentage map, so renaming one changes what callers look up.
const char* const PipelineTimings::stageNames[6] = {
    "Model Compilation", "Audio Loading", "Segmentation", "Embedding Extraction", "Speaker Clustering", "Post Processing",
};

// The totals are computed once, from the parameters, which hide the fields of the same names.
// Changing a stage field later does not update them. Stages of 2, 1, 3, 4, 2 and 0.5 seconds give
// 9 for inference and 12.5 for processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {

// Puts the fields into an array so that percentages and bottleneck can loop by index; the order
// must match stageNames.
std::array<double, 6> stages(const PipelineTimings& t) {
    return {t.modelCompilationSeconds,  t.audioLoadingSeconds,      t.segmentationSeconds,
            t.embeddingExtractionSeconds, t.speakerClusteringSeconds, t.postProcessingSeconds};
}

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> percentages;
    // Written as a negation so that a NaN total also returns the empty map, along with zero and
    // negative ones.
    if (!(totalProcessingSeconds > 0)) return percentages;
    const auto values = stages(*this);
    for (std::size_t s = 0; s < values.size(); ++s) {
        // Divides by the stored total, not a fresh sum: 3 of 12.5 seconds gives 24. If a stage was
        // changed or a decoded total differs from its stages, the percentages need not add up to
        // 100.
        percentages[stageNames[s]] = values[s] / totalProcessingSeconds * 100;
    }
    return percentages;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto values = stages(*this);
    std::size_t chosen = 0;
    for (std::size_t s = 1; s < values.size(); ++s) {
        // The strict comparison leaves ties with the earlier stage, so timings that are all zero
        // report "Model Compilation".
        if (values[s] > values[chosen]) chosen = s;
    }
    return stageNames[chosen];
}

// The keys must stay identical to those from_json requires, or text written here could no longer
// be read back.
void to_json(json::Json& out, const PipelineTimings& value) {
    out = json::Json::object();
    out["modelCompilationSeconds"] = value.modelCompilationSeconds;
    out["audioLoadingSeconds"] = value.audioLoadingSeconds;
    out["segmentationSeconds"] = value.segmentationSeconds;
    out["embeddingExtractionSeconds"] = value.embeddingExtractionSeconds;
    out["speakerClusteringSeconds"] = value.speakerClusteringSeconds;
    out["postProcessingSeconds"] = value.postProcessingSeconds;
    out["totalInferenceSeconds"] = value.totalInferenceSeconds;
    out["totalProcessingSeconds"] = value.totalProcessingSeconds;
}

void from_json(const json::Json& in, PipelineTimings& value) {
    json::requireObject(in, "PipelineTimings");
    value.modelCompilationSeconds = json::requireDouble(in, "modelCompilationSeconds");
    value.audioLoadingSeconds = json::requireDouble(in, "audioLoadingSeconds");
    value.segmentationSeconds = json::requireDouble(in, "segmentationSeconds");
    value.embeddingExtractionSeconds = json::requireDouble(in, "embeddingExtractionSeconds");
    value.speakerClusteringSeconds = json::requireDouble(in, "speakerClusteringSeconds");
    value.postProcessingSeconds = json::requireDouble(in, "postProcessingSeconds");
    // Both totals are read from the text and not recomputed, so a decoded value keeps what was
    // stored even where it disagrees with the stages.
    value.totalInferenceSeconds = json::requireDouble(in, "totalInferenceSeconds");
    value.totalProcessingSeconds = json::requireDouble(in, "totalProcessingSeconds");
}

std::string PipelineTimings::toJSON() const { return json::dump(json::Json(*this)); }

// Decoding goes through from_json, which starts from a default value and overwrites all eight
// fields.
PipelineTimings PipelineTimings::fromJSON(std::string_view text) { return json::parse(text).get<PipelineTimings>(); }

}  // namespace ostrelline
