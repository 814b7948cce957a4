/*
 * Builds small ML Program models in memory and writes them out as compiled model directories. Each
 * op or constant added to a function is turned into a finished text line at once, so the order of
 * calls is the order of the statements, while inputs, shape limits and outputs are kept as data
 * until the program text and the JSON description are made from them. Functions share their
 * model's weight blob writer and its scalar style. Because lines are rendered when they are added,
 * the style has to be chosen before the first op, or the text would mix both styles.
 */
#include "tests/support/MilModelWriter.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/mil/DType.hpp"
#include "platform/coreml/mil/ModelProto.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "platform/dsp/Float16.hpp"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Rounds to the precision of the dtype before printing, so the text holds exactly the value the
// model will use. Hexadecimal floats lose nothing: 0.1 as fp32 prints as 0x1.99999ap-4, while as
// fp64 it keeps all its digits. NaN and infinities are written as words.
std::string hexFloat(double v, const std::string& dtype) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    double rounded = static_cast<float>(v);
    if (dtype == "fp16") rounded = platform::dsp::roundToHalf(static_cast<float>(v));
    if (dtype == "fp64") rounded = v;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", rounded);
    return buffer;
}

bool isFloatType(const std::string& dtype) { return dtype == "fp16" || dtype == "fp32" || dtype == "fp64" || dtype == "bf16"; }

// Integers arrive as doubles, so they are exact up to 2^53 in magnitude, and a fraction is cut
// towards zero: -1.9 becomes -1.
std::string scalarText(double v, const std::string& dtype) {
    if (dtype == "bool") return v != 0 ? "true" : "false";
    if (isFloatType(dtype)) return hexFloat(v, dtype);
    return std::to_string(static_cast<int64_t>(v));
}

// A scalar is the bare dtype in the new style (int32) and an empty-shaped tensor in the old one
// (tensor<int32, []>). A negative dimension prints as a question mark, so fp32 with {1, -1} gives
// tensor<fp32, [1, ?]>.
std::string typeText(const std::string& dtype, const std::vector<int64_t>& shape, bool oldStyle) {
    if (shape.empty() && !oldStyle) return dtype;
    std::string t = "tensor<" + dtype + ", [";
    for (std::size_t i = 0; i < shape.size(); ++i) t += (i ? ", " : "") + (shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
    return t + "]>";
}

// Quotes and backslashes get a backslash in front, since they would otherwise end or alter the
// literal. Other bytes are copied as they are.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

/// Nested row-major array text of `values` for `shape`.
std::string arrayText(const std::vector<int64_t>& shape, std::size_t dim, std::size_t& next,
                      const std::function<std::string(std::size_t)>& element) {
    // `next` is shared by all levels of the recursion and moves on once per leaf, which yields
    // row-major order: shape {2, 3} takes elements 0 to 2 for the first row and 3 to 5 for the
    // second. A dimension of 0 prints [] and uses no element.
    if (dim == shape.size()) return element(next++);
    std::string t = "[";
    for (int64_t i = 0; i < shape[dim]; ++i) t += (i ? ", " : "") + arrayText(shape, dim + 1, next, element);
    return t + "]";
}

// An empty shape gives 1, so a scalar needs exactly one value. A shape such as {4, -1} gives -4,
// which no value count can equal, so constants need concrete dimensions.
int64_t countOf(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
}

// Prints negative dimensions as numbers, unlike `typeText`. A caller that needs a concrete shape
// has to replace them first, as `metadataJson` does.
std::string shapeJson(const std::vector<int64_t>& shape) {
    std::string t = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) t += (i ? ", " : "") + std::to_string(shape[i]);
    return t + "]";
}

// A dtype without a branch of its own, int32 included, is described as Int32.
std::string dataTypeName(const std::string& dtype) {
    if (dtype == "fp32") return "Float32";
    if (dtype == "fp16") return "Float16";
    if (dtype == "fp64") return "Double";
    if (dtype == "int8") return "Int8";
    return "Int32";
}

}  // namespace

// A blob reference takes precedence over inline values, which `blob` leaves empty. Otherwise the
// element text comes from `strings` or `values` depending on the dtype. The checked `at` throws
// when a literal holds fewer elements than its shape asks for.
std::string Lit::render(bool oldStyle) const {
    const std::string type = typeText(dtype, shape, oldStyle);
    if (!blobText.empty()) return type + "(" + blobText + ")";
    if (dtype == "string") {
        if (shape.empty()) return type + "(" + quoted(strings.at(0)) + ")";
        std::size_t next = 0;
        return type + "(" + arrayText(shape, 0, next, [&](std::size_t i) { return quoted(strings.at(i)); }) + ")";
    }
    if (shape.empty()) return type + "(" + scalarText(values.at(0), dtype) + ")";
    std::size_t next = 0;
    return type + "(" + arrayText(shape, 0, next, [&](std::size_t i) { return scalarText(values.at(i), dtype); }) + ")";
}

namespace lit {
// The initializers follow the member order of Lit: dtype, shape, values, strings, blobText. The
// empty shape is what makes these literals scalars.
Lit i32(int64_t v) { return Lit{"int32", {}, {static_cast<double>(v)}, {}, {}}; }
Lit f32(double v) { return Lit{"fp32", {}, {v}, {}, {}}; }
Lit f16(double v) { return Lit{"fp16", {}, {v}, {}, {}}; }
Lit boolean(bool v) { return Lit{"bool", {}, {v ? 1.0 : 0.0}, {}, {}}; }
Lit str(const std::string& v) { return Lit{"string", {}, {}, {v}, {}}; }
// The length becomes the shape, so a single element still gives a tensor of shape [1] and not a
// scalar.
Lit ints(const std::vector<int64_t>& v) {
    return Lit{"int32", {static_cast<int64_t>(v.size())}, std::vector<double>(v.begin(), v.end()), {}, {}};
}
Lit floats(const std::vector<double>& v, const std::string& dtype) {
    return Lit{dtype, {static_cast<int64_t>(v.size())}, v, {}, {}};
}
Lit bools(const std::vector<bool>& v) {
    std::vector<double> d;
    for (bool b : v) d.push_back(b ? 1 : 0);
    return Lit{"bool", {static_cast<int64_t>(v.size())}, d, {}, {}};
}
Lit tensor(const std::string& dtype, const std::vector<int64_t>& shape, const std::vector<double>& values) {
    // Checked here because rendering would notice too few values only later and would leave
    // surplus ones out silently.
    if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("lit::tensor: value count");
    return Lit{dtype, shape, values, {}, {}};
}
}  // namespace lit

// ---------------------------------------------------------------- FunctionBuilder

std::string FunctionBuilder::fresh(const std::string& prefix) { return prefix + "_" + std::to_string(counter_++); }

Var FunctionBuilder::input(const std::string& name, const std::string& dtype, std::vector<int64_t> shape) {
    Var v{name, dtype, std::move(shape)};
    // The flag tells inputs from states in the one shared list. `milText` sorts a copy of it by
    // name, while the JSON description keeps the order of declaration.
    params_.emplace_back(v, false);
    return v;
}

Var FunctionBuilder::state(const std::string& name, const std::string& dtype, std::vector<int64_t> shape) {
    Var v{name, dtype, std::move(shape)};
    // The true flag makes `milText` wrap the type in state<...> and `metadataJson` list it under
    // the state schema.
    params_.emplace_back(v, true);
    return v;
}

void FunctionBuilder::rangeShape(const std::string& input, std::vector<std::pair<int64_t, int64_t>> ranges,
                                 std::optional<std::vector<int64_t>> defaultShape) {
    // Without an explicit default the lower bounds are used: ranges {1, -1} and {80, 80} give the
    // default shape {1, 80}. They are collected before `ranges` is moved away.
    std::vector<int64_t> d;
    for (const auto& r : ranges) d.push_back(r.first);
    defaults_[input] = defaultShape ? *defaultShape : d;
    ranges_[input] = std::move(ranges);
}

void FunctionBuilder::enumeratedShapes(const std::string& input, std::vector<std::vector<int64_t>> shapes) {
    // Copies the first shape before the list is moved. An empty list throws here.
    defaults_[input] = shapes.at(0);
    enumerated_[input] = std::move(shapes);
}

std::string FunctionBuilder::argText(const Args& args) const {
    Args sorted = args;
    // Arguments are written in name order, so the order in which a caller lists them does not
    // affect the text: y = b, x = a comes out as "x = a, y = b". The sort works on a copy.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string t;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        t += (i ? ", " : "") + sorted[i].first + " = ";
        const auto& value = sorted[i].second.value;
        if (auto* v = std::get_if<Var>(&value)) {
            t += v->name;
        } else if (auto* l = std::get_if<Lit>(&value)) {
            t += l->render(model_.oldStyle());
        } else {
            const auto& list = std::get<std::vector<Var>>(value);
            t += "(";
            for (std::size_t k = 0; k < list.size(); ++k) t += (k ? ", " : "") + list[k].name;
            t += ")";
        }
    }
    return t;
}

Lit FunctionBuilder::blob(const std::string& dtype, std::vector<int64_t> shape, const std::vector<double>& values) {
    if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("blob: value count does not match shape");
    // The data joins the model's weight file right away, because the returned offset is written
    // into the literal's text. The literal therefore belongs to this model and cannot be reused in
    // another one.
    const uint64_t offset = model_.appendBlob(dtype, values);
    Lit l{dtype, std::move(shape), {}, {}, {}};
    // Path and offset are themselves typed literals in the model's scalar style. The path must
    // agree with the place where `write` stores the weights.
    l.blobText = "BLOBFILE(path = " + Lit{"string", {}, {}, {"@model_path/weights/weight.bin"}, {}}.render(model_.oldStyle()) +
                 ", offset = " + Lit{"uint64", {}, {static_cast<double>(offset)}, {}, {}}.render(model_.oldStyle()) + ")";
    return l;
}

Var FunctionBuilder::constant(const std::string& dtype, std::vector<int64_t> shape, std::vector<double> values,
                              const std::string& name, bool inlineData) {
    if (countOf(shape) != static_cast<int64_t>(values.size())) throw std::invalid_argument("constant: value count does not match shape");
    // `shape` is copied, not moved, because the literal and the type text below still need it.
    Var v{name.empty() ? fresh("const") : name, dtype, shape};
    const auto parsed = coreml::mil::parseDType(dtype);
    const bool blobbable = parsed && coreml::mil::blobCode(*parsed).has_value();
    // Nine values stay inline and ten go to the weight file, unless the caller asks for inline
    // data or the dtype has no blob code. Only one branch runs, so moving `values` in the other
    // one does not affect the blob.
    Lit l = (!inlineData && blobbable && values.size() >= 10) ? blob(dtype, shape, values)
                                                              : Lit{dtype, shape, std::move(values), {}, {}};
    const std::string nameAttr = Lit{"string", {}, {}, {v.name}, {}}.render(model_.oldStyle());
    statements_.push_back(typeText(dtype, shape, model_.oldStyle()) + " " + v.name + " = const()[name = " + nameAttr +
                          ", val = " + l.render(model_.oldStyle()) + "];");
    return v;
}

Var FunctionBuilder::op(const std::string& type, const Args& args, const std::string& dtype, std::vector<int64_t> shape,
                        const std::string& name) {
    // Generated names draw on one counter per function, whatever their prefix. In a new function
    // an unnamed op gets the result var_0 and the op name op_1, so the numbers of results are not
    // consecutive.
    Var v{name.empty() ? fresh("var") : name, dtype, std::move(shape)};
    ops(type, args, {v});
    return v;
}

std::vector<Var> FunctionBuilder::ops(const std::string& type, const Args& args, const std::vector<Var>& results) {
    std::string t;
    for (std::size_t i = 0; i < results.size(); ++i)
        t += (i ? ", " : "") + typeText(results[i].dtype, results[i].shape, model_.oldStyle()) + " " + results[i].name;
    const std::string opName = Lit{"string", {}, {}, {fresh("op")}, {}}.render(model_.oldStyle());
    // For an op with one result named probs this gives, for example, tensor<fp32, [1, 2]> probs =
    // softmax(axis = int32(-1), x = var_1)[name = string("op_3")]; and without results the line
    // starts at the op type.
    statements_.push_back(t + (t.empty() ? "" : " = ") + type + "(" + argText(args) + ")[name = " + opName + "];");
    return results;
}

void FunctionBuilder::call(const std::string& type, const Args& args) { ops(type, args, {}); }

// The parentheses stay empty and the parameters move into the brackets. The generated op name is
// sorted in among them, so axis and scale come out as axis, name, scale.
Var FunctionBuilder::opWithAttributes(const std::string& type, const std::vector<std::pair<std::string, Lit>>& attributes,
                                      const std::string& dtype, std::vector<int64_t> shape, const std::string& name) {
    Var v{name.empty() ? fresh("var") : name, dtype, std::move(shape)};
    auto sorted = attributes;
    sorted.emplace_back("name", Lit{"string", {}, {}, {fresh("op")}, {}});
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string attrs;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        attrs += (i ? ", " : "") + sorted[i].first + " = " + sorted[i].second.render(model_.oldStyle());
    statements_.push_back(typeText(dtype, v.shape, model_.oldStyle()) + " " + v.name + " = " + type + "()[" + attrs + "];");
    return v;
}

std::pair<Var, Var> FunctionBuilder::classify(const Var& probabilities, const ClassList& classes,
                                              const std::string& labelName, const std::string& probabilitiesName) {
    const bool int64Labels = std::holds_alternative<std::vector<int64_t>>(classes);
    const bool old = model_.oldStyle();
    const std::string key = int64Labels ? "int64" : "string";
    const std::string keyType = typeText(key, {}, old);
    std::string list;
    std::size_t count = 0;
    if (int64Labels) {
        // `count` serves twice: it decides whether a separator is needed, and at the end it is the
        // list length written into the type.
        for (int64_t c : std::get<std::vector<int64_t>>(classes)) list += (count++ ? ", " : "") + std::to_string(c);
    } else {
        for (const auto& c : std::get<std::vector<std::string>>(classes)) list += (count++ ? ", " : "") + quoted(c);
    }
    const std::string opName = Lit{"string", {}, {}, {fresh("op")}, {}}.render(old);
    // With string classes a and b the line reads string label, dict<string, fp64> probs =
    // classify(classes = list<string, 2>(["a", "b"]), ...), where label and probs are the given
    // names.
    statements_.push_back(keyType + " " + labelName + ", dict<" + keyType + ", " + typeText("fp64", {}, old) + "> " +
                          probabilitiesName + " = classify(classes = list<" + keyType + ", " + std::to_string(count) + ">([" +
                          list + "]), probabilities = " + probabilities.name + ")[name = " + opName + "];");
    // `metadataJson` finds the two classifier outputs by these names. A second call would replace
    // the entry, so a function should have one classify op.
    classifier_ = Classifier{labelName, probabilitiesName, int64Labels};
    Var label{labelName, key, {}};
    Var probs{probabilitiesName, "fp64", {}};
    // Both results become outputs at once, so outputs that should come before them must be added
    // before this call.
    outputs_.push_back(label);
    outputs_.push_back(probs);
    return {label, probs};
}

// For the two outputs of `classify`, the kind derived from the classifier overrides the one set
// here.
void FunctionBuilder::featureKind(const std::string& name, const std::string& kind) { kinds_[name] = kind; }

// The entry alone makes the input optional, even when it holds no default value. It also makes
// `write` produce a full coremldata.bin.
void FunctionBuilder::optionalInput(const std::string& input, std::optional<DefaultValue> value) { optional_[input] = value; }

void FunctionBuilder::output(const Var& v) { outputs_.push_back(v); }
// The line goes in among the other statements at this point, without any check or added
// punctuation, so the caller supplies the semicolon.
void FunctionBuilder::raw(const std::string& line) { statements_.push_back(line); }

// ---------------------------------------------------------------- ModelBuilder

struct ModelBuilder::Blobs {
    coreml::mil::BlobWriter writer;
};

ModelBuilder::ModelBuilder() : blobs_(std::make_unique<Blobs>()) {}
// Defined here because deleting `blobs_` needs the complete Blobs type, which the header only
// declares.
ModelBuilder::~ModelBuilder() = default;

FunctionBuilder& ModelBuilder::function(const std::string& name, const std::string& opset) {
    for (auto& f : functions_)
        if (f->name() == name) return *f;
    // Held by pointer so that references already returned stay valid when the vector grows. The
    // constructor is private to friends, which rules out std::make_unique. For a name that exists
    // already, `opset` is ignored.
    functions_.push_back(std::unique_ptr<FunctionBuilder>(new FunctionBuilder(*this, name, opset)));
    return *functions_.back();
}

// All functions of the model append to the same writer, so offsets are unique across the whole
// weight file.
uint64_t ModelBuilder::appendBlob(const std::string& dtype, const std::vector<double>& values) {
    const auto parsed = coreml::mil::parseDType(dtype);
    if (!parsed) throw std::invalid_argument("unknown dtype " + dtype);
    return blobs_->writer.appendValues(*parsed, values);
}

std::vector<uint8_t> ModelBuilder::weightBytes() const {
    return blobs_->writer.empty() ? std::vector<uint8_t>{} : blobs_->writer.bytes();
}

std::string ModelBuilder::milText() const {
    std::ostringstream out;
    out << (oldStyle_ ? "program(1.0)\n" : "program(1.3)\n");
    out << (oldStyle_ ? "[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremltools-version\", \"8.1\"}})]\n"
                      : "[buildInfo = dict<string, string>({{\"coremlc-version\", \"3520.5.1\"}})]\n");
    out << "{\n";
    for (const auto& f : functions_) {
        // Sorts a copy so that `params_` keeps its declaration order for the JSON description.
        auto params = f->params_;
        std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
        out << "    func " << f->name_ << "<" << f->opset_ << ">(";
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& [v, isState] = params[i];
            const std::string t = typeText(v.dtype, v.shape, oldStyle_);
            // The type inside state<...> is rendered in the new style even when the model uses the
            // old one.
            out << (i ? ", " : "") << (isState ? "state<" + typeText(v.dtype, v.shape, false) + ">" : t) << " " << v.name;
        }
        out << ")";
        // Defaults exist once an input has ranges or enumerated shapes. An input that merely has a
        // dimension of -1 gets no flexible shape attribute.
        if (!f->defaults_.empty()) {
            std::string defaults, second;
            bool first = true;
            for (const auto& [name, shape] : f->defaults_) {
                defaults += std::string(first ? "" : ", ") + "{\"" + name + "\", " + shapeJson(shape) + "}";
                first = false;
            }
            // One form is chosen for the whole function: as soon as one input has ranges,
            // enumerated shapes are not printed. Use a single kind of constraint per function.
            if (!f->ranges_.empty()) {
                first = true;
                for (const auto& [name, ranges] : f->ranges_) {
                    std::string r = "[";
                    for (std::size_t i = 0; i < ranges.size(); ++i)
                        r += (i ? ", " : "") + std::string("[") + std::to_string(ranges[i].first) + ", " + std::to_string(ranges[i].second) + "]";
                    second += std::string(first ? "" : ", ") + "{\"" + name + "\", " + r + "]}";
                    first = false;
                }
                out << " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
                       "dict<string, list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {"
                    << defaults << "}), (\"RangeDims\", {" << second << "})))]";
            } else {
                // One combination per enumerated index (inputs enumerated together).
                std::size_t combos = 0;
                // The longest list sets the number of combinations, and a shorter list repeats its
                // last shape: with three shapes for one input and one for another, the single
                // shape appears in all three.
                for (const auto& [name, shapes] : f->enumerated_) combos = std::max(combos, shapes.size());
                for (std::size_t c = 0; c < combos; ++c) {
                    std::string entry;
                    bool firstInput = true;
                    for (const auto& [name, shapes] : f->enumerated_) {
                        entry += std::string(firstInput ? "" : ", ") + "{\"" + name + "\", " + shapeJson(shapes[std::min(c, shapes.size() - 1)]) + "}";
                        firstInput = false;
                    }
                    char key[16];
                    // Gives each combination a distinct key of eight hexadecimal digits: 00001000,
                    // 00001001 and so on.
                    std::snprintf(key, sizeof key, "%08zx", c + 0x1000);
                    second += std::string(c ? ", " : "") + "{\"" + key + "\", {" + entry + "}}";
                }
                out << " [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, "
                       "dict<string, dict<string, tensor<int32, [?]>>>>>(((\"DefaultShapes\", {"
                    << defaults << "}), (\"EnumeratedShapes\", {" << second << "})))]";
            }
        }
        out << " {\n";
        for (const auto& s : f->statements_) out << "            " << s << "\n";
        out << "        } -> (";
        for (std::size_t i = 0; i < f->outputs_.size(); ++i) out << (i ? ", " : "") << f->outputs_[i].name;
        out << ");\n";
    }
    out << "}\n";
    return out.str();
}

std::string ModelBuilder::metadataJson() const {
    using Json = nlohmann::ordered_json;
    // Describes one input, output or state. A kind other than an array is settled first and
    // returns early, without data type or shape.
    auto feature = [](const Var& v, const FunctionBuilder& f, bool isState) {
        Json j;
        j["name"] = v.name;
        std::string kind;
        if (auto it = f.kinds_.find(v.name); it != f.kinds_.end()) kind = it->second;
        if (f.classifier_ && v.name == f.classifier_->label) kind = f.classifier_->int64Labels ? "Int64" : "String";
        if (f.classifier_ && v.name == f.classifier_->probabilities) kind = "Dictionary";
        if (!kind.empty()) {
            j["type"] = kind;
            if (kind == "Dictionary") {
                // The key type is read from the classifier, so the Dictionary kind may come only
                // from `classify` and not from `featureKind`.
                const std::string key = f.classifier_->int64Labels ? "Int64" : "String";
                j["keyType"] = key;
                // The escaped bytes are the UTF-8 form of a right arrow.
                j["formattedType"] = "Dictionary (" + key + " \xE2\x86\x92 Double)";
            } else {
                j["formattedType"] = kind;
            }
            j["shortDescription"] = "";
            j["isOptional"] = f.optional_.count(v.name) ? "1" : "0";
            return j;
        }
        j["type"] = isState ? "State" : "MultiArray";
        j["dataType"] = dataTypeName(v.dtype);
        std::vector<int64_t> shape = v.shape;
        // The description needs a concrete shape, so the declared default wins and a dimension
        // still negative becomes 1: {1, -1} without a default is described as [1, 1].
        if (auto it = f.defaults_.find(v.name); it != f.defaults_.end()) shape = it->second;
        for (auto& d : shape)
            if (d < 0) d = 1;
        j["shape"] = shapeJson(shape);
        j["shortDescription"] = "";
        j["isOptional"] = f.optional_.count(v.name) ? "1" : "0";
        if (!isState) {
            // A flexible dimension without declared bounds ranges from 1 up, unbounded.
            std::vector<std::pair<int64_t, int64_t>> implicitRanges;
            const bool flexible = std::any_of(v.shape.begin(), v.shape.end(), [](int64_t d) { return d < 0; });
            // A fixed dimension becomes a range of equal ends and a flexible one starts at 1
            // without upper limit: {4, -1} gives [[4, 4], [1, -1]]. This is used when the feature
            // has neither ranges nor enumerated shapes, which includes flexible outputs.
            for (int64_t d : v.shape) implicitRanges.emplace_back(d < 0 ? 1 : d, d < 0 ? -1 : d);
            const bool enumerated = f.enumerated_.count(v.name) > 0;
            const bool ranged = f.ranges_.count(v.name) > 0 || (flexible && !enumerated);
            j["hasShapeFlexibility"] = ranged || enumerated ? "1" : "0";
            if (ranged) {
                std::string r = "[";
                const auto& ranges = f.ranges_.count(v.name) ? f.ranges_.at(v.name) : implicitRanges;
                for (std::size_t i = 0; i < ranges.size(); ++i)
                    r += (i ? ", " : "") + std::string("[") + std::to_string(ranges[i].first) + ", " + std::to_string(ranges[i].second) + "]";
                j["shapeRange"] = r + "]";
            }
            if (enumerated) {
                std::string e = "[";
                const auto& shapes = f.enumerated_.at(v.name);
                for (std::size_t i = 0; i < shapes.size(); ++i) e += (i ? ", " : "") + shapeJson(shapes[i]);
                j["enumeratedShapes"] = e + "]";
            }
        }
        return j;
    };
    // Fills either the top-level object or the entry of one function, so both have the same
    // layout.
    auto schemas = [&](const FunctionBuilder& f, Json& into) {
        Json inputs = Json::array(), states = Json::array(), outputs = Json::array();
        for (const auto& [v, isState] : f.params_) (isState ? states : inputs).push_back(feature(v, f, isState));
        for (const auto& v : f.outputs_) outputs.push_back(feature(v, f, false));
        into["inputSchema"] = inputs;
        into["outputSchema"] = outputs;
        into["stateSchema"] = states;
        if (f.classifier_) {
            into["predictedFeatureName"] = f.classifier_->label;
            into["predictedProbabilitiesName"] = f.classifier_->probabilities;
        }
    };
    Json m;
    m["metadataOutputVersion"] = "3.0";
    m["specificationVersion"] = oldStyle_ ? 7 : 9;
    m["modelType"] = {{"name", "MLModelType_mlProgram"}};
    if (shortDescription_) m["shortDescription"] = *shortDescription_;
    if (author_) m["author"] = *author_;
    if (license_) m["license"] = *license_;
    if (version_) m["versionString"] = *version_;
    // Without an explicit choice the function made first is the default. A chosen name has to
    // match an existing function, or the top level gets no schemas.
    const std::string defaultName = !defaultFunction_.empty() ? defaultFunction_ : (functions_.empty() ? "main" : functions_[0]->name_);
    for (const auto& f : functions_)
        if (f->name_ == defaultName) schemas(*f, m);
    // With several functions each gets its own entry, so the default function's schemas appear
    // here as well as at the top level.
    if (functions_.size() > 1) {
        Json fs = Json::array();
        for (const auto& f : functions_) {
            Json j;
            j["name"] = f->name_;
            schemas(*f, j);
            fs.push_back(j);
        }
        m["functions"] = fs;
        m["defaultFunctionName"] = defaultName;
    }
    Json user = Json::object();
    for (const auto& [k, v] : userDefined_) user[k] = v;
    m["userDefinedMetadata"] = user;
    m["isUpdatable"] = "0";
    m["method"] = "predict";
    // The description is an array holding one object, not the bare object.
    return Json::array({m}).dump(2);
}

fs::path ModelBuilder::write(const fs::path& directory) const {
    std::error_code ec;
    // Deletes everything already under `directory`, so it must be a path meant for this model
    // alone. The error code keeps this call from throwing, while creating the directories below
    // does throw on failure.
    fs::remove_all(directory, ec);
    fs::create_directories(directory / "weights");
    {
        // Binary mode keeps line endings the same on every platform. The inner scope closes the
        // file before the next one is written.
        std::ofstream mil(directory / "model.mil", std::ios::binary);
        mil << milText();
    }
    {
        // The serialized description, where metadata.json cannot say everything
        // (default values of optional inputs); else an empty marker.
        std::ofstream data(directory / "coremldata.bin", std::ios::binary);
        const bool defaults = std::any_of(functions_.begin(), functions_.end(), [](const auto& f) { return !f->optional_.empty(); });
        if (defaults) {
            const auto bytes = coreml::mil::encodeCompiledData(packageDescriptionMessage(*this), oldStyle_ ? 7 : 9,
                                                               functions_.size());
            data.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // Written only when a constant or blob literal went there. The offsets in the program text
    // refer to this file, so it has to come from the same writer.
    if (!blobs_->writer.empty()) blobs_->writer.write(directory / "weights" / "weight.bin");
    if (writeMetadata_) {
        std::ofstream meta(directory / "metadata.json", std::ios::binary);
        meta << metadataJson();
    }
    return directory;
}

}  // namespace testsupport
