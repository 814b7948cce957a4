// Random ops: seeded repeatability, fresh draws without a seed, and the
// distributions' ranges and moments over many samples.

#include <cmath>

#include "tests/platform/coreml/OpTestSupport.hpp"

using namespace optest;

namespace {

// Builds small one-op models and judges random draws by repeatability and statistics instead of
// exact values. Most tests go through twice(), which loads a model once, predicts two times from
// the same input and returns both results, so comparing the pair shows whether the draws are
// pinned by a seed. momentsOf() reduces a sample to mean, deviation and range for comparison with
// theory. The refusal test uses the same helper and expects it to throw. The range starts at
// opposite infinities so that the first value replaces both ends.
struct Moments {
    double mean = 0, stddev = 0, low = INFINITY, high = -INFINITY;
};

Moments momentsOf(const MLMultiArray& a) {
    Moments m;
    const auto n = static_cast<double>(a.count());
    for (int64_t i = 0; i < a.count(); ++i) {
        const double v = a.value(i);
        m.mean += v / n;
        m.low = std::min(m.low, v);
        m.high = std::max(m.high, v);
    }
    // A second pass, because the deviations need the finished mean. It divides by n, not n - 1:
    // for the values 0 and 2 the mean is 1, each term adds 1/2, and the deviation is 1.
    for (int64_t i = 0; i < a.count(); ++i) m.stddev += (a.value(i) - m.mean) * (a.value(i) - m.mean) / n;
    m.stddev = std::sqrt(m.stddev);
    return m;
}

/// Runs `op` with a run-time shape [count] twice on one loaded model.
std::pair<std::shared_ptr<MLMultiArray>, std::shared_ptr<MLMultiArray>> twice(Runner& runner, const std::string& op,
                                                                                Args params, int64_t count) {
    testsupport::ModelBuilder model;
    auto& f = model.function();
    auto shape = f.input("shape", "int32", {1});
    // params is a copy, so the added shape never reaches the caller's case. The shape is an input
    // rather than a literal, hence the unknown length {-1} of the result.
    params.emplace_back("shape", shape);
    f.output(f.op(op, params, "fp32", {-1}, "result"));
    // Counts across all tests of the process, so no two models written here share a directory
    // name.
    static int written = 0;
    auto loaded = coreml::MLModel::load(model.write(runner.directory().path() / ("R" + std::to_string(written++) + ".mlmodelc")));
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("shape", MLMultiArray::fromValues({1}, MLMultiArrayDataType::int32, {static_cast<float>(count)}));
    // Same model and same inputs both times: a difference between the results can only come from
    // the draws.
    auto first = loaded->prediction(inputs)->multiArrayValue("result");
    auto second = loaded->prediction(inputs)->multiArrayValue("result");
    return {first, second};
}

}  // namespace

TEST(RandomOps, DistributionsOverManySamples) {
    struct Case {
        const char* name;
        const char* op;
        Args params;
        double mean, stddev, low, high;  // expected moments; the range is checked inclusive of low, exclusive of high
        double tolerance;
    };
    // The deviations come from theory: sqrt(0.3 * 0.7) for bernoulli and width / sqrt(12) = 4 /
    // sqrt(12) for uniform. Bernoulli's upper bound is 1.0001 because the check is strict and 1 is
    // a valid draw. With 4000 samples the standard error of bernoulli's mean is about 0.007, so
    // 0.03 leaves roughly four of them.
    const Case cases[] = {
        {"bernoulli", "random_bernoulli", {{"prob", lit::f32(0.3)}, {"seed", lit::i32(7)}}, 0.3, std::sqrt(0.21), 0, 1.0001, 0.03},
        {"normal", "random_normal", {{"mean", lit::f32(2)}, {"stddev", lit::f32(0.5)}, {"seed", lit::i32(7)}}, 2, 0.5, -INFINITY,
         INFINITY, 0.03},
        {"uniform", "random_uniform", {{"low", lit::f32(-1)}, {"high", lit::f32(3)}, {"seed", lit::i32(7)}}, 1, 4 / std::sqrt(12.0),
         -1, 3, 0.06},
    };
    Runner runner;
    for (const auto& c : cases) {
        auto [first, second] = twice(runner, c.op, c.params, 4000);
        ASSERT_EQ(first->count(), 4000) << c.name;
        EXPECT_EQ(first->toFloats(), second->toFloats()) << c.name << ": a seed repeats its draws";
        const Moments m = momentsOf(*first);
        EXPECT_NEAR(m.mean, c.mean, c.tolerance) << c.name;
        EXPECT_NEAR(m.stddev, c.stddev, c.tolerance) << c.name;
        EXPECT_GE(m.low, c.low) << c.name;
        EXPECT_LT(m.high, c.high) << c.name;
    }
    auto bits = twice(runner, "random_bernoulli", {{"prob", lit::f32(0.5)}}, 64).first;
    // Mean and range alone would let fractions through, so each value is checked.
    for (float v : bits->toFloats()) EXPECT_TRUE(v == 0 || v == 1) << v;
}

TEST(RandomOps, EachCallDrawsAfreshWithoutASeed) {
    Runner runner;
    auto [first, second] = twice(runner, "random_uniform", {}, 32);
    // Thirty-two equal pairs by chance are practically impossible, so equality would mean a
    // repeated stream.
    EXPECT_NE(first->toFloats(), second->toFloats());
    auto one = twice(runner, "random_normal", {{"seed", lit::i32(1)}}, 32).first;
    auto two = twice(runner, "random_normal", {{"seed", lit::i32(2)}, {"mean", lit::f32(0)}}, 32).first;
    EXPECT_NE(one->toFloats(), two->toFloats());
    // Constant shapes without a seed are still drawn at every call, not once at load.
    testsupport::ModelBuilder model;
    auto& f = model.function();
    auto x = f.input("x", "fp32", {8});
    auto noise = f.op("random_uniform", {{"shape", lit::ints({8})}}, "fp32", {8});
    f.output(f.op("add", {{"x", x}, {"y", noise}}, "fp32", {8}, "result"));
    auto loaded = coreml::MLModel::load(model.write(runner.directory().path() / "Constant.mlmodelc"));
    coreml::MLDictionaryFeatureProvider inputs;
    // Adding zeros leaves the noise as the result, while the add still depends on a run-time
    // input.
    inputs.set("x", MLMultiArray::fromValues({8}, MLMultiArrayDataType::float32, std::vector<float>(8, 0.0f)));
    EXPECT_NE(loaded->prediction(inputs)->multiArrayValue("result")->toFloats(),
              loaded->prediction(inputs)->multiArrayValue("result")->toFloats());
}

TEST(RandomOps, CategoricalSamplesFollowTheClassWeights) {
    struct Case {
        const char* name;
        const char* mode;
        std::vector<float> weights;  // two rows of three classes
        double shareOfClass1Row0, shareOfClass1Row1;
    };
    // Both rows describe the same distributions. In the logits' second row exp(0) = 1, exp(log 3)
    // = 3 and exp(-inf) = 0, so class 1 gets 3/4. In the first, 30 against -30 leaves the other
    // classes a share near e^-60.
    const Case cases[] = {
        {"probabilities", "probs", {0, 1, 0, 0.25f, 0.75f, 0}, 1, 0.75},
        {"logits", "logits", {-30, 30, -30, 0, static_cast<float>(std::log(3.0)), -INFINITY}, 1, 0.75},
    };
    Runner runner;
    for (const auto& c : cases) {
        auto y = runner.op("random_categorical", {{"x", "fp32", {2, 3}, c.weights}},
                           {{"mode", lit::str(c.mode)}, {"size", lit::i32(2000)}, {"seed", lit::i32(3)}}, "fp32", {2, 2000});
        const auto v = y->toFloats();
        double share[2] = {0, 0};
        for (int r = 0; r < 2; ++r)
            for (int s = 0; s < 2000; ++s) {
                const float k = v[static_cast<std::size_t>(r * 2000 + s)];
                // Class 2 has no weight, or a negligible one, in both rows, so drawing it is an
                // error.
                ASSERT_TRUE(k == 0 || k == 1) << c.name << " drew " << k;
                share[r] += (k == 1) / 2000.0;
            }
        // Row 0 is certain; 1e-9 only absorbs the rounding of 2000 additions of 1/2000. Row 1 is a
        // real sample with a standard error near 0.01, hence the wider 0.03.
        EXPECT_NEAR(share[0], c.shareOfClass1Row0, 1e-9) << c.name;
        EXPECT_NEAR(share[1], c.shareOfClass1Row1, 0.03) << c.name;
    }
}

TEST(RandomOps, ParametersOutsideTheirRangeAreRefused) {
    struct Case {
        const char* name;
        const char* op;
        Args params;
    };
    const Case cases[] = {
        {"probability above one", "random_bernoulli", {{"prob", lit::f32(1.5)}}},
        {"negative standard deviation", "random_normal", {{"stddev", lit::f32(-1)}}},
        {"empty interval reversed", "random_uniform", {{"low", lit::f32(2)}, {"high", lit::f32(1)}}},
    };
    Runner runner;
    for (const auto& c : cases) {
        try {
            // Loading and predicting both happen in here, so a refusal at either point reaches the
            // catch. The failure below is recorded only when both predictions went through.
            twice(runner, c.op, c.params, 4);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const coreml::MLModelError& e) {
            EXPECT_EQ(e.kind(), coreml::MLModelError::Kind::invalidModel) << c.name << ": " << e.description();
        }
    }
}
