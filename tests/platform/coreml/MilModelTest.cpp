#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/support/MilModelWriter.hpp"

using namespace coreml;
using testsupport::lit::i32;

namespace {

class MilModelTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory tmp;
    std::shared_ptr<MLModel> load(testsupport::ModelBuilder& m, std::shared_ptr<MLModelConfiguration> c = nullptr) {
        return MLModel::load(m.write(tmp.path() / "Model.mlmodelc"), c);
    }
};

std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, std::initializer_list<float> v) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::float32, v);
}

}  // namespace

TEST_F(MilModelTest, LinearThenSoftmaxRunsEndToEnd) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("features", "fp32", {1, 4});
    // 12 weights: written to weight.bin.
    auto w = f.constant("fp32", {3, 4}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1});
    auto b = f.constant("fp32", {3}, {0, 0, 1});
    auto y = f.op("linear", {{"x", x}, {"weight", w}, {"bias", b}}, "fp32", {1, 3});
    f.output(f.op("softmax", {{"x", y}, {"axis", i32(-1)}}, "fp32", {1, 3}, "probs"));
    auto model = load(m);
    auto out = model->prediction(MLDictionaryFeatureProvider{{"features", floats({1, 4}, {1, 2, 3, 4})}});
    auto probs = out->multiArrayValue("probs");
    ASSERT_TRUE(probs);
    EXPECT_EQ(probs->shape(), (std::vector<int64_t>{1, 3}));
    const double l[3] = {1, 2, 8};
    const double z = std::exp(1.0) + std::exp(2.0) + std::exp(8.0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(probs->value(i), std::exp(l[i]) / z, 1e-6);
    EXPECT_EQ(model->modelDescription().inputs.at(0).name, "features");
    EXPECT_EQ(model->modelDescription().outputs.at(0).multiArrayConstraint->shape, (std::vector<int64_t>{1, 3}));
}
