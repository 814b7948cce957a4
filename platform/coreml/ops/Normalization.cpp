// batch_norm, instance_norm, layer_norm, l2_norm, local_response_norm.

#include <cmath>
#include <numeric>

#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/VectorMath.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Reads a constant parameter as floats, whatever its element type. An empty vector stands for an
// absent parameter, and the kernels below test for exactly that.
std::vector<float> optionalVector(OpBuilder& b, const char* name) {
    if (!b.has(name)) return {};
    const Tensor& t = b.constTensor(name);
    std::vector<float> v(sz(t.count()));
    for (int64_t i = 0; i < t.count(); ++i) v[sz(i)] = static_cast<float>(t.at(i));
    return v;
}

// Accepts an empty vector, as absent parameters fall back to defaults. It is called inside the
// kernels because the expected size depends on the shape of the input at run time.
void checkChannels(const std::vector<float>& v, int64_t channels, const char* name) {
    if (!v.empty() && static_cast<int64_t>(v.size()) != channels)
        runtimeFail(std::string(name) + " has " + std::to_string(v.size()) + " values for " + std::to_string(channels) + " channels");
}

// Applies stored statistics rather than measuring the input, so mean and variance are required
// while gamma and beta default to 1 and 0.
std::unique_ptr<Kernel> makeBatchNorm(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype)) b.fail("expects a float input");
    const auto mean = optionalVector(b, "mean"), var = optionalVector(b, "variance");
    if (mean.empty() || var.empty()) b.fail("needs mean and variance");
    const auto gamma = optionalVector(b, "gamma"), beta = optionalVector(b, "beta");
    const float eps = b.floatParam("epsilon", 1e-5f);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (a.shape.rank < 2) runtimeFail("batch_norm needs rank 2 or more");
        const AxisSplit s = splitAt(a.shape, 1);
        checkChannels(mean, s.size, "mean");
        checkChannels(var, s.size, "variance");
        checkChannels(gamma, s.size, "gamma");
        checkChannels(beta, s.size, "beta");
        Tensor& out = f.output(ys, t, a.shape);
        const float* in = a.f32();
        float* y = out.f32();
        // Planes (one channel of one batch) over the threads.
        ThreadPool* pool = a.count() >= (int64_t{1} << 16) ? f.pool : nullptr;
        // A chunk holds about 16384 elements but at least one plane. For [8, 64, 32, 32] a plane
        // has 1024 elements, so a chunk is 16 planes. The inner std::max avoids dividing by zero
        // for empty planes.
        parallelFor(pool, s.outer * s.size, std::max<int64_t>(1, 16384 / std::max<int64_t>(s.inner, 1)), [&](int64_t begin, int64_t end) {
            for (int64_t plane = begin; plane < end; ++plane) {
                // Planes are numbered batch by batch, so the remainder is the channel: plane 70 of
                // 64 channels is channel 6 of the second batch.
                const int64_t c = plane % s.size;
                const float scale = (gamma.empty() ? 1.0f : gamma[sz(c)]) / std::sqrt(var[sz(c)] + eps);
                // Folds the whole formula into one multiply and one add per element. With gamma 2,
                // variance 4, mean 3, beta 1 and a negligible epsilon, the scale is 1 and the
                // shift -2, so 5 becomes 3, the same as (5 - 3) / 2 · 2 + 1.
                const float shift = (beta.empty() ? 0.0f : beta[sz(c)]) - mean[sz(c)] * scale;
                const float* from = in + plane * s.inner;
                float* to = y + plane * s.inner;
                for (int64_t i = 0; i < s.inner; ++i) to[i] = from[i] * scale + shift;
            }
        });
    });
}

/// Normalises groups of elements: for each group (offset list `groups`),
/// over the elements at `members` offsets; gamma/beta indexed by member.
void normalizeGroups(const float* in, float* out, const std::vector<int64_t>& groups, const std::vector<int64_t>& members,
                     const std::vector<float>& gamma, const std::vector<float>& beta, float eps,
                     const std::vector<int64_t>* memberParam = nullptr) {
    // Members must not be empty, as the mean and variance divide by their count; makeLayerNorm
    // returns early in that case.
    const double n = static_cast<double>(members.size());
    for (int64_t g : groups) {
        double mean = 0;
        for (int64_t m : members) mean += in[g + m];
        mean /= n;
        double var = 0;
        for (int64_t m : members) {
            const double d = in[g + m] - mean;
            var += d * d;
        }
        var /= n;
        // Epsilon sits under the root, so a group of equal values has a finite factor and comes
        // out as beta instead of 0 / 0.
        const double inv = 1.0 / std::sqrt(var + eps);
        for (std::size_t k = 0; k < members.size(); ++k) {
            // Gamma and beta follow the position in the member list unless memberParam maps that
            // position to another index.
            const std::size_t p = memberParam ? sz((*memberParam)[k]) : k;
            const double y = (in[g + members[k]] - mean) * inv;
            out[g + members[k]] = static_cast<float>(y * (gamma.empty() ? 1.0 : gamma[p]) + (beta.empty() ? 0.0 : beta[p]));
        }
    }
}

/// Offsets of every combination of the selected axes (in row-major order of those axes).
std::vector<int64_t> offsetsOver(const Shape& shape, const std::vector<bool>& select) {
    int64_t strides[kMaxRank];
    contiguousStrides(shape, strides);
    // Starting from a single 0 means that selecting no axis yields one offset, not none. Each
    // selected axis then multiplies the list: for shape [2, 3, 4] with axes 0 and 2, it grows from
    // 0 to 0, 12 and then to 0, 1, 2, 3, 12, 13, 14, 15.
    std::vector<int64_t> offsets{0};
    for (int d = 0; d < shape.rank; ++d) {
        if (!select[sz(d)]) continue;
        std::vector<int64_t> next;
        next.reserve(offsets.size() * sz(shape[d]));
        for (int64_t base : offsets)
            for (int64_t i = 0; i < shape[d]; ++i) next.push_back(base + i * strides[d]);
        offsets = std::move(next);
    }
    return offsets;
}

std::unique_ptr<Kernel> makeLayerNorm(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype)) b.fail("expects a float input");
    // Kept apart from the list itself, because missing axes mean that all axes are normalised,
    // while an empty list that is given selects none.
    const bool hasAxes = b.has("axes");
    const auto axes = b.intsParam("axes", {});
    const auto gamma = optionalVector(b, "gamma"), beta = optionalVector(b, "beta");
    const float eps = b.floatParam("epsilon", 1e-5f);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        std::array<bool, kMaxRank> norm{};
        std::fill(norm.begin(), norm.begin() + a.shape.rank, !hasAxes);
        // Marking flags lets negative axes, repeats and any order of the list end up the same.
        for (int64_t ax : axes) norm[sz(normalizeAxis(ax, a.shape.rank, "layer_norm"))] = true;
        int64_t size = 1;
        for (int d = 0; d < a.shape.rank; ++d)
            if (norm[sz(d)]) size *= a.shape[d];
        checkChannels(gamma, size, "gamma");
        checkChannels(beta, size, "beta");
        Tensor& out = f.output(ys, t, a.shape);
        // Comes after the output is created, so an empty result still exists, and before the
        // divisions by size.
        if (size == 0 || a.count() == 0) return;
        // Fast path: trailing axes.
        bool trailing = true;
        // Any axis left out after a normalised one breaks the run. In rank 3, axes 1 and 2 are
        // trailing; axis 1 alone is not, since its members are not adjacent in memory.
        for (int d = 0, seen = 0; d < a.shape.rank; ++d) {
            if (norm[sz(d)]) seen = 1;
            else if (seen) trailing = false;
        }
        if (trailing) {
            const int64_t rows = a.count() / size;
            const float* in = a.f32();
            float* o = out.f32();
            // Turns an element budget of at most 16384 into whole rows, with at least one. Rows of
            // 512 values give no more than 32 rows a chunk.
            parallelFor(f.pool, rows, std::max<int64_t>(1, std::min<int64_t>(16384, elementChunk(f.pool, a.count())) / size), [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
                const float* p = in + r * size;
                float* q = o + r * size;
                double mean = 0, var = 0;
                vectorMoments(p, size, mean, var);
                // Moments are taken in double, but the elements are processed in float.
                // normalizeGroups stays in double to the end, so the two paths may differ in the
                // last bits.
                const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
                const float m = static_cast<float>(mean);
                for (int64_t i = 0; i < size; ++i) {
                    float y = (p[i] - m) * inv;
                    if (!gamma.empty()) y *= gamma[sz(i)];
                    if (!beta.empty()) y += beta[sz(i)];
                    q[i] = y;
                }
            }
            });
            return;
        }
        std::vector<bool> normalized(norm.begin(), norm.begin() + a.shape.rank), other(normalized.size());
        for (std::size_t d = 0; d < normalized.size(); ++d) other[d] = !normalized[d];
        // The remaining axes give the group starts and the normalised ones the members, so each
        // element is visited once. For [2, 3, 4] over axis 1 there are 8 groups of 3 members at
        // offsets 0, 4 and 8. Members come in row-major order, which matches how the fast path
        // indexes gamma and beta.
        normalizeGroups(a.f32(), out.f32(), offsetsOver(a.shape, other), offsetsOver(a.shape, normalized), gamma, beta, eps);
    });
}

// Normalises each channel of each batch item by its own mean and variance, measured from the
// input.
std::unique_ptr<Kernel> makeInstanceNorm(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype)) b.fail("expects a float input");
    const auto gamma = optionalVector(b, "gamma"), beta = optionalVector(b, "beta");
    const float eps = b.floatParam("epsilon", 1e-5f);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (a.shape.rank < 3) runtimeFail("instance_norm needs rank 3 or more");
        const AxisSplit s = splitAt(a.shape, 1);
        checkChannels(gamma, s.size, "gamma");
        checkChannels(beta, s.size, "beta");
        Tensor& out = f.output(ys, t, a.shape);
        // Each (batch, channel) plane is contiguous: planes spread over the threads.
        const int64_t planes = s.outer * s.size, inner = s.inner;
        parallelFor(f.pool, planes, std::max<int64_t>(1, kParallelElements / std::max<int64_t>(inner, 1)), [&](int64_t begin, int64_t end) {
            for (int64_t plane = begin; plane < end; ++plane) {
                const int64_t c = plane % s.size;
                const float* in = a.f32() + plane * inner;
                float* y = out.f32() + plane * inner;
                double mean = 0, var = 0;
                vectorMoments(in, inner, mean, var);
                const double inv = 1.0 / std::sqrt(var + eps);
                // Gamma and beta are per channel and shared by all batch items, unlike layer_norm,
                // where they vary by element within the group.
                const double scale = gamma.empty() ? 1.0 : gamma[sz(c)], shift = beta.empty() ? 0.0 : beta[sz(c)];
                vectorNormalize(in, inner, mean, inv, scale, shift, y);
            }
        });
    });
}

std::unique_ptr<Kernel> makeL2Norm(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype)) b.fail("expects a float input");
    const float eps = b.floatParam("epsilon", 1e-6f);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (a.shape.rank < 3) runtimeFail("l2_norm needs rank 3 or more");
        Tensor& out = f.output(ys, t, a.shape);
        // The last three axes form one group and the axes before them only count groups: [2, 3, 4,
        // 5] has 2 groups of 60. An empty group gives a count of 0, which avoids the division.
        const int64_t group = a.shape[a.shape.rank - 1] * a.shape[a.shape.rank - 2] * a.shape[a.shape.rank - 3];
        const int64_t groups = group ? a.count() / group : 0;
        for (int64_t g = 0; g < groups; ++g) {
            double s = 0;
            for (int64_t i = 0; i < group; ++i) s += static_cast<double>(a.f32()[g * group + i]) * a.f32()[g * group + i];
            // A group holding 3 and 4 with a tiny epsilon is scaled by 1 / 5 to 0.6 and 0.8.
            // Epsilon keeps an all-zero group at zero, as the factor stays finite.
            const double inv = 1.0 / std::sqrt(s + eps);
            for (int64_t i = 0; i < group; ++i) out.f32()[g * group + i] = static_cast<float>(a.f32()[g * group + i] * inv);
        }
    });
}

std::unique_ptr<Kernel> makeLrn(OpBuilder& b) {
    b.expectOutputs(1);
    const Value x = b.input("x");
    if (!isFloat(x.dtype)) b.fail("expects a float input");
    const int64_t size = b.intParam("size");
    // The size divides alpha in the kernel, so zero is refused at load.
    if (size <= 0) b.fail("size must be positive");
    const float alpha = b.floatParam("alpha", 1e-4f), beta = b.floatParam("beta", 0.75f), k = b.floatParam("k", 1.0f);
    const int xs = x.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const Tensor& a = f.in(xs);
        if (a.shape.rank < 2) runtimeFail("local_response_norm needs rank 2 or more");
        const AxisSplit s = splitAt(a.shape, 1);
        Tensor& out = f.output(ys, t, a.shape);
        for (int64_t n = 0; n < s.outer; ++n)
            for (int64_t c = 0; c < s.size; ++c)
                for (int64_t i = 0; i < s.inner; ++i) {
                    double sum = 0;
                    // The window of neighbouring channels is cut at both ends. Size 5 covers c - 2
                    // to c + 2; an even size reaches one further down, so size 4 covers c - 2 to c
                    // + 1. Neighbours are read after lower channels have been written, so the
                    // output must not share storage with the input.
                    for (int64_t cc = std::max<int64_t>(0, c - size / 2); cc <= std::min(s.size - 1, c + (size - 1) / 2); ++cc) {
                        const double v = a.f32()[(n * s.size + cc) * s.inner + i];
                        sum += v * v;
                    }
                    const int64_t p = (n * s.size + c) * s.inner + i;
                    // Alpha is divided by the full window size even where the window was cut at
                    // the first or last channels.
                    out.f32()[p] = static_cast<float>(a.f32()[p] / std::pow(k + alpha / static_cast<double>(size) * sum, beta));
                }
    });
}

}  // namespace

void registerNormalizationOps(OpRegistry& r) {
    r.add("batch_norm", makeBatchNorm);
    r.add("instance_norm", makeInstanceNorm);
    r.add("layer_norm", makeLayerNorm);
    r.add("l2_norm", makeL2Norm);
    r.add("local_response_norm", makeLrn);
}

}  // namespace coreml::mil
