// The clustering stage of a prepared run: agglomerative labels, VBx, centroids, assignment, reconstruction and export.
#include <chrono>
#include <optional>
#include <string>

#include "Ostrelline/Diarization/ConstrainedClusterAssignment.hpp"
#include "Ostrelline/Diarization/SpeakerCountConstraints.hpp"
#include "Ostrelline/OfflineDiarization/AHCClustering.hpp"
#include "Ostrelline/OfflineDiarization/OfflineClustering.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerManager.hpp"
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"
#include "Ostrelline/OfflineDiarization/OfflineReconstruction.hpp"
#include "Ostrelline/OfflineDiarization/PLDATransform.hpp"
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"
#include "Ostrelline/OfflineDiarization/VBxClustering.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

using Clock = std::chrono::steady_clock;
using Rows = OfflineClustering::Rows;

using profiling::secondsSince;

/// The VBx output standing for the agglomerative labels alone.
VBxOutput outputOfInitialClusters(const std::vector<std::int64_t>& initialClusters) {
    // Since `largest` starts at -1, an empty label list gives 0 clusters, while labels 0, 2, 1, 2
    // give 3. The count is the highest label plus one, so a gap in the labels still counts as a
    // cluster.
    VBxOutput output;
    output.hardClusters = {initialClusters};
    std::int64_t largest = -1;
    for (std::int64_t label : initialClusters) largest = std::max(largest, label);
    output.numClusters = largest + 1;
    return output;
}

}  // namespace

// Labels are found on a training subset of the embeddings, centroids are built from those labels,
// and then every timed embedding, training or not, is assigned to a centroid. `trainingFeatures`,
// `trainingRho` and `initialClusters` run parallel, as do `timed`, `embeddingFeatures`,
// `rhoFeatures` and `assignments`; a change that drops or reorders rows in one must do the same in
// its partners.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
    const OfflineDiarizerModels& models = *models_;
    const auto stageStart = Clock::now();
    const PLDATransform pldaTransform(models.pldaRhoModel, models.pldaPsi);
    const auto& timed = prepared.timedEmbeddings;
    if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

    // Row i of both tables belongs to `timed[i]`. The indices from `selectTrainingEmbeddings` are
    // used directly on them below, so no embedding may be skipped here.
    Rows embeddingFeatures, rhoFeatures;
    embeddingFeatures.reserve(timed.size());
    rhoFeatures.reserve(timed.size());
    for (const auto& e : timed) {
        embeddingFeatures.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rhoFeatures.push_back(e.rho128);
    }

    const auto clusteringStart = Clock::now();
    // Holds indices into `timed`, not embeddings. The copies that follow keep their order, so
    // training row j comes from `timed[training[j]]`.
    const auto training = OfflineClustering::selectTrainingEmbeddings(timed);
    Rows trainingFeatures, trainingRho;
    trainingFeatures.reserve(training.size());
    trainingRho.reserve(training.size());
    for (std::size_t i : training) {
        trainingFeatures.push_back(embeddingFeatures[i]);
        trainingRho.push_back(rhoFeatures[i]);
    }
    const auto k = static_cast<std::int64_t>(training.size());
    logger_.debug("Clustering will use " + std::to_string(k) + "/" + std::to_string(timed.size()) +
                  " embeddings (NaN filtered)");

    // Stays empty when no embedding qualified for training. A single one needs no clustering and
    // gets label 0, so agglomerative clustering runs only with two rows or more.
    std::vector<std::int64_t> initialClusters;
    if (k >= 2) {
        initialClusters = AHCClustering{}.cluster(trainingFeatures, config_.clustering.threshold);
    } else if (k == 1) {
        initialClusters = {0};
    }

    VBxOutput vbxOutput;
    if (!trainingRho.empty() && !initialClusters.empty()) {
        const auto& c = config_.clustering;
        // Stays nullopt when none of the three speaker settings is given, so refinement gets no
        // limits at all. The limits are resolved against `k`, the number of training rows, rather
        // than against the number of timed embeddings.
        std::optional<SpeakerCountConstraints> constraints;
        if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
            constraints = SpeakerCountConstraints::resolve(k, c.numSpeakers, c.minSpeakers, c.maxSpeakers);
        }
        vbxOutput = VBxClustering(config_, pldaTransform)
                        .refineWithConstraints(trainingRho, trainingFeatures, initialClusters, constraints);
    } else {
        // Reached only when there are no labels: without training rows `initialClusters` was never
        // filled, and otherwise the agglomerative step returned nothing. The output then has 0
        // clusters.
        vbxOutput = outputOfInitialClusters(initialClusters);
    }

    Rows centroids = OfflineClustering::computeCentroids(trainingFeatures, vbxOutput, initialClusters);
    // The fallback draws on all the embeddings instead of the training rows, because the training
    // set may be empty here while `timed` is known not to be.
    if (centroids.empty()) centroids = OfflineClustering::computeFallbackCentroids(embeddingFeatures);

    std::vector<std::int64_t> assignments;
    // Constrained assignment needs the setting, at least two centroids to choose between, and a
    // VBx result that was not adjusted. If one of these fails, the embeddings go through
    // `assignEmbeddings`, which is given no chunk indices.
    if (config_.clustering.constrainedAssignment && !vbxOutput.wasAdjusted && centroids.size() >= 2) {
        std::vector<std::int64_t> chunkIndices;
        chunkIndices.reserve(timed.size());
        // Gives the chunk of each score row, in the same order as `embeddingFeatures`, so that the
        // assignment can tell which rows come from the same chunk.
        for (const auto& e : timed) chunkIndices.push_back(e.chunkIndex);
        assignments = ConstrainedClusterAssignment::assign(
            OfflineClustering::centroidScores(embeddingFeatures, centroids), chunkIndices);
    } else {
        assignments = OfflineClustering::assignEmbeddings(embeddingFeatures, centroids);
    }

    const auto chunkAssignments = OfflineClustering::buildChunkAssignments(
        prepared.segmentation, timed, assignments, static_cast<std::int64_t>(centroids.size()));
    // Measured from the training selection to the chunk assignments. Building the PLDA transform,
    // reconstruction and export fall outside it and count only towards `stageSeconds`.
    const double clusteringSeconds = secondsSince(clusteringStart);
    if (!assignments.empty()) {
        logger_.debug("Clustering completed in " + platform::numbers::describe(clusteringSeconds) + "s with " +
                      std::to_string(centroids.size()) + " centroids (assignment histogram: " +
                      OfflineClustering::assignmentHistogram(assignments) + ")");
    } else {
        logger_.debug("Clustering completed in " + platform::numbers::describe(clusteringSeconds) +
                      "s with no assignments");
    }

    // Left as an empty function when re-embedding is off, when there are no centroids or when the
    // prepared run carries no audio source, so code that uses it must test it before calling.
    OfflineReconstruction::SpanEmbedder spanEmbedder;
    if (config_.zeroVoteReembed.enabled && !centroids.empty() && prepared.audioSource) {
        auto extractor = std::make_shared<const OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel,
                                                                           pldaTransform, config_);
        // Extractor and source are captured as shared pointers by value, so copies of this
        // callback share one extractor and keep both alive.
        spanEmbedder = [extractor, source = prepared.audioSource](double start,
                                                                  double end) -> std::optional<std::vector<float>> {
            try {
                return extractor->embedSpan(*source, start, end);
            } catch (...) {
                // One span that cannot be embedded becomes nullopt instead of ending the whole
                // clustering stage.
                return std::nullopt;
            }
        };
    }
    const OfflineReconstruction reconstruction{config_};
    auto segments = reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
    // Reads `segments`, so it has to come before they are moved into the result at the end.
    auto speakerDatabase = reconstruction.buildSpeakerDatabase(segments);

    if (config_.exportOptions.embeddingsPath) {
        // Runs before the result is put together, so an export that throws means the caller gets
        // no result for this run.
        OfflineClustering::exportEmbeddings(timed, assignments, *config_.exportOptions.embeddingsPath, logger_);
    }

    DiarizationResult result;
    if (config_.exposeChunkEmbeddings) {
        result.chunkEmbeddings = OfflineClustering::buildPublicChunkEmbeddings(timed, assignments, logger_);
    }
    const double stageSeconds = secondsSince(stageStart);
    result.timings = PipelineTimings(
        models.compilationDuration, prepared.audioLoadingSeconds, prepared.segmentationSeconds,
        prepared.embeddingExtractionSeconds, clusteringSeconds,
        OfflineClustering::postProcessingSeconds(prepared.prepareWallSeconds, stageSeconds, prepared.segmentationSeconds,
                                                 prepared.embeddingExtractionSeconds, clusteringSeconds));
    result.segments = std::move(segments);
    result.speakerDatabase = std::move(speakerDatabase);
    return result;
}

}  // namespace ostrelline
