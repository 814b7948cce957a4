/*
 * Checks how VBxClustering turns feature rows and starting labels into responsibilities, weights
 * and hard labels. With zero iterations the warm start is visible on its own; with more, the
 * results are compared with a plain-loop version of the same iteration. Synthetic rows from two
 * distant speakers, built from a fixed seed, drive the tests that need a known answer. The rest
 * covers empty, mismatched and non-finite input, size limits, and the re-clustering that follows
 * when the speaker count leaves its bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/OfflineDiarization/VBxClustering.hpp"
#include "tests/support/LogCapture.hpp"

using namespace ostrelline;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

namespace {

// The PLDATransform only carries psi here: the tests pass finished feature rows to refine, so its
// null model is not needed. Apart from the iteration limit the configuration keeps its defaults,
// and a limit of 0 leaves just the warm start.
VBxClustering clustering(std::vector<double> psi, std::int64_t maxIterations = 20) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = maxIterations;
    return VBxClustering(config, PLDATransform(nullptr, std::move(psi)));
}

/// The iteration written out with plain loops, step by step.
vbx::Result reference(const Rows& X, const std::vector<double>& phi, Rows gamma, std::int64_t maxIterations,
                      double epsilon, double Fa, double Fb, double kappa) {
    // The sizes come from the first rows, so X and gamma must not be empty. n counts frames, D
    // feature values and S speakers.
    const std::size_t n = X.size(), D = X[0].size(), S = gamma[0].size();
    for (auto& row : gamma) {
        // A softmax of kappa * g per row. Subtracting the largest exponent first keeps exp from
        // overflowing and does not change the quotient. With kappa 7 a one-hot row of three
        // becomes about 0.9982, 0.0009, 0.0009.
        double m = -INFINITY, z = 0;
        for (double g : row) m = std::max(m, kappa * g);
        for (double& g : row) z += (g = std::exp(kappa * g - m));
        for (double& g : row) g /= z;
    }
    std::vector<double> pi(S, 1.0 / double(S)), Phi(D);
    // The floor keeps the square root below real and the scaling non-zero even for a zero or
    // negative psi.
    for (std::size_t d = 0; d < D; ++d) Phi[d] = std::max(phi[d], 1e-12);
    Rows rho = X;
    std::vector<double> G(n);
    for (std::size_t t = 0; t < n; ++t) {
        double sq = 0;
        for (std::size_t d = 0; d < D; ++d) {
            // Only rho is scaled by the square root of Phi; the squared norm uses the unscaled X.
            // G[t] is therefore the log density of the frame under a standard normal, and it stays
            // fixed over the iterations.
            rho[t][d] *= std::sqrt(Phi[d]);
            sq += X[t][d] * X[t][d];
        }
        G[t] = -0.5 * (double(D) * std::log(2 * M_PI) + sq);
    }
    vbx::Result result;
    double previous = 0;
    // Each pass first fits the speakers to the current gamma, then recomputes gamma from them,
    // then pi from the new gamma. The order matters: the gamma step still uses the pi of the
    // previous pass.
    for (std::int64_t it = 0; it < maxIterations; ++it) {
        Rows invL(S, std::vector<double>(D)), alpha(S, std::vector<double>(D));
        std::vector<double> q(S, 0.0);
        for (std::size_t s = 0; s < S; ++s) {
            double N = 0;
            for (std::size_t t = 0; t < n; ++t) N += gamma[t][s];
            for (std::size_t d = 0; d < D; ++d) {
                // The posterior variance shrinks as a speaker gathers frames: with Fa / Fb =
                // 0.0875, N = 2 and Phi = 1 it is 1 / 1.175, about 0.851. A speaker without frames
                // keeps variance 1 and mean 0.
                invL[s][d] = 1 / (Fa / Fb * N * Phi[d] + 1);
                double f = 0;
                for (std::size_t t = 0; t < n; ++t) f += gamma[t][s] * rho[t][d];
                alpha[s][d] = Fa / Fb * invL[s][d] * f;
                q[s] += (alpha[s][d] * alpha[s][d] + invL[s][d]) * Phi[d];
            }
        }
        double elbo = 0;
        for (std::size_t t = 0; t < n; ++t) {
            std::vector<double> u(S);
            double m = -INFINITY, z = 0;
            for (std::size_t s = 0; s < S; ++s) {
                double dot = 0;
                for (std::size_t d = 0; d < D; ++d) dot += rho[t][d] * alpha[s][d];
                // The floor on pi keeps the logarithm finite for a speaker whose weight has
                // dropped to zero.
                u[s] = Fa * (dot - 0.5 * q[s] + G[t]) + std::log(std::max(pi[s], 1e-8));
                m = std::max(m, u[s]);
            }
            // Taking out the maximum m makes the largest term exactly 1, so z cannot underflow to
            // zero. The log of the full sum is then m + log(z), which is the share of this frame
            // in the bound.
            for (double& v : u) z += (v = std::exp(v - m));
            for (std::size_t s = 0; s < S; ++s) gamma[t][s] = u[s] / z;
            elbo += m + std::log(z);
        }
        double total = 0;
        for (std::size_t s = 0; s < S; ++s) {
            pi[s] = 0;
            for (std::size_t t = 0; t < n; ++t) pi[s] += gamma[t][s];
            total += pi[s];
        }
        for (double& p : pi) p /= total;
        // The sum is minus twice the divergence of the speaker posteriors from a standard normal
        // prior. A speaker left at the prior (variance 1, mean 0) adds 1 + 0 - 1 - 0 = 0 per
        // dimension.
        double extra = double(S * D);
        for (std::size_t s = 0; s < S; ++s) {
            for (std::size_t d = 0; d < D; ++d) extra += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d];
        }
        elbo += Fb * 0.5 * extra;
        result.elbos.push_back(elbo);
        // The bound is stored before this check, so the pass that converges is part of the result.
        // The first pass has nothing to compare with.
        if (it > 0 && std::abs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    // Flattened row by row: speaker s of frame t ends up at index t * S + s.
    for (const auto& row : gamma) result.gamma.insert(result.gamma.end(), row.begin(), row.end());
    result.pi = pi;
    return result;
}

// The tolerance is relative for expected values above 1 in size and absolute below that, so
// weights near zero are not held to an impossible precision.
void expectRelativelyNear(const std::vector<double>& actual, const std::vector<double>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-9 * std::max(1.0, std::abs(expected[i]))) << i;
    }
}

/// A reproducible value in (-1, 1).
double noise(std::uint64_t& state) {
    // The multiplication wraps modulo 2^64, which unsigned arithmetic defines. The shift leaves 53
    // bits, a count a double holds exactly, and dividing by 2^52 brings it into the range from 0
    // to below 2.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
}

/// `perSpeaker` rows around each of two well-separated 128-value centres.
Rows twoSpeakers(std::size_t perSpeaker) {
    Rows rows;
    std::uint64_t state = 42;
    for (std::size_t speaker = 0; speaker < 2; ++speaker) {
        for (std::size_t i = 0; i < perSpeaker; ++i) {
            std::vector<double> row(128);
            for (std::size_t d = 0; d < 128; ++d) {
                // The noise of at most 0.3 is small beside the 1.5 amplitude of the centres. Rows
                // come out grouped, all of speaker 0 before speaker 1, and the tests rely on that
                // order.
                const double centre = speaker == 0 ? std::cos(double(d)) : std::sin(1.3 * double(d));
                row[d] = 1.5 * centre + 0.3 * noise(state);
            }
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace

TEST(VBxClustering, EmptyInputAndEmptyRows) {
    velmora::testsupport::LogCapture log;
    const auto vbx = clustering(std::vector<double>(2, 1.0));
    const auto none = vbx.refine({}, {});
    EXPECT_EQ(none.numClusters, 0);
    EXPECT_TRUE(none.hardClusters.empty());
    EXPECT_TRUE(none.gamma.empty());
    // Two rows without values are different from no rows: the result is empty as well, but a
    // message is logged.
    const auto empty = vbx.refine({{}, {}}, {0, 1});
    EXPECT_TRUE(empty.hardClusters.empty());
    EXPECT_TRUE(log.contains("VBx received empty feature vectors"));
}

TEST(VBxClustering, WarmStarts) {
    const Rows rows = {{0.1, 0.2}, {0.3, -0.1}, {-0.2, 0.4}};
    const auto frozen = clustering({1, 1}, 0);
    // The warm start is a softmax with factor 7, so a label's own column weighs e^7 against 1 for
    // each other column: about 0.9991 with two columns.
    const double e7 = std::exp(7.0);

    // [0, 0, 1]: two columns, smoothed one-hot rows; no iterations, uniform weights.
    velmora::testsupport::LogCapture log;
    const auto smoothed = frozen.refine(rows, {0, 0, 1});
    EXPECT_EQ(log.messages("OfflineVBx"),
              (std::vector<std::string>{"VBx warm start clusters: 2 histogram: [0: 2, 1: 1]",
                                        "VBx mixture weights \u2013 min: 0.5, max: 0.5, count: 2"}));
    EXPECT_EQ(smoothed.numClusters, 2);
    EXPECT_NEAR(smoothed.gamma[0][0], e7 / (e7 + 1), 1e-15);
    EXPECT_NEAR(smoothed.gamma[2][0], 1 / (e7 + 1), 1e-15);
    EXPECT_EQ(smoothed.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(smoothed.elbos.empty());
    EXPECT_EQ(smoothed.hardClusters, (std::vector<Labels>{{0, 0, 1}}));

    // Labels with gaps keep one column per distinct label, in increasing order.
    EXPECT_EQ(frozen.refine({rows[0], rows[1]}, {0, 5}).hardClusters, (std::vector<Labels>{{0, 1}}));
    const auto three = frozen.refine(rows, {5, 0, 3});
    EXPECT_EQ(three.numClusters, 3);
    EXPECT_EQ(three.hardClusters, (std::vector<Labels>{{2, 0, 1}}));
    // Label 5 is the largest of 0, 3 and 5, so frame 0 has its weight in the last column, now
    // against two others.
    EXPECT_NEAR(three.gamma[0][2], e7 / (e7 + 2), 1e-15);

    // One label, or none: a single speaker holding everything.
    for (const Labels& labels : {Labels{4, 4, 4}, Labels{}}) {
        // The iterations are switched on here. A single column still has to normalise to exactly
        // 1, hence the exact comparisons.
        const auto single = clustering({1, 1}).refine(rows, labels);
        EXPECT_EQ(single.numClusters, 1);
        EXPECT_EQ(single.hardClusters, (std::vector<Labels>{{0, 0, 0}}));
        for (const auto& row : single.gamma) EXPECT_EQ(row, std::vector<double>{1.0});
        EXPECT_EQ(single.pi, std::vector<double>{1.0});
    }
}

TEST(VBxClustering, IterationMatchesThePlainReference) {
    const Rows rows = twoSpeakers(6);
    std::vector<double> psi(128);
    // Psi rises from 0.5 to 1.77, so a mix-up of dimensions would change the result.
    for (std::size_t d = 0; d < psi.size(); ++d) psi[d] = 0.5 + 0.01 * double(d);
    Labels labels;
    Rows initial;
    for (std::size_t t = 0; t < rows.size(); ++t) {
        // Labels go round 0, 1, 2 regardless of the speaker, so each column starts with frames of
        // both and the iteration has work to do. The reference gets the same start as one-hot
        // rows.
        labels.push_back(static_cast<std::int64_t>(t % 3));
        std::vector<double> row(3, 0.0);
        row[t % 3] = 1;
        initial.push_back(row);
    }
    const auto vbx = clustering(psi, 6);
    const auto out = vbx.refine(rows, labels);
    // These numbers have to equal the defaults of the configuration, because clustering() sets
    // only the iteration limit. Changing a default means changing them here too.
    const auto expected = reference(rows, psi, initial, 6, 1e-4, 0.07, 0.8, 7.0);
    std::vector<double> flat;
    for (const auto& row : out.gamma) flat.insert(flat.end(), row.begin(), row.end());
    expectRelativelyNear(flat, expected.gamma);
    expectRelativelyNear(out.pi, expected.pi);
    expectRelativelyNear(out.elbos, expected.elbos);
    // Six bounds show that the tolerance did not stop the run early, so all six passes were
    // compared.
    EXPECT_EQ(out.elbos.size(), 6u);
}

TEST(VBxClustering, OverSplitStartEndsWithTwoSpeakers) {
    const Rows rows = twoSpeakers(10);
    Labels labels;
    // Splits each true speaker over two labels: frames 0 to 9 alternate between 0 and 1, frames 10
    // to 19 between 2 and 3.
    for (std::size_t t = 0; t < rows.size(); ++t) labels.push_back(static_cast<std::int64_t>((t / 10) * 2 + t % 2));
    const auto out = clustering(std::vector<double>(128, 1.0)).refine(rows, labels);
    // numClusters still counts the four starting columns; the two counts below it tell how many
    // remain in use.
    EXPECT_EQ(out.numClusters, 4);
    EXPECT_EQ(out.activeClusterCount(), 2);
    EXPECT_EQ(out.assignedClusterCount(), 2);
    // Which column survives is not fixed, so the frames are compared with each other and not with
    // a label number.
    const auto& hard = out.hardClusters.at(0);
    for (std::size_t t = 1; t < 10; ++t) EXPECT_EQ(hard[t], hard[0]);
    for (std::size_t t = 11; t < 20; ++t) EXPECT_EQ(hard[t], hard[10]);
    EXPECT_NE(hard[0], hard[10]);
}

TEST(VBxClustering, PsiMismatchAndNonFiniteFeatures) {
    velmora::testsupport::LogCapture log;
    const Rows rows = {{0.1, 0.2}, {0.3, -0.1}, {-0.2, 0.4}};
    const auto mismatched = clustering({1, 1, 1}).refine(rows, {0, 1, 1});
    EXPECT_TRUE(log.contains("PLDA psi dimension (3) mismatches rho dimension (2); falling back to identity"));
    const auto identity = clustering({1, 1}).refine(rows, {0, 1, 1});
    // Falling back to identity must equal a psi of all ones to the last bit, hence exact equality.
    EXPECT_EQ(mismatched.gamma, identity.gamma);
    EXPECT_EQ(mismatched.elbos, identity.elbos);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // One NaN in the first frame must not spread into responsibilities or weights, which are read
    // as probabilities.
    const auto broken = clustering({1, 1}).refine({{nan, 0.2}, {0.3, -0.1}}, {0, 1});
    ASSERT_EQ(broken.gamma.size(), 2u);
    for (const auto& row : broken.gamma) {
        for (double g : row) EXPECT_TRUE(std::isfinite(g));
    }
    for (double p : broken.pi) EXPECT_TRUE(std::isfinite(p));
}

TEST(VBxClustering, SizeChecksOfTheIteration) {
    // 2^31 is one more than a signed 32-bit integer can hold.
    const auto tooMany = std::int64_t{1} << 31;
    // The data arguments stay empty whatever sizes are passed, so the size checks have to come
    // before any element is read.
    const auto message = [&](std::int64_t n, std::int64_t d, std::int64_t s) {
        try {
            (void)vbx::runVBx({}, n, d, {}, {}, s, 1, 1e-4, 0.07, 0.8, 7.0);
        } catch (const ASRError& error) {
            return error.message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(tooMany, 1, 1), "VBx frame count exceeds supported range");
    EXPECT_EQ(message(1, 1, tooMany), "VBx speaker count exceeds supported range");
    EXPECT_EQ(message(1, tooMany, 1), "VBx feature dimension exceeds supported range");
    // Each size fits on its own, but 2^16 * 2^15 = 2^31 does not, so the product of dimension and
    // speakers is limited too.
    EXPECT_EQ(message(1, std::int64_t{1} << 16, std::int64_t{1} << 15), "VBx feature dimension exceeds supported range");
}

TEST(VBxClustering, SpeakerCountConstraints) {
    velmora::testsupport::LogCapture log;
    const Rows rows = twoSpeakers(4);
    const auto vbx = clustering(std::vector<double>(128, 1.0));
    SpeakerCountConstraints bounds;
    bounds.minSpeakers = 2;
    bounds.maxSpeakers = 3;
    // One speaker found, two required: k-means over the training rows.
    const auto adjusted = vbx.refineWithConstraints(rows, rows, Labels(rows.size(), 0), bounds);
    EXPECT_TRUE(log.contains("Speaker count 1 outside bounds [2, 3]; re-clustering to 2"));
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 1);
    EXPECT_EQ(adjusted.numClusters, 2);
    EXPECT_EQ(adjusted.centroids.size(), 2u);
    const auto& labels = adjusted.hardClusters.at(0);
    // The numbering from k-means is arbitrary, so the expected labels are built from the first
    // frame of each group of four.
    EXPECT_EQ(labels, (Labels{labels[0], labels[0], labels[0], labels[0], labels[4], labels[4], labels[4], labels[4]}));
    EXPECT_NE(labels[0], labels[4]);
    EXPECT_EQ(adjusted.gamma.size(), rows.size());  // VBx's own responsibilities stay

    // Two found within [2, 3], or no constraints: the VBx output as it is.
    Labels split(rows.size(), 0);
    std::fill(split.begin() + 4, split.end(), 1);
    // Centroids exist only after a re-clustering, so an empty list goes together with wasAdjusted
    // being false.
    for (const auto& constraints : {std::optional<SpeakerCountConstraints>(bounds), std::optional<SpeakerCountConstraints>()}) {
        const auto kept = vbx.refineWithConstraints(rows, rows, split, constraints);
        EXPECT_FALSE(kept.wasAdjusted);
        EXPECT_TRUE(kept.centroids.empty());
        EXPECT_EQ(kept.hardClusters, vbx.refine(rows, split).hardClusters);
    }
}
