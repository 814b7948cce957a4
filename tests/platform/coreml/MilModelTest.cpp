// Loading, describing and running written model directories.

#include <cmath>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "tests/platform/coreml/SamplePrograms.hpp"
#include "tests/support/MilModelWriter.hpp"

using namespace coreml;
namespace lit = testsupport::lit;
using testsupport::Var;

namespace {

namespace fs = std::filesystem;

// Each test builds a model directory, either with ModelBuilder or from hand-written MIL text,
// loads it through MLModel::load and checks the predictions or the kind and text of the
// MLModelError. The tests run on real files below `tmp`. GoogleTest makes a new fixture for each
// test, so directory names can repeat between tests, but two models that live side by side in one
// test need different names.
class MilModelTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory tmp;
    fs::path write(testsupport::ModelBuilder& m, const std::string& name = "Model.mlmodelc") {
        return m.write(tmp.path() / name);
    }
    // Writes under the default directory name, so a test that needs a second model has to call
    // write() with a name of its own and load that path itself.
    std::shared_ptr<MLModel> load(testsupport::ModelBuilder& m, std::shared_ptr<MLModelConfiguration> c = nullptr) {
        return MLModel::load(write(m), c);
    }
    /// Writes model.mil text by hand (with an empty coremldata.bin).
    fs::path writeText(const std::string& text, const std::string& name = "Hand.mlmodelc") {
        // No metadata.json is written here, so a model loaded from this directory has to take its
        // description from the program text alone. The coremldata.bin may be empty but has to
        // exist: a directory without it is refused as invalidModel.
        const fs::path dir = tmp.path() / name;
        fs::create_directories(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a caller can load the directory.
        std::ofstream(dir / "model.mil") << text;
        std::ofstream(dir / "coremldata.bin");
        return dir;
    }
};

// Makes float32 arrays whatever the model declares. Passing one to an fp16 input therefore also
// exercises the conversion to the input's own type.
std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, std::initializer_list<float> v) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::float32, v);
}

// Only MLModelError is caught; another exception type leaves the helper and fails the test through
// GoogleTest.
MLModelError::Kind kindOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MLModelError& e) {
        return e.kind();
    }
    // The failure is recorded before the placeholder is returned, so a test that expects
    // invalidArgument still fails when nothing was thrown.
    ADD_FAILURE() << "no MLModelError thrown";
    return MLModelError::Kind::invalidArgument;
}

// Unlike kindOf, this records no failure when nothing is thrown. It returns "no error", and the
// caller's comparison or search must reject that text, so search for something that "no error"
// does not contain.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const MLModelError& e) {
        return e.description();
    }
    return "no error";
}

}  // namespace

TEST_F(MilModelTest, LinearThenSoftmaxRunsEndToEnd) {
    testsupport::ModelBuilder m;
    testsupport::samples::linearSoftmaxClassifier(m);
    auto model = load(m);
    auto out = model->prediction(MLDictionaryFeatureProvider{{"features", floats({1, 4}, {1, 2, 3, 4})}});
    auto probs = out->multiArrayValue("probs");
    ASSERT_TRUE(probs);
    EXPECT_EQ(probs->shape(), (std::vector<int64_t>{1, 3}));
    // The expected logits for the input {1, 2, 3, 4} are 1, 2 and 8. Their softmax has the
    // denominator e^1 + e^2 + e^8, about 2991.07, which gives roughly 0.0009, 0.0025 and 0.9966.
    // The tolerance covers the difference between this double arithmetic and the model's floats.
    const double z = std::exp(1.0) + std::exp(2.0) + std::exp(8.0);
    const double l[3] = {1, 2, 8};
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(probs->value(i), std::exp(l[i]) / z, 1e-6);
    const auto& d = model->modelDescription();
    EXPECT_EQ(d.inputs.at(0).name, "features");
    EXPECT_EQ(d.outputs.at(0).multiArrayConstraint->shape, (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(d.metadata.author, "Velmora");
    EXPECT_EQ(d.metadata.description, "toy classifier");
    EXPECT_EQ(d.metadata.creatorDefined.at("com.example.key"), "value");
}

TEST_F(MilModelTest, StatefulModelUpdatesItsStateInPlace) {
    testsupport::ModelBuilder m;
    testsupport::samples::doublingAccumulator(m);
    auto model = load(m);
    ASSERT_EQ(model->modelDescription().states.size(), 1u);
    // The state is listed under `states` only; the one input is "x", so callers are not asked to
    // supply the accumulator as a feature.
    EXPECT_TRUE(model->modelDescription().inputs.size() == 1 && model->modelDescription().inputs[0].name == "x");
    auto state = model->makeState();
    auto input = MLDictionaryFeatureProvider{{"x", floats({1, 4}, {1, 2, 3, 4})}};
    // The result is dropped on purpose, as this call matters only for its effect on the state. The
    // accumulator holds {1, 2, 3, 4} after it and {2, 4, 6, 8} after the next call, whose output
    // is twice that: {4, 8, 12, 16}.
    model->prediction(input, *state);
    auto out = model->prediction(input, *state);
    EXPECT_EQ(out->multiArrayValue("doubled")->toFloats(), (std::vector<float>{4, 8, 12, 16}));
    EXPECT_EQ(state->multiArray("accumulator")->toFloats(), (std::vector<float>{2, 4, 6, 8}));
    EXPECT_EQ(out->multiArrayValue("doubled")->dataType(), MLMultiArrayDataType::float16);
    // A fresh state starts from zero; a stateless call is refused.
    auto fresh = model->makeState();
    EXPECT_EQ(model->prediction(input, *fresh)->multiArrayValue("doubled")->toFloats(), (std::vector<float>{2, 4, 6, 8}));
    // The model declares a state, so the overload without one must throw rather than run on a
    // hidden or zeroed state.
    EXPECT_EQ(kindOf([&] { model->prediction(input); }), MLModelError::Kind::invalidArgument);
}

TEST_F(MilModelTest, StateMadeByOneFunctionServesAnother) {
    testsupport::ModelBuilder m;
    // Both functions declare the same state, "cache" as fp16 {1, 4}. "store" writes x into it and
    // returns x, while "recall" returns the cached values plus x and leaves the cache alone.
    for (const std::string name : {"store", "recall"}) {
        auto& f = m.function(name);
        auto s = f.state("cache", "fp16", {1, 4});
        auto x = f.input("x", "fp16", {1, 4});
        if (name == "store") {
            f.call("write_state", {{"data", x}, {"input", s}});
            f.output(f.op("identity", {{"x", x}}, "fp16", {1, 4}, "out"));
        } else {
            auto current = f.op("read_state", {{"input", s}}, "fp16", {1, 4});
            f.output(f.op("add", {{"x", current}, {"y", x}}, "fp16", {1, 4}, "out"));
        }
    }
    const auto dir = write(m);
    // Each call loads the same directory again with a different function selected, which gives two
    // separate MLModel objects.
    const auto loadFunction = [&](const char* name) {
        auto configuration = std::make_shared<MLModelConfiguration>();
        configuration->functionName = name;
        return MLModel::load(dir, configuration);
    };
    auto store = loadFunction("store");
    auto recall = loadFunction("recall");
    // The state comes from "recall" but is first passed to "store". The write of {1, 2, 3, 4} must
    // be visible to "recall", which adds ones and returns {2, 3, 4, 5}.
    auto state = recall->makeState();
    store->prediction(MLDictionaryFeatureProvider{{"x", floats({1, 4}, {1, 2, 3, 4})}}, *state);
    const auto ones = MLDictionaryFeatureProvider{{"x", floats({1, 4}, {1, 1, 1, 1})}};
    EXPECT_EQ(recall->prediction(ones, *state)->multiArrayValue("out")->toFloats(), (std::vector<float>{2, 3, 4, 5}));
    // States are matched by name, shape and element type.
    MLState wrongType({{"cache", MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32)}});
    EXPECT_EQ(kindOf([&] { recall->prediction(ones, wrongType); }), MLModelError::Kind::invalidArgument);
    MLState wrongShape({{"cache", MLMultiArray::make({1, 5}, MLMultiArrayDataType::float16)}});
    EXPECT_EQ(kindOf([&] { recall->prediction(ones, wrongShape); }), MLModelError::Kind::invalidArgument);
}

TEST_F(MilModelTest, TwoFunctionsChosenByConfiguration) {
    testsupport::ModelBuilder m;
    testsupport::samples::twoFunctionsSecondDefault(m);
    const auto dir = write(m);
    auto input = MLDictionaryFeatureProvider{{"input", floats({2}, {-1, 2})}};
    // Without a configuration the file's default function runs, here the second one, which
    // negates: {-1, 2} becomes {1, -2}. The function "first" clamps negatives to zero and gives
    // {0, 2}.
    auto byDefault = MLModel::load(dir);
    EXPECT_EQ(byDefault->prediction(input)->multiArrayValue("output")->toFloats(), (std::vector<float>{1, -2}));
    auto config = std::make_shared<MLModelConfiguration>();
    config->functionName = "first";
    auto first = MLModel::load(dir, config);
    EXPECT_EQ(first->prediction(input)->multiArrayValue("output")->toFloats(), (std::vector<float>{0, 2}));
    EXPECT_EQ(first->configuration()->functionName, "first");
    // An unknown function name is reported by load itself, so the caller never gets a model whose
    // prediction would fail later.
    config->functionName = "third";
    EXPECT_EQ(kindOf([&] { MLModel::load(dir, config); }), MLModelError::Kind::invalidModel);
}

TEST_F(MilModelTest, OutputBackingMayBeTheInputArray) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {4});
    // Reversing makes the aliasing visible. If the result were written element by element over the
    // input while it was still being read, {1, 2, 3, 4} would become {8, 6, 12, 16}, because the
    // last two reads would see values already overwritten. The right answer is {8, 6, 4, 2}.
    auto rev = f.op("reverse", {{"x", x}, {"axes", lit::ints({0})}}, "fp32", {4});
    f.output(f.op("mul", {{"x", rev}, {"y", lit::f32(2)}}, "fp32", {4}, "y"));
    auto model = load(m);
    auto array = floats({4}, {1, 2, 3, 4});
    MLPredictionOptions options;
    options.outputBackings["y"] = array;
    auto out = model->prediction(MLDictionaryFeatureProvider{{"x", array}}, options);
    // This compares pointers: the output must be the very array object given as backing, not an
    // equal copy.
    EXPECT_EQ(out->multiArrayValue("y"), array);
    EXPECT_EQ(array->toFloats(), (std::vector<float>{8, 6, 4, 2}));
    // A backing has to fit the output's shape. Three elements for an output of four are refused
    // with an error instead of being partly filled.
    options.outputBackings["y"] = floats({3}, {0, 0, 0});
    EXPECT_EQ(kindOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", array}}, options); }), MLModelError::Kind::invalidArgument);
}

TEST_F(MilModelTest, InputArraysReadInPlaceAreLeftAsTheyWere) {
    // Dense inputs of the slot's own type are read where the caller keeps them: outputs never share their
    // memory, the arrays stay unchanged, and an input that backs an output (or overlaps one) is read before
    // the output is written over it.
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {4});
    auto n = f.input("n", "int32", {2});
    auto flat = f.op("reshape", {{"x", x}, {"shape", lit::ints({2, 2})}}, "fp32", {2, 2});
    f.output(f.op("mul", {{"x", flat}, {"y", lit::f32(2)}}, "fp32", {2, 2}, "twice"));
    // The input is returned as an output with no op in between. Nothing computes a new buffer for
    // it, so the runtime has to copy it to keep the output apart from the caller's memory.
    f.output(x);
    f.output(f.op("add", {{"x", n}, {"y", lit::i32(1)}}, "int32", {2}, "next"));
    auto model = load(m);

    // A provider that makes a fresh array on every request and keeps none.
    struct Fresh : MLFeatureProvider {
        std::vector<std::string> featureNames() const override { return {"x", "n"}; }
        std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
            if (name == "x") return MLFeatureValue(floats({4}, {1, 2, 3, 4}));
            return MLFeatureValue(MLMultiArray::fromValues({2}, MLMultiArrayDataType::int32, {5, 6}));
        }
    };
    // The provider keeps no reference to what it returns, so the runtime must hold the arrays
    // itself for as long as it reads them in place. The second round repeats this on a model that
    // has already run once.
    for (int round = 0; round < 2; ++round) {
        auto out = model->prediction(Fresh{});
        EXPECT_EQ(out->multiArrayValue("twice")->toFloats(), (std::vector<float>{2, 4, 6, 8}));
        EXPECT_EQ(out->multiArrayValue("x")->toFloats(), (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(out->multiArrayValue("next")->toFloats(), (std::vector<float>{6, 7}));
    }

    auto array = floats({4}, {1, 2, 3, 4});
    auto ints = MLMultiArray::fromValues({2}, MLMultiArrayDataType::int32, {5, 6});
    const MLDictionaryFeatureProvider inputs{{"x", array}, {"n", ints}};
    auto out = model->prediction(inputs);
    EXPECT_NE(out->multiArrayValue("x"), array);
    // Different array objects could still wrap the same memory, so the data pointers are compared
    // as well as the objects.
    EXPECT_NE(out->multiArrayValue("x")->dataPointer(), array->dataPointer());
    EXPECT_EQ(array->toFloats(), (std::vector<float>{1, 2, 3, 4}));
    // Changing the input after the prediction must not show in the outputs. "x" would read 9 at
    // index 0 if it shared the caller's memory, and "twice" would read 18 if it were computed
    // late.
    array->data<float>()[0] = 9;
    EXPECT_EQ(out->multiArrayValue("x")->toFloats(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(out->multiArrayValue("twice")->toFloats(), (std::vector<float>{2, 4, 6, 8}));

    // "twice" is written into the input's own memory, before "x" is collected from it.
    array->data<float>()[0] = 1;
    MLPredictionOptions options;
    // The backing is a separate {2, 2} array object over the input's memory, so the overlap can be
    // found only by comparing addresses, not objects. `array` owns the memory and has to outlive
    // this view.
    options.outputBackings["twice"] = MLMultiArray::make(array->dataPointer(), {2, 2}, MLMultiArrayDataType::float32,
                                                         MLMultiArray::contiguousStrides(std::vector<int64_t>{2, 2}));
    out = model->prediction(inputs, options);
    // "twice" comes first in the output order, yet "x" must still hold the values from before the
    // write, while the input array itself ends up with the doubled ones.
    EXPECT_EQ(out->multiArrayValue("x")->toFloats(), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(array->toFloats(), (std::vector<float>{2, 4, 6, 8}));
}

TEST_F(MilModelTest, OutputArraysOutliveLaterPredictionsAndTheirBuffersComeBack) {
    // "y" and "z" name one value, "h" is fp16 (converted), "n" int32, "big" 64 KiB (a mapped buffer),
    // "bigHalf" fp16 bits converted in several blocks.
    testsupport::ModelBuilder m;
    auto& f = m.function();
    // The length is left open (-1), so one loaded model can run on four values and later on three,
    // which lets a shorter run meet buffers sized for a longer one.
    auto x = f.input("x", "fp32", {-1});
    auto doubled = f.op("mul", {{"x", x}, {"y", lit::f32(2)}}, "fp32", {-1}, "y");
    f.output(doubled);
    f.output(f.op("identity", {{"x", doubled}}, "fp32", {-1}, "z"));
    f.output(f.op("cast", {{"x", x}, {"dtype", lit::str("fp16")}}, "fp16", {-1}, "h"));
    f.output(f.op("cast", {{"x", x}, {"dtype", lit::str("int32")}}, "int32", {-1}, "n"));
    // With four inputs this gives 4 * 4096 = 16384 floats of 4 bytes, which is 64 KiB.
    f.output(f.op("tile", {{"x", doubled}, {"reps", lit::ints({4096})}}, "fp32", {-1}, "big"));
    f.output(f.op("tile", {{"x", x}, {"reps", lit::ints({40000})}}, "fp16", {-1}, "bigHalf"));
    auto model = load(m);
    // Gives the value an fp16 output can actually hold. 1.1 is not exact in half precision and
    // comes back as about 1.0996, so comparing with 1.1f itself would fail.
    const auto halfOf = [](float v) { return platform::dsp::halfToFloat(platform::dsp::floatToHalf(v)); };
    const auto predict = [&](std::initializer_list<float> values) {
        const auto shape = std::vector<int64_t>{static_cast<int64_t>(values.size())};
        return model->prediction(MLDictionaryFeatureProvider{{"x", floats(shape, values)}});
    };
    auto first = predict({1.1f, 2, 3, 4});
    const auto y = first->multiArrayValue("y"), big = first->multiArrayValue("big"), bigHalf = first->multiArrayValue("bigHalf");
    // Releasing the provider leaves y, big and bigHalf as the test's only hold on those outputs.
    // Their memory must not be reused while these pointers live, whereas the buffers of the
    // outputs not kept may be.
    first.reset();
    // Later predictions (of the same length, then a shorter one reusing longer buffers) leave the held arrays alone.
    for (int round = 0; round < 3; ++round) {
        // Rounds 0 and 1 use four values starting at 5, round 2 uses three starting at 7. All are
        // small whole numbers, exact in fp16, so the checks below can compare for equality without
        // rounding.
        auto other = round == 2 ? predict({7, 8, 9}) : predict({5, 6, 7, 8});
        const float base = round == 2 ? 7 : 5;
        const int64_t length = round == 2 ? 3 : 4;
        std::vector<float> doubledOther, halves, ints;
        for (int64_t i = 0; i < length; ++i) doubledOther.push_back(2 * (base + static_cast<float>(i)));
        EXPECT_EQ(other->multiArrayValue("y")->toFloats(), doubledOther) << round;
        EXPECT_EQ(other->multiArrayValue("z")->toFloats(), doubledOther) << round;
        EXPECT_EQ(other->multiArrayValue("h")->dataType(), MLMultiArrayDataType::float16);
        EXPECT_EQ(other->multiArrayValue("h")->toFloats()[0], base) << round;
        const auto bigHalfOther = other->multiArrayValue("bigHalf");
        EXPECT_EQ(bigHalfOther->dataType(), MLMultiArrayDataType::float16);
        const auto bigHalfValues = bigHalfOther->toFloats();
        // The size is asserted first, since the loop below takes its bounds from the array and
        // would pass on an empty or short one.
        ASSERT_EQ(bigHalfValues.size(), static_cast<std::size_t>(40000 * length));
        for (std::size_t i = 0; i < bigHalfValues.size(); ++i)
            ASSERT_EQ(bigHalfValues[i], base + static_cast<float>(static_cast<int64_t>(i) % length)) << round << " " << i;
        EXPECT_EQ(other->multiArrayValue("n")->dataType(), MLMultiArrayDataType::int32);
        EXPECT_EQ(other->multiArrayValue("n")->toInt32s()[0], static_cast<int32_t>(base));
        const auto bigOther = other->multiArrayValue("big")->toFloats();
        ASSERT_EQ(bigOther.size(), static_cast<std::size_t>(4096 * length));
        EXPECT_EQ(bigOther.back(), doubledOther.back()) << round;
    }
    // Checked after three more predictions with other values. If a later run had reused this
    // memory, y would show doubled fives or sevens. Doubling 1.1f is exact in binary, so it equals
    // 2.2f.
    EXPECT_EQ(y->toFloats(), (std::vector<float>{2.2f, 4, 6, 8}));
    const auto firstHalves = bigHalf->toFloats();
    ASSERT_EQ(firstHalves.size(), 4u * 40000);
    // The input repeats every four elements. Index 5, for example, has 5 % 4 = 1 and must hold 2,
    // while each index divisible by four holds the fp16 rounding of 1.1.
    for (std::size_t i = 0; i < firstHalves.size(); ++i)
        ASSERT_EQ(firstHalves[i], halfOf(i % 4 == 0 ? 1.1f : static_cast<float>(i % 4 + 1))) << i;
    const auto bigValues = big->toFloats();
    ASSERT_EQ(bigValues.size(), 4u * 4096);
    for (std::size_t i = 0; i < bigValues.size(); ++i) ASSERT_EQ(bigValues[i], i % 4 == 0 ? 2.2f : static_cast<float>(2 * (i % 4 + 1))) << i;
    // An array released after its model is gone frees its memory.
    model.reset();
}

TEST_F(MilModelTest, EnumeratedAndRangedInputShapes) {
    testsupport::ModelBuilder m;
    testsupport::samples::enumeratedAndFlexibleInputs(m);
    // Ranges are written only for a function without enumerated inputs: use a second model.
    auto model = load(m);
    const auto* d = model->modelDescription().input("x");
    ASSERT_TRUE(d && d->multiArrayConstraint);
    EXPECT_EQ(d->multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
    auto frames = floats({1, 3}, {1, 2, 3});
    // Shape {4} is one of the enumerated shapes for "x" and is accepted. The {3} below is not
    // listed and must be refused, even though relu could run on it.
    auto ok = model->prediction(MLDictionaryFeatureProvider{{"x", floats({4}, {-1, 1, -2, 2})}, {"frames", frames}});
    EXPECT_EQ(ok->multiArrayValue("rx")->toFloats(), (std::vector<float>{0, 1, 0, 2}));
    EXPECT_EQ(ok->multiArrayValue("total")->toFloats(), (std::vector<float>{6}));
    EXPECT_EQ(kindOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", floats({3}, {1, 2, 3})}, {"frames", frames}}); }),
              MLModelError::Kind::wrongInputShape);

    testsupport::ModelBuilder ranged;
    auto& g = ranged.function();
    auto in = g.input("audio", "fp32", {1, -1});
    // One pair of lower and upper bound for each dimension, both ends included: the first is fixed
    // at 1 and the second may be 2 to 8. Length 3 below is accepted and length 9 is refused.
    g.rangeShape("audio", {{1, 1}, {2, 8}});
    g.output(g.op("reduce_max", {{"x", in}, {"axes", lit::ints({1})}}, "fp32", {1}, "peak"));
    // The first model is already written under the default name, so this one gets a directory of
    // its own.
    auto rm = MLModel::load(write(ranged, "Ranged.mlmodelc"));
    EXPECT_EQ(rm->modelDescription().input("audio")->multiArrayConstraint->shapeConstraint.sizeRangeForDimension[1], (MLSizeRange{2, 8}));
    EXPECT_EQ(rm->prediction(MLDictionaryFeatureProvider{{"audio", floats({1, 3}, {1, 5, 2})}})->multiArrayValue("peak")->toFloats(),
              (std::vector<float>{5}));
    const std::string message = messageOf([&] { rm->prediction(MLDictionaryFeatureProvider{{"audio", floats({1, 9}, {0, 0, 0, 0, 0, 0, 0, 0, 0})}}); });
    // The message has to name the input in quotes, so that a caller with several inputs can tell
    // which one was wrong.
    EXPECT_NE(message.find("'audio'"), std::string::npos) << message;
}

TEST_F(MilModelTest, InputsAreReadThroughStridesAndConvertedAndValidated) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {2, 2});
    auto ids = f.input("ids", "int32", {2});
    auto e = f.op("gather", {{"x", x}, {"indices", ids}, {"axis", lit::i32(0)}}, "fp32", {2, 2});
    f.output(f.op("add", {{"x", e}, {"y", lit::f32(0)}}, "fp32", {2, 2}, "rows"));
    auto model = load(m);
    // A 2x2 view over a padded 2x3 buffer of fp16 values.
    std::vector<uint16_t> storage = {0x3C00, 0x4000, 0xFFFF, 0x4200, 0x4400, 0xFFFF};  // 1 2 _ 3 4 _
    auto view = MLMultiArray::make(storage.data(), {2, 2}, MLMultiArrayDataType::float16, {3, 1});
    // Gathering rows 1 and 0 swaps them, so the expected output is {3, 4, 1, 2}. The extra feature
    // "ignored" shows that names the model doesn't declare are tolerated.
    auto idx = MLMultiArray::fromValues({2}, MLMultiArrayDataType::int32, {1, 0});
    auto out = model->prediction(MLDictionaryFeatureProvider{{"x", view}, {"ids", idx}, {"ignored", floats({1}, {0})}});
    EXPECT_EQ(out->multiArrayValue("rows")->toFloats(), (std::vector<float>{3, 4, 1, 2}));

    EXPECT_EQ(kindOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", view}}); }), MLModelError::Kind::missingInput);
    // Conversion has limits: fp16 values are accepted for the fp32 input above, but float32 values
    // are refused for int32 indices, even when they are whole numbers.
    EXPECT_EQ(kindOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", view}, {"ids", floats({2}, {0, 1})}}); }),
              MLModelError::Kind::wrongInputType);
    // Four elements would fill a {2, 2} input, but the shape itself must match; nothing is
    // reshaped for the caller.
    EXPECT_EQ(kindOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", floats({4}, {1, 2, 3, 4})}, {"ids", idx}}); }),
              MLModelError::Kind::wrongInputShape);
    EXPECT_EQ(kindOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", MLFeatureValue::fromInt64(3)}, {"ids", idx}}); }),
              MLModelError::Kind::wrongInputType);
    const std::string typeMessage = messageOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", view}, {"ids", floats({2}, {0, 1})}}); });
    EXPECT_NE(typeMessage.find("131104"), std::string::npos) << typeMessage;
    // Out-of-range indices fail the prediction, naming the op.
    auto bad = MLMultiArray::fromValues({2}, MLMultiArrayDataType::int32, {5, 0});
    const std::string gatherMessage = messageOf([&] { model->prediction(MLDictionaryFeatureProvider{{"x", view}, {"ids", bad}}); });
    EXPECT_NE(gatherMessage.find("gather"), std::string::npos) << gatherMessage;
}

TEST_F(MilModelTest, FourThreadsAgreeWithOneThread) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {8, 16});
    std::vector<double> w(32 * 16);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(static_cast<double>(i));
    auto h = f.op("linear", {{"x", x}, {"weight", f.constant("fp32", {32, 16}, w)}}, "fp32", {8, 32});
    auto a = f.op("tanh", {{"x", h}}, "fp32", {8, 32});
    f.output(f.op("softmax", {{"x", a}, {"axis", lit::i32(-1)}}, "fp32", {8, 32}, "y"));
    auto model = load(m);
    auto inputFor = [](int k) {
        auto arr = MLMultiArray::make({8, 16}, MLMultiArrayDataType::float32);
        // The factor k + 1 gives each thread a different input, so results mixed up between
        // concurrent predictions would not match the expected ones.
        for (int64_t i = 0; i < arr->count(); ++i) arr->setValue(i, std::cos(static_cast<double>(i * (k + 1))));
        return arr;
    };
    // The reference results are computed one after another before a thread starts. The threads
    // then only read `expected`, so it needs no lock.
    std::vector<std::vector<float>> expected;
    for (int k = 0; k < 4; ++k)
        expected.push_back(model->prediction(MLDictionaryFeatureProvider{{"x", inputFor(k)}})->multiArrayValue("y")->toFloats());
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    // The threads share one model, and the lambda takes k by value because the loop variable
    // changes while they run. Each thread counts into its own element of `mismatches`, and
    // GoogleTest is left out of the threads. The outputs must match exactly, not within a
    // tolerance.
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] {
            for (int r = 0; r < 50; ++r)
                if (model->prediction(MLDictionaryFeatureProvider{{"x", inputFor(k)}})->multiArrayValue("y")->toFloats() != expected[k])
                    ++mismatches[k];
        });
    // Joining comes before the check, since the counters may be read only when the threads no
    // longer write them.
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(MilModelTest, CancellationIsCheckedBetweenOps) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {2});
    f.output(f.op("relu", {{"x", x}}, "fp32", {2}, "y"));
    auto model = load(m);
    // The token is cancelled before the prediction starts, so the outcome does not depend on
    // timing. It is declared ahead of the scope and so outlives it, and the model is loaded before
    // the scope begins.
    platform::CancellationToken token;
    token.cancel();
    platform::CancellationScope scope(token);
    // Cancellation has an exception type of its own, so it must not arrive as an MLModelError that
    // looks like a failed prediction.
    EXPECT_THROW(model->prediction(MLDictionaryFeatureProvider{{"x", floats({2}, {1, 2})}}), platform::CancellationError);
}

TEST_F(MilModelTest, HandWrittenProgramsInBothScalarStyles) {
    // The older style writes even scalars and strings as tensors of rank zero. The hexadecimal
    // literal 0x1.8p+1 is 1.5 * 2 = 3, and the {1} constant is broadcast over {1, 3}, so z = x * y
    // + 3 gives {5, 7, 9}.
    const std::string oldStyle = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "8.1"}})]
{
    func main<ios16>(tensor<fp16, [1, 3]> x, tensor<fp16, [1, 3]> y) {
            // a comment
            tensor<fp16, [1]> k = const()[name = tensor<string, []>("k"), val = tensor<fp16, [1]>([0x1.8p+1])];
            tensor<fp16, [1, 3]> var_3 = mul(x = x, y = y)[name = tensor<string, []>("op_3_cast_fp16")];
            tensor<fp16, [1, 3]> z = add(x = var_3, y = k)[name = tensor<string, []>("z")];
        } -> (z);
})";
    auto model = MLModel::load(writeText(oldStyle, "Old.mlmodelc"));
    auto h = [](std::initializer_list<float> v) { return MLMultiArray::fromValues({1, 3}, MLMultiArrayDataType::float16, v); };
    auto out = model->prediction(MLDictionaryFeatureProvider{{"x", h({1, 2, 3})}, {"y", h({2, 2, 2})}});
    EXPECT_EQ(out->multiArrayValue("z")->toFloats(), (std::vector<float>{5, 7, 9}));
    // Inputs described from the program (sorted parameter order) when metadata.json is absent.
    EXPECT_EQ(model->modelDescription().inputs.at(1).name, "y");

    // The newer style has plain scalar types such as int32, bool and fp32. The input's length is
    // unknown in its type, so the default shape {2} and the range 1 to 4 must both come from the
    // function's attribute.
    const std::string newStyle = R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [?]> input) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"input", [2]}}), ("RangeDims", {{"input", [[1, 4]]}})))] {
            int32 axis = const()[name = string("axis"), val = int32(-1)];
            bool keep = const()[val = bool(false)];
            fp32 total = reduce_sum(axes = tensor<int32, [1]>([-1]), keep_dims = keep, x = input)[name = string("total")];
            tensor<fp32, [?]> e = expand_dims(axes = tensor<int32, [1]>([0]), x = total);
            tensor<fp32, [?]> s = softmax(axis = axis, x = e);
        } -> (total, s);
})";
    auto flexible = MLModel::load(writeText(newStyle, "New.mlmodelc"));
    const auto& c = flexible->modelDescription().input("input")->multiArrayConstraint;
    EXPECT_EQ(c->shape, (std::vector<int64_t>{2}));
    EXPECT_EQ(c->shapeConstraint.sizeRangeForDimension.at(0), (MLSizeRange{1, 4}));
    auto r = flexible->prediction(MLDictionaryFeatureProvider{{"input", floats({3}, {1, 2, 3.5f})}});
    EXPECT_EQ(r->multiArrayValue("total")->toFloats(), (std::vector<float>{6.5f}));
    // keep_dims is false and the only axis is summed, which leaves a scalar: an empty shape that
    // still holds one value, 1 + 2 + 3.5 = 6.5.
    EXPECT_EQ(r->multiArrayValue("total")->shape().size(), 0u);
    // The scalar is expanded to one element before the softmax, and a softmax over a single
    // element is 1 whatever its value.
    EXPECT_EQ(r->multiArrayValue("s")->toFloats(), (std::vector<float>{1}));
}

TEST_F(MilModelTest, MalformedModelsFailWithErrorsNamingThePlace) {
    const std::string header = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n";
    const std::string footer = "        } -> (y);\n}\n";
    struct Case {
        const char* name;
        std::string text;
        MLModelError::Kind kind;
        const char* mentions;
    };
    // Each case breaks one thing and names the text the error must contain. In the 64-bit case the
    // dimensions are 2^62 and 4, whose product 2^64 would wrap to 0 in 64-bit arithmetic and look
    // like an empty tensor. A missing weight file counts as unreadableModel, but a path that
    // climbs out of the directory counts as invalidModel.
    const Case cases[] = {
        {"truncated", header + "            tensor<fp32, [2]> y = relu(x = ", MLModelError::Kind::invalidModel, "line 4"},
        {"garbage character", header + "            tensor<fp32, [2]> y = relu(x = x) $;\n" + footer, MLModelError::Kind::invalidModel, "line 4"},
        {"undefined variable", header + "            tensor<fp32, [2]> y = relu(x = z);\n" + footer, MLModelError::Kind::invalidModel, "'z'"},
        {"missing argument", header + "            tensor<fp32, [2]> y = add(x = x);\n" + footer, MLModelError::Kind::invalidModel, "'y'"},
        {"mistyped argument", header + "            tensor<fp32, [2]> y = softmax(axis = string(\"last\"), x = x);\n" + footer,
         MLModelError::Kind::invalidModel, "axis"},
        {"literal count", header + "            tensor<fp32, [2]> y = add(x = x, y = tensor<fp32, [3]>([1, 2]));\n" + footer,
         MLModelError::Kind::invalidModel, "line 4"},
        {"unsupported op", header + "            tensor<fp32, [2]> y = frobnicate(x = x);\n" + footer,
         MLModelError::Kind::unsupportedOperation, "frobnicate"},
        {"blob file missing",
         header + "            tensor<fp32, [2]> w = const()[val = tensor<fp32, [2]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
                  "            tensor<fp32, [2]> y = add(x = x, y = w);\n" + footer,
         MLModelError::Kind::unreadableModel, "weight.bin"},
        {"blob path escapes",
         header + "            tensor<fp32, [2]> w = const()[val = tensor<fp32, [2]>(BLOBFILE(path = string(\"@model_path/../secret.bin\"), offset = uint64(64)))];\n"
                  "            tensor<fp32, [2]> y = add(x = x, y = w);\n" + footer,
         MLModelError::Kind::invalidModel, "leaves the model directory"},
        {"dimensions beyond 64 bits",
         header + "            tensor<fp32, [4611686018427387904, 4]> w = const()[val = tensor<fp32, [4611686018427387904, 4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
                  "            tensor<fp32, [2]> y = add(x = x, y = w);\n" + footer,
         MLModelError::Kind::invalidModel, "64 bits"},
        {"duplicate result", header + "            tensor<fp32, [2]> y = relu(x = x);\n            tensor<fp32, [2]> y = relu(x = x);\n" + footer,
         MLModelError::Kind::invalidModel, "twice"},
    };
    for (const auto& c : cases) {
        // The address difference is the case's index in the array, which works only because the
        // loop binds c by reference. It gives each case its own directory, Bad0, Bad1 and so on.
        const auto dir = writeText(c.text, std::string("Bad") + std::to_string(&c - cases) + ".mlmodelc");
        try {
            MLModel::load(dir);
            // Reached only when a malformed model loads. The failure is recorded without stopping,
            // so the remaining cases still run.
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.description();
            EXPECT_NE(e.description().find(c.mentions), std::string::npos) << c.name << ": " << e.description();
        }
    }
}

TEST_F(MilModelTest, CorruptWeightFilesAreRefused) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {12});
    // The constant is named "ones" so that the errors below can be checked for the name of the
    // weight they concern.
    f.output(f.op("add", {{"x", x}, {"y", f.constant("fp32", {12}, std::vector<double>(12, 1.0), "ones")}}, "fp32", {12}, "y"));
    const auto dir = write(m);
    const fs::path weights = dir / "weights" / "weight.bin";
    // The intact bytes are kept, so each case can damage a new copy and no fault carries over into
    // the next.
    std::vector<char> original(fs::file_size(weights));
    std::ifstream(weights, std::ios::binary).read(original.data(), static_cast<std::streamsize>(original.size()));
    auto rewrite = [&](const std::vector<char>& bytes) {
        std::ofstream out(weights, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> corrupt;
        const char* mentions;
        bool namesConstant;  // a fault of the constant's record (else of the whole file)
    };
    // The constant's record starts at byte 64, the offset given in model.mil. Byte 68 belongs to
    // its data type and byte 80 starts its 8-byte data offset. Writing 16 there points into the
    // file header and 72 points into the record itself, while 0x7F in the offset's seventh byte
    // makes it far larger than the file.
    const Case cases[] = {
        {"wrong sentinel", [](std::vector<char>& b) { b[64] = 0; }, "sentinel", true},
        {"truncated data", [](std::vector<char>& b) { b.resize(100); }, "past end", true},
        {"file shorter than the record", [](std::vector<char>& b) { b.resize(120); }, "past end", true},
        {"wrong version", [](std::vector<char>& b) { b[4] = 1; }, "version", false},
        {"wrong dtype", [](std::vector<char>& b) { b[68] = 1; }, "does not match", true},
        {"short file", [](std::vector<char>& b) { b.resize(10); }, "too short", false},
        {"data offset past end", [](std::vector<char>& b) { b[64 + 16 + 6] = 0x7F; }, "past end", true},
        {"data offset in the header", [](std::vector<char>& b) { b[64 + 16] = 16; }, "overlaps the file header", true},
        {"data offset in its record", [](std::vector<char>& b) { b[64 + 16] = 72; }, "overlaps its record", true},
    };
    for (const auto& c : cases) {
        auto bytes = original;
        c.corrupt(bytes);
        rewrite(bytes);
        const MLModelError error = [&] {
            try {
                MLModel::load(dir);
            } catch (const MLModelError& e) {
                return e;
            }
            // Returned when the load unexpectedly succeeds. Its kind is not invalidModel, so the
            // checks below fail for that case instead of the test ending early.
            return MLModelError::predictionFailed("loaded");
        }();
        EXPECT_EQ(error.kind(), MLModelError::Kind::invalidModel) << c.name << ": " << error.description();
        EXPECT_NE(error.description().find(c.mentions), std::string::npos) << c.name << ": " << error.description();
        if (c.namesConstant) {
            EXPECT_NE(error.description().find("'ones'"), std::string::npos) << c.name << ": " << error.description();
        }
    }
    // Loading the restored file shows that the errors came from the damage and not from the
    // rewriting. It also leaves the weights intact for the next step, where only the offset in the
    // program is wrong.
    rewrite(original);
    EXPECT_NO_THROW(MLModel::load(dir));

    // A record offset inside the file header.
    std::string program;
    {
        // The inner block closes the reader before the same file is truncated for writing further
        // down.
        std::ifstream in(dir / "model.mil");
        program.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = program.find("uint64(64)");
    ASSERT_NE(at, std::string::npos);
    // The searched text "uint64(64)" is 10 characters long, hence at + 10 to skip it. The
    // concatenation binds tighter than the stream operator, so the whole program is written back
    // with only this offset changed to 0.
    std::ofstream(dir / "model.mil", std::ios::trunc) << program.substr(0, at) + "uint64(0)" + program.substr(at + 10);
    const std::string message = messageOf([&] { MLModel::load(dir); });
    EXPECT_NE(message.find("overlaps the file header"), std::string::npos) << message;
    EXPECT_NE(message.find("'ones'"), std::string::npos) << message;
}

TEST_F(MilModelTest, OtherModelKindsAndMissingFilesAreRefused) {
    const fs::path nn = tmp.path() / "Net.mlmodelc";
    fs::create_directories(nn);
    // The file name alone marks the directory as a neural network model; the content is a bare
    // pair of braces.
    std::ofstream(nn / "model.espresso.net") << "{}";
    std::ofstream(nn / "coremldata.bin");
    EXPECT_EQ(messageOf([&] { MLModel::load(nn); }), "unsupported model type: neural network (not an ML Program)");

    const fs::path pipeline = tmp.path() / "Pipe.mlmodelc";
    fs::create_directories(pipeline);
    // This directory has neither a program nor a coremldata.bin, yet the error must name the model
    // type. The type therefore has to be checked before files are reported missing. The message
    // gives it without the "MLModelType_" prefix.
    std::ofstream(pipeline / "metadata.json") << R"([{"modelType": {"name": "MLModelType_pipeline"}}])";
    EXPECT_EQ(messageOf([&] { MLModel::load(pipeline); }), "unsupported model type: pipeline");

    testsupport::ModelBuilder m;
    auto& f = m.function();
    f.output(f.op("relu", {{"x", f.input("x", "fp32", {1})}}, "fp32", {1}, "y"));
    const auto dir = write(m);
    fs::remove(dir / "coremldata.bin");
    // A directory that exists but lacks a required file is invalidModel, while a path that does
    // not exist is unreadableModel.
    EXPECT_EQ(kindOf([&] { MLModel::load(dir); }), MLModelError::Kind::invalidModel);
    EXPECT_EQ(kindOf([&] { MLModel::load(tmp.path() / "Absent.mlmodelc"); }), MLModelError::Kind::unreadableModel);
    // A directory that is already compiled is handed back unchanged. It lost its coremldata.bin
    // above and would not load, so this call does not check that the model is complete.
    EXPECT_EQ(MLModel::compileModel(dir), dir);
    EXPECT_EQ(kindOf([&] { MLModel::compileModel(tmp.path() / "X.mlpackage"); }), MLModelError::Kind::unreadableModel);
}

TEST_F(MilModelTest, MetadataWithoutAModelTypeDescribesAProgram) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    f.output(f.op("relu", {{"x", f.input("x", "fp32", {2})}}, "fp32", {2}, "y"));
    const auto dir = write(m);
    std::ifstream in(dir / "metadata.json");
    std::string metadata{std::istreambuf_iterator<char>(in), {}};
    const auto at = metadata.find("\"modelType\"");
    ASSERT_NE(at, std::string::npos);
    // The key is renamed rather than removed, which keeps the JSON well formed. The 11 characters
    // replaced include both quotation marks.
    metadata.replace(at, 11, "\"modelKind\"");
    std::ofstream(dir / "metadata.json", std::ios::trunc) << metadata;
    EXPECT_EQ(MLModel::load(dir)->prediction(MLDictionaryFeatureProvider{{"x", floats({2}, {-1, 2})}})->multiArrayValue("y")->toFloats(),
              (std::vector<float>{0.0f, 2.0f}));
}

TEST_F(MilModelTest, LoadingNeverWritesIntoTheModelDirectory) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {12});
    f.output(f.op("mul", {{"x", x}, {"y", f.constant("fp16", {12}, std::vector<double>(12, 0.5))}}, "fp32", {12}, "y"));
    const auto dir = write(m);
    // Lists every path below the directory with its file size, or 0 for what is not a regular
    // file. The order of directory iteration is unspecified, so the entries are sorted to make two
    // snapshots comparable.
    auto snapshot = [&] {
        std::vector<std::pair<std::string, std::uintmax_t>> entries;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            entries.emplace_back(e.path().string(), e.is_regular_file() ? fs::file_size(e.path()) : 0);
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const auto before = snapshot();
    // Without write permission an ordinary user cannot create or remove entries directly in this
    // directory, so a loader that tried to put a cache file there would fail at once. The
    // permission applies to the top directory only; the snapshots cover its subdirectories too.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto model = MLModel::load(dir);
    // A prediction is run as well, so that files written only on first use would also show up in
    // the second snapshot.
    model->prediction(MLDictionaryFeatureProvider{{"x", MLMultiArray::make({12}, MLMultiArrayDataType::float32)}});
    // Write permission has to come back before the test ends, because deleting the temporary
    // directory means removing the entries in here.
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(snapshot(), before);
}
