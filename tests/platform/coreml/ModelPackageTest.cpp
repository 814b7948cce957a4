// Compiling model packages: a package written from the same builder as a
// compiled directory compiles into a model that describes itself and
// predicts exactly like that directory; malformed packages are refused.

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/coreml/CoreML.hpp"
#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/ModelProto.hpp"
#include "platform/coreml/mil/Printer.hpp"
#include "tests/platform/coreml/OpTestSupport.hpp"
#include "tests/platform/coreml/SamplePrograms.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/ProtoWriter.hpp"

using namespace coreml;
namespace lit = testsupport::lit;
using testsupport::ModelBuilder;
using testsupport::ProtoWriter;
using testsupport::Var;

namespace {

namespace fs = std::filesystem;

/// Removes what compileModel wrote (its directory in the temporary directory).
struct CompiledDirectories {
    // Paths that compile returned, each a .mlmodelc directory sitting inside a directory made for
    // that one call. The destructor therefore deletes the parent, not the path itself. Add only
    // paths with such a parent of their own, or unrelated files next to them would be deleted too.
    std::vector<fs::path> paths;
    // Removal goes through the error_code overload, so a directory that is already gone or cannot
    // be deleted does not throw out of the destructor.
    ~CompiledDirectories() {
        std::error_code ec;
        for (const auto& p : paths) fs::remove_all(p.parent_path(), ec);
    }
    // The path is recorded after compileModel returns. When compileModel throws, the exception
    // passes through to the test and nothing is added to the list.
    fs::path compile(const fs::path& package) {
        fs::path out = MLModel::compileModel(package);
        paths.push_back(out);
        return out;
    }
};

// GoogleTest builds a new fixture for each test, so no packages or compiled directories carry over
// from one test to the next. Members are destroyed in reverse order: the compiled directories go
// first, then the directory holding the source packages.
class ModelPackageTest : public ::testing::Test {
protected:
    testsupport::TemporaryDirectory tmp;
    CompiledDirectories compiled;
};

// Runs a callable and hands back the MLModelError it threw, in a form that tests false when there
// was none. Tests use it to check both the kind and the text of an error.
const auto errorOf = optest::modelErrorOf;

/// Deterministic input values of an input's default shape and type.
std::shared_ptr<MLMultiArray> inputArray(const MLFeatureDescription& d, const std::vector<int64_t>& shape, int seed) {
    // Reads the multi-array constraint without checking it, so the description must be that of a
    // multi-array input. The shape is passed separately because a flexible input may run with a
    // shape other than its default.
    auto a = MLMultiArray::make(shape, d.multiArrayConstraint->dataType);
    for (int64_t i = 0; i < a->count(); ++i) {
        // Integer inputs get 3 or 4 and nothing else, because the sample programs use them as
        // gather indices and as a loop count. With seed 1 the values run 4, 3, 4. Other types get
        // multiples of 0.25 from -2 to 2, which fp16 holds exactly: seed 1 gives (11 % 17 - 8) / 4
        // = 0.75 first, then (48 % 17 - 8) / 4 = 1.5.
        const bool integer = a->dataType() == MLMultiArrayDataType::int32 || a->dataType() == MLMultiArrayDataType::int8;
        a->setValue(i, integer ? static_cast<double>(3 + (i + seed) % 2) : ((i * 37 + seed * 11) % 17 - 8) / 4.0);
    }
    return a;
}

// Widens the elements to double so that one vector comparison serves arrays of different data
// types. The comparison has no tolerance, and a NaN would differ from itself, so a sample program
// should not produce one.
std::vector<double> valuesOf(const MLMultiArray& a) {
    std::vector<double> v;
    for (int64_t i = 0; i < a.count(); ++i) v.push_back(a.value(i));
    return v;
}

// Compares position by position, so the order of the features counts as well as their names. A
// failing ASSERT leaves this helper only; the caller goes on with its next check.
void expectSameFeatures(const std::vector<MLFeatureDescription>& a, const std::vector<MLFeatureDescription>& b,
                        bool withConstraints) {
    // Must hold before the loop, which indexes b with positions taken from a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].isOptional, b[i].isOptional);
        // Both sides must agree on having a constraint before b's optional is dereferenced below.
        // The state constraint further down is guarded in the same way.
        ASSERT_EQ(a[i].multiArrayConstraint.has_value(), b[i].multiArrayConstraint.has_value());
        if (a[i].multiArrayConstraint) {
            const auto &x = *a[i].multiArrayConstraint, &y = *b[i].multiArrayConstraint;
            EXPECT_EQ(x.shape, y.shape);
            EXPECT_EQ(x.dataType, y.dataType);
            // Flexibility is the type of constraint, the enumerated shapes and the size range per
            // dimension. The default shape and data type above are compared in either case.
            if (withConstraints) {
                EXPECT_EQ(x.shapeConstraint.type, y.shapeConstraint.type);
                EXPECT_EQ(x.shapeConstraint.enumeratedShapes, y.shapeConstraint.enumeratedShapes);
                EXPECT_EQ(x.shapeConstraint.sizeRangeForDimension, y.shapeConstraint.sizeRangeForDimension);
            }
        }
        ASSERT_EQ(a[i].stateConstraint.has_value(), b[i].stateConstraint.has_value());
        if (a[i].stateConstraint) {
            EXPECT_EQ(a[i].stateConstraint->bufferShape, b[i].stateConstraint->bufferShape);
            EXPECT_EQ(a[i].stateConstraint->dataType, b[i].stateConstraint->dataType);
        }
    }
}

/// Both models describe themselves alike and give bit-identical outputs
/// (and states) for the same inputs.
void expectSameModel(MLModel& expected, MLModel& actual, const std::vector<std::map<std::string, std::vector<int64_t>>>& runs) {
    // The expected model drives the rest: its descriptions decide which inputs are filled and
    // which outputs and states are read from both models. Differences in the descriptions are
    // reported first, which helps to explain a later prediction failure.
    const auto& de = expected.modelDescription();
    const auto& da = actual.modelDescription();
    expectSameFeatures(de.inputs, da.inputs, true);
    expectSameFeatures(de.states, da.states, true);
    // Output shape flexibility is the compiler's to infer; names, types and shapes must agree.
    expectSameFeatures(de.outputs, da.outputs, false);
    EXPECT_EQ(de.metadata.description, da.metadata.description);
    EXPECT_EQ(de.metadata.author, da.metadata.author);
    EXPECT_EQ(de.metadata.license, da.metadata.license);
    EXPECT_EQ(de.metadata.versionString, da.metadata.versionString);
    EXPECT_EQ(de.metadata.creatorDefined, da.metadata.creatorDefined);

    // Each model gets a state of its own, so that one model's writes cannot hide a missing write
    // in the other. Both pointers stay null for a model without states, and that null selects the
    // stateless prediction call below.
    std::shared_ptr<MLState> se, sa;
    if (!de.states.empty()) {
        se = expected.makeState();
        sa = actual.makeState();
    }
    int seed = 0;
    // An empty run list turns into one run with an empty map, which means one pass with the
    // default shapes. Without this the loop would not execute and no prediction would be compared.
    auto allRuns = runs.empty() ? std::vector<std::map<std::string, std::vector<int64_t>>>{{}} : runs;
    for (const auto& shapes : allRuns) {
        MLDictionaryFeatureProvider inputs;
        for (const auto& d : de.inputs) {
            // An input the run does not name keeps its default shape. The seed goes up for each
            // input and is not reset between runs, so two inputs of the same shape are filled from
            // different seeds.
            auto it = shapes.find(d.name);
            inputs.set(d.name, inputArray(d, it != shapes.end() ? it->second : d.multiArrayConstraint->shape, ++seed));
        }
        // Twice, so that states carry over.
        for (int round = 0; round < (se ? 2 : 1); ++round) {
            auto oe = se ? expected.prediction(inputs, *se) : expected.prediction(inputs);
            auto oa = sa ? actual.prediction(inputs, *sa) : actual.prediction(inputs);
            for (const auto& d : de.outputs) {
                SCOPED_TRACE(d.name);
                auto e = oe->multiArrayValue(d.name);
                auto a = oa->multiArrayValue(d.name);
                // A null array on either side ends the comparison here, before it is dereferenced.
                ASSERT_TRUE(e && a);
                EXPECT_EQ(e->shape(), a->shape());
                EXPECT_EQ(e->dataType(), a->dataType());
                EXPECT_EQ(valuesOf(*e), valuesOf(*a));
            }
        }
    }
    // Compares what the states hold after the last run, which also catches a wrong write that no
    // output showed. With no states the loop body never runs, so the null pointers are not
    // touched.
    for (const auto& d : de.states) EXPECT_EQ(valuesOf(*se->multiArray(d.name)), valuesOf(*sa->multiArray(d.name)));
}

// One program to be written both as a compiled directory and as a package. The name appears in
// failure traces, and build fills a fresh ModelBuilder.
struct EquivalenceCase {
    const char* name;
    std::function<void(ModelBuilder&)> build;
    std::vector<std::string> functions = {""};  // "" = the default function
    // One entry per run, mapping input names to shapes. An empty map means default shapes
    // throughout, and an empty list means a single such run.
    std::vector<std::map<std::string, std::vector<int64_t>>> runs = {};
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<EquivalenceCase>& equivalenceCases() {
    static const std::vector<EquivalenceCase> cases{
        {"linear and softmax with weights in the file and metadata",
         [](ModelBuilder& m) {
             testsupport::samples::linearSoftmaxClassifier(m);
             m.setVersionString("1.2");
             m.setLicense("MIT");
         }},
        {"fp16 program in the old scalar style",
         [](ModelBuilder& m) {
             m.setOldScalarStyle(true);
             auto& f = m.function("main", "ios16");
             auto x = f.input("x", "fp16", {2, 5});
             // Values that are hard on fp16: 1e-6 is subnormal, 65504 is the largest finite value,
             // 0.1 has no exact form and -0.0 carries only a sign. A conversion that rounds
             // differently on one of the two paths would show up in the output.
             auto c = f.constant("fp16", {2, 5}, {0.5, -1, 2, 3.25, 1e-6, 65504, -0.0, 0.1, 7, -7});
             auto y = f.op("add", {{"x", x}, {"y", c}}, "fp16", {2, 5});
             auto z = f.op("mul", {{"x", y}, {"y", lit::f16(0.5)}}, "fp16", {2, 5});
             f.output(f.op("cast", {{"x", z}, {"dtype", lit::str("fp32")}}, "fp32", {2, 5}, "out"));
         }},
        {"integers, bools, grouped arguments and several outputs",
         [](ModelBuilder& m) {
             auto& f = m.function();
             auto x = f.input("x", "fp32", {1, 6});
             auto idx = f.input("idx", "int32", {3});
             auto parts = f.ops("split", {{"x", x}, {"axis", lit::i32(1)}, {"num_splits", lit::i32(2)}},
                                {{"left", "fp32", {1, 3}}, {"right", "fp32", {1, 3}}});
             // Passes a list of variables as one argument and uses the right half twice. The nine
             // columns are right, left, right, so a reader that reorders or drops repeated entries
             // gives other values.
             auto joined = f.op("concat", {{"values", std::vector<Var>{parts[1], parts[0], parts[1]}}, {"axis", lit::i32(1)}, {"interleave", lit::boolean(false)}},
                                "fp32", {1, 9}, "joined");
             // The index values are 3 or 4, as inputArray produces them, and both lie within the
             // nine columns. They pick the first two columns of the left half.
             auto picked = f.op("gather", {{"x", joined}, {"indices", idx}, {"axis", lit::i32(1)}}, "fp32", {1, 3}, "picked");
             // The condition is a literal bool tensor: positions 0 and 2 come from picked, and
             // position 1 is the constant 8.
             auto chosen = f.op("select", {{"cond", lit::bools({true, false, true})}, {"a", picked}, {"b", lit::floats({9, 8, 7})}},
                                "fp32", {1, 3}, "chosen");
             // Outputs include values that later operations also consume, so being used inside the
             // program must not remove a value from the results.
             f.output(parts[0]);
             f.output(joined);
             f.output(chosen);
         }},
        {"ranged input",
         [](ModelBuilder& m) {
             auto& f = m.function();
             auto in = f.input("audio", "fp32", {1, -1});
             // The first dimension is fixed at 1 and the second runs from 2 to 8, with {1, 4} as
             // the default shape. The two runs use that default and then length 7, which is inside
             // the range.
             f.rangeShape("audio", {{1, 1}, {2, 8}}, std::vector<int64_t>{1, 4});
             f.output(f.op("reduce_max", {{"x", in}, {"axes", lit::ints({1})}}, "fp32", {1}, "peak"));
             f.output(f.op("relu", {{"x", in}}, "fp32", {1, -1}, "rectified"));
         },
         {""},
         {{}, {{"audio", {1, 7}}}}},
        {"enumerated input and a flexible one without bounds",
         testsupport::samples::enumeratedAndFlexibleInputs,
         {""},
         {{}, {{"x", {4}}, {"frames", {1, 5}}}}},
        {"fp16 state read and written", testsupport::samples::doublingAccumulator},
        {"two functions, the second the default", testsupport::samples::twoFunctionsSecondDefault,
         {"", "first", "second"}},
        {"loops, lists and a cond in nested blocks",
         [](ModelBuilder& m) {
             // The loop count comes from n, which is 3 or 4, so the list always has the three
             // elements that list_gather reads below.
             auto& f = m.function();
             f.input("n", "int32", {1});
             f.input("x", "fp32", {2});
             // Trace with n = 4: `odd` is true once i exceeds 1.5, so the passes write x * 0, x *
             // 1, x - 2 and x - 3. The loop then ends with k = [4] and four list elements. The
             // inner blocks read x and i from the blocks around them, which tests name lookup
             // across nesting levels.
             f.raw(R"(tensor<int32, [1]> zero = const()[val = tensor<int32, [1]>([0])];
            list<tensor<fp32, [2]>, ?> empty = make_list(init_length = int32(0), dynamic_length = bool(true), elem_shape = (int32(2)), dtype = string("fp32"));
            tensor<int32, [1]> k, list<tensor<fp32, [2]>, ?> filled = while_loop(loop_vars = (zero, empty)) (tensor<int32, [1]> i, list<tensor<fp32, [2]>, ?> l) {
                tensor<bool, [1]> go = less(x = i, y = n);
            } -> (go) (tensor<int32, [1]> i, list<tensor<fp32, [2]>, ?> l) {
                tensor<fp32, [1]> fi = cast(x = i, dtype = string("fp32"));
                fp32 top = reduce_max(x = fi, axes = tensor<int32, [1]>([0]), keep_dims = bool(false));
                bool odd = greater(x = top, y = fp32(1.5));
                tensor<fp32, [2]> v = cond(pred = odd) {
                    tensor<fp32, [2]> down = sub(x = x, y = fi);
                } -> (down) {
                    tensor<fp32, [2]> up = mul(x = x, y = fi);
                } -> (up);
                int32 at = squeeze(x = i);
                list<tensor<fp32, [2]>, ?> l1 = list_write(ls = l, index = at, value = v);
                tensor<int32, [1]> i1 = add(x = i, y = int32(1));
            } -> (i1, l1);)");
             f.raw("int32 length = list_length(ls = filled);");
             // The indices 2, 0, 1 are out of order on purpose for the check: the rows of g are x
             // - 2, x * 0 and x * 1, so a list stored in the wrong order would be noticed.
             f.raw("tensor<fp32, [3, 2]> g = list_gather(ls = filled, indices = tensor<int32, [3]>([2, 0, 1]));");
             // The raw text defines these names, so the variables are spelled out by hand. Name,
             // type and shape must match the text above exactly; an empty shape stands for a
             // scalar.
             f.output(Var{"k", "int32", {1}});
             f.output(Var{"length", "int32", {}});
             f.output(Var{"g", "fp32", {3, 2}});
         }},
        {"compressed constants in both parameter styles",
         [](ModelBuilder& m) {
             auto& f = m.function();
             auto x = f.input("x", "fp32", {2, 2});
             // Each row has its own zero point and scale, applied as (q - zero point) * scale. Row
             // 0 gives -0.5 and 0; row 1 gives (1 - 1) * 2 = 0 and (2 - 1) * 2 = 2.
             auto affine = f.opWithAttributes("constexpr_affine_dequantize",
                                              {{"quantized_data", lit::tensor("int8", {2, 2}, {-1, 0, 1, 2})},
                                               {"zero_point", lit::tensor("int8", {2}, {0, 1})},
                                               {"scale", lit::floats({0.5, 2})},
                                               {"axis", lit::i32(0)}},
                                              "fp32", {2, 2}, "affine");
             // Four table entries need two bits per index, packed from the lowest bits up. The
             // byte 0x93 is 10010011 in binary, which reads as 3, 0, 1, 2 and gives 40, 10, 20,
             // 30.
             auto lut = f.opWithAttributes("constexpr_lut_to_dense",
                                           {{"indices", lit::tensor("uint8", {1}, {0x93})},
                                            {"lut", lit::floats({10, 20, 30, 40})},
                                            {"shape", lit::tensor("uint32", {1}, {4})}},
                                           "fp32", {4}, "lut16");
             // Scale and offset have two columns for four data columns, so each pair covers a
             // block of two. Row 0 becomes -8, -1, then (0 - 1) * 0.5 = -0.5 and (7 - 1) * 0.5 =
             // 3. Row 1 becomes 4, 6, 0.75 and 1.
             auto blockwise = f.op("constexpr_blockwise_shift_scale",
                                   {{"data", f.blob("int4", {2, 4}, {-8, -1, 0, 7, 1, 2, 3, 4})},
                                    {"scale", lit::tensor("fp16", {2, 2}, {1, 0.5, 2, 0.25})},
                                    {"offset", lit::tensor("int4", {2, 2}, {0, 1, -1, 0})}},
                                   "fp16", {2, 4}, "blockwise");
             // Here the indices keep their own shape and a one-bit type instead of being packed
             // into bytes. The table has one pair per row: row 0 picks from {1, 2} and gives 2, 1;
             // row 1 picks from {3, 4} and gives 3, 4.
             auto bits = f.op("constexpr_lut_to_dense",
                              {{"indices", lit::tensor("uint1", {2, 2}, {1, 0, 0, 1})},
                               {"lut", lit::tensor("fp32", {2, 1, 2, 1}, {1, 2, 3, 4})}},
                              "fp32", {2, 2}, "lut18");
             f.output(f.op("add", {{"x", x}, {"y", affine}}, "fp32", {2, 2}, "shifted"));
             f.output(f.op("mul", {{"x", x}, {"y", bits}}, "fp32", {2, 2}, "scaled"));
             // These two decompressed constants are outputs themselves, with no operation in
             // between, so their values are compared directly.
             f.output(lut);
             f.output(blockwise);
         }},
    };
    return cases;
}

}  // namespace

TEST_F(ModelPackageTest, PackagesCompileIntoModelsThatMatchTheCompiledDirectory) {
    // Numbers the directories so that names do not collide. It advances once per package, not per
    // case: the first case writes Direct0, Model0 and Model1, and the second starts at Direct2.
    int n = 0;
    for (const auto& c : equivalenceCases()) {
        SCOPED_TRACE(c.name);
        ModelBuilder m;
        c.build(m);
        // The reference is written once per case and serves both package variants, since fields a
        // reader does not know must not change the result.
        const fs::path direct = m.write(tmp.path() / ("Direct" + std::to_string(n) + ".mlmodelc"));
        for (const bool unknownFields : {false, true}) {
            SCOPED_TRACE(unknownFields ? "with unknown fields" : "plain");
            testsupport::PackageOptions options;
            options.unknownFields = unknownFields;
            const fs::path package =
                testsupport::writePackage(m, tmp.path() / ("Model" + std::to_string(n++) + ".mlpackage"), options);
            fs::path out;
            // An unexpected error is turned into a failure that carries its description. FAIL
            // returns from the test, so the cases after it do not run.
            try {
                out = compiled.compile(package);
            } catch (const MLModelError& e) {
                FAIL() << e.description();
            }
            EXPECT_EQ(out.extension(), ".mlmodelc");
            EXPECT_EQ(out.stem(), package.stem());
            for (const auto& function : c.functions) {
                SCOPED_TRACE("function '" + function + "'");
                auto config = std::make_shared<MLModelConfiguration>();
                // For the empty name functionName is left unset, which makes the model choose its
                // default function. Setting an empty string instead would be a different request.
                if (!function.empty()) config->functionName = function;
                std::shared_ptr<MLModel> expected, actual;
                try {
                    expected = MLModel::load(direct, config);
                    actual = MLModel::load(out, config);
                } catch (const MLModelError& e) {
                    // When loading fails, the generated program text goes into the message,
                    // because the compiled directory is deleted with the fixture.
                    std::ifstream text(out / "model.mil");
                    FAIL() << e.description() << "\n" << std::string(std::istreambuf_iterator<char>(text), {});
                }
                expectSameModel(*expected, *actual, c.runs);
            }
        }
    }
}

TEST_F(ModelPackageTest, CompiledDirectoriesAndTheirPlace) {
    ModelBuilder m;
    auto& f = m.function();
    f.output(f.op("relu", {{"x", f.input("x", "fp32", {12})}}, "fp32", {12}, "y"));
    // This constant is the program's only source of weight data, and the checks on
    // weights/weight.bin below depend on it.
    f.output(f.op("add", {{"x", f.input("z", "fp32", {12})}, {"y", f.constant("fp32", {12}, std::vector<double>(12, 1.0))}},
                  "fp32", {12}, "w"));
    const fs::path package = testsupport::writePackage(m, tmp.path() / "Encoder.mlpackage");
    const fs::path first = compiled.compile(package);
    // With a trailing slash the last component of the path is empty, so taking the filename
    // directly would lose the name. The result must still be called Encoder.mlmodelc.
    const fs::path second = compiled.compile(package.string() + "/");
    // Each call gets its own directory in the temporary directory, named after the package.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.filename(), "Encoder.mlmodelc");
    EXPECT_EQ(second.filename(), "Encoder.mlmodelc");
    EXPECT_EQ(first.parent_path().parent_path(), fs::temp_directory_path());
    for (const char* file : {"model.mil", "metadata.json", "coremldata.bin", "weights/weight.bin"})
        EXPECT_TRUE(fs::is_regular_file(first / file)) << file;
    // The weights are the package's bytes; coremldata.bin carries the program type and the description.
    EXPECT_EQ(fs::file_size(first / "weights/weight.bin"), m.weightBytes().size());
    std::ifstream data(first / "coremldata.bin", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(data)), {});
    // Guards the fixed offsets read below: the file must have at least 0x53 + 16 = 99 bytes.
    ASSERT_GE(bytes.size(), 0x53u + 16u);
    uint32_t type;
    // Copied with memcpy because the bytes are not a uint32_t object. The number is read in the
    // byte order of the machine running the test.
    std::memcpy(&type, bytes.data(), 4);
    EXPECT_EQ(type, 502u);
    // The range 0x24 to 0x2B covers seven bytes, exactly the length of the expected word.
    EXPECT_EQ(std::string(bytes.begin() + 0x24, bytes.begin() + 0x2B), "generic");
    // A compiled directory is returned as it is; a missing package is unreadable.
    EXPECT_EQ(MLModel::compileModel(first), first);
    EXPECT_EQ(errorOf([&] { MLModel::compileModel(tmp.path() / "Absent.mlpackage"); })->kind(), MLModelError::Kind::unreadableModel);
    // Loading a package without compiling it first says so.
    EXPECT_EQ(errorOf([&] { MLModel::load(package); })->kind(), MLModelError::Kind::unsupportedModelType);
}

namespace {

// Hand-made messages for malformed packages: a one-op program (y = relu(x))
// whose pieces the cases vary.

struct HandModel {
    // The defaults describe a model that compiles. A malformed case changes as little as it can,
    // so that the error it gets comes from that change alone.
    int version = 9;
    // Field number under which the model's type message is written. Any number other than 502 gets
    // an empty message instead of the program.
    uint32_t typeField = 502;
    std::string opset = "CoreML8";
    // Key of the function's single block. It has to equal opset, since the function finds its
    // block by that name.
    std::string blockKey = "CoreML8";
    // Data type of x inside the program only. The feature description of x is written separately
    // and does not follow it.
    int inputDataType = 11;
    int featureKind = 5;  // multiArray
    std::function<void(ProtoWriter&)> extraOperation;  // appended to the block
    std::function<void(ProtoWriter&)> functionExtra;   // appended to the function
    std::string shortDescription;                      // the description's metadata, when set
};

// Writes the data type, the rank and then one nested message per dimension, and wraps the result
// as a tensor type. For {2} that is rank 1 and a single dimension of size 2.
ProtoWriter tensorType(int dataType, const std::vector<int64_t>& dims) {
    ProtoWriter t;
    t.varint(1, static_cast<uint64_t>(dataType)).varint(2, dims.size());
    for (int64_t d : dims) t.message(3, ProtoWriter().message(1, ProtoWriter().varint(1, static_cast<uint64_t>(d))));
    return ProtoWriter().message(1, t);
}

// A name with its type, used for function inputs as well as for operation outputs.
ProtoWriter named(const std::string& name, const ProtoWriter& type) {
    ProtoWriter n;
    n.string(1, name).message(2, type);
    return n;
}

// Protobuf stores a map as repeated entries with the key in field 1 and the value in field 2. This
// builds such an entry, binding an operation's parameter to a variable by name.
ProtoWriter argument(const std::string& param, const std::string& variable) {
    ProtoWriter a;
    a.message(1, ProtoWriter().string(1, variable));
    return ProtoWriter().string(1, param).message(2, a);
}

// Builds the model from the inside out: operation, block, function, program, then the description
// and the model around them. Both hooks run before their message is embedded in the next one, so
// what they add is part of it.
std::vector<uint8_t> handModel(const HandModel& h) {
    ProtoWriter relu;
    relu.string(1, "relu").message(2, argument("x", "x")).message(3, named("y", tensorType(11, {2})));
    ProtoWriter block;
    // The block returns y, the name relu gives its result. An extra operation is appended after
    // relu and its result is not used.
    block.string(2, "y").message(3, relu);
    if (h.extraOperation) h.extraOperation(block);
    ProtoWriter function;
    function.message(1, named("x", tensorType(h.inputDataType, {2})))
        .string(2, h.opset)
        .message(3, ProtoWriter().string(1, h.blockKey).message(2, block));
    if (h.functionExtra) h.functionExtra(function);
    ProtoWriter program;
    program.varint(1, 1).message(2, ProtoWriter().string(1, "main").message(2, function));

    auto feature = [&](const std::string& name, int kind) {
        ProtoWriter array;
        array.packedVarints(1, {2}).varint(2, 65568);
        ProtoWriter type;
        // Only the multi-array kind has content. Another kind is written as an empty message,
        // which is enough to name the feature's type.
        if (kind == 5) type.message(5, array);
        else type.message(static_cast<uint32_t>(kind), ProtoWriter());
        return ProtoWriter().string(1, name).message(3, type);
    };
    ProtoWriter description;
    description.message(1, feature("x", h.featureKind)).message(10, feature("y", 5));
    // The metadata is written only when a text is set, so the other cases have none.
    if (!h.shortDescription.empty()) description.message(100, ProtoWriter().string(1, h.shortDescription));
    ProtoWriter model;
    model.varint(1, static_cast<uint64_t>(h.version)).message(2, description);
    model.message(h.typeField, h.typeField == 502 ? program : ProtoWriter());
    return model.data();
}

/// An op binding `x` to an fp32 constant of `values` with a declared shape of `dims`.
std::function<void(ProtoWriter&)> constantOp(const std::vector<int64_t>& dims, const std::vector<float>& values,
                                             int dataType = 11) {
    // Captures by value because the returned function runs later, in handModel, when the arguments
    // of this call are gone.
    return [=](ProtoWriter& block) {
        ProtoWriter tensor;
        // The values are written as floats whatever dataType says, and their number is not checked
        // against dims. Cases use this to make the declared type or shape disagree with the data.
        tensor.message(1, ProtoWriter().packedFloats(1, values));
        ProtoWriter value;
        value.message(2, tensorType(dataType, dims)).message(3, ProtoWriter().message(1, tensor));
        ProtoWriter op;
        op.string(1, "const")
            .message(3, named("c", tensorType(dataType, dims)))
            .message(5, ProtoWriter().string(1, "val").message(2, value));
        block.message(3, op);
    };
}

// Like constantOp, but the value points into a weight file by path and offset instead of holding
// its numbers. The path is written unchanged, so a case can name a file that is absent or lies
// outside the package.
std::function<void(ProtoWriter&)> blobOp(const std::string& path) {
    return [=](ProtoWriter& block) {
        ProtoWriter value;
        value.message(2, tensorType(11, {16})).message(5, ProtoWriter().string(1, path).varint(2, 64));
        ProtoWriter op;
        op.string(1, "const").message(3, named("c", tensorType(11, {16}))).message(5, ProtoWriter().string(1, "val").message(2, value));
        block.message(3, op);
    };
}

}  // namespace

TEST_F(ModelPackageTest, HandMadeProgramCompilesAndRuns) {
    // A function attribute holding a vector of unknown length (read as the values it has).
    HandModel h;
    h.functionExtra = [](ProtoWriter& function) {
        ProtoWriter type;
        // A rank of 1 whose single dimension is written as unknown, in field 2, where tensorType
        // writes a known size in field 1.
        type.message(1, ProtoWriter().varint(1, 23).varint(2, 1).message(3, ProtoWriter().message(2, ProtoWriter())));
        ProtoWriter value;
        // Integers go into field 2 of the tensor value, while constantOp puts floats into field 1.
        value.message(2, type).message(3, ProtoWriter().message(1, ProtoWriter().message(2, ProtoWriter().packedVarints(1, {4, -5, 6}))));
        function.message(4, ProtoWriter().string(1, "sizes").message(2, value));
    };
    const fs::path package = testsupport::writePackageFiles(handModel(h), {}, tmp.path() / "Hand.mlpackage");
    const auto x = MLMultiArray::fromValues({2}, MLMultiArrayDataType::float32, {-1.5f, 2.5f});
    const std::vector<float> expected{0, 2.5f};
    const fs::path out = compiled.compile(package);
    std::ifstream text(out / "model.mil");
    // The unknown length must survive as a question mark in the text, together with the three
    // values that were stored.
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(text), {}).find("[sizes = tensor<int32, [?]>([4, -5, 6])]"),
              std::string::npos);
    EXPECT_EQ(MLModel::load(out)->prediction(MLDictionaryFeatureProvider{{"x", x}})->multiArrayValue("y")->toFloats(), expected);
    // The model file alone (its weights, if any, beside it) compiles as well.
    const fs::path bare = compiled.compile(package / "Data/com.apple.CoreML/model.mlmodel");
    EXPECT_EQ(bare.filename(), "model.mlmodelc");
    EXPECT_EQ(MLModel::load(bare)->prediction(MLDictionaryFeatureProvider{{"x", x}})->multiArrayValue("y")->toFloats(), expected);
}

TEST_F(ModelPackageTest, MalformedPackagesAreRefusedWithClearErrors) {
    using K = MLModelError::Kind;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;  // writes the package below the given directory
        K kind;
        // A part of the expected description, found by substring search, so the wording around it
        // may change freely.
        const char* message;
    };
    // The model is copied into the returned function, which runs only when the case is reached.
    auto hand = [](HandModel h) {
        return [h](const fs::path& dir) { return testsupport::writePackageFiles(handModel(h), {}, dir / "M.mlpackage"); };
    };
    // Writes a complete package and then replaces its manifest. The model inside stays valid, so
    // an error can be traced to the manifest text.
    auto withManifest = [](const std::string& manifest) {
        return [manifest](const fs::path& dir) {
            const fs::path p = testsupport::writePackageFiles(handModel({}), {}, dir / "M.mlpackage");
            std::ofstream(p / "Manifest.json") << manifest;
            return p;
        };
    };
    auto bytes = [](std::vector<uint8_t> b) {
        return [b](const fs::path& dir) { return testsupport::writePackageFiles(b, {}, dir / "M.mlpackage"); };
    };
    // Stops right after the path key. Each use appends the quoted path and three closing braces:
    // for item A, for the entries and for the whole document.
    const std::string entry = R"("itemInfoEntries": {"A": {"author": "com.apple.CoreML", "description": "CoreML Model Specification", "name": "model.mlmodel", "path": )";
    HandModel v5;
    v5.version = 5;
    HandModel nn;
    nn.typeField = 500;
    HandModel pipeline;
    pipeline.typeField = 202;
    HandModel tree;
    tree.typeField = 402;
    HandModel opset;
    // Both names change together, so the block is still found and the opset itself is what gets
    // refused. The next case changes the block key alone.
    opset.opset = opset.blockKey = "CoreML42";
    HandModel block;
    block.blockKey = "CoreML7";
    HandModel dtype;
    dtype.inputDataType = 99;
    HandModel image;
    image.featureKind = 4;
    HandModel count;
    // Declares three elements but supplies two, the number the error has to mention.
    count.extraOperation = constantOp({3}, {1, 2});
    HandModel stringsForFloats;
    stringsForFloats.extraOperation = constantOp({2}, {1, 2}, 2);
    HandModel escape;
    escape.extraOperation = blobOp("@model_path/../../../outside.bin");
    HandModel notUtf8;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but the text ends there, so it is
    // invalid.
    notUtf8.shortDescription = "caf\xe9";
    HandModel missingWeights;
    // The path is a proper one inside the package, but hand passes no weights to the writer.
    missingWeights.extraOperation = blobOp("@model_path/weights/weight.bin");

    const std::vector<Case> cases{
        {"no manifest", [](const fs::path& dir) { fs::create_directories(dir / "M.mlpackage/Data"); return dir / "M.mlpackage"; },
         K::invalidModel, "Manifest.json missing"},
        {"manifest not JSON", withManifest("{not json"), K::invalidModel, "Manifest.json"},
        {"newer package format", withManifest(R"({"fileFormatVersion": "2.0.0", "rootModelIdentifier": "A", )" + entry + R"("com.apple.CoreML/model.mlmodel"}}})"),
         K::unsupportedModelType, "2.0.0"},
        {"root item absent", withManifest(R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "B", )" + entry + R"("com.apple.CoreML/model.mlmodel"}}})"),
         K::invalidModel, "root model 'B'"},
        {"root path leaving the package", withManifest(R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "A", )" + entry + R"("../../../etc/passwd"}}})"),
         K::invalidModel, "leaves the package"},
        {"root model file absent", withManifest(R"({"fileFormatVersion": "1.0.0", "rootModelIdentifier": "A", )" + entry + R"("com.apple.CoreML/other.mlmodel"}}})"),
         K::invalidModel, "missing"},
        {"not a protobuf message", bytes({0xFF, 0xFF, 0xFF}), K::invalidModel, "malformed protobuf"},
        {"no model type", bytes(ProtoWriter().varint(1, 9).data()), K::unsupportedModelType, "no model type"},
        {"neural network", hand(nn), K::unsupportedModelType, "neural network (not an ML Program)"},
        {"pipeline", hand(pipeline), K::unsupportedModelType, "unsupported model type: pipeline"},
        {"tree ensemble", hand(tree), K::unsupportedModelType, "treeEnsembleClassifier"},
        {"program of model version 5", hand(v5), K::unsupportedModelType, "version 5"},
        {"unknown opset", hand(opset), K::unsupportedModelType, "CoreML42"},
        {"no block for the opset", hand(block), K::invalidModel, "no block for its opset"},
        {"unknown tensor data type", hand(dtype), K::invalidModel, "data type 99"},
        {"image input", hand(image), K::unsupportedModelType, "image feature 'x'"},
        {"constant with too few values", hand(count), K::invalidModel, "2 values"},
        {"float values for a string constant", hand(stringsForFloats), K::invalidModel, "do not fit"},
        {"weight path leaving the package", hand(escape), K::invalidModel, "leaves the package"},
        {"weight file absent", hand(missingWeights), K::invalidModel, "weight file"},
        {"description text not UTF-8", hand(notUtf8), K::invalidModel, "not UTF-8"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A directory per case, because each case calls its package M.mlpackage.
        const fs::path dir = tmp.path() / std::to_string(n++);
        const fs::path package = c.make(dir);
        // Goes through the fixture's compile, so that a package which compiles by mistake is still
        // cleaned up.
        const auto error = errorOf([&] { compiled.compile(package); });
        // Stops the test when there was no error, since the lines below dereference it.
        ASSERT_TRUE(error) << c.name << ": compiled";
        EXPECT_EQ(error->kind(), c.kind) << c.name << ": " << error->description();
        EXPECT_NE(error->description().find(c.message), std::string::npos) << c.name << ": " << error->description();
    }
}

TEST_F(ModelPackageTest, EveryTruncationOfTheModelFileFailsCleanlyOrCompiles) {
    ModelBuilder m;
    auto& f = m.function();
    auto x = f.input("x", "fp32", {1, -1});
    f.rangeShape("x", {{1, 1}, {1, 4}});
    // The factor is a literal and not a weight constant, so the model message is complete without
    // a weight file.
    auto y = f.op("mul", {{"x", x}, {"y", lit::floats({2})}}, "fp32", {1, -1});
    f.output(f.op("softmax", {{"x", y}, {"axis", lit::i32(-1)}}, "fp32", {1, -1}, "probs"));
    const auto message = testsupport::packageModelMessage(m);
    // Covers the lengths from 0 up to one byte short of the full message, so each cut is a real
    // truncation. A prefix may still be a valid message when the cut falls between two fields,
    // which is why compiling is accepted too.
    for (std::size_t n = 0; n < message.size(); ++n) {
        // A view into message, not a copy; the package writer below gets a vector of its own.
        const std::span<const uint8_t> prefix(message.data(), n);
        try {
            // Decoding is where the bytes are read; only prefixes that decode go through the whole compilation.
            mil::printProgram(mil::decodeModel(prefix).program, false);
            const fs::path package = testsupport::writePackageFiles(std::vector<uint8_t>(prefix.begin(), prefix.end()), {},
                                                                    tmp.path() / "Cut.mlpackage");
            // An MLModelError at any of these steps is an accepted outcome. Another type of
            // exception is not caught and fails the test.
            MLModel::load(compiled.compile(package));
        } catch (const MLModelError&) {
            // refused cleanly
        }
    }
}

TEST(ModelPackagePrinter, PrintedProgramsReadBackUnchanged) {
    // The texts must already be in the printer's own layout, down to spaces and hexadecimal
    // floats, because the output is compared with them character by character. The limits are
    // deliberate to read back: 0x1.fffffep+127 is the largest fp32, 0x1p-24 the smallest positive
    // fp16, 0x1.ffcp+15 is 65504, and the uint64 is 2^64 - 1.
    const std::vector<std::string> programs{
        // Special and exact floats, big unsigned integers, escaped strings.
        "program(1.3)\n[buildInfo = dict<string, string>({{\"quote\\\"d\", \"tab\\there\"}})]\n{\n"
        "    func main<ios18>(tensor<fp32, [2]> x) {\n"
        "            tensor<fp32, [4]> c = const()[name = string(\"c\"), val = tensor<fp32, [4]>([nan, -inf, -0x0p+0, 0x1.fffffep+127])];\n"
        "            tensor<fp16, [2]> h = const()[val = tensor<fp16, [2]>([0x1p-24, 0x1.ffcp+15])];\n"
        "            uint64 u = const()[val = uint64(18446744073709551615)];\n"
        "            tensor<fp32, [2]> y = relu(x = x)[name = string(\"a\\\\b\\nc\")];\n"
        "        } -> (y);\n}\n",
        // Old scalar style, control-flow blocks and empty groups.
        "program(1.0)\n{\n"
        "    func main<ios16>(tensor<bool, []> p, tensor<fp32, [4]> v) {\n"
        "            tensor<fp32, [4]> r = cond(pred = p) {\n"
        "                tensor<fp32, [4]> a = add(x = v, y = v);\n"
        "            } -> (a) {\n"
        "                tensor<fp32, [4]> m = mul(x = v, y = tensor<fp32, []>(0x1.8p+1));\n"
        "            } -> (m);\n"
        "            tensor<fp32, [4]> s = concat(axis = tensor<int32, []>(0), values = (r))[name = tensor<string, []>(\"s\")];\n"
        "        } -> (s);\n}\n",
    };
    for (const auto& text : programs) {
        // True when the text begins with program(1.0). The style is passed to the printer
        // explicitly: scalars are then written as tensor<int32, []>(0) and not as int32(0), and
        // the wrong choice would break the comparison.
        const bool oldStyle = text.rfind("program(1.0)", 0) == 0;
        const std::string once = mil::printProgram(mil::parseProgram(text), oldStyle);
        EXPECT_EQ(once, text);
        // Prints the printed text once more. Should the check above fail, this one still tells
        // whether the printer's own output is stable.
        EXPECT_EQ(mil::printProgram(mil::parseProgram(once), oldStyle), once);
    }
}
