/*
 * Serialises a ModelBuilder into CoreML's protobuf form and lays the result out on disk as a
 * package directory. The program half is parsed back from the builder's MIL text and walked
 * recursively, from function to block to operation to value and type, while the description half
 * is read straight from the builders' own members. Messages are built from the inside out: a
 * helper returns a finished ProtoWriter, and its caller nests those bytes under a field number.
 * The bare numbers passed to ProtoWriter calls are CoreML schema field numbers, so changing one
 * changes what a reader sees.
 */
#include "tests/support/MilPackageWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Blob.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/support/ProtoWriter.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using coreml::mil::DType;

namespace {

/// The protobuf data-type numbers, by model.mil name.
const std::map<std::string, int>& protoDataTypes() {
    // Looked up with at(), so an element type whose name is not listed ends in std::out_of_range
    // instead of a wrong number.
    static const std::map<std::string, int> table{
        {"bool", 1},   {"string", 2}, {"fp16", 10},  {"fp32", 11},  {"fp64", 12},  {"bf16", 13},
        {"int8", 21},  {"int16", 22}, {"int32", 23}, {"int64", 24}, {"int4", 25},  {"uint8", 31},
        {"uint16", 32}, {"uint32", 33}, {"uint64", 34}, {"uint4", 35}, {"uint2", 36}, {"uint1", 37},
        {"uint6", 38}, {"uint3", 39},
    };
    return table;
}

/// Array data types of the description (float32 65568 ...); other element types read as Int32.
int arrayDataType(const std::string& dtype) {
    if (dtype == "fp32") return 65568;
    if (dtype == "fp16") return 65552;
    if (dtype == "fp64") return 65600;
    if (dtype == "int8") return 131080;
    return 131104;
}

// Opening the stream truncates an existing file but creates no directories, so the parent must
// already exist.
void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Builds the messages for one set of options. The helpers that return a ProtoWriter have already
// passed it through done(), so a caller can nest the result as it stands; a new helper must do the
// same, or its message will lack the unknown fields when they are asked for.
class PackageWriter {
public:
    explicit PackageWriter(const PackageOptions& options) : options_(options) {}

    std::vector<uint8_t> model(const ModelBuilder& builder) {
        // Parsing the builder's own text makes the program message follow exactly what model.mil
        // would say, not a second reading of the builder's state.
        const coreml::mil::Program program = coreml::mil::parseProgram(builder.milText());
        const int version = options_.specificationVersion ? options_.specificationVersion : (builder.oldStyle_ ? 7 : 9);
        ProtoWriter m;
        m.varint(1, static_cast<uint64_t>(version));
        m.message(2, done(description(builder)));
        // Field 502 is the ML Program choice among the model kinds of CoreML's Model message.
        m.message(502, done(programMessage(program)));
        return done(m).data();
    }

    // Gives the bare description without the surrounding Model, and needs no parse of the MIL
    // text.
    std::vector<uint8_t> descriptionMessage(const ModelBuilder& builder) { return description(builder).data(); }

private:
    /// A finished message, with unknown fields added when asked.
    ProtoWriter& done(ProtoWriter& w) const {
        // The numbers lie above the largest field used in this class, 1000, so they cannot collide
        // with a real field of the message they are added to.
        if (options_.unknownFields) {
            w.varint(7001, 42);
            w.fixed64(7002, 0x0123456789ABCDEFull);
            w.string(7003, "not a field of this message");
            w.fixed32(7004, 7);
        }
        return w;
    }
    // Takes temporaries. Inside, w is a named variable and so an lvalue, which selects the
    // overload above instead of recursing; the result is returned by value because the temporary
    // dies with the caller's expression.
    ProtoWriter done(ProtoWriter&& w) const { return done(w); }

    // ---------------------------------------------------------------- description

    ProtoWriter arrayType(const Var& v, const FunctionBuilder& f) const {
        ProtoWriter a;
        // The shape written in field 1 must be concrete. A default shape recorded for the name
        // replaces the declared one, and a flexible dimension that is still negative becomes 1:
        // {1, -1, 80} is written as {1, 1, 80}.
        std::vector<int64_t> shape = v.shape;
        if (auto it = f.defaults_.find(v.name); it != f.defaults_.end()) shape = it->second;
        for (auto& d : shape)
            if (d < 0) d = 1;
        a.packedVarints(1, shape);
        a.varint(2, static_cast<uint64_t>(arrayDataType(v.dtype)));
        // Flexibility is written in one form at most: enumerated shapes win over ranges, and a
        // fully fixed shape without recorded ranges gets neither field.
        if (auto e = f.enumerated_.find(v.name); e != f.enumerated_.end()) {
            ProtoWriter shapes;
            for (const auto& s : e->second) shapes.message(1, done(ProtoWriter().packedVarints(1, s)));
            a.message(21, done(shapes));
        } else {
            std::vector<std::pair<int64_t, int64_t>> ranges;
            // Recorded ranges come first. Otherwise they are derived from v.shape, not from the
            // local copy, whose negative sizes are already gone: {1, -1, 80} gives (1, 1), (1,
            // -1), (80, 80), where an upper bound of -1 means unbounded.
            if (auto r = f.ranges_.find(v.name); r != f.ranges_.end()) ranges = r->second;
            else if (std::any_of(v.shape.begin(), v.shape.end(), [](int64_t d) { return d < 0; }))
                for (int64_t d : v.shape) ranges.emplace_back(d < 0 ? 1 : d, d < 0 ? -1 : d);
            if (!ranges.empty()) {
                ProtoWriter range;
                for (const auto& [lower, upper] : ranges) {
                    ProtoWriter size;
                    size.varint(1, static_cast<uint64_t>(lower)).varint(2, static_cast<uint64_t>(upper));
                    range.message(1, done(size));
                }
                a.message(31, done(range));
            }
        }
        return done(a);
    }

    // Describes one input, output or state. The type is chosen in order: a kind recorded for the
    // name, then the classifier's roles, which override it, then state, output or input array. A
    // kind string that matches no branch falls through to the array cases.
    ProtoWriter feature(const Var& v, const FunctionBuilder& f, bool isState, bool isOutput) const {
        ProtoWriter type;
        std::string kind;
        if (auto it = f.kinds_.find(v.name); it != f.kinds_.end()) kind = it->second;
        const bool int64Labels = f.classifier_ && f.classifier_->int64Labels;
        if (f.classifier_ && v.name == f.classifier_->label) kind = int64Labels ? "Int64" : "String";
        if (f.classifier_ && v.name == f.classifier_->probabilities) kind = "Dictionary";
        if (kind == "Int64") {
            type.message(1, done(ProtoWriter()));
        } else if (kind == "Double") {
            type.message(2, done(ProtoWriter()));
        } else if (kind == "String") {
            type.message(3, done(ProtoWriter()));
        } else if (kind == "Image") {
            // The image size and colour value are fixed here and do not depend on v.shape.
            type.message(4, done(ProtoWriter().varint(1, 4).varint(2, 4).varint(3, 20)));
        } else if (kind == "Dictionary") {
            // The key type follows the classifier's labels: field 1 for integer keys, field 2 for
            // strings. Without a classifier the keys are strings.
            type.message(6, done(ProtoWriter().message(int64Labels ? 1 : 2, done(ProtoWriter()))));
        } else if (isState) {
            type.message(8, done(ProtoWriter().message(1, arrayType(v, f))));
        } else if (isOutput) {
            // Outputs are described by their data type alone, as converters do.
            type.message(5, done(ProtoWriter().varint(2, static_cast<uint64_t>(arrayDataType(v.dtype)))));
        } else {
            ProtoWriter array = arrayType(v, f);
            // A default value is written just for array inputs. An entry in optional_ may hold no
            // value, and then only the flag further down is written.
            if (auto it = f.optional_.find(v.name); it != f.optional_.end() && it->second) {
                const DefaultValue& dv = *it->second;
                // The double goes through int64_t first because converting a negative double
                // straight to an unsigned type is undefined. A default of -1 becomes the
                // sign-extended 64-bit pattern that protobuf expects for a negative int32.
                if (dv.kind == DefaultValue::Kind::int32) array.varint(41, static_cast<uint64_t>(static_cast<int64_t>(dv.value)));
                else if (dv.kind == DefaultValue::Kind::float32) array.float32(51, static_cast<float>(dv.value));
                else array.float64(61, dv.value);
            }
            // The array came finished from arrayType(), and a default appended after that is still
            // valid, since protobuf fields may come in any order.
            type.message(5, array);
        }
        // Presence in optional_ is what counts, with or without a default, and the flag belongs to
        // the feature type, not to the array inside it.
        if (f.optional_.count(v.name)) type.varint(1000, 1);
        ProtoWriter d;
        d.string(1, v.name).message(3, done(type));
        return done(d);
    }

    // Writes one function's features into either kind of description; the caller passes the field
    // numbers that fit. Parameters are walked twice because inputs and states share one list but
    // go to different fields.
    void features(const FunctionBuilder& f, ProtoWriter& into, uint32_t inputField, uint32_t outputField,
                  uint32_t stateField) const {
        for (const auto& [v, isState] : f.params_)
            if (!isState) into.message(inputField, feature(v, f, false, false));
        for (const auto& v : f.outputs_) into.message(outputField, feature(v, f, false, true));
        for (const auto& [v, isState] : f.params_)
            if (isState) into.message(stateField, feature(v, f, true, false));
        if (f.classifier_) {
            // ModelDescription numbers them 11 and 12, FunctionDescription 4 and 5.
            const bool model = inputField == 1;
            into.string(model ? 11 : 4, f.classifier_->label);
            into.string(model ? 12 : 5, f.classifier_->probabilities);
        }
    }

    ProtoWriter description(const ModelBuilder& b) const {
        ProtoWriter d;
        const std::string defaultName =
            !b.defaultFunction_.empty() ? b.defaultFunction_ : (b.functions_.empty() ? "main" : b.functions_[0]->name_);
        // A lone function is described directly in the model's own fields, and its name is not
        // written. Any other count, zero included, uses the list of functions plus the default
        // name, which falls back to the first function and then to "main".
        if (b.functions_.size() == 1) {
            features(*b.functions_[0], d, 1, 10, 13);
        } else {
            for (const auto& f : b.functions_) {
                ProtoWriter fd;
                fd.string(1, f->name_);
                features(*f, fd, 2, 3, 6);
                d.message(20, done(fd));
            }
            d.string(21, defaultName);
        }
        ProtoWriter meta;
        if (b.shortDescription_) meta.string(1, *b.shortDescription_);
        if (b.version_) meta.string(2, *b.version_);
        if (b.author_) meta.string(3, *b.author_);
        if (b.license_) meta.string(4, *b.license_);
        // A protobuf map travels as repeated entries with the key in field 1 and the value in
        // field 2. The same shape is used below for attributes, arguments, functions and block
        // specializations.
        for (const auto& [k, v] : b.userDefined_) meta.message(100, done(ProtoWriter().string(1, k).string(2, v)));
        d.message(100, done(meta));
        return done(d);
    }

    // ---------------------------------------------------------------- program

    ProtoWriter dimension(int64_t size) const {
        // Any negative size means unknown and is written as an empty message: its presence alone
        // carries the meaning. Zero is a constant size and is written as such.
        ProtoWriter d;
        if (size < 0) d.message(2, done(ProtoWriter()));
        else d.message(1, done(ProtoWriter().varint(1, static_cast<uint64_t>(size))));
        return done(d);
    }

    // Maps a parsed type to the matching choice of ValueType, recursing into element types. A
    // tensor carries its rank beside its dimensions, so fp16 with dims {1, -1} becomes data type
    // 10, rank 2, a constant 1 and an unknown; a scalar has rank 0 and no dimensions.
    ProtoWriter valueType(const coreml::mil::TypeNode& t) const {
        using K = coreml::mil::TypeNode::Kind;
        ProtoWriter inner;
        uint32_t field = 1;
        switch (t.kind) {
            case K::tensor: {
                const std::string name(coreml::mil::dtypeName(t.dtype));
                inner.varint(1, static_cast<uint64_t>(protoDataTypes().at(name)));
                inner.varint(2, t.dims.size());
                for (int64_t d : t.dims) inner.message(3, dimension(d));
                break;
            }
            case K::list:
                field = 2;
                inner.message(1, valueType(t.args.at(0))).message(2, dimension(t.listLength));
                break;
            case K::tuple:
                field = 3;
                for (const auto& a : t.args) inner.message(1, valueType(a));
                break;
            case K::dict:
                field = 4;
                inner.message(1, valueType(t.args.at(0))).message(2, valueType(t.args.at(1)));
                break;
            case K::state:
                field = 5;
                inner.message(1, valueType(t.args.at(0)));
                break;
        }
        ProtoWriter v;
        v.message(field, done(inner));
        return done(v);
    }

    // Collects leaves depth first, which gives row-major order: [[1, 2], [3, 4]] yields 1, 2, 3,
    // 4, and a scalar yields itself. The pointers refer into v, so they are valid only while that
    // tree lives.
    static void flatten(const coreml::mil::ValueNode& v, std::vector<const coreml::mil::ValueNode*>& out) {
        if (v.kind == coreml::mil::ValueNode::Kind::array) {
            for (const auto& c : v.children) flatten(c, out);
        } else {
            out.push_back(&v);
        }
    }

    /// TensorValue: the field each element type travels in.
    ProtoWriter tensorValue(const coreml::mil::ValueNode& v, const coreml::mil::TypeNode& t) const {
        std::vector<const coreml::mil::ValueNode*> elements;
        flatten(v, elements);
        std::vector<double> numbers;
        for (const auto* e : elements)
            numbers.push_back(e->kind == coreml::mil::ValueNode::Kind::floating ? e->floating : static_cast<double>(e->integer));
        const std::string name(coreml::mil::dtypeName(t.dtype));
        // values is the inner repeated message, with its elements in field 1, and field picks
        // which choice of TensorValue holds it. The two must be changed together, or a reader
        // decodes the elements as the wrong type.
        ProtoWriter values;
        uint32_t field;
        if (name == "fp32") {
            field = 1;
            values.packedFloats(1, std::vector<float>(numbers.begin(), numbers.end()));
        } else if (name == "fp64") {
            field = 6;
            values.packedDoubles(1, numbers);
        } else if (name == "bool") {
            field = 3;
            values.packedVarints(1, std::vector<int64_t>(numbers.begin(), numbers.end()));
        } else if (name == "string") {
            field = 4;
            // Strings are length-delimited and cannot be packed, so each one gets its own key.
            for (const auto* e : elements) values.string(1, e->string);
        } else if (name == "int32" || name == "int16" || name == "uint16") {
            field = 2;
            values.packedVarints(1, std::vector<int64_t>(numbers.begin(), numbers.end()));
        } else if (name == "int64" || name == "uint64") {
            field = 5;
            values.packedVarints(1, std::vector<int64_t>(numbers.begin(), numbers.end()));
        } else {
            // fp16, the byte-wide and 32-bit unsigned integers and the sub-byte types: raw bytes.
            field = 7;
            values.bytes(1, coreml::mil::encodeElements(t.dtype, numbers));
        }
        ProtoWriter tv;
        tv.message(field, done(values));
        return done(tv);
    }

    // Writes a value held inline. Elements of tuples, lists and dictionaries go back through
    // value(), so each carries its own type; tensors do not, and keep their elements flat. A child
    // without a matching type argument makes at() throw std::out_of_range.
    ProtoWriter immediate(const coreml::mil::ValueNode& v, const coreml::mil::TypeNode& t) const {
        using K = coreml::mil::TypeNode::Kind;
        ProtoWriter inner;
        uint32_t field = 1;
        switch (t.kind) {
            case K::tensor: inner = tensorValue(v, t); break;
            case K::tuple:
                field = 2;
                for (std::size_t i = 0; i < v.children.size(); ++i) inner.message(1, value(v.children[i], t.args.at(i)));
                break;
            case K::list:
                field = 3;
                for (const auto& c : v.children) inner.message(1, value(c, t.args.at(0)));
                break;
            case K::dict:
                field = 4;
                // Each child of a dictionary is itself a node with two children, the key and then
                // the value.
                for (const auto& pair : v.children) {
                    ProtoWriter kv;
                    kv.message(1, value(pair.children.at(0), t.args.at(0))).message(2, value(pair.children.at(1), t.args.at(1)));
                    inner.message(1, done(kv));
                }
                break;
            case K::state: throw std::invalid_argument("a state value");
        }
        ProtoWriter iv;
        iv.message(field, done(inner));
        return done(iv);
    }

    ProtoWriter value(const coreml::mil::ValueNode& v, const coreml::mil::TypeNode& t) const {
        ProtoWriter out;
        out.message(2, valueType(t));
        // A blob value stores just the file name and offset given in the text; the data itself
        // stays in the weight file. Everything else is written inline.
        if (v.kind == coreml::mil::ValueNode::Kind::blob) {
            ProtoWriter blob;
            blob.string(1, v.string).varint(2, v.blobOffset);
            out.message(5, done(blob));
        } else {
            out.message(3, immediate(v, t));
        }
        return done(out);
    }

    ProtoWriter literal(const coreml::mil::Literal& l) const { return value(l.value, l.type); }

    ProtoWriter namedValueType(const coreml::mil::TypeNode& t, const std::string& name) const {
        ProtoWriter n;
        n.string(1, name).message(2, valueType(t));
        return done(n);
    }

    template <class Attrs>
    void attributes(const Attrs& attrs, ProtoWriter& into, uint32_t field) const {
        for (const auto& [name, l] : attrs) {
            if (name == "FlexibleShapeInformation") continue;  // compilers derive it from the description
            into.message(field, done(ProtoWriter().string(1, name).message(2, literal(l))));
        }
    }

    ProtoWriter block(const coreml::mil::Block& b) const {
        ProtoWriter w;
        for (const auto& [t, name] : b.inputs) w.message(1, namedValueType(t, name));
        for (const auto& o : b.outputs) w.string(2, o);
        for (const auto& s : b.statements) w.message(3, operation(s));
        return done(w);
    }

    // Writes one statement. Nested blocks call block(), which calls back here, so control flow of
    // any depth is covered.
    ProtoWriter operation(const coreml::mil::Statement& s) const {
        ProtoWriter op;
        op.string(1, s.op);
        for (const auto& a : s.arguments) {
            ProtoWriter argument;
            // One argument may bind several values, in order, each either a literal or the name of
            // an earlier result or parameter. An argument given as (a, b) becomes one entry with
            // two bindings.
            for (const auto& b : a.bindings) {
                ProtoWriter binding;
                if (b.literal) binding.message(2, literal(*b.literal));
                else binding.string(1, b.name);
                argument.message(1, done(binding));
            }
            op.message(2, done(ProtoWriter().string(1, a.name).message(2, done(argument))));
        }
        for (const auto& [t, name] : s.results) op.message(3, namedValueType(t, name));
        for (const auto& b : s.blocks) op.message(4, block(b));
        attributes(s.attributes, op, 5);
        return done(op);
    }

    ProtoWriter programMessage(const coreml::mil::Program& p) const {
        ProtoWriter w;
        w.varint(1, 1);
        for (const auto& f : p.functions) {
            // The opset number is the iOS number less ten, so 17 gives "CoreML7". ios26 needs its
            // own case because the same sum would give 16.
            const std::string opset = f.opset == "ios26" ? "CoreML9" : "CoreML" + std::to_string(f.opsetVersion() - 10);
            ProtoWriter fn;
            for (const auto& [t, name] : f.parameters) fn.message(1, namedValueType(t, name));
            fn.string(2, opset);
            // The block is stored under the opset name, and field 2 tells the reader which entry
            // to use, so both must be the same string.
            fn.message(3, done(ProtoWriter().string(1, opset).message(2, block(f.body))));
            attributes(f.attributes, fn, 4);
            w.message(2, done(ProtoWriter().string(1, f.name).message(2, done(fn))));
        }
        attributes(p.attributes, w, 4);
        return done(w);
    }

    // Held by value, so a writer may be built from a temporary PackageOptions.
    PackageOptions options_;
};

std::vector<uint8_t> packageDescriptionMessage(const ModelBuilder& model) {
    return PackageWriter(PackageOptions{}).descriptionMessage(model);
}

std::vector<uint8_t> packageModelMessage(const ModelBuilder& model, const PackageOptions& options) {
    return PackageWriter(options).model(model);
}

fs::path writePackageFiles(const std::vector<uint8_t>& modelMessage, const std::vector<uint8_t>& weights,
                           const fs::path& directory) {
    std::error_code ec;
    // Clearing first keeps an old weight.bin from surviving when the new package has no weights.
    // With the error code passed, a failed removal does not throw.
    fs::remove_all(directory, ec);
    const fs::path data = directory / "Data" / "com.apple.CoreML";
    // The weights directory is made even when no weight file follows, because the manifest lists
    // it regardless. This call also creates the parents that the later writes rely on.
    fs::create_directories(data / "weights");
    writeBytes(data / "model.mlmodel", modelMessage);
    if (!weights.empty()) writeBytes(data / "weights" / "weight.bin", weights);
    // The root identifier must equal the key of the model.mlmodel entry, as that is how a reader
    // finds the specification.
    std::ofstream(directory / "Manifest.json") << R"({
  "fileFormatVersion": "1.0.0",
  "itemInfoEntries": {
    "6A1C3F2E-0B4D-4E8F-9A7B-1C2D3E4F5A6B": {
      "author": "com.apple.CoreML",
      "description": "CoreML Model Weights",
      "name": "weights",
      "path": "com.apple.CoreML/weights"
    },
    "9F8E7D6C-5B4A-4392-8171-605F4E3D2C1B": {
      "author": "com.apple.CoreML",
      "description": "CoreML Model Specification",
      "name": "model.mlmodel",
      "path": "com.apple.CoreML/model.mlmodel"
    }
  },
  "rootModelIdentifier": "9F8E7D6C-5B4A-4392-8171-605F4E3D2C1B"
}
)";
    return directory;
}

fs::path writePackage(const ModelBuilder& model, const fs::path& directory, const PackageOptions& options) {
    // Both byte vectors are complete before writePackageFiles() clears the directory, so an
    // exception while building them leaves an existing package untouched.
    return writePackageFiles(packageModelMessage(model, options), model.weightBytes(), directory);
}

}  // namespace testsupport
