#pragma once

// Runs single ops through written model directories and compares them with
// naive references computed in the tests.

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace optest {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::Arg;
using testsupport::Args;
using testsupport::FunctionBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

inline int64_t count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

/// Deterministic values in [lo, hi).
inline std::vector<float> randomValues(int64_t n, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = lo + (hi - lo) * static_cast<float>(rng() % 100000) / 100000.0f;
    return v;
}

/// The bit patterns of an array's values read as floats (for comparisons bit for bit).
inline std::vector<uint32_t> floatBits(const MLMultiArray& a) {
    std::vector<uint32_t> bits(static_cast<std::size_t>(a.count()));
    for (int64_t i = 0; i < a.count(); ++i) {
        const float value = static_cast<float>(a.value(i));
        std::memcpy(&bits[static_cast<std::size_t>(i)], &value, sizeof value);
    }
    return bits;
}

inline std::vector<double> toDoubles(const std::vector<float>& v) { return {v.begin(), v.end()}; }

inline std::shared_ptr<MLMultiArray> array(std::vector<int64_t> shape, const std::vector<float>& values,
                                           MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return MLMultiArray::fromValues(std::move(shape), type, values);
}

/// One named input of a test program.
struct Input {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
    std::vector<float> values;
};

/// Builds a main function with the inputs, lets `body` add ops and declare
/// outputs, writes and loads it, runs it and returns the outputs in order.
class Runner {
public:
    std::vector<std::shared_ptr<MLMultiArray>> run(
        const std::vector<Input>& inputs,
        const std::function<std::vector<Var>(FunctionBuilder&, const std::vector<Var>&)>& body) {
        testsupport::ModelBuilder model;
        auto& f = model.function("main", opset);
        std::vector<Var> vars;
        for (const auto& in : inputs) vars.push_back(f.input(in.name, in.dtype, in.shape));
        const auto outs = body(f, vars);
        for (const auto& o : outs) f.output(o);
        auto loaded = coreml::MLModel::load(model.write(dir_.path() / ("m" + std::to_string(counter_++) + ".mlmodelc")), configuration);
        coreml::MLDictionaryFeatureProvider provider;
        for (const auto& in : inputs) {
            const auto type = in.dtype == "int32"  ? MLMultiArrayDataType::int32
                              : in.dtype == "fp16" ? MLMultiArrayDataType::float16
                                                   : MLMultiArrayDataType::float32;
            provider.set(in.name, MLMultiArray::fromValues(in.shape, type, in.values));
        }
        auto result = loaded->prediction(provider);
        std::vector<std::shared_ptr<MLMultiArray>> arrays;
        for (const auto& o : outs) arrays.push_back(result->multiArrayValue(o.name));
        return arrays;
    }

    /// A single op with one result "result" over the inputs bound to params of the same name.
    std::shared_ptr<MLMultiArray> op(const std::string& type, const std::vector<Input>& inputs, Args extra,
                                     const std::string& dtype, const std::vector<int64_t>& shape) {
        return run(inputs, [&](FunctionBuilder& f, const std::vector<Var>& vars) {
                   Args args = extra;
                   for (const auto& v : vars) args.emplace_back(v.name, v);
                   return std::vector<Var>{f.op(type, args, dtype, shape, "result")};
               })
            .at(0);
    }

    const testsupport::TemporaryDirectory& directory() const { return dir_; }

    /// The opset of the programs written ("ios18" unless a test sets another).
    std::string opset = "ios18";
    /// How the programs are loaded (null: the defaults).
    std::shared_ptr<coreml::MLModelConfiguration> configuration;

private:
    testsupport::TemporaryDirectory dir_;
    int counter_ = 0;
};

/// The MLModelError `f` throws, if any.
inline std::optional<coreml::MLModelError> modelErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const coreml::MLModelError& e) {
        return e;
    }
    return std::nullopt;
}

inline void expectNear(const MLMultiArray& actual, const std::vector<float>& expected, float tolerance,
                       const std::string& context) {
    ASSERT_EQ(actual.count(), static_cast<int64_t>(expected.size())) << context;
    for (int64_t i = 0; i < actual.count(); ++i) {
        const double e = expected[static_cast<std::size_t>(i)];
        if (std::isinf(e) || std::isnan(e)) {
            if (std::isnan(e)) ASSERT_TRUE(std::isnan(actual.value(i))) << context << " at " << i;
            else ASSERT_EQ(actual.value(i), e) << context << " at " << i;
            continue;
        }
        ASSERT_NEAR(actual.value(i), e, tolerance * std::max(1.0, std::fabs(e))) << context << " at " << i;
    }
}

/// One op over a single fp32 input x with literal parameters, and its expected result.
struct OneInputCase {
    const char* name;
    const char* op;
    std::vector<int64_t> shape;
    std::vector<float> x;
    Args params;
    std::vector<int64_t> outShape;
    std::vector<float> expected;
};

inline void runOneInputCases(Runner& runner, std::span<const OneInputCase> cases,
                             float tolerance = 1e-6f) {
    for (const auto& c : cases) {
        auto y = runner.op(c.op, {{"x", "fp32", c.shape, c.x}}, c.params, "fp32", c.outShape);
        ASSERT_TRUE(y) << c.name;
        EXPECT_EQ(y->shape(), c.outShape) << c.name;
        expectNear(*y, c.expected, tolerance, c.name);
    }
}

}  // namespace optest
