// VBx refinement: warm start from labels, the variational iteration over BLAS products, and the speaker-count re-clustering.
#include "Ostrelline/OfflineDiarization/VBxClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <cblas.h>

#include "Ostrelline/Diarization/KMeansClustering.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/dsp/BlasCore.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace vbx {

namespace {

// Refines a first clustering of PLDA features by variational Bayes. The starting labels become a
// frame-by-speaker matrix of soft assignments, and the iteration alternates between speaker models
// and assignments until its bound settles or the iteration limit is reached. The strongest column
// of a frame then becomes its hard label. When speaker-count bounds are given and the result falls
// outside them, K-means on the training embeddings replaces the labels. Matrices inside the
// iteration are flat and row-major, so frame t and speaker s meet at t × S + s.
constexpr double log2Pi = 1.8378770664093453;

// NaN fails the first test and infinity the second, so a total that passes can be used as a
// divisor.
bool positiveFinite(double value) { return value > 0 && std::isfinite(value); }

/// Softmax of scale × row in place; uniform when the sum is not a positive finite number.
void softmaxRow(double* row, std::size_t width, double scale) {
    // Subtracting the largest scaled value first makes the largest exponent 0, so exp cannot
    // overflow for finite input. For the row {1, 0} and scale 7 the terms are 1 and about 0.0009,
    // giving about 0.9991 and 0.0009.
    double largest = -std::numeric_limits<double>::infinity();
    for (std::size_t s = 0; s < width; ++s) largest = std::max(largest, scale * row[s]);
    double total = 0;
    for (std::size_t s = 0; s < width; ++s) {
        row[s] = std::exp(scale * row[s] - largest);
        total += row[s];
    }
    for (std::size_t s = 0; s < width; ++s) row[s] = positiveFinite(total) ? row[s] / total : 1.0 / double(width);
}

}  // namespace

// Estimates speaker models from the current assignments, then new assignments and mixture weights
// from those models, and records one bound per round. No frames or no speakers give an empty
// result. With maxIterations at 0 or below, the normalised start comes back with uniform weights
// and no bounds.
Result runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
              const std::vector<double>& phi, std::vector<double> initialGamma, std::int64_t speakerCount,
              std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing) {
    // The limits are tested before the casts below, where a negative count would turn into a huge
    // size. The product of speakers and dimension cannot overflow 64 bits, as both factors have
    // passed the 32-bit limit by then.
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    if (frameCount < 0 || frameCount > int32Max) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (speakerCount < 0 || speakerCount > int32Max) {
        throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    }
    if (dimension < 0 || dimension > int32Max || speakerCount * dimension > int32Max) {
        throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    }
    Result result;
    if (frameCount == 0 || speakerCount == 0) return result;
    const auto n = static_cast<std::size_t>(frameCount);
    const auto S = static_cast<std::size_t>(speakerCount);
    const auto D = static_cast<std::size_t>(dimension);
    const auto nInt = static_cast<blasint>(frameCount);
    const auto sInt = static_cast<blasint>(speakerCount);
    const auto dInt = static_cast<blasint>(dimension);
    const double uniform = 1.0 / static_cast<double>(S);

    // This refers to the by-value parameter, so the caller's matrix stays as it was. The resize
    // drops surplus values and fills missing ones with 0.
    std::vector<double>& gamma = initialGamma;
    gamma.resize(n * S, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        double* row = gamma.data() + t * S;
        // Smoothing softens a one-hot start so that a frame also lends a little weight to the
        // other speakers. An all-zero row, as an unlabelled frame has, becomes uniform. A negative
        // setting skips the softmax and leaves just the normalisation.
        if (initSmoothing >= 0) softmaxRow(row, S, initSmoothing);
        double total = 0;
        for (std::size_t s = 0; s < S; ++s) total += row[s];
        for (std::size_t s = 0; s < S; ++s) row[s] = positiveFinite(total) ? row[s] / total : uniform;
    }
    std::vector<double> pi(S, uniform);

    std::vector<double> Phi(D, 1.0);
    for (std::size_t d = 0; d < D; ++d) {
        const double value = d < phi.size() ? phi[d] : 1.0;
        // The floor also catches negative and NaN variances, since the comparison is false for
        // them, and so keeps the square root below defined. Dimensions that phi does not cover
        // count as 1.
        Phi[d] = value > 1e-12 ? value : 1e-12;
    }
    std::vector<double> rho(n * D, 0.0);
    std::vector<double> G(n, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        double squares = 0;
        for (std::size_t d = 0; d < D; ++d) {
            const double x = t * D + d < features.size() ? features[t * D + d] : 0.0;
            // Scaling by the square root here lets the later matrix products carry the variances
            // without a separate factor. The squares for G use the unscaled value.
            rho[t * D + d] = x * std::sqrt(Phi[d]);
            squares += x * x;
        }
        // Log density of the frame under a standard normal distribution, with log2Pi as the
        // natural logarithm of 2π. It is the same for all speakers of a frame, so it cancels in
        // the assignments but still counts in the bound.
        G[t] = -0.5 * (static_cast<double>(D) * log2Pi + squares);
    }

    // Working arrays, allocated once for every iteration.
    const std::vector<double> ones(n, 1.0);
    std::vector<double> counts(S), invL(S * D), alpha(S * D), weighted(S * D), q(S), logp(n * S), lpi(S), u(S);
    const double ratio = Fa / Fb;
    double previous = 0;
    platform::dsp::ensureBlasCore();
    for (std::int64_t it = 0; it < maxIterations; ++it) {
        // Multiplying the transposed assignments by a vector of ones sums the columns: the rows
        // {0.9, 0.1} and {0.2, 0.8} give the counts 1.1 and 0.9.
        cblas_dgemv(CblasRowMajor, CblasTrans, nInt, sInt, 1.0, gamma.data(), sInt, ones.data(), 1, 0.0, counts.data(),
                    1);
        for (std::size_t s = 0; s < S; ++s) {
            for (std::size_t d = 0; d < D; ++d) {
                // Posterior precision: the prior gives 1 and the assigned frames add the rest.
                // With ratio 0.5, count 10 and variance 2, v is 11 and invL is 1/11. A speaker
                // without frames stays at the prior with invL 1.
                const double v = ratio * counts[s] * Phi[d] + 1;
                invL[s * D + d] = v <= 1e-12 ? 1e12 : 1 / v;
            }
        }
        // Sums the scaled features per speaker, weighted by the assignments. The next line turns
        // these sums into posterior means, so invL has to be ready by then.
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, sInt, dInt, nInt, 1.0, gamma.data(), sInt, rho.data(), dInt,
                    0.0, weighted.data(), dInt);
        for (std::size_t k = 0; k < S * D; ++k) alpha[k] = ratio * invL[k] * weighted[k];
        for (std::size_t s = 0; s < S; ++s) {
            double sum = 0;
            // Expected square of the speaker variable, weighted by the variances: the squared mean
            // plus the posterior variance invL.
            for (std::size_t d = 0; d < D; ++d) sum += (alpha[s * D + d] * alpha[s * D + d] + invL[s * D + d]) * Phi[d];
            q[s] = sum;
        }
        // Dot product of each frame with each speaker mean, laid out frames by speakers like
        // gamma.
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nInt, sInt, dInt, 1.0, rho.data(), dInt, alpha.data(), dInt,
                    0.0, logp.data(), sInt);
        // The floor keeps the logarithm finite, at about -18.4, so a speaker whose weight has
        // fallen to 0 can still win frames back.
        for (std::size_t s = 0; s < S; ++s) lpi[s] = std::log(std::max(pi[s], 1e-8));
        double likelihood = 0;
        for (std::size_t t = 0; t < n; ++t) {
            double largest = -std::numeric_limits<double>::infinity();
            for (std::size_t s = 0; s < S; ++s) {
                u[s] = Fa * (logp[t * S + s] - 0.5 * q[s] + G[t]) + lpi[s];
                largest = std::max(largest, u[s]);
            }
            double total = 0;
            for (std::size_t s = 0; s < S; ++s) {
                // Shifting by the largest score avoids underflow. Scores of -1000 and -1001 would
                // both vanish in exp; shifted, they give 1 and 0.368, hence shares of 0.731 and
                // 0.269. The likelihood adds the shift back: -1000 + ln(1.368) is about -999.69.
                u[s] = std::exp(u[s] - largest);
                total += u[s];
            }
            // Overwriting gamma in place is possible because counts and weighted have already been
            // taken from the old values in this round.
            double* row = gamma.data() + t * S;
            if (positiveFinite(total)) {
                for (std::size_t s = 0; s < S; ++s) row[s] = u[s] / total;
                likelihood += largest + std::log(total);
            } else {
                for (std::size_t s = 0; s < S; ++s) row[s] = uniform;
                likelihood += largest;
            }
        }
        // The new mixture weights are the column sums of the updated assignments, scaled to total
        // 1. They take effect in the next round.
        cblas_dgemv(CblasRowMajor, CblasTrans, nInt, sInt, 1.0, gamma.data(), sInt, ones.data(), 1, 0.0, pi.data(), 1);
        double piTotal = 0;
        for (double weight : pi) piTotal += weight;
        for (double& weight : pi) weight = positiveFinite(piTotal) ? weight / piTotal : uniform;
        double logInvL = 0, sumInvL = 0, sumAlpha = 0;
        for (std::size_t k = 0; k < S * D; ++k) {
            logInvL += std::log(invL[k]);
            sumInvL += invL[k];
            sumAlpha += alpha[k] * alpha[k];
        }
        // The bound is the data likelihood plus an Fb-weighted term for how far the speakers have
        // moved from their prior. A speaker still at the prior, with invL 1 and alpha 0, adds
        // nothing because -D and +D cancel.
        const double elbo =
            likelihood + (Fb * 0.5) * (logInvL - sumInvL - sumAlpha + static_cast<double>(S) * static_cast<double>(D));
        result.elbos.push_back(elbo);
        // The first round has no earlier bound to compare with. The absolute value means that a
        // small drop ends the loop as well, and a NaN bound never satisfies the test, so the loop
        // then runs to its limit.
        if (it > 0 && std::abs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    result.gamma = std::move(gamma);
    result.pi = std::move(pi);
    return result;
}

std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma, std::int64_t frameCount,
                                              std::int64_t speakerCount) {
    std::vector<std::vector<double>> rows;
    if (frameCount <= 0 || speakerCount < 0) return rows;
    const auto S = static_cast<std::size_t>(speakerCount);
    rows.reserve(static_cast<std::size_t>(frameCount));
    for (std::size_t t = 0; t < static_cast<std::size_t>(frameCount); ++t) {
        std::vector<double> row(S, 0.0);
        // The second condition covers a flat array that is too short: five values for 3 frames and
        // 2 speakers leave the last entry at 0.
        for (std::size_t s = 0; s < S && t * S + s < gamma.size(); ++s) row[s] = gamma[t * S + s];
        rows.push_back(std::move(row));
    }
    return rows;
}

// Picks the column with the largest value. The strict comparison gives ties to the lower column,
// so {0.4, 0.4, 0.2} yields 0. An empty row also yields 0, which keeps one label per row.
std::vector<std::int64_t> hardLabels(const std::vector<std::vector<double>>& gamma) {
    std::vector<std::int64_t> labels;
    labels.reserve(gamma.size());
    for (const auto& row : gamma) {
        std::size_t best = 0;
        if (row.size() >= 2) {
            for (std::size_t s = 1; s < row.size(); ++s) {
                if (row[s] > row[best]) best = s;
            }
        }
        labels.push_back(static_cast<std::int64_t>(best));
    }
    return labels;
}

}  // namespace vbx

// Translates labels and features into flat arrays, runs runVBx and unpacks the result. The
// returned hard labels are column numbers, not the caller's label values.
VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const std::size_t n = rhoFeatures.size();
    if (n == 0) return {};
    const std::size_t D = rhoFeatures.front().size();
    if (D == 0) {
        logger.error("VBx received empty feature vectors");
        return {};
    }
    std::vector<double> phi = pldaTransform.phiParameters();
    if (phi.size() != D) {
        logger.warning("PLDA psi dimension (" + std::to_string(phi.size()) + ") mismatches rho dimension (" +
                       std::to_string(D) + "); falling back to identity");
        phi.assign(D, 1.0);
    }
    // The distinct labels in increasing order become the columns.
    const std::size_t labelled = std::min(n, initialClusters.size());
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::size_t j = 0; j < labelled; ++j) ++histogram[initialClusters[j]];
    std::map<std::int64_t, std::size_t> column;
    // The map iterates in label order and the size is read before the insertion, so the labels {7,
    // 3, 7} give 3 column 0 and 7 column 1.
    for (const auto& [label, count] : histogram) column.emplace(label, column.size());
    // Without labels there is still one column, so that the frames have a speaker to belong to.
    const std::size_t S = std::max<std::size_t>(histogram.size(), 1);
    std::string histogramText;
    for (const auto& [label, count] : histogram) {
        histogramText += (histogramText.empty() ? "" : ", ") + std::to_string(label) + ": " + std::to_string(count);
    }
    logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: [" +
                 (histogramText.empty() ? std::string(":") : histogramText) + "]");

    std::vector<double> X(n * D, 0.0);
    for (std::size_t t = 0; t < n; ++t) {
        // The first row fixes the dimension; shorter rows keep trailing zeros and longer ones are
        // cut.
        std::copy_n(rhoFeatures[t].begin(), std::min(D, rhoFeatures[t].size()), X.begin() + static_cast<std::ptrdiff_t>(t * D));
    }
    std::vector<double> initialGamma(n * S, initialClusters.empty() ? 1.0 / static_cast<double>(S) : 0.0);
    for (std::size_t j = 0; j < labelled; ++j) initialGamma[j * S + column.at(initialClusters[j])] = 1.0;

    vbx::Result result;
    try {
        // initialGamma is copied into the call, not moved, because the handler below needs it
        // intact.
        result = vbx::runVBx(X, static_cast<std::int64_t>(n), static_cast<std::int64_t>(D), phi, initialGamma,
                             static_cast<std::int64_t>(S), config.vbx.maxIterations, config.vbx.convergenceTolerance,
                             config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
    } catch (const std::exception& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // On failure the unsmoothed start stands in for the result, so labelled frames keep their
        // initial grouping, and the empty bounds list shows that no iteration was completed.
        result.gamma = initialGamma;
        result.pi.assign(S, 1.0 / static_cast<double>(S));
        result.elbos.clear();
    }

    VBxOutput output;
    output.gamma = vbx::reshapeGamma(result.gamma, static_cast<std::int64_t>(n), static_cast<std::int64_t>(S));
    output.hardClusters = {vbx::hardLabels(output.gamma)};
    if (result.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        // The iterators point into result.pi, so this logging has to come before the move below.
        const auto [smallest, largest] = std::minmax_element(result.pi.begin(), result.pi.end());
        logger.debug("VBx mixture weights \u2013 min: " + platform::numbers::describe(*smallest) +
                     ", max: " + platform::numbers::describe(*largest) + ", count: " + std::to_string(result.pi.size()));
    }
    output.pi = std::move(result.pi);
    // Counts the columns, including those that no frame chose as its strongest.
    output.numClusters = static_cast<std::int64_t>(S);
    output.elbos = std::move(result.elbos);
    return output;
}

// Runs the refinement first and re-clusters only when the found count misses the inclusive bounds.
// With bounds 2 to 4, a count of 1 gives the target 2, a count of 6 gives 4, and a count of 3
// returns the refinement unchanged.
VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
    VBxOutput output = refine(rhoFeatures, initialClusters);
    if (!constraints) return output;
    const std::int64_t found = output.assignedClusterCount();
    std::int64_t target = 0;
    if (found < constraints->minSpeakers) {
        target = constraints->minSpeakers;
    } else if (found > constraints->maxSpeakers) {
        target = constraints->maxSpeakers;
    } else {
        return output;
    }
    logger.info("Speaker count " + std::to_string(found) + " outside bounds [" +
                std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                "]; re-clustering to " + std::to_string(target));
    // K-means works on the training embeddings, so the new labels follow their order and not that
    // of rhoFeatures. gamma, pi and elbos are left from the refinement and still describe its
    // columns.
    auto clustered = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    output.hardClusters = {std::move(clustered.clusters)};
    output.centroids = std::move(clustered.centroids);
    output.numClusters = target;
    output.wasAdjusted = true;
    output.originalClusterCount = found;
    return output;
}

}  // namespace ostrelline
