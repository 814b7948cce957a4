// scaled_dot_product_attention against a naive reference and, for a few query rows, against the general path's products.

#include <cmath>
#include <cstring>

#include "platform/coreml/ops/Gemm.hpp"
#include "platform/coreml/ops/VectorMath.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

// Checks scaled_dot_product_attention by running it through a Runner and comparing the output with
// values worked out here. The first test accumulates softmax(q k^T / sqrt(E)) v in double
// precision and allows a difference of 1e-5. The second builds its expected values from gemm and
// the vector kernels and compares float bits, so the order and kind of the rounding steps matter
// there. In both, queries are [B, L, E], keys [B, S, E] and values [B, S, EV]; a bool mask hides
// the positions where it is 0, while a float mask is added to the scaled scores.
TEST(AttentionOps, ScaledDotProductAttentionWithBoolAndFloatMasks) {
    const int64_t B = 2, L = 3, S = 4, E = 5, EV = 2;
    const auto q = randomValues(B * L * E, 31), k = randomValues(B * S * E, 32), v = randomValues(B * S * EV, 33);
    const std::vector<float> causal = {1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0};  // [L, S]
    // Returns the whole output as [B, L, EV]. Either mask may be null; a mask is [L, S] and is
    // applied alike to both batches.
    auto reference = [&](const std::vector<float>* boolMask, const std::vector<float>* addMask) {
        std::vector<float> out(static_cast<std::size_t>(B * L * EV));
        for (int64_t b = 0; b < B; ++b)
            for (int64_t l = 0; l < L; ++l) {
                std::vector<double> s(static_cast<std::size_t>(S));
                // The row's largest score is subtracted before exp, so the largest exponent is 0
                // and exp cannot overflow. Each causal row leaves position 0 visible; a row with
                // nothing visible would compute -inf minus -inf, which is NaN.
                double m = -INFINITY;
                for (int64_t j = 0; j < S; ++j) {
                    double d = 0;
                    for (int64_t e = 0; e < E; ++e) d += q[(b * L + l) * E + e] * k[(b * S + j) * E + e];
                    d /= std::sqrt(static_cast<double>(E));
                    if (boolMask && (*boolMask)[l * S + j] == 0) d = -INFINITY;
                    // As a float mask the same numbers are mere offsets: a 1 raises the score by 1
                    // and a 0 hides nothing.
                    if (addMask) d += (*addMask)[l * S + j];
                    s[j] = d;
                    m = std::max(m, d);
                }
                double z = 0;
                // The assignment inside the sum replaces each score by its exponential, so s[j] /
                // z below is the softmax weight. A score of -inf becomes a weight of 0.
                for (auto& x : s) z += (x = std::exp(x - m));
                for (int64_t c = 0; c < EV; ++c) {
                    double acc = 0;
                    for (int64_t j = 0; j < S; ++j) acc += s[j] / z * v[(b * S + j) * EV + c];
                    out[(b * L + l) * EV + c] = static_cast<float>(acc);
                }
            }
        return out;
    };
    Runner runner;
    auto r = runner.run({{"q", "fp32", {B, L, E}, q}, {"k", "fp32", {B, S, E}, k}, {"v", "fp32", {B, S, EV}, v}, {"m", "fp32", {L, S}, causal}},
                        [&](FunctionBuilder& f, const std::vector<Var>& vars) {
                            // The mask enters as fp32, so the bool form is made by a cast in the
                            // program and the uncast input serves as the float mask.
                            auto boolMask = f.op("cast", {{"x", vars[3]}, {"dtype", lit::str("bool")}}, "bool", {L, S});
                            return std::vector<Var>{
                                f.op("scaled_dot_product_attention", {{"query", vars[0]}, {"key", vars[1]}, {"value", vars[2]}}, "fp32", {B, L, EV}, "plain"),
                                f.op("scaled_dot_product_attention", {{"query", vars[0]}, {"key", vars[1]}, {"value", vars[2]}, {"attn_mask", boolMask}},
                                     "fp32", {B, L, EV}, "causal"),
                                f.op("scaled_dot_product_attention", {{"query", vars[0]}, {"key", vars[1]}, {"value", vars[2]}, {"attn_mask", vars[3]}},
                                     "fp32", {B, L, EV}, "additive")};
                        });
    expectNear(*r[0], reference(nullptr, nullptr), 1e-5f, "no mask");
    expectNear(*r[1], reference(&causal, nullptr), 1e-5f, "bool mask");
    expectNear(*r[2], reference(nullptr, &causal), 1e-5f, "float mask");
}

TEST(AttentionOps, SplitsGiveTheBitsOfWholeProducts) {
    // One to four query rows (decoding steps) take a path split over key
    // positions and value columns, more rows are split into blocks of rows;
    // every element must be what whole products of all rows, the mask and
    // the softmax make of it, bit for bit, on any number of threads. Both
    // paths leave out the positions no row sees (the value rows hidden from
    // every row may even be infinite there; the whole products would make
    // NaN of them).
    using coreml::mil::ops::gemm;
    struct Case {
        const char* name;
        int64_t L, S, E, EV;
        int mask;  // 0 none, 1 bool, 2 float
        // 0 leaves runner.configuration unset.
        int threads = 0;
        // Needs mask 1, because only the bool mask hides the last 30 positions; otherwise the
        // infinities would reach the output.
        bool infiniteHidden = false;
        bool oneMaskRow = false;  // a [1, S] bool mask for every row (a decoder's causal cache)
    };
    // The numbers after the name are L, S, E, EV, mask and threads, so "1, 8, false, true" at the
    // end means a bool mask, eight threads, finite values and one mask row. L of 1 to 4 takes the
    // first path, 23, 36 and 64 the second.
    const Case cases[] = {{"one row, decoder heads", 1, 300, 128, 128, 1},
                          {"two rows, ragged widths", 2, 300, 13, 40, 1},
                          {"three rows, keys in blocks", 3, 203, 64, 32, 1, 4},
                          {"four rows, float mask", 4, 70, 24, 32, 2},
                          {"two rows, no mask", 2, 257, 128, 72, 0, 1},
                          {"two rows, one thread", 2, 300, 128, 128, 1, 1},
                          {"two rows, eight threads, hidden infinities", 2, 300, 128, 128, 1, 8, true},
                          {"two rows, one mask row, eight threads", 2, 300, 128, 128, 1, 8, false, true},
                          {"two rows, one mask row, one thread", 2, 301, 128, 64, 1, 1, true, true},
                          {"four rows, one mask row", 4, 99, 32, 48, 1, 0, false, true},
                          {"one row, hidden infinities", 1, 77, 16, 32, 1, 0, true},
                          {"23 rows in blocks", 23, 300, 40, 24, 1},
                          {"36 rows, one thread", 36, 300, 64, 32, 1, 1},
                          {"36 rows, eight threads, hidden infinities", 36, 300, 40, 24, 1, 8, true},
                          {"64 rows, float mask", 64, 64, 128, 128, 2}};
    const int64_t B = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t L = c.L, S = c.S, E = c.E, EV = c.EV;
        const auto q = randomValues(B * L * E, 41, -2, 2), k = randomValues(B * S * E, 42, -2, 2);
        auto v = randomValues(B * S * EV, 43);
        // Rows see different prefixes; the last 30 positions are hidden from every row.
        std::vector<float> mask(static_cast<std::size_t>(L * S));
        // With S = 300 and a bool mask, row 0 sees positions 0 to 269 and row 1 sees 0 to 262. At
        // L = 36 the last row still sees 300 - 30 - 245 = 25 positions, so its maximum stays
        // finite. Float mask entries run from -2 to 2.
        for (int64_t l = 0; l < L; ++l)
            for (int64_t j = 0; j < S; ++j)
                mask[static_cast<std::size_t>(l * S + j)] =
                    c.mask == 1 ? (j < S - 30 - (c.oneMaskRow ? 0 : 7 * l) ? 1.0f : 0.0f) : (c.mask == 2 ? static_cast<float>((j * 7 + l) % 5) - 2.0f : 0.0f);
        std::vector<float> expected(static_cast<std::size_t>(B * L * EV));
        std::vector<float> scores(static_cast<std::size_t>(L * S));
        const float scale = 1.0f / std::sqrt(static_cast<float>(E));
        for (int64_t b = 0; b < B; ++b) {
            gemm(false, true, L, S, E, q.data() + b * L * E, E, k.data() + b * S * E, E, scores.data(), S, false);
            for (int64_t i = 0; i < L * S; ++i) {
                float& s = scores[static_cast<std::size_t>(i)];
                // Scaling comes before the mask, so a float mask is added unscaled; swapping the
                // two steps would change the result.
                s *= scale;
                if (c.mask == 1 && mask[static_cast<std::size_t>(i)] == 0) s = -INFINITY;
                if (c.mask == 2) s += mask[static_cast<std::size_t>(i)];
            }
            for (int64_t l = 0; l < L; ++l) {
                float* row = scores.data() + l * S;
                // The exponentials overwrite the scores in place, and the row is then multiplied
                // by the rounded reciprocal of their sum. Dividing by the sum instead could differ
                // in the last bit and fail the comparison.
                const float sum = coreml::mil::ops::vectorExpShiftedSum(row, coreml::mil::ops::vectorMax(row, S), row, S);
                coreml::mil::ops::vectorScale(row, 1.0f / sum, row, S);
            }
            gemm(false, false, L, EV, S, scores.data(), S, v.data() + b * S * EV, EV, expected.data() + b * L * EV, EV, false);
        }
        // Must follow the computation of expected, where a hidden weight of 0 times infinity would
        // give NaN. i / EV % S recovers the key position: with S = 300 and EV = 128, i = 34560 is
        // position 270, the first hidden one.
        if (c.infiniteHidden)
            for (int64_t i = 0; i < B * S * EV; ++i)
                if (i / EV % S >= S - 30) v[static_cast<std::size_t>(i)] = i % 2 ? INFINITY : -INFINITY;
        Runner runner;
        if (c.threads) {
            runner.configuration = std::make_shared<coreml::MLModelConfiguration>();
            runner.configuration->threadCount = c.threads;
        }
        const int64_t maskRows = c.oneMaskRow ? 1 : L;
        // With oneMaskRow the L rows built above are identical, so cutting the mask down to its
        // first S entries loses nothing. Otherwise the size stays the same.
        mask.resize(static_cast<std::size_t>(maskRows * S));
        auto r = runner.run({{"q", "fp32", {B, L, E}, q}, {"k", "fp32", {B, S, E}, k}, {"v", "fp32", {B, S, EV}, v}, {"m", "fp32", {maskRows, S}, mask}},
                            [&](FunctionBuilder& f, const std::vector<Var>& vars) {
                                Args args{{"query", vars[0]}, {"key", vars[1]}, {"value", vars[2]}};
                                if (c.mask == 1)
                                    args.emplace_back("attn_mask", f.op("cast", {{"x", vars[3]}, {"dtype", lit::str("bool")}}, "bool", {maskRows, S}));
                                if (c.mask == 2) args.emplace_back("attn_mask", vars[3]);
                                return std::vector<Var>{f.op("scaled_dot_product_attention", args, "fp32", {B, L, EV}, "out")};
                            });
        const auto actual = r[0]->toFloats();
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            // Comparing the bit patterns tells 0.0 from -0.0, which a float comparison would treat
            // as equal.
            uint32_t a, e;
            std::memcpy(&a, &actual[i], sizeof a);
            std::memcpy(&e, &expected[i], sizeof e);
            ASSERT_EQ(a, e) << "element " << i << ": " << actual[i] << " vs " << expected[i];
        }
    }
}
