// scaled_dot_product_attention against a naive reference.

#include <cmath>

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

TEST(AttentionOps, ScaledDotProductAttentionWithBoolAndFloatMasks) {
    const int64_t B = 2, L = 3, S = 4, E = 5, EV = 2;
    const auto q = randomValues(B * L * E, 31), k = randomValues(B * S * E, 32), v = randomValues(B * S * EV, 33);
    const std::vector<float> causal = {1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0};  // [L, S]
    auto reference = [&](const std::vector<float>* boolMask, const std::vector<float>* addMask) {
        std::vector<float> out(static_cast<std::size_t>(B * L * EV));
        for (int64_t b = 0; b < B; ++b)
            for (int64_t l = 0; l < L; ++l) {
                std::vector<double> s(static_cast<std::size_t>(S));
                double m = -INFINITY;
                for (int64_t j = 0; j < S; ++j) {
                    double d = 0;
                    for (int64_t e = 0; e < E; ++e) d += q[(b * L + l) * E + e] * k[(b * S + j) * E + e];
                    d /= std::sqrt(static_cast<double>(E));
                    if (boolMask && (*boolMask)[l * S + j] == 0) d = -INFINITY;
                    if (addMask) d += (*addMask)[l * S + j];
                    s[j] = d;
                    m = std::max(m, d);
                }
                double z = 0;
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
