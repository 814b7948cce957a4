// Features other than plain arrays: classifiers (predicted class and class
// probabilities), optional inputs with default values, int64 / double /
// string features, and image features (refused). Every model runs as a
// written compiled directory and as a compiled package, which must describe
// themselves and predict alike.

#include <cmath>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/coreml/CoreML.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"
#include "tests/support/MilPackageWriter.hpp"

using namespace coreml;
namespace lit = testsupport::lit;
using testsupport::ClassList;
using testsupport::DefaultValue;
using testsupport::Lit;
using testsupport::ModelBuilder;
using testsupport::Var;

namespace {

namespace fs = std::filesystem;

// Builds small programs with ModelBuilder, loads them through MLModel and checks what the loaded
// model says of itself, what it predicts, or how it fails. The fixture's variants() hands a test
// pairs of a route name and a loaded model, and the test repeats the same checks on each pair with
// the route name in the trace. Tests that need a failure run the call inside errorOf and then
// match the error's kind and its text. The build functions here fix the feature names that the
// tests later look up, so the two must change together.
const auto errorOf = optest::modelErrorOf;

/// A test-name form of a case name.
std::string caseName(std::string name) {
    // GoogleTest accepts only letters, digits and underscores in parameter names, so "int64 labels
    // beyond int32" becomes "int64_labels_beyond_int32". Names within a suite must stay distinct
    // after this replacement. The cast matters because isalnum is undefined for a negative char.
    for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// Owns the files behind the models of one test. Sources are written below tmp, while the
// directories that compileModel returns are recorded in compiled_ and removed by the destructor.
class FeatureKindsTest : public ::testing::Test {
protected:
    // Removes the parent of each compiled model, so that parent must hold nothing that has to
    // survive the test. The error_code overload keeps a failed removal from throwing out of a
    // destructor.
    ~FeatureKindsTest() override {
        std::error_code ec;
        for (const auto& p : compiled_) fs::remove_all(p.parent_path(), ec);
    }

    /// The model as a written compiled directory, the same without
    /// metadata.json (when asked), and compiled from a package.
    std::vector<std::pair<std::string, std::shared_ptr<MLModel>>> variants(ModelBuilder& model, bool withoutMetadata = false) {
        // A new number for each call keeps a second model in the same test from landing on the
        // first one's paths.
        const std::string stem = "m" + std::to_string(counter_++);
        std::vector<std::pair<std::string, std::shared_ptr<MLModel>>> out;
        out.emplace_back("compiled directory", MLModel::load(model.write(tmp.path() / (stem + ".mlmodelc"))));
        fs::path package = testsupport::writePackage(model, tmp.path() / (stem + ".mlpackage"));
        // Recorded before the load below, so the compiled directory is still cleaned up when
        // loading throws.
        compiled_.push_back(MLModel::compileModel(package));
        out.emplace_back("compiled package", MLModel::load(compiled_.back()));
        if (withoutMetadata) {
            // The same builder is written a third time, now without the metadata file. The "-bare"
            // suffix keeps it apart from the first directory, whose metadata.json would otherwise
            // still be there.
            model.setWriteMetadata(false);
            out.emplace_back("directory without metadata.json", MLModel::load(model.write(tmp.path() / (stem + "-bare.mlmodelc"))));
            // The builder belongs to the caller, so the setting is put back for later writes.
            model.setWriteMetadata(true);
        }
        return out;
    }

    // Compiles without loading and returns the path, for tests that read the compiled files or
    // expect a failure on the way. The prefix "p" and the shared counter keep its packages apart
    // from those of variants().
    fs::path compile(ModelBuilder& model) {
        fs::path package = testsupport::writePackage(model, tmp.path() / ("p" + std::to_string(counter_++) + ".mlpackage"));
        compiled_.push_back(MLModel::compileModel(package));
        return compiled_.back();
    }

    testsupport::TemporaryDirectory tmp;

private:
    // Results of compileModel in this test; the destructor deletes their parent directories.
    std::vector<fs::path> compiled_;
    // Shared by variants() and compile(), so a number is used once per test.
    int counter_ = 0;
};

// Callers pass as many values as the shape has elements: four for {1, 4}, and one for the empty
// shape {}, which is a scalar.
std::shared_ptr<MLMultiArray> floatArray(std::vector<int64_t> shape, const std::vector<float>& values) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::float32, values);
}

// ---------------------------------------------------------------- classifiers

struct ClassifyCase {
    // Passed through caseName to become the test's name.
    const char* name;
    // Holds either strings or int64 values; which of the two decides the feature type and the
    // dictionary key type that the test expects.
    ClassList classes;
    // One value per class, in the order of classes.
    std::vector<float> logits;
    // The class at the highest logit, or at the first of several equal ones.
    MLFeatureKey expected;
    // Chooses the older way of writing scalars together with the ios16 function; left out, a case
    // uses ios18.
    bool oldStyle = false;
};

/// logits -> softmax -> classify, with the output names converters give.
void buildClassifier(ModelBuilder& m, const ClassifyCase& c) {
    m.setOldScalarStyle(c.oldStyle);
    auto& f = m.function("main", c.oldStyle ? "ios16" : "ios18");
    const int64_t n = static_cast<int64_t>(c.logits.size());
    auto x = f.input("logits", "fp32", {1, n});
    // Axis -1 is the class axis of the [1, n] input, so the n probabilities sum to 1.
    auto p = f.op("softmax", {{"x", x}, {"axis", lit::i32(-1)}}, "fp32", {1, n});
    f.classify(p, c.classes, "classLabel", "classLabel_probs");
}

// Reference probabilities in double, computed apart from the model. For {0.5, 2, 1} the largest is
// 2, the exponentials are 0.2231, 1 and 0.3679, their sum is 1.5910, and the results are about
// 0.140, 0.629 and 0.231. The list must not be empty, since the first element is read at once.
std::vector<double> softmax(const std::vector<float>& logits) {
    double top = logits[0];
    for (float v : logits) top = std::max<double>(top, v);
    std::vector<double> e;
    double sum = 0;
    // Subtracting the largest logit makes every exponent zero or less, so exp cannot overflow and
    // the sum is at least 1. emplace_back returns the stored element, which is added to the sum in
    // the same step.
    for (float v : logits) sum += e.emplace_back(std::exp(v - top));
    for (auto& v : e) v /= sum;
    return e;
}

// Joins the fixture's file handling with a ClassifyCase parameter.
class ClassifyTest : public FeatureKindsTest, public ::testing::WithParamInterface<ClassifyCase> {};

// Checks the description first, then one prediction, for all three variants. The one without
// metadata.json must name the same predicted features and list the same labels.
TEST_P(ClassifyTest, PredictsClassAndProbabilities) {
    const ClassifyCase& c = GetParam();
    ModelBuilder m;
    buildClassifier(m, c);
    const bool int64Labels = std::holds_alternative<std::vector<int64_t>>(c.classes);
    const MLFeatureType keyType = int64Labels ? MLFeatureType::int64 : MLFeatureType::string;
    // The labels as feature keys in class order. They are compared with the description's list,
    // and index i here also selects expectedProbabilities[i].
    std::vector<MLFeatureKey> labels;
    if (int64Labels)
        for (int64_t v : std::get<std::vector<int64_t>>(c.classes)) labels.emplace_back(v);
    else
        for (const auto& v : std::get<std::vector<std::string>>(c.classes)) labels.emplace_back(v);
    const auto expectedProbabilities = softmax(c.logits);

    for (const auto& [variant, model] : variants(m, true)) {
        SCOPED_TRACE(variant);
        const MLModelDescription& d = model->modelDescription();
        EXPECT_EQ(d.predictedFeatureName, std::optional<std::string>("classLabel"));
        EXPECT_EQ(d.predictedProbabilitiesName, std::optional<std::string>("classLabel_probs"));
        EXPECT_EQ(d.classLabels, labels);
        // Asserted rather than expected, because the lines below index both outputs.
        ASSERT_EQ(d.outputs.size(), 2u);
        EXPECT_EQ(d.outputs[0].name, "classLabel");
        EXPECT_EQ(d.outputs[0].type, keyType);
        // The predicted class is a single value, so it carries no array shape or element type.
        EXPECT_FALSE(d.outputs[0].multiArrayConstraint);
        EXPECT_EQ(d.outputs[1].type, MLFeatureType::dictionary);
        ASSERT_TRUE(d.outputs[1].dictionaryConstraint);
        EXPECT_EQ(d.outputs[1].dictionaryConstraint->keyType, keyType);

        MLDictionaryFeatureProvider inputs{{"logits", floatArray({1, static_cast<int64_t>(c.logits.size())}, c.logits)}};
        auto out = model->prediction(inputs);
        auto label = out->featureValue("classLabel");
        ASSERT_TRUE(label);
        ASSERT_EQ(label->type(), keyType);
        // The label is read through the accessor of its own type and wrapped in a key, so both
        // kinds compare with the one expected field.
        if (int64Labels) EXPECT_EQ(MLFeatureKey(label->int64Value()), c.expected);
        else EXPECT_EQ(MLFeatureKey(label->stringValue()), c.expected);
        auto probabilities = out->featureValue("classLabel_probs");
        ASSERT_TRUE(probabilities);
        ASSERT_EQ(probabilities->type(), MLFeatureType::dictionary);
        const MLFeatureDictionary& dict = probabilities->dictionaryValue();
        // With equal sizes and distinct labels, finding every label below also proves that the
        // dictionary has no extra key.
        ASSERT_EQ(dict.size(), labels.size());
        // at() throws for a missing label. The tolerance covers the gap between the model's fp32
        // softmax and the double reference.
        for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_NEAR(dict.at(labels[i]), expectedProbabilities[i], 1e-6);
        // The probabilities are a dictionary feature, so asking for them as an array must yield
        // nothing.
        EXPECT_FALSE(out->multiArrayValue("classLabel_probs"));
    }
}

// The label 10000000000 lies above the int32 maximum of 2147483647; cut to 32 bits it would read
// 1410065408, so the int64 cases catch any narrowing. In the int64 tie the winner is at index 1,
// which shows that the first of the equal maxima is taken and not simply the first class.
INSTANTIATE_TEST_SUITE_P(
    Classes, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"strings", std::vector<std::string>{"yes", "no", "maybe"}, {0.5f, 2.0f, 1.0f}, MLFeatureKey("no")},
        ClassifyCase{"int64 labels beyond int32", std::vector<int64_t>{7, 10000000000, -3}, {1, 0, 4},
                     MLFeatureKey(int64_t{-3})},
        // Equal highest probabilities: the first of them wins, as argmax picks it.
        ClassifyCase{"string tie", std::vector<std::string>{"a", "b", "c"}, {2, 1, 2}, MLFeatureKey("a")},
        ClassifyCase{"int64 tie", std::vector<int64_t>{5, 10000000000, 9}, {1, 3, 3}, MLFeatureKey(int64_t{10000000000})},
        ClassifyCase{"old scalar style", std::vector<std::string>{"cat", "dog"}, {-1, 1}, MLFeatureKey("dog"), true}),
    [](const auto& info) { return caseName(info.param.name); });

struct ClassifyErrorCase {
    const char* name;
    // Adds the faulty classify op to the function; the Var it receives is the [1, 3] input itself,
    // with no softmax between.
    std::function<void(testsupport::FunctionBuilder&, const Var& probabilities)> build;
    // A part of the error text, searched for as a substring.
    const char* message;
};

class ClassifyErrorTest : public FeatureKindsTest, public ::testing::WithParamInterface<ClassifyErrorCase> {};

// The fault must surface while the model is written and loaded, since no prediction is made. Both
// the specific message and the op's name have to appear in the description.
TEST_P(ClassifyErrorTest, IsAnInvalidModelNamingTheOp) {
    ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("logits", "fp32", {1, 3});
    GetParam().build(f, x);
    auto error = errorOf([&] { MLModel::load(m.write(tmp.path() / "bad.mlmodelc")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), MLModelError::Kind::invalidModel) << error->description();
    EXPECT_NE(error->description().find(GetParam().message), std::string::npos) << error->description();
    EXPECT_NE(error->description().find("classify"), std::string::npos) << error->description();
}

// The input has three elements. The first case therefore offers one class too few, while the other
// two have three classes and fail on the duplicate 1 and on the second reader of the label.
INSTANTIATE_TEST_SUITE_P(
    Classify, ClassifyErrorTest,
    ::testing::Values(
        ClassifyErrorCase{"fewer classes than probabilities",
                          [](auto& f, const Var& p) { f.classify(p, std::vector<std::string>{"a", "b"}, "label", "probs"); },
                          "'probabilities' has 3 elements for 2 classes"},
        ClassifyErrorCase{"a class twice",
                          [](auto& f, const Var& p) { f.classify(p, std::vector<int64_t>{1, 2, 1}, "label", "probs"); },
                          "the class '1' appears twice"},
        ClassifyErrorCase{"a result read by another op",
                          [](auto& f, const Var& p) {
                              f.classify(p, std::vector<std::string>{"a", "b", "c"}, "label", "probs");
                              // Written as program text that reads classify's class result by its
                              // name, "label", so the name here must match the one passed in the
                              // line above.
                              f.raw("string copy = identity(x = label)[name = string(\"copy\")];");
                          },
                          "its result 'label' feeds another op"}),
    [](const auto& info) { return caseName(info.param.name); });

// ---------------------------------------------------------------- optional inputs

struct OptionalCase {
    const char* name;
    // The type of x in the program, which also selects the literal that is added to it.
    std::string dtype;
    std::vector<int64_t> shape;
    // The default with its own kind, which need not equal dtype: the "double" case gives a float64
    // default to an fp32 input.
    DefaultValue value;
    double expected;  // every element of the output without the input
};

// Joins the fixture with an OptionalCase parameter.
class OptionalInputTest : public FeatureKindsTest, public ::testing::WithParamInterface<OptionalCase> {};

/// out = x + 1 over an optional x.
void buildOptional(ModelBuilder& m, const std::string& dtype, const std::vector<int64_t>& shape,
                   std::optional<DefaultValue> value) {
    auto& f = m.function();
    auto x = f.input("x", dtype, shape);
    // A second input that stays required, so the tests can tell a per-input flag from one that
    // covers the whole model.
    auto gain = f.input("gain", "fp32", {1});
    // With nullopt the input is marked optional but gets no default value.
    f.optionalInput("x", value);
    // The literal must have the type of x, because both operands of add share one type.
    Lit one = dtype == "int32" ? lit::i32(1) : dtype == "fp16" ? lit::f16(1) : lit::f32(1);
    f.output(f.op("add", {{"x", x}, {"y", one}}, dtype, shape, "out"));
    // Does not depend on x, so it shows that the given input still arrives when x is left out: 3 *
    // 2 = 6.
    f.output(f.op("mul", {{"x", gain}, {"y", lit::f32(2)}}, "fp32", {1}, "twice"));
}

// Predicts twice with the same provider, first without x and then with it.
TEST_P(OptionalInputTest, OmittedInputTakesItsDefault) {
    const OptionalCase& c = GetParam();
    ModelBuilder m;
    buildOptional(m, c.dtype, c.shape, c.value);
    for (const auto& [variant, model] : variants(m)) {
        SCOPED_TRACE(variant);
        const MLFeatureDescription* x = model->modelDescription().input("x");
        ASSERT_TRUE(x);
        EXPECT_TRUE(x->isOptional);
        // A float default is stored with float precision.
        const double stored = c.value.kind == DefaultValue::Kind::float32 ? static_cast<float>(c.value.value) : c.value.value;
        // Compared exactly, so the expected value has to be narrowed first: a float default of 0.1
        // reads back as about 0.1000000015.
        EXPECT_EQ(x->defaultValue, std::optional<double>(stored));
        EXPECT_FALSE(model->modelDescription().input("gain")->isOptional);

        MLDictionaryFeatureProvider inputs{{"gain", floatArray({1}, {3})}};
        auto out = model->prediction(inputs);
        auto a = out->multiArrayValue("out");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->shape(), c.shape);
        // Every element is checked because one default value has to fill the whole shape.
        for (int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->value(i), c.expected) << i;
        EXPECT_EQ(out->multiArrayValue("twice")->value(0), 6);

        // A given value wins over the default.
        const auto type = c.dtype == "int32" ? MLMultiArrayDataType::int32 : MLMultiArrayDataType::float32;
        auto given = MLMultiArray::make(c.shape, type);
        // Only element 0 is set, and only element 0 of the result is read: 10 + 1 = 11.
        given->setValue(0, 10);
        // Adds x to the provider that already holds gain, so the second prediction differs from
        // the first only in x.
        inputs.set("x", given);
        EXPECT_EQ(model->prediction(inputs)->multiArrayValue("out")->value(0), 11);
    }
}

// The expected values are default + 1 in the input's type. For fp16, 0.1 is stored as
// 0.0999755859375; the sum 1.0999755859375 lies between fp16 steps of 1/1024 and rounds to 1 +
// 102/1024 = 1.099609375, which is 0x1.198p+0.
INSTANTIATE_TEST_SUITE_P(
    Defaults, OptionalInputTest,
    ::testing::Values(OptionalCase{"float", "fp32", {2, 3}, {DefaultValue::Kind::float32, 0.5}, 1.5},
                      OptionalCase{"int", "int32", {4}, {DefaultValue::Kind::int32, 7}, 8},
                      OptionalCase{"double", "fp32", {1, 2}, {DefaultValue::Kind::float64, -2.25}, -1.25},
                      OptionalCase{"fp16 input", "fp16", {3}, {DefaultValue::Kind::float32, 0.1}, 0x1.198p+0}),
    [](const auto& info) { return caseName(info.param.name); });

// Being optional only permits leaving the input out of the description's required set; with no
// default there is nothing to feed. The model therefore loads, and the error comes from the
// prediction.
TEST_F(FeatureKindsTest, AnOptionalInputWithoutDefaultMustStillBeGiven) {
    ModelBuilder m;
    buildOptional(m, "fp32", {2}, std::nullopt);
    for (const auto& [variant, model] : variants(m)) {
        SCOPED_TRACE(variant);
        const MLFeatureDescription* x = model->modelDescription().input("x");
        ASSERT_TRUE(x);
        EXPECT_TRUE(x->isOptional);
        EXPECT_FALSE(x->defaultValue);
        MLDictionaryFeatureProvider inputs{{"gain", floatArray({1}, {3})}};
        auto error = errorOf([&] { model->prediction(inputs); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MLModelError::Kind::missingInput);
        EXPECT_EQ(error->description(), "missing input: 'x' (optional, but the model gives no default value)");
    }
}

// Reads the file that compileModel produced, without loading the model.
TEST_F(FeatureKindsTest, CompiledMetadataMarksOptionalInputs) {
    ModelBuilder m;
    buildOptional(m, "fp32", {2}, DefaultValue{DefaultValue::Kind::float32, 1});
    const fs::path dir = compile(m);
    std::ifstream in(dir / "metadata.json");
    // The top level is an array, and its first entry holds the input schema.
    const auto metadata = nlohmann::json::parse(in).at(0);
    std::map<std::string, std::string> optional;
    // The flags are the strings "0" and "1"; a JSON boolean would throw in this conversion to
    // std::string.
    for (const auto& f : metadata.at("inputSchema")) optional[f.at("name")] = f.at("isOptional");
    // Comparing whole maps also rejects an extra or missing input, while the order of the schema
    // does not matter.
    EXPECT_EQ(optional, (std::map<std::string, std::string>{{"gain", "0"}, {"x", "1"}}));
}

// ---------------------------------------------------------------- int64, double and string features

/// celsius (Double, fp32 scalar) and steps (Int64, int32 [1]) -> warmer
/// (Double) = celsius + 0.5 and next (Int64) = steps + 1; a plain array
/// input "frame" of shape [1, 4] beside them.
void buildScalars(ModelBuilder& m) {
    auto& f = m.function();
    // The empty shape and the shape [1] of steps cover the two ways in which a one-element tensor
    // can stand behind a scalar feature.
    auto celsius = f.input("celsius", "fp32", {});
    auto steps = f.input("steps", "int32", {1});
    auto frame = f.input("frame", "fp32", {1, 4});
    // Kinds are attached by feature name, so the outputs can be given theirs before the ops that
    // produce them are written.
    f.featureKind("celsius", "Double");
    f.featureKind("steps", "Int64");
    f.featureKind("warmer", "Double");
    f.featureKind("next", "Int64");
    f.output(f.op("add", {{"x", celsius}, {"y", lit::f32(0.5)}}, "fp32", {}, "warmer"));
    f.output(f.op("add", {{"x", steps}, {"y", lit::i32(1)}}, "int32", {1}, "next"));
    // Gets no feature kind and so stays an array. Summing [1, 4] over axis 1 leaves shape [1]; the
    // frame 1, 2, 3, 4 gives 10.
    f.output(f.op("reduce_sum", {{"x", frame}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}}, "fp32", {1},
                  "total"));
}

// Besides the description, three runs feed the scalars in different forms: the matching kind, the
// other numeric kind, and a one-element array.
TEST_F(FeatureKindsTest, Int64AndDoubleFeaturesAreDescribedAndTakeScalarValues) {
    ModelBuilder m;
    buildScalars(m);
    for (const auto& [variant, model] : variants(m)) {
        SCOPED_TRACE(variant);
        const MLModelDescription& d = model->modelDescription();
        EXPECT_EQ(d.input("celsius")->type, MLFeatureType::double_);
        EXPECT_EQ(d.input("steps")->type, MLFeatureType::int64);
        EXPECT_EQ(d.input("frame")->type, MLFeatureType::multiArray);
        EXPECT_EQ(d.output("warmer")->type, MLFeatureType::double_);
        EXPECT_EQ(d.output("next")->type, MLFeatureType::int64);
        // Although an fp32 tensor lies behind it, the feature is described as a plain number with
        // no array constraint.
        EXPECT_FALSE(d.input("celsius")->multiArrayConstraint);

        struct Run {
            // Feature values rather than numbers, so that a run can pass a scalar or an array.
            MLFeatureValue celsius, steps;
            double warmer;
            int64_t next;
        };
        // Values convert to the tensor's type: a whole double fills an int32, an int64 a float.
        for (const Run& r : {Run{MLFeatureValue::fromDouble(1.25), MLFeatureValue::fromInt64(41), 1.75, 42},
                             Run{MLFeatureValue::fromInt64(-3), MLFeatureValue::fromDouble(6), -2.5, 7},
                             Run{floatArray({}, {2}), MLFeatureValue(MLMultiArray::fromValues({1}, MLMultiArrayDataType::int32,
                                                                                          std::vector<float>{9})),
                                 2.5, 10}}) {
            MLDictionaryFeatureProvider inputs{{"celsius", r.celsius}, {"steps", r.steps}, {"frame", floatArray({1, 4}, {1, 2, 3, 4})}};
            auto out = model->prediction(inputs);
            auto warmer = out->featureValue("warmer");
            auto next = out->featureValue("next");
            ASSERT_TRUE(warmer && next);
            EXPECT_EQ(warmer->type(), MLFeatureType::double_);
            // Exact comparison is sound because the inputs and sums, such as 1.25 + 0.5 = 1.75,
            // are exact in fp32.
            EXPECT_EQ(warmer->doubleValue(), r.warmer);
            EXPECT_EQ(next->type(), MLFeatureType::int64);
            EXPECT_EQ(next->int64Value(), r.next);
            EXPECT_EQ(out->multiArrayValue("total")->value(0), 10);
        }
    }
}

// Each case replaces one good input by a bad value. The message must quote that input's name and
// say what is wrong.
TEST_F(FeatureKindsTest, ScalarValuesThatDoNotFitAreWrongInputTypesNamingTheInput) {
    ModelBuilder m;
    buildScalars(m);
    // 2.5 is not whole, and 1 << 40 = 1099511627776 exceeds int32, so steps refuses both instead
    // of rounding or wrapping. A single double cannot stand for the four elements of frame.
    const struct {
        const char* input;
        MLFeatureValue value;
        const char* says;
    } cases[] = {
        {"steps", MLFeatureValue::fromDouble(2.5), "a whole number within int32"},
        {"steps", MLFeatureValue::fromInt64(int64_t{1} << 40), "the int64 1099511627776"},
        {"celsius", MLFeatureValue::fromString("warm"), "got string"},
        {"frame", MLFeatureValue::fromDouble(1), "fills only one element"},
        {"frame", MLFeatureValue::fromDictionary({{MLFeatureKey("a"), 1.0}}), "got dictionary"},
    };
    for (const auto& [variant, model] : variants(m)) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(variant) + ": " + c.input + ", " + c.says);
            // Rebuilt with valid values for each case, so the one replaced below is the only
            // possible cause of the error.
            MLDictionaryFeatureProvider inputs{{"celsius", MLFeatureValue::fromDouble(1)},
                                               {"steps", MLFeatureValue::fromInt64(1)},
                                               {"frame", floatArray({1, 4}, {1, 2, 3, 4})}};
            inputs.set(c.input, c.value);
            auto error = errorOf([&] { model->prediction(inputs); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), MLModelError::Kind::wrongInputType);
            EXPECT_NE(error->description().find(std::string("'") + c.input + "'"), std::string::npos) << error->description();
            EXPECT_NE(error->description().find(c.says), std::string::npos) << error->description();
        }
    }
}

// Loading and describing the model succeed; the refusal comes when a string is given to a
// prediction.
TEST_F(FeatureKindsTest, StringFeaturesAreDescribedButTheProgramIsNotFedStrings) {
    ModelBuilder m;
    auto& f = m.function();
    // No op reads this input, so the refusal does not depend on the program using the string.
    f.input("word", "string", {});
    auto x = f.input("x", "fp32", {2});
    f.featureKind("word", "String");
    f.output(f.op("relu", {{"x", x}}, "fp32", {2}, "y"));
    for (const auto& [variant, model] : variants(m)) {
        SCOPED_TRACE(variant);
        EXPECT_EQ(model->modelDescription().input("word")->type, MLFeatureType::string);
        MLDictionaryFeatureProvider inputs{{"word", MLFeatureValue::fromString("hello")}, {"x", floatArray({2}, {-1, 1})}};
        auto error = errorOf([&] { model->prediction(inputs); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(),
                  "wrong input type for 'word': expected a value this runtime can feed (it takes no string inputs), got string");
    }
}

// x is an fp32 tensor of three elements, yet its description claims a single Int64.
TEST_F(FeatureKindsTest, ADescribedKindTheProgramCannotHoldIsAnInvalidModel) {
    ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {1, 3});
    f.featureKind("x", "Int64");
    f.output(f.op("relu", {{"x", x}}, "fp32", {1, 3}, "y"));
    for (const bool package : {false, true}) {
        SCOPED_TRACE(package ? "compiled package" : "compiled directory");
        // The compile step is inside the lambda as well, so the package route passes whether
        // compiling or loading raises the error.
        auto error = errorOf([&] { MLModel::load(package ? compile(m) : m.write(tmp.path() / "x.mlmodelc")); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MLModelError::Kind::invalidModel);
        EXPECT_NE(error->description().find("feature 'x' is Int64"), std::string::npos) << error->description();
    }
}

// ---------------------------------------------------------------- images

TEST_F(FeatureKindsTest, ImageInputsAreRefusedAsUnsupportedModelTypeNamingTheInput) {
    ModelBuilder m;
    auto& f = m.function();
    auto image = f.input("image", "fp32", {1, 3, 4, 4});
    f.featureKind("image", "Image");
    f.output(f.op("relu", {{"x", image}}, "fp32", {1, 3, 4, 4}, "y"));
    // The package route stops at compiling, so the error must arise before there is anything to
    // load. The lambdas hold references to the local builder and run within this test.
    const std::vector<std::pair<const char*, std::function<void()>>> routes{
        {"compiling the package", [&] { compile(m); }},
        {"loading a compiled directory", [&] { MLModel::load(m.write(tmp.path() / "image.mlmodelc")); }},
    };
    for (const auto& [route, run] : routes) {
        SCOPED_TRACE(route);
        auto error = errorOf(run);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), MLModelError::Kind::unsupportedModelType);
        EXPECT_NE(error->description().find("unsupported model type: image feature 'image'"), std::string::npos)
            << error->description();
    }
}

}  // namespace
