// VBx refinement of the agglomerative speaker partition over PLDA features, with re-clustering to meet speaker counts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Ostrelline/Diarization/SpeakerCountConstraints.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "Ostrelline/OfflineDiarization/PLDATransform.hpp"
#include "Ostrelline/OfflineDiarization/VBxOutput.hpp"

namespace ostrelline {

/// Variational Bayes refinement of a speaker partition: every embedding is
/// an independent draw from a mixture of speakers (no transition model).
struct VBxClustering {
    OfflineDiarizerConfig config;
    /// Only its `phiParameters()` are read.
    PLDATransform pldaTransform;
    AppLogger logger{"OfflineVBx"};

    VBxClustering(OfflineDiarizerConfig config, PLDATransform pldaTransform, AppLogger logger = AppLogger("OfflineVBx"))
        : config(std::move(config)), pldaTransform(std::move(pldaTransform)), logger(std::move(logger)) {}

    /// Starts from `initialClusters` (one label per row; empty for a uniform
    /// start). The distinct labels, in increasing order, become the columns.
    /// Never throws: empty input gives the empty output, a failed iteration
    /// the warm start with uniform weights.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    /// As `refine`; when the number of speakers found lies outside the
    /// constraints, the training embeddings are re-clustered with seeded
    /// k-means to the nearest admissible count.
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<std::int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints) const;
};

namespace vbx {

/// The working result of the iteration: flat row-major gamma (n × S), the
/// mixture weights and one ELBO per iteration run.
struct Result {
    std::vector<double> gamma;
    std::vector<double> pi;
    std::vector<double> elbos;
};

/// The VBx iteration over row-major features (frameCount × dimension) from
/// the initial responsibilities (frameCount × speakerCount, row-major),
/// smoothed first when `initSmoothing` ≥ 0. Throws ASRError
/// (processingFailed) when a size does not fit the 32-bit range of the
/// matrix routines; non-finite values fall back row by row to uniform ones.
Result runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
              const std::vector<double>& phi, std::vector<double> initialGamma, std::int64_t speakerCount,
              std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

/// A flat frameCount × speakerCount array as rows.
std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, std::int64_t frameCount,
                                              std::int64_t speakerCount);

/// The column of the largest value of each row (the lower on ties); 0 for a
/// row of fewer than two values.
std::vector<std::int64_t> hardLabels(const std::vector<std::vector<double>>& gamma);

}  // namespace vbx

}  // namespace ostrelline
