// The centroid-linkage routine on an hour of speaker embeddings: 1800
// windows of 2 s with three local speakers each, 5400 unit vectors of 256
// values scattered around four speaker centres. One thread. The argument
// picks the kernel set (0 widest available, 1 AVX2, 2 portable).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "fastcluster/fastcluster.h"

namespace {

constexpr std::size_t kPoints = 5400;
constexpr std::size_t kDim = 256;

std::vector<double> speakerEmbeddings() {
    std::mt19937_64 rng(2011);
    std::normal_distribution<double> normal;
    const auto normalise = [](double* v) {
        double s = 0;
        for (std::size_t k = 0; k < kDim; ++k) s += v[k] * v[k];
        for (std::size_t k = 0; k < kDim; ++k) v[k] /= std::sqrt(s);
    };
    std::vector<double> centres(4 * kDim);
    for (double& v : centres) v = normal(rng);
    for (std::size_t c = 0; c < 4; ++c) normalise(centres.data() + c * kDim);
    // Noise of norm about 0.8 around a unit centre: cosine to the centre about 0.8.
    const double spread = 0.8 / std::sqrt(double(kDim));
    std::vector<double> points(kPoints * kDim);
    for (std::size_t i = 0; i < kPoints; ++i) {
        const double* centre = centres.data() + (rng() % 4) * kDim;
        double* p = points.data() + i * kDim;
        for (std::size_t k = 0; k < kDim; ++k) p[k] = centre[k] + spread * normal(rng);
        normalise(p);
    }
    return points;
}

void CentroidLinkage(benchmark::State& state) {
    static const char* const kIsa[] = {"", "avx2", "portable"};
    setenv("FASTCLUSTER_ISA", kIsa[state.range(0)], 1);
    const std::vector<double> points = speakerEmbeddings();
    std::vector<double> out(4 * (kPoints - 1));
    for (auto _ : state) {
        const int status = fastcluster_compute_centroid_linkage(points.data(), kPoints, kDim, out.data(), out.size());
        if (status != 0) state.SkipWithError("linkage failed");
        benchmark::DoNotOptimize(out.data());
    }
    unsetenv("FASTCLUSTER_ISA");
}
BENCHMARK(CentroidLinkage)->ArgName("isa")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
