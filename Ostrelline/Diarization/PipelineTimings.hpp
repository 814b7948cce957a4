#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostrelline {

/// Wall-clock seconds of the stages of one diarization run.
struct PipelineTimings {
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    /// Segmentation + embedding extraction + speaker clustering.
    double totalInferenceSeconds = 0;
    /// The sum of the six stages.
    double totalProcessingSeconds = 0;

    PipelineTimings() = default;
    /// Takes the six stages and computes the two totals.
    PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                    double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

    /// The six stage names in field order: "Model Compilation", "Audio
    /// Loading", "Segmentation", "Embedding Extraction", "Speaker Clustering",
    /// "Post Processing".
    static const char* const stageNames[6];

    /// Stage name to percent of the total; empty unless the total is above 0.
    std::map<std::string, double> stagePercentages() const;
    /// The slowest stage; ties go to the earlier stage.
    std::string bottleneckStage() const;

    /// Every key written; every key required when decoding, the totals taken
    /// as stored. A non-finite value cannot be encoded (platform::json::JsonError).
    std::string toJSON() const;
    static PipelineTimings fromJSON(std::string_view text);
};

}  // namespace ostrelline
