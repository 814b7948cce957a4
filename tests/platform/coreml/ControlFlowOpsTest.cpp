// cond, while_loop and lists, through hand-written programs.

#include <fstream>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "tests/support/MilModelWriter.hpp"

using namespace coreml;

namespace {

namespace fs = std::filesystem;

/// A program of one function `main<ios18>(params) { body } -> (outputs)`.
std::string program(const std::string& params, const std::string& body, const std::string& outputs) {
    // The three pieces are pasted in as they stand, so a body brings its own indentation and line
    // ends, and outputs is a comma-separated list of value names.
    return "program(1.3)\n{\n    func main<ios18>(" + params + ") {\n" + body + "    } -> (" + outputs + ");\n}\n";
}

// Fixture that turns program text into a loaded model by writing a compiled-model directory and
// handing it to MLModel::load. Its members are public because loadErrorKind, a free function,
// calls load on it.
class ControlFlowTest : public ::testing::Test {
public:
    testsupport::TemporaryDirectory tmp;
    // Gives each model of a test its own directory, M0.mlmodelc, M1.mlmodelc and so on, so that
    // tests looping over cases never overwrite an earlier model.
    int counter = 0;

    std::shared_ptr<MLModel> load(const std::string& text) {
        const fs::path dir = tmp.path() / ("M" + std::to_string(counter++) + ".mlmodelc");
        fs::create_directories(dir);
        // The stream is a temporary, destroyed at the end of the statement, so the text is flushed
        // and the file closed before load reads it. A named stream still open at that point could
        // leave the file incomplete.
        std::ofstream(dir / "model.mil") << text;
        std::ofstream(dir / "coremldata.bin");
        return MLModel::load(dir);
    }
};

std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, const std::vector<float>& v) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::float32, v);
}

// Values are passed as floats and stored as int32, so only whole numbers that a float holds
// exactly should be given.
std::shared_ptr<MLMultiArray> ints(std::vector<int64_t> shape, const std::vector<float>& v) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::int32, v);
}

// Loads a program that should be refused and returns the kind of the error, with its description
// in message. Only MLModelError is caught; another exception type would leave this function and
// fail the test.
MLModelError::Kind loadErrorKind(ControlFlowTest& t, const std::string& text, std::string& message) {
    try {
        t.load(text);
    } catch (const MLModelError& e) {
        message = e.description();
        return e.kind();
    }
    // Reached only when the load succeeded. The kind returned here is one that no case in this
    // file expects, so the caller's comparison fails and prints "loaded".
    message = "loaded";
    return MLModelError::Kind::invalidArgument;
}

// Doubles x when its sum is positive, negates it otherwise; both branches
// also return an outer value.
const char* kCondBody = R"(
        fp32 s = reduce_sum(x = x, axes = tensor<int32, [1]>([0]), keep_dims = bool(false));
        bool p = greater(x = s, y = fp32(0.0));
        tensor<fp32, [2]> r, fp32 c = cond(pred = p) {
            tensor<fp32, [2]> d = mul(x = x, y = fp32(2.0));
        } -> (d, s) {
            tensor<fp32, [2]> n = sub(x = fp32(0.0), y = x);
        } -> (n, s);
)";

// Each block returns its own tensor plus s, which is defined outside, so c must equal the sum of x
// whichever block ran. The sum decides, not the single elements: {3, -1} sums to 2 and is doubled
// to {6, -2}.
TEST_F(ControlFlowTest, CondRunsTheChosenBlock) {
    auto model = load(program("tensor<fp32, [2]> x", kCondBody, "r, c"));
    struct Case {
        std::vector<float> x, r;
        float c;
    };
    // Alternating branches on one loaded model: nothing of the previous call leaks.
    const Case cases[] = {{{1, 2}, {2, 4}, 3}, {{-1, -2}, {1, 2}, -3}, {{3, -1}, {6, -2}, 2}, {{0, 0}, {0, 0}, 0}};
    // The last case sums to 0, which is not greater than 0, so the second block runs; both blocks
    // would give zeros there.
    for (const auto& c : cases) {
        auto out = model->prediction(MLDictionaryFeatureProvider{{"x", floats({2}, c.x)}});
        EXPECT_EQ(out->multiArrayValue("r")->toFloats(), c.r) << c.x[0];
        EXPECT_EQ(out->multiArrayValue("c")->toFloats(), std::vector<float>{c.c}) << c.x[0];
    }
}

// Fills one program template from each case and checks the final counter, shape and values. The
// loop compares the counter i, which starts at 0, with the model input n, so the body runs n times
// and k must end equal to n.
TEST_F(ControlFlowTest, WhileLoopCarriesItsVariables) {
    // Each case: loop variables (after a counter i < n), body, results.
    struct Case {
        const char* name;
        // Pasted in twice, since the condition block and the body block both declare the full set
        // of loop variables. The counter must be called i, as the condition reads that name.
        std::string vars;        // declarations of the loop variables as block inputs
        std::string initial;     // the loop_vars tuple
        std::string body;        // body statements
        // One value per loop variable, in the same order, starting with i1. The values replace the
        // variables together after the round.
        std::string next;        // body outputs
        std::string results;     // result declarations
        int n;
        // Worked out for x = {1, 2} and y = {10, 20}, the inputs used for every case.
        std::vector<float> expected;  // of the result named "b"
        std::vector<int64_t> shape;
    };
    // Each body begins with this statement; without it i would stay 0 and the loop would never end
    // for n above 0.
    const std::string counter = "            tensor<int32, [1]> i1 = add(x = i, y = int32(1));\n";
    // Swapping shows that the next values are taken together: assigned one by one, a = c and then
    // c = a would leave y in both. In the Fibonacci case the pair goes 1 1, 1 2, 2 3, 3 5, 5 8
    // times x, so b is {8, 16}. With a cond in the body, {10, 20} is tripled to {30, 60}, then
    // loses 25 twice: {5, 35}, {-20, 10}.
    const Case cases[] = {
        {"doubling, three rounds", "tensor<int32, [1]> i, tensor<fp32, [2]> a", "(zero, x)",
         counter + "            tensor<fp32, [2]> a1 = mul(x = a, y = fp32(2.0));\n", "i1, a1",
         "tensor<int32, [1]> k, tensor<fp32, [2]> b", 3, {8, 16}, {2}},
        {"no round at all", "tensor<int32, [1]> i, tensor<fp32, [2]> a", "(zero, x)",
         counter + "            tensor<fp32, [2]> a1 = mul(x = a, y = fp32(2.0));\n", "i1, a1",
         "tensor<int32, [1]> k, tensor<fp32, [2]> b", 0, {1, 2}, {2}},
        {"fibonacci through passed-on values", "tensor<int32, [1]> i, tensor<fp32, [2]> a, tensor<fp32, [2]> c",
         "(zero, x, x)", counter + "            tensor<fp32, [2]> s = add(x = a, y = c);\n", "i1, c, s",
         "tensor<int32, [1]> k, tensor<fp32, [2]> e, tensor<fp32, [2]> b", 4, {8, 16}, {2}},
        {"swapping twice restores", "tensor<int32, [1]> i, tensor<fp32, [2]> a, tensor<fp32, [2]> c",
         "(zero, x, y)", counter, "i1, c, a", "tensor<int32, [1]> k, tensor<fp32, [2]> b, tensor<fp32, [2]> e", 2,
         {1, 2}, {2}},
        {"an outer value as the next value", "tensor<int32, [1]> i, tensor<fp32, [2]> a", "(zero, x)", counter,
         "i1, y", "tensor<int32, [1]> k, tensor<fp32, [2]> b", 2, {10, 20}, {2}},
        {"a growing shape", "tensor<int32, [1]> i, tensor<fp32, [?]> a", "(zero, x)",
         counter + "            tensor<fp32, [?]> a1 = concat(values = (a, a), axis = int32(0));\n", "i1, a1",
         "tensor<int32, [1]> k, tensor<fp32, [?]> b", 2, {1, 2, 1, 2, 1, 2, 1, 2}, {8}},
        {"a cond in the body", "tensor<int32, [1]> i, tensor<fp32, [2]> a", "(zero, y)",
         counter + R"(            fp32 m = reduce_max(x = a, axes = tensor<int32, [1]>([0]), keep_dims = bool(false));
            bool big = greater(x = m, y = fp32(25.0));
            tensor<fp32, [2]> a1 = cond(pred = big) {
                tensor<fp32, [2]> down = sub(x = a, y = fp32(25.0));
            } -> (down) {
                tensor<fp32, [2]> up = mul(x = a, y = fp32(3.0));
            } -> (up);
)",
         "i1, a1", "tensor<int32, [1]> k, tensor<fp32, [2]> b", 3, {-20, 10}, {2}},
    };
    for (const auto& c : cases) {
        // Assembles the loop: the results, the initial tuple, a condition block returning go, and
        // a body block returning the next values. zero is defined before the loop because the
        // initial tuple of each case names it.
        const std::string body = "        tensor<int32, [1]> zero = const()[val = tensor<int32, [1]>([0])];\n        " +
                                 c.results + " = while_loop(loop_vars = " + c.initial + ") (" + c.vars +
                                 ") {\n            tensor<bool, [1]> go = less(x = i, y = n);\n        } -> (go) (" +
                                 c.vars + ") {\n" + c.body + "        } -> (" + c.next + ");\n";
        auto model = load(program("tensor<int32, [1]> n, tensor<fp32, [2]> x, tensor<fp32, [2]> y", body, "k, b"));
        // The second run on the same model must start again from the initial values; a counter or
        // a grown shape left from the first would change the result.
        for (int run = 0; run < 2; ++run) {
            auto out = model->prediction(MLDictionaryFeatureProvider{
                {"n", ints({1}, {static_cast<float>(c.n)})}, {"x", floats({2}, {1, 2})}, {"y", floats({2}, {10, 20})}});
            EXPECT_EQ(out->multiArrayValue("k")->toFloats(), std::vector<float>{static_cast<float>(c.n)}) << c.name;
            // The shape is checked apart from the values since it can change while looping:
            // concatenating a with itself takes the length from 2 to 4 to 8.
            EXPECT_EQ(out->multiArrayValue("b")->shape(), c.shape) << c.name;
            EXPECT_EQ(out->multiArrayValue("b")->toFloats(), c.expected) << c.name;
        }
    }
}

// A list filled in a loop (the shape of a converted TensorArray): element i = x * i.
const char* kListLoop = R"(
        tensor<int32, [1]> zero = const()[val = tensor<int32, [1]>([0])];
        list<tensor<fp32, [2]>, ?> empty = make_list(init_length = int32(0), dynamic_length = bool(true), elem_shape = (int32(2)), dtype = string("fp32"));
        tensor<int32, [1]> k, list<tensor<fp32, [2]>, ?> filled = while_loop(loop_vars = (zero, empty)) (tensor<int32, [1]> i, list<tensor<fp32, [2]>, ?> l) {
            tensor<bool, [1]> go = less(x = i, y = n);
        } -> (go) (tensor<int32, [1]> i, list<tensor<fp32, [2]>, ?> l) {
            tensor<fp32, [1]> fi = cast(x = i, dtype = string("fp32"));
            tensor<fp32, [2]> v = mul(x = x, y = fi);
            int32 at = squeeze(x = i);
            list<tensor<fp32, [2]>, ?> l1 = list_write(ls = l, index = at, value = v);
            tensor<int32, [1]> i1 = add(x = i, y = int32(1));
        } -> (i1, l1);
        int32 length = list_length(ls = filled);
        tensor<fp32, [2, 2]> g = list_gather(ls = filled, indices = tensor<int32, [2]>([2, 0]));
        tensor<fp32, [2]> one = list_read(ls = filled, index = int32(1));
        list<tensor<fp32, [2]>, ?> over = list_scatter(ls = filled, indices = tensor<int32, [2]>([0, 4]), value = tensor<fp32, [2, 2]>([[7.0, 7.0], [9.0, 9.0]]));
        int32 overLength = list_length(ls = over);
        tensor<fp32, [3, 2]> og = list_gather(ls = over, indices = tensor<int32, [3]>([0, 1, 4]));
)";

// With n = 3 and x = {1, 10} the loop writes {0, 0}, {1, 10} and {2, 20}, growing a list that
// starts with length 0. Gathering indices 2, 0 returns the elements in that order, not in list
// order.
TEST_F(ControlFlowTest, ListsGrowInALoopAndAreValues) {
    auto model = load(program("tensor<int32, [1]> n, tensor<fp32, [2]> x", kListLoop, "length, g, one, overLength, og"));
    auto out = model->prediction(
        MLDictionaryFeatureProvider{{"n", ints({1}, {3})}, {"x", floats({2}, {1, 10})}});
    EXPECT_EQ(out->multiArrayValue("length")->toFloats(), std::vector<float>{3});
    EXPECT_EQ(out->multiArrayValue("g")->toFloats(), (std::vector<float>{2, 20, 0, 0}));
    EXPECT_EQ(out->multiArrayValue("one")->toFloats(), (std::vector<float>{1, 10}));
    // Scattering to index 4 extends the list from 3 to 5 elements. Element 3 is never written, so
    // the gather below takes only 0, 1 and 4: the replaced, the kept and the new element.
    EXPECT_EQ(out->multiArrayValue("overLength")->toFloats(), std::vector<float>{5});
    EXPECT_EQ(out->multiArrayValue("og")->toFloats(), (std::vector<float>{7, 7, 1, 10, 9, 9}));
}

// These programs must load and fail only when run. The load stands outside the try, so an error
// raised there is not mistaken for the expected one.
TEST_F(ControlFlowTest, ListMisuseFailsThePrediction) {
    // A list of fixed length 2, with valid indices 0 and 1 and no element written yet. The index
    // comes from the model input at, so it is known only at prediction time.
    const std::string make =
        "        int32 i = squeeze(x = at);\n"
        "        list<tensor<fp32, [2]>, ?> l = make_list(init_length = int32(2), dynamic_length = bool(false), "
        "elem_shape = (int32(2)), dtype = string(\"fp32\"));\n";
    struct Case {
        const char* name;
        std::string body;
        // A float because ints takes floats; it is fed to the model as int32. The shape case uses
        // the valid index 0, so that only the element's shape is wrong.
        float index;
        // A fragment the error text must contain. It tells the failures apart, since all of them
        // share the kind predictionFailed.
        const char* mentions;
    };
    const Case cases[] = {
        {"read before write", make + "        tensor<fp32, [2]> y = list_read(ls = l, index = i);\n", 1,
         "before it was written"},
        {"write past a fixed length",
         make + "        list<tensor<fp32, [2]>, ?> l2 = list_write(ls = l, index = i, value = x);\n"
                "        tensor<fp32, [2]> y = list_read(ls = l2, index = int32(0));\n",
         2, "past the end"},
        {"element of another shape",
         make + "        tensor<fp32, [3]> w = const()[val = tensor<fp32, [3]>([1.0, 2.0, 3.0])];\n"
                "        list<tensor<fp32, [2]>, ?> l2 = list_write(ls = l, index = i, value = w);\n"
                "        tensor<fp32, [2]> y = list_read(ls = l2, index = int32(0));\n",
         0, "element shape"},
        {"negative index", make + "        tensor<fp32, [2]> y = list_read(ls = l, index = i);\n", -1, "outside"},
    };
    for (const auto& c : cases) {
        auto model = load(program("tensor<int32, [1]> at, tensor<fp32, [2]> x", c.body, "y"));
        try {
            model->prediction(
                MLDictionaryFeatureProvider{{"at", ints({1}, {c.index})}, {"x", floats({2}, {1, 2})}});
            // Reached only if the prediction returned normally; without it a misuse that goes
            // unnoticed would pass the test.
            ADD_FAILURE() << c.name << ": ran";
        } catch (const MLModelError& e) {
            EXPECT_EQ(e.kind(), MLModelError::Kind::predictionFailed) << c.name;
            EXPECT_NE(e.description().find(c.mentions), std::string::npos) << c.name << ": " << e.description();
        }
    }
}

// Each program breaks one rule and must be refused by load itself, before a prediction is made.
// Both the error kind and a telling part of the message are checked, so a refusal for some other
// reason does not count.
TEST_F(ControlFlowTest, MalformedControlFlowIsRefusedAtLoad) {
    // Leaves out the initial length and the dynamic flag, which the cases using it do not depend
    // on.
    const std::string list =
        "        list<tensor<fp32, [2]>, ?> l = make_list(elem_shape = (int32(2)), dtype = string(\"fp32\"));\n";
    struct Case {
        const char* name;
        std::string body;
        // Names the model's outputs. It varies because one case returns the list l itself, and
        // another returns z, computed after the cond from a name defined inside a block.
        std::string outputs;
        // invalidModel marks programs that break the rules for blocks, names or argument types;
        // unsupportedOperation is expected for a list as a model output and for a block attached
        // to relu.
        MLModelError::Kind kind;
        const char* mentions;
    };
    const Case cases[] = {
        {"cond with one block",
         "        bool p = const()[val = bool(true)];\n"
         "        tensor<fp32, [2]> y = cond(pred = p) {\n        } -> (x);\n",
         "y", MLModelError::Kind::invalidModel, "two blocks"},
        {"cond on a float",
         "        tensor<fp32, [2]> y = cond(pred = x) {\n        } -> (x) {\n        } -> (x);\n", "y",
         MLModelError::Kind::invalidModel, "'pred'"},
        {"body returning too few values",
         "        tensor<fp32, [2]> y, tensor<fp32, [2]> z = while_loop(loop_vars = (x, x)) (tensor<fp32, [2]> a, "
         "tensor<fp32, [2]> b) {\n            bool t = const()[val = bool(false)];\n        } -> (t) (tensor<fp32, [2]> a, "
         "tensor<fp32, [2]> b) {\n        } -> (a);\n",
         "y", MLModelError::Kind::invalidModel, "body block"},
        {"block output undefined",
         "        bool p = const()[val = bool(true)];\n"
         "        tensor<fp32, [2]> y = cond(pred = p) {\n        } -> (nothing) {\n        } -> (x);\n",
         "y", MLModelError::Kind::invalidModel, "'nothing'"},
        {"block names stay inside",
         "        bool p = const()[val = bool(true)];\n"
         "        tensor<fp32, [2]> y = cond(pred = p) {\n            tensor<fp32, [2]> inner = relu(x = x);\n"
         "        } -> (inner) {\n        } -> (x);\n        tensor<fp32, [2]> z = relu(x = inner);\n",
         "z", MLModelError::Kind::invalidModel, "'inner'"},
        {"a list where a tensor is expected", list + "        tensor<fp32, [2]> y = relu(x = l);\n", "y",
         MLModelError::Kind::invalidModel, "list"},
        {"a tensor where a list is expected", "        int32 y = list_length(ls = x);\n", "y",
         MLModelError::Kind::invalidModel, "must be a list"},
        {"a list as a model output", list, "l", MLModelError::Kind::unsupportedOperation, "list"},
        {"blocks on an ordinary op", "        tensor<fp32, [2]> y = relu(x = x) {\n        } -> (x);\n", "y",
         MLModelError::Kind::unsupportedOperation, "relu"},
    };
    for (const auto& c : cases) {
        std::string message;
        // loadErrorKind fills message while the comparison is evaluated, before the failure text
        // is streamed, so the text shows the real error or "loaded".
        EXPECT_EQ(loadErrorKind(*this, program("tensor<fp32, [2]> x", c.body, c.outputs), message), c.kind)
            << c.name << ": " << message;
        EXPECT_NE(message.find(c.mentions), std::string::npos) << c.name << ": " << message;
    }
}

}  // namespace
