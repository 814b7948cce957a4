// Random ops: random_bernoulli, random_normal, random_uniform and random_categorical.
//
// A non-negative seed makes every call give the same
// values; without one (seed -1) each call draws fresh values.

#include <atomic>
#include <cmath>
#include <random>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

/// The generator of one call: from the seed, or from the process's entropy
/// mixed with a call counter (safe across threads).
std::mt19937_64 generatorFor(int64_t seed) {
    // The seed alone fixes the stream, so two ops given the same seed start from the same random
    // bits.
    if (seed >= 0) return std::mt19937_64(static_cast<uint64_t>(seed));
    // Shared by all calls in the process, whichever kernel makes them. Relaxed order is enough:
    // each call needs its own count, and no other data is published through it.
    static std::atomic<uint64_t> calls{0};
    static const uint64_t base = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device();
    }();
    std::seed_seq sequence{base, calls.fetch_add(1, std::memory_order_relaxed)};
    return std::mt19937_64(sequence);
}

/// A uniform double in [0, 1) from 53 random bits (the same on every platform).
double unit(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1.0p-53; }

/// A standard normal value (Box-Muller over `unit`, platform independent).
double standardNormal(std::mt19937_64& g) {
    // `unit` can return exactly 0, and log(0) is minus infinity, so zeros are drawn again.
    double u = unit(g);
    while (u <= 0) u = unit(g);
    // The first draw sets the radius and the second the angle: u = 0.5 gives radius 1.177, and an
    // angle draw of 0.5 gives cos(pi) = -1, so the value is -1.177. The matching sine value is
    // dropped, which leaves no state to carry between calls.
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * M_PI * unit(g));
}

int64_t seedParam(OpBuilder& b) { return b.intParam("seed", -1); }

/// An op with a `shape` parameter filling a tensor of the result's float type.
template <class Draw>
std::unique_ptr<Kernel> shaped(OpBuilder& b, Draw draw) {
    b.expectOutputs(1);
    const IntsArg shape = b.intsArg("shape");
    if (!shape.present()) b.fail("missing parameter 'shape'");
    const DType t = b.output(0).dtype;
    if (!isFloat(t)) b.fail("the result must be fp16 or fp32");
    const int64_t seed = seedParam(b);
    // Fresh values are promised only if the kernel really runs each time; a seeded op repeats
    // itself for the same shape and needs no such request.
    if (seed < 0) b.runEveryCall();
    return makeKernel([=, ys = b.output(0).slot](Frame& f) {
        std::vector<int64_t> scratch;
        const auto dims = shape.get(f, scratch);
        for (int64_t d : dims)
            if (d < 0) runtimeFail("negative dimension in 'shape'");
        Tensor& y = f.output(ys, t, Shape::of(dims));
        // The generator is made anew on each run, which is what restarts a seeded stream. Elements
        // then take their values in index order from this one generator, so splitting or
        // reordering the loop would change seeded results.
        auto g = generatorFor(seed);
        for (int64_t i = 0; i < y.count(); ++i) y.f32()[i] = static_cast<float>(draw(g));
    });
}

std::unique_ptr<Kernel> makeBernoulli(OpBuilder& b) {
    const double p = b.floatParam("prob", 0.5f);
    // Written as a negated range test so that NaN fails too.
    if (!(p >= 0 && p <= 1)) b.fail("'prob' must lie in [0, 1]");
    // `unit` stays below 1 and is never negative, so p = 1 gives only ones and p = 0 only zeros.
    return shaped(b, [p](std::mt19937_64& g) { return unit(g) < p ? 1.0 : 0.0; });
}

std::unique_ptr<Kernel> makeNormal(OpBuilder& b) {
    const double mean = b.floatParam("mean", 0.0f), stddev = b.floatParam("stddev", 1.0f);
    if (!(stddev >= 0)) b.fail("'stddev' must not be negative");
    return shaped(b, [mean, stddev](std::mt19937_64& g) { return mean + stddev * standardNormal(g); });
}

std::unique_ptr<Kernel> makeUniform(OpBuilder& b) {
    const double low = b.floatParam("low", 0.0f), high = b.floatParam("high", 1.0f);
    // Equal bounds are accepted and fill the tensor with that one value; NaN in either bound
    // fails.
    if (!(low <= high)) b.fail("'low' must not exceed 'high'");
    return shaped(b, [low, high](std::mt19937_64& g) {
        const auto v = static_cast<float>(low + (high - low) * unit(g));
        const auto top = static_cast<float>(high);
        // Rounding to float may reach `high`; keep the interval half-open.
        return v >= top && high > low ? std::nextafter(top, static_cast<float>(low)) : v;
    });
}

// Draws `size` class indices for each row along the last axis, by finding a uniform value among
// the running sums of the row's weights.
std::unique_ptr<Kernel> makeCategorical(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype) || x.rank() < 1) b.fail("'x' must be a float tensor of rank 1 or more");
    const std::string mode = b.stringParam("mode", "logits");
    if (mode != "logits" && mode != "probs") b.fail("unknown mode '" + mode + "'");
    const int64_t size = b.intParam("size", 1);
    if (size < 0) b.fail("'size' must not be negative");
    const int64_t seed = seedParam(b);
    if (seed < 0) b.runEveryCall();
    const bool logits = mode == "logits";
    return makeKernel([=, xs = x.slot, ys = b.output(0).slot, t = b.output(0).dtype](Frame& f) {
        const Tensor& a = f.in(xs);
        const int64_t k = a.shape[a.shape.rank - 1];
        // The test avoids dividing by zero when the last axis is empty.
        const int64_t rows = k ? a.count() / k : 0;
        Shape shape = a.shape;
        shape[shape.rank - 1] = size;
        Tensor& y = f.output(ys, t, shape);
        auto g = generatorFor(seed);
        std::vector<double> cumulative(sz(k));
        for (int64_t r = 0; r < rows; ++r) {
            const float* row = a.f32() + r * k;
            // Subtracting the largest logit makes the largest weight exp(0) = 1, so exp cannot
            // overflow, and the common factor does not change the odds. Logits 1000 and 999 become
            // weights 1 and 0.368.
            double top = -INFINITY;
            if (logits)
                for (int64_t j = 0; j < k; ++j) top = std::max(top, static_cast<double>(row[j]));
            double total = 0;
            for (int64_t j = 0; j < k; ++j) {
                const double w = logits ? std::exp(static_cast<double>(row[j]) - top) : static_cast<double>(row[j]);
                // The negated test also stops NaN, which arises when the largest logit is
                // infinite, as infinity minus infinity.
                if (!(w >= 0)) runtimeFail("probabilities must not be negative");
                total += w;
                cumulative[sz(j)] = total;
            }
            if (!(total > 0) || !std::isfinite(total)) runtimeFail("the class weights of a row do not sum to a positive number");
            for (int64_t s = 0; s < size; ++s) {
                // Scaling by the total means that weights need not sum to 1. Weights 1 and 3 give
                // the sums 1 and 4; a draw of 0.3 becomes 1.2, and the first sum above it is at
                // index 1. A class of weight zero repeats the sum before it and is never chosen.
                const double u = unit(g) * total;
                const auto chosen = std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
                // upper_bound returns k when no sum exceeds u; the clamp keeps the index within
                // the classes.
                y.f32()[r * size + s] = static_cast<float>(std::min<int64_t>(chosen, k - 1));
            }
        }
    });
}

}  // namespace

void registerRandomOps(OpRegistry& r) {
    r.add("random_bernoulli", makeBernoulli);
    r.add("random_normal", makeNormal);
    r.add("random_uniform", makeUniform);
    r.add("random_categorical", makeCategorical);
}

}  // namespace coreml::mil
