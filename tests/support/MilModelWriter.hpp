#pragma once

// Writes small ML Program model directories (.mlmodelc) for tests:
// model.mil from a builder, weights/weight.bin through the runtime's blob
// writer, an empty coremldata.bin and a metadata.json.
//
//   testsupport::ModelBuilder model;
//   auto& f = model.function();                       // "main", ios18
//   auto x = f.input("audio_signal", "fp32", {1, 4});
//   auto w = f.constant("fp32", {2, 4}, {1, 0, 0, 0, 0, 1, 0, 0});
//   auto y = f.op("linear", {{"x", x}, {"weight", w}}, "fp32", {1, 2});
//   f.output(f.op("softmax", {{"x", y}, {"axis", lit::i32(-1)}}, "fp32", {1, 2}, "probs"));
//   auto dir = model.write(tmp.path() / "Model.mlmodelc");

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tests/support/TemporaryDirectory.hpp"

namespace testsupport {

/// A value of a program under construction: its name, dtype and shape
/// (-1 for a flexible dimension).
struct Var {
    std::string name;
    std::string dtype;
    std::vector<int64_t> shape;
};

/// An inline literal argument (rendered in the model's scalar style).
struct Lit {
    std::string dtype;
    std::vector<int64_t> shape;      // empty: scalar
    std::vector<double> values;
    std::vector<std::string> strings;
    std::string blobText;            // a BLOBFILE(...) value, when set
    std::string render(bool oldStyle) const;
};

namespace lit {
Lit i32(int64_t v);
Lit f32(double v);
Lit f16(double v);
Lit boolean(bool v);
Lit str(const std::string& v);
Lit ints(const std::vector<int64_t>& v);
Lit floats(const std::vector<double>& v, const std::string& dtype = "fp32");
Lit bools(const std::vector<bool>& v);
/// A tensor literal of any dtype and shape (row-major values).
Lit tensor(const std::string& dtype, const std::vector<int64_t>& shape, const std::vector<double>& values);
}  // namespace lit

/// An op argument: a variable, a literal or a tuple of variables.
struct Arg {
    Arg(Var v) : value(std::move(v)) {}                     // NOLINT
    Arg(Lit l) : value(std::move(l)) {}                     // NOLINT
    Arg(std::vector<Var> vs) : value(std::move(vs)) {}      // NOLINT
    std::variant<Var, Lit, std::vector<Var>> value;
};

using Args = std::vector<std::pair<std::string, Arg>>;

/// The value an optional array input takes when omitted, with the type the
/// description stores it as.
struct DefaultValue {
    enum class Kind { int32, float32, float64 };
    Kind kind = Kind::float32;
    double value = 0;
};

/// The classes of a classify op: strings or int64 labels.
using ClassList = std::variant<std::vector<std::string>, std::vector<int64_t>>;

class ModelBuilder;

class FunctionBuilder {
public:
    /// A function input (shape dims of -1 are flexible).
    Var input(const std::string& name, const std::string& dtype, std::vector<int64_t> shape);
    /// A state input (state<tensor<dtype, shape>>).
    Var state(const std::string& name, const std::string& dtype, std::vector<int64_t> shape);
    /// Flexible-shape constraints of an input: per-dimension [lower, upper] (upper -1 = unbounded)...
    void rangeShape(const std::string& input, std::vector<std::pair<int64_t, int64_t>> ranges,
                    std::optional<std::vector<int64_t>> defaultShape = std::nullopt);
    /// ... or a list of allowed shapes (the first is the default).
    void enumeratedShapes(const std::string& input, std::vector<std::vector<int64_t>> shapes);

    /// A `const` op. Constants of 10 elements or more go to weight.bin
    /// (unless `inlineData`); `values` are row-major, integers for integer types.
    Var constant(const std::string& dtype, std::vector<int64_t> shape, std::vector<double> values,
                 const std::string& name = {}, bool inlineData = false);
    /// A BLOBFILE literal argument (for constexpr ops that take their data inline).
    Lit blob(const std::string& dtype, std::vector<int64_t> shape, const std::vector<double>& values);

    /// An op with one result.
    Var op(const std::string& type, const Args& args, const std::string& dtype, std::vector<int64_t> shape,
           const std::string& name = {});
    /// An op with several results (name, dtype, shape each).
    std::vector<Var> ops(const std::string& type, const Args& args, const std::vector<Var>& results);
    /// An op without results (write_state).
    void call(const std::string& type, const Args& args);
    /// An op written with its parameters as attributes (old constexpr style).
    Var opWithAttributes(const std::string& type, const std::vector<std::pair<std::string, Lit>>& attributes,
                         const std::string& dtype, std::vector<int64_t> shape, const std::string& name = {});

    /// A classify op over `probabilities`; its two results (the predicted
    /// class and the class -> probability dictionary) become the function's
    /// last outputs and the description's classifier outputs.
    std::pair<Var, Var> classify(const Var& probabilities, const ClassList& classes, const std::string& labelName,
                                 const std::string& probabilitiesName);
    /// Describes an input or output as another feature kind than an array:
    /// "Int64", "Double", "String" or "Image".
    void featureKind(const std::string& name, const std::string& kind);
    /// Marks an input optional, with or without a default value.
    void optionalInput(const std::string& input, std::optional<DefaultValue> value);

    void output(const Var& v);
    /// A raw statement line (for malformed-input tests).
    void raw(const std::string& line);

    const std::string& name() const { return name_; }

private:
    friend class ModelBuilder;
    friend class PackageWriter;
    FunctionBuilder(ModelBuilder& model, std::string name, std::string opset)
        : model_(model), name_(std::move(name)), opset_(std::move(opset)) {}
    std::string fresh(const std::string& prefix);
    std::string argText(const Args& args) const;

    ModelBuilder& model_;
    std::string name_;
    std::string opset_;
    std::vector<std::pair<Var, bool>> params_;  // (var, isState), declaration order
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> ranges_;
    std::map<std::string, std::vector<int64_t>> defaults_;
    std::map<std::string, std::vector<std::vector<int64_t>>> enumerated_;
    std::vector<std::string> statements_;
    std::vector<Var> outputs_;
    std::map<std::string, std::string> kinds_;
    std::map<std::string, std::optional<DefaultValue>> optional_;
    struct Classifier {
        std::string label, probabilities;
        bool int64Labels = false;
    };
    std::optional<Classifier> classifier_;
    int counter_ = 0;
};

class ModelBuilder {
public:
    ModelBuilder();
    ~ModelBuilder();
    ModelBuilder(const ModelBuilder&) = delete;
    ModelBuilder& operator=(const ModelBuilder&) = delete;

    /// The function of that name (made on first use; "main" by default).
    FunctionBuilder& function(const std::string& name = "main", const std::string& opset = "ios18");
    void setDefaultFunction(const std::string& name) { defaultFunction_ = name; }

    void setAuthor(const std::string& v) { author_ = v; }
    void setShortDescription(const std::string& v) { shortDescription_ = v; }
    void setVersionString(const std::string& v) { version_ = v; }
    void setLicense(const std::string& v) { license_ = v; }
    void setUserDefined(const std::string& key, const std::string& value) { userDefined_[key] = value; }
    /// Writes metadata.json (default true).
    void setWriteMetadata(bool write) { writeMetadata_ = write; }
    /// Old scalar style (tensor<int32, []>(1)) and program(1.0) instead of the new one.
    void setOldScalarStyle(bool old) { oldStyle_ = old; }

    /// The model.mil text.
    std::string milText() const;
    /// Writes the directory (created, or replaced when present) and returns it.
    std::filesystem::path write(const std::filesystem::path& directory) const;

    bool oldStyle() const { return oldStyle_; }
    /// The weights/weight.bin bytes (empty when no constant went there).
    std::vector<uint8_t> weightBytes() const;
    /// Appends a blob and returns its offset (used by FunctionBuilder).
    uint64_t appendBlob(const std::string& dtype, const std::vector<double>& values);

private:
    friend class PackageWriter;
    std::string metadataJson() const;

    struct Blobs;
    std::unique_ptr<Blobs> blobs_;
    std::vector<std::unique_ptr<FunctionBuilder>> functions_;
    std::string defaultFunction_;
    std::optional<std::string> author_, shortDescription_, version_, license_;
    std::map<std::string, std::string> userDefined_;
    bool writeMetadata_ = true;
    bool oldStyle_ = false;
};

/// An input whose dimensions of -1 are flexible (1 to unbounded) and the others fixed.
inline Var flexibleInput(FunctionBuilder& f, const std::string& name, const std::string& dtype,
                         std::vector<int64_t> shape) {
    Var v = f.input(name, dtype, shape);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t dim : shape) ranges.emplace_back(dim == -1 ? std::pair<int64_t, int64_t>{1, -1}
                                                            : std::pair<int64_t, int64_t>{dim, dim});
    f.rangeShape(name, ranges);
    return v;
}

/// Model tests make their directories with the shared fixture.
using velmora::testsupport::TemporaryDirectory;

}  // namespace testsupport
