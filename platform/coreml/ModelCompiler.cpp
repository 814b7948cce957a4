// MLModel::compileModel: turning a model package into a compiled model directory.
//
// MLModel::compileModel: a model package (Manifest.json, the protobuf
// program in Data/com.apple.CoreML/model.mlmodel, its weight files) becomes
// a compiled model directory in the temporary directory: model.mil printed
// from the decoded program, the weight files unchanged (their offsets stay
// valid), metadata.json from the package's description and coremldata.bin
// carrying the description bytes.

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/ModelProto.hpp"
#include "platform/coreml/mil/Printer.hpp"

namespace coreml {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using mil::DType;
using mil::ProtoFeature;

// Loads the whole file into memory, so the manifest and the model are both decoded from one
// contiguous buffer. A file that cannot be opened is reported as unreadableModel, while an empty
// one comes back as an empty vector and is left for the decoder to judge.
std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MLModelError::unreadableModel("cannot read " + path.string());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw MLModelError::unreadableModel("cannot read " + path.string());
    return bytes;
}

// The text is written with its explicit size, so zero bytes in binary data pass through. The
// stream is tested only after close(), because buffered bytes may reach the disk that late and a
// full disk would otherwise go unnoticed.
void writeFile(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw MLModelError::unreadableModel("cannot write " + path.string());
}

/// `relative` resolved below `root`; absolute paths and paths that climb
/// out of `root` are refused.
fs::path inside(const fs::path& root, const std::string& relative, const std::string& what) {
    const fs::path rel(relative);
    if (rel.empty() || rel.is_absolute() || rel.has_root_name())
        throw MLModelError::invalidModel(what + " '" + relative + "' is not inside the package");
    // Counts how deep the path stands below the root after each part, without asking the file
    // system. "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused at its
    // third part, even though a later part would bring it back up.
    int depth = 0;
    for (const auto& part : rel) {
        if (part == "..") --depth;
        else if (part != "." && !part.empty()) ++depth;
        if (depth < 0) throw MLModelError::invalidModel(what + " '" + relative + "' leaves the package");
    }
    // Paths such as "." or "a/.." end at depth 0: they name the root itself, which can be neither
    // a model nor a weight file.
    if (depth == 0) throw MLModelError::invalidModel(what + " '" + relative + "' names no file");
    return root / rel;
}

// ------------------------------------------------------------------ package layout

/// The root model file of a package, found through its manifest.
fs::path rootModelFile(const fs::path& package) {
    // The lookup goes from rootModelIdentifier to the entry of that name in itemInfoEntries, and
    // from the entry's "path" to a file below Data. Each missing link throws its own invalidModel
    // message, so the caller gets either an existing regular file or an exception.
    const fs::path manifestPath = package / "Manifest.json";
    std::error_code ec;
    // With an error_code the check gives false instead of throwing, so a missing manifest is
    // reported as an invalid model and not as a file system error.
    if (!fs::is_regular_file(manifestPath, ec)) throw MLModelError::invalidModel("Manifest.json missing in " + package.string());
    const std::vector<uint8_t> bytes = readBytes(manifestPath);
    Json manifest;
    try {
        manifest = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& e) {
        throw MLModelError::invalidModel(std::string("Manifest.json: ") + e.what());
    }
    if (!manifest.is_object()) throw MLModelError::invalidModel("Manifest.json is not an object");
    // Fetches a required string. A missing key and a value of another type are treated alike, so
    // the code below can use the result without further checks.
    auto text = [&](const Json& object, const char* key) -> std::string {
        auto it = object.find(key);
        if (it == object.end() || !it->is_string())
            throw MLModelError::invalidModel(std::string("Manifest.json: '") + key + "' missing or not a string");
        return it->get<std::string>();
    };
    const std::string version = text(manifest, "fileFormatVersion");
    std::vector<int> parts;
    {
        std::istringstream in(version);
        std::string part;
        while (std::getline(in, part, '.')) {
            // The limit of six digits keeps std::stoi in range, 999999 being the largest value it
            // can meet. An empty part, as in "1..0", is refused here because stoi would throw its
            // own exception on it.
            if (part.empty() || part.size() > 6 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
                throw MLModelError::invalidModel("Manifest.json: malformed fileFormatVersion '" + version + "'");
            parts.push_back(std::stoi(part));
        }
    }
    // An empty version string gives no parts at all, so the loop above never sees it and it has to
    // be caught here.
    if (parts.empty() || parts.size() > 3) throw MLModelError::invalidModel("Manifest.json: malformed fileFormatVersion '" + version + "'");
    // Padding gives both sides of the comparison three numbers. "1" becomes {1, 0, 0} and passes,
    // "0.9" becomes {0, 9, 0} and passes, "1.0.1" becomes {1, 0, 1}, which orders after {1, 0, 0},
    // and is refused.
    parts.resize(3, 0);
    if (parts > std::vector<int>{1, 0, 0})
        throw MLModelError::unsupportedModelType("package format version " + version + " (1.0.0 is the newest supported)");
    const std::string root = text(manifest, "rootModelIdentifier");
    auto entries = manifest.find("itemInfoEntries");
    if (entries == manifest.end() || !entries->is_object()) throw MLModelError::invalidModel("Manifest.json: 'itemInfoEntries' missing");
    auto entry = entries->find(root);
    if (entry == entries->end() || !entry->is_object())
        throw MLModelError::invalidModel("Manifest.json: no item for the root model '" + root + "'");
    // Item paths are relative to the Data directory, not to the package, so that is the root they
    // are held to.
    const fs::path model = inside(package / "Data", text(*entry, "path"), "the root model path");
    if (!fs::is_regular_file(model, ec)) throw MLModelError::invalidModel("the root model " + model.string() + " is missing");
    return model;
}

// ------------------------------------------------------------------ description

std::optional<std::string> dataTypeName(int32_t raw) {
    // The names must be ones that parseDataTypeName in the description reader accepts, since it
    // reads them back from metadata.json. An unknown code gives nullopt, which featureJson turns
    // into an error naming the feature.
    switch (raw) {
        case 65568: return "Float32";
        case 65552: return "Float16";
        case 65600: return "Double";
        case 131104: return "Int32";
        case 131080: return "Int8";
        default: return std::nullopt;
    }
}

/// The array type the runtime gives a value of `dtype`.
std::string dataTypeNameOf(DType dtype) {
    // Float types not listed become Float32 and whatever else remains becomes Int32. The
    // description reader works out the expected array type from the program again and refuses a
    // file that disagrees, so a change here has to be matched there.
    switch (dtype) {
        case DType::fp16: return "Float16";
        case DType::fp64: return "Double";
        case DType::int8: return "Int8";
        default: return mil::isFloat(dtype) ? "Float32" : "Int32";
    }
}

// {1, 3} gives "[1, 3]" and an empty shape gives "[]". The result is stored as a string but must
// stay valid JSON, because the description reader parses it as an array.
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string t = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) t += (i ? ", " : "") + std::to_string(shape[i]);
    return t + "]";
}

// Text for display, stored only inside formattedType: {1, 3} gives the two sizes with a UTF-8
// multiplication sign between them. The description reader takes the shape from the "shape" key
// instead.
std::string formattedShape(const std::vector<int64_t>& shape) {
    std::string t;
    for (std::size_t i = 0; i < shape.size(); ++i) t += (i ? " \xC3\x97 " : "") + std::to_string(shape[i]);
    return t;
}

// Tells whether a described shape fits the program's dimensions. A negative program dimension
// takes any size, so {-1, 3} fits {7, 3} but not {7, 4}. A program scalar, which has no
// dimensions, also fits the one-element shape {1}.
bool compatible(const std::vector<int64_t>& milDims, const std::vector<int64_t>& shape) {
    if (milDims.empty() && shape.size() == 1 && shape[0] == 1) return true;
    if (milDims.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (milDims[i] >= 0 && milDims[i] != shape[i]) return false;
    return true;
}

/// The default shape: the given one, else the lower bounds or the first
/// enumerated shape, else the program's with flexible dimensions at 1.
std::vector<int64_t> defaultShape(const ProtoFeature& f, const mil::TypeNode* type, bool isOutput) {
    std::vector<int64_t> shape = f.shape;
    // With ranges [1, 512] and [8, 8] the default becomes {1, 8}. Ranges are looked at before
    // enumerated shapes, the same precedence featureJson and flexibleShapeInformation use.
    if (shape.empty() && !f.sizeRanges.empty())
        for (const auto& r : f.sizeRanges) shape.push_back(r.first);
    if (shape.empty() && !f.enumeratedShapes.empty()) shape = f.enumeratedShapes.front();
    // An output whose described shape contradicts the program takes the program's shape, while an
    // input keeps the described one. With no shape from the description, program dimensions {-1,
    // 10} give {1, 10}. A null type skips this step, so the result then rests on the description
    // alone.
    if (type && (shape.empty() || (isOutput && !compatible(type->dims, shape)))) {
        shape = type->dims;
        for (auto& d : shape)
            if (d < 0) d = 1;
    }
    return shape;
}

/// A feature that is not an array: its type name in metadata.json.
std::optional<std::string> scalarKindName(ProtoFeature::Kind kind) {
    // Returning nullopt is how arrays and states are told apart: featureJson then goes on to data
    // type and shape. Kinds named here are finished without either.
    switch (kind) {
        case ProtoFeature::Kind::int64: return "Int64";
        case ProtoFeature::Kind::double_: return "Double";
        case ProtoFeature::Kind::string: return "String";
        case ProtoFeature::Kind::dictionary: return "Dictionary";
        default: return std::nullopt;
    }
}

// Builds one schema entry. Unsupported kinds are refused first, then scalars and dictionaries
// return early, and only arrays and states reach the checks on data type and shape. Flags are
// written as the strings "1" and "0" because the description reader compares isOptional with "1".
Json featureJson(const ProtoFeature& f, const mil::TypeNode* type, bool isOutput) {
    const std::string where = "feature '" + f.name + "'";
    if (f.kind == ProtoFeature::Kind::other)
        throw MLModelError::unsupportedModelType(f.otherKind + " " + where +
                                                 " (arrays, states, int64, double, string and dictionary features are supported)");
    if (auto kind = scalarKindName(f.kind)) {
        Json j;
        j["name"] = f.name;
        j["type"] = *kind;
        if (f.kind == ProtoFeature::Kind::dictionary) {
            const std::string key = f.int64Keys ? "Int64" : "String";
            j["keyType"] = key;
            j["formattedType"] = "Dictionary (" + key + " \xE2\x86\x92 Double)";
        } else {
            j["formattedType"] = *kind;
        }
        j["shortDescription"] = f.shortDescription;
        j["isOptional"] = f.isOptional ? "1" : "0";
        return j;
    }
    const bool isState = f.kind == ProtoFeature::Kind::state;
    std::string dataType;
    // A data type of 0 counts as not stated, and the program's own type fills the gap. Without a
    // program type there is nothing to fall back on, so the feature is refused.
    if (f.dataType != 0) {
        auto name = dataTypeName(f.dataType);
        if (!name) throw MLModelError::invalidModel("unknown array data type " + std::to_string(f.dataType) + " of " + where);
        dataType = *name;
    } else if (type) {
        dataType = dataTypeNameOf(type->dtype);
    } else {
        throw MLModelError::invalidModel(where + " has no data type");
    }
    // A negative upper bound means no limit, so [1, -1] passes. [4, 2] is refused for its order
    // and [-1, 5] for its negative lower bound. This has to run before defaultShape, which may
    // take the lower bounds as the shape.
    for (const auto& [lower, upper] : f.sizeRanges)
        if (lower < 0 || (upper >= 0 && upper < lower))
            throw MLModelError::invalidModel("size range [" + std::to_string(lower) + ", " + std::to_string(upper) + "] of " + where);
    for (const auto& s : f.enumeratedShapes)
        if (std::any_of(s.begin(), s.end(), [](int64_t d) { return d < 0; }))
            throw MLModelError::invalidModel("negative enumerated shape of " + where);
    // Lower bounds and enumerated shapes are known to be non-negative by now, and program
    // dimensions are raised to 1 inside, so the check that follows catches negative sizes in the
    // described shape itself.
    const std::vector<int64_t> shape = defaultShape(f, type, isOutput);
    if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 0; }))
        throw MLModelError::invalidModel("negative shape of " + where);

    Json j;
    j["name"] = f.name;
    j["type"] = isState ? "State" : "MultiArray";
    j["dataType"] = dataType;
    j["shape"] = shapeText(shape);
    j["formattedType"] = std::string(isState ? "State (" : "MultiArray (") + dataType +
                         (shape.empty() ? "" : " " + formattedShape(shape)) + ")";
    j["shortDescription"] = f.shortDescription;
    j["isOptional"] = f.isOptional ? "1" : "0";
    // States get no flexibility keys: their shape is fixed as far as the schema tells.
    if (!isState) {
        const bool flexible = !f.sizeRanges.empty() || !f.enumeratedShapes.empty();
        j["hasShapeFlexibility"] = flexible ? "1" : "0";
        // Ranges win when a feature has both kinds of flexibility. {1, 512} and {8, -5} are
        // written as "[[1, 512], [8, -1]]": every negative upper bound becomes -1, and the nested
        // brackets let the reader parse the text as a list of pairs.
        if (!f.sizeRanges.empty()) {
            std::string ranges = "[";
            for (std::size_t i = 0; i < f.sizeRanges.size(); ++i)
                ranges += (i ? ", [" : "[") + std::to_string(f.sizeRanges[i].first) + ", " +
                          std::to_string(f.sizeRanges[i].second < 0 ? -1 : f.sizeRanges[i].second) + "]";
            j["shapeRange"] = ranges + "]";
        } else if (!f.enumeratedShapes.empty()) {
            std::string shapes = "[";
            for (std::size_t i = 0; i < f.enumeratedShapes.size(); ++i) shapes += (i ? ", " : "") + shapeText(f.enumeratedShapes[i]);
            j["enumeratedShapes"] = shapes + "]";
        }
    }
    return j;
}

// A state parameter is unwrapped to its first type argument, so callers see the type of the stored
// value and its dimensions. The pointer refers into `fn` and lasts only while the parameters are
// left unchanged.
const mil::TypeNode* parameterType(const mil::Function& fn, const std::string& name) {
    for (const auto& [type, n] : fn.parameters)
        if (n == name) return type.kind == mil::TypeNode::Kind::state && !type.args.empty() ? &type.args[0] : &type;
    return nullptr;
}

// Looks through the block's inputs, then the statement results in program order, and returns the
// first match. Nested blocks are not searched, so a name defined only inside one gives nullptr.
const mil::TypeNode* resultType(const mil::Block& block, const std::string& name) {
    for (const auto& [type, n] : block.inputs)
        if (n == name) return &type;
    for (const auto& s : block.statements)
        for (const auto& [type, n] : s.results)
            if (n == name) return &type;
    return nullptr;
}

// The body is asked first. The parameters are the fallback for a function that returns one of its
// inputs directly, where no statement produces the name.
const mil::TypeNode* outputType(const mil::Function& fn, const std::string& name) {
    if (const auto* t = resultType(fn.body, name)) return t;
    return parameterType(fn, name);
}

/// inputSchema, outputSchema and stateSchema of one function.
void schemas(const mil::ProtoFunctionDescription& d, const mil::Function& fn, Json& into) {
    // Started as arrays so that an empty schema is written as [] and not as null; the description
    // reader walks a schema only when it is an array.
    Json inputs = Json::array(), outputs = Json::array(), states = Json::array();
    for (const auto& f : d.inputs) {
        // A state may be listed among the inputs; it belongs with the states.
        const bool isState = f.kind == ProtoFeature::Kind::state;
        (isState ? states : inputs).push_back(featureJson(f, parameterType(fn, f.name), false));
    }
    for (const auto& f : d.states) states.push_back(featureJson(f, parameterType(fn, f.name), false));
    for (const auto& f : d.outputs) outputs.push_back(featureJson(f, outputType(fn, f.name), true));
    into["inputSchema"] = inputs;
    into["outputSchema"] = outputs;
    into["stateSchema"] = states;
    // Empty names are left out, not written as empty strings. The description reader then turns to
    // the stored description and after that to the classify op.
    if (!d.predictedFeatureName.empty()) into["predictedFeatureName"] = d.predictedFeatureName;
    if (!d.predictedProbabilitiesName.empty()) into["predictedProbabilitiesName"] = d.predictedProbabilitiesName;
}

/// The description of `fn`: its own entry when the package describes
/// functions one by one, else the model's (for its only or main function).
const mil::ProtoFunctionDescription* descriptionOf(const mil::ProtoModel& m, const mil::Function& fn,
                                                   const std::string& defaultName) {
    // Once the package describes functions one by one, a function without an entry gets nullptr
    // and never the model's description, which might name features it does not have. Callers must
    // expect that: compile() skips such a function and metadataJson uses an empty description.
    if (!m.functions.empty()) {
        for (const auto& d : m.functions)
            if (d.name == fn.name) return &d;
        return nullptr;
    }
    return fn.name == defaultName ? &m.description : nullptr;
}

// Writes the default function's schemas at the top level and, where needed, those of each function
// under "functions". The description reader prefers the entry with the function's name and falls
// back to the top level. Keys appear in the order they are assigned, since Json is an ordered_json
// here.
std::string metadataJson(const mil::ProtoModel& m, const std::string& defaultName, const std::string& className) {
    Json j;
    j["metadataOutputVersion"] = "3.0";
    j["specificationVersion"] = m.specificationVersion;
    j["modelType"] = {{"name", "MLModelType_mlProgram"}};
    if (m.shortDescription) j["shortDescription"] = *m.shortDescription;
    if (m.author) j["author"] = *m.author;
    if (m.license) j["license"] = *m.license;
    if (m.versionString) j["versionString"] = *m.versionString;
    // Stands in for a function without a description and gives three empty schemas. The
    // description reader then describes the features from the program, so nothing is lost but the
    // texts and limits only a package can state.
    static const mil::ProtoFunctionDescription kNone;
    for (const auto& fn : m.program.functions)
        if (fn.name == defaultName) {
            const auto* d = descriptionOf(m, fn, defaultName);
            schemas(d ? *d : kNone, fn, j);
        }
    // A package that describes its functions one by one gets the list even when it has a single
    // function, so that per-function descriptions have a place of their own.
    if (m.program.functions.size() > 1 || !m.functions.empty()) {
        Json functions = Json::array();
        for (const auto& fn : m.program.functions) {
            Json f;
            f["name"] = fn.name;
            const auto* d = descriptionOf(m, fn, defaultName);
            schemas(d ? *d : kNone, fn, f);
            functions.push_back(f);
        }
        j["functions"] = functions;
        j["defaultFunctionName"] = defaultName;
    }
    j["modelParameters"] = Json::array();
    j["isUpdatable"] = m.isUpdatable ? "1" : "0";
    Json user = Json::object();
    for (const auto& [k, v] : m.userDefined) user[k] = v;
    j["userDefinedMetadata"] = user;
    j["generatedClassName"] = className;
    j["method"] = "predict";
    try {
        // The object is wrapped in an array of one, the form the description reader unpacks first.
        // dump() throws a type_error on strings that are not valid UTF-8, which can come from the
        // package's texts, so it is translated into a model error.
        return Json::array({j}).dump(2);
    } catch (const Json::type_error&) {
        throw MLModelError::invalidModel("the model's description holds text that is not UTF-8");
    }
}

// ------------------------------------------------------------------ flexible shapes in the program

mil::TypeNode tensorType(DType dtype, std::vector<int64_t> dims) {
    mil::TypeNode t;
    t.dtype = dtype;
    t.dims = std::move(dims);
    return t;
}

mil::TypeNode compound(mil::TypeNode::Kind kind, std::vector<mil::TypeNode> args, int64_t listLength = -1) {
    mil::TypeNode t;
    t.kind = kind;
    t.args = std::move(args);
    t.listLength = listLength;
    return t;
}

mil::ValueNode stringValue(const std::string& s) {
    mil::ValueNode v;
    v.kind = mil::ValueNode::Kind::string;
    v.string = s;
    return v;
}

mil::ValueNode node(mil::ValueNode::Kind kind, std::vector<mil::ValueNode> children) {
    mil::ValueNode v;
    v.kind = kind;
    v.children = std::move(children);
    return v;
}

// Only the integer field of each element is filled in. The description reader's intsOf reads that
// same field back.
mil::ValueNode intsValue(const std::vector<int64_t>& values) {
    std::vector<mil::ValueNode> children;
    for (int64_t x : values) {
        mil::ValueNode v;
        v.integer = x;
        children.push_back(v);
    }
    return node(mil::ValueNode::Kind::array, std::move(children));
}

/// The FlexibleShapeInformation attribute for the flexible inputs of a
/// function (none when every input is fixed): default shapes, then range
/// dimensions and enumerated shape combinations.
std::optional<mil::Literal> flexibleShapeInformation(const mil::ProtoFunctionDescription& d) {
    using K = mil::TypeNode::Kind;
    using V = mil::ValueNode::Kind;
    // The pointers refer into d.inputs, which must stay unchanged while they are used. An input
    // lands in at most one of the lists, ranges first, so the merge below cannot hold it twice.
    std::vector<const ProtoFeature*> ranged, enumerated;
    for (const auto& f : d.inputs) {
        if (f.kind != ProtoFeature::Kind::multiArray) continue;
        if (!f.sizeRanges.empty()) ranged.push_back(&f);
        else if (!f.enumeratedShapes.empty()) enumerated.push_back(&f);
    }
    if (ranged.empty() && enumerated.empty()) return std::nullopt;
    auto byName = [](const ProtoFeature* a, const ProtoFeature* b) { return a->name < b->name; };
    // Sorting by name makes the entries come out in the same order whatever order the description
    // lists the inputs in.
    std::sort(ranged.begin(), ranged.end(), byName);
    std::sort(enumerated.begin(), enumerated.end(), byName);
    const mil::TypeNode str = tensorType(DType::string, {});
    const mil::TypeNode shapeType = tensorType(DType::int32, {-1});
    std::vector<mil::TypeNode> sectionTypes;
    std::vector<mil::ValueNode> sections;

    std::vector<const ProtoFeature*> flexible = ranged;
    flexible.insert(flexible.end(), enumerated.begin(), enumerated.end());
    std::sort(flexible.begin(), flexible.end(), byName);
    // No program type is passed to defaultShape. Every input in this list has ranges or enumerated
    // shapes, so the description always offers a source for the default.
    std::vector<mil::ValueNode> defaults;
    for (const auto* f : flexible)
        defaults.push_back(node(V::dict, {stringValue(f->name), intsValue(defaultShape(*f, nullptr, false))}));
    // sectionTypes and sections grow in step: the literal's tuple type must describe its values
    // one by one, so a section added to one needs its type added to the other at the same place.
    sectionTypes.push_back(compound(K::tuple, {str, compound(K::dict, {str, shapeType})}));
    sections.push_back(node(V::tuple, {stringValue("DefaultShapes"), node(V::dict, std::move(defaults))}));

    if (!ranged.empty()) {
        std::vector<mil::ValueNode> entries;
        for (const auto* f : ranged) {
            std::vector<mil::ValueNode> pairs;
            // Each dimension becomes a pair of lower and upper bound, with -1 for no limit: a
            // range of 1 to -7 is written as {1, -1}.
            for (const auto& [lower, upper] : f->sizeRanges) pairs.push_back(intsValue({lower, upper < 0 ? -1 : upper}));
            entries.push_back(node(V::dict, {stringValue(f->name), node(V::array, std::move(pairs))}));
        }
        const mil::TypeNode list = compound(K::list, {tensorType(DType::int32, {2})});
        sectionTypes.push_back(compound(K::tuple, {str, compound(K::dict, {str, list})}));
        sections.push_back(node(V::tuple, {stringValue("RangeDims"), node(V::dict, std::move(entries))}));
    }
    if (!enumerated.empty()) {
        // Combination c takes each input's c-th shape (its last when it has fewer).
        std::size_t combinations = 0;
        // The longest list sets the number of combinations. With lists of 3 and 2 shapes there are
        // three, and in the last one the shorter list is read at min(2, 1) = 1. The subtraction
        // cannot wrap, because only inputs with a non-empty list are in `enumerated`.
        for (const auto* f : enumerated) combinations = std::max(combinations, f->enumeratedShapes.size());
        std::vector<mil::ValueNode> entries;
        for (std::size_t c = 0; c < combinations; ++c) {
            std::vector<mil::ValueNode> shapes;
            for (const auto* f : enumerated)
                shapes.push_back(node(V::dict, {stringValue(f->name),
                                                intsValue(f->enumeratedShapes[std::min(c, f->enumeratedShapes.size() - 1)])}));
            char key[32];
            // Combination 10 gets the key "0000000a". The zero padding makes the keys sort as text
            // in the order of their numbers, and the buffer holds the 16 digits of a 64-bit index
            // with room to spare.
            std::snprintf(key, sizeof key, "%08zx", c);
            entries.push_back(node(V::dict, {stringValue(key), node(V::dict, std::move(shapes))}));
        }
        sectionTypes.push_back(compound(K::tuple, {str, compound(K::dict, {str, compound(K::dict, {str, shapeType})})}));
        sections.push_back(node(V::tuple, {stringValue("EnumeratedShapes"), node(V::dict, std::move(entries))}));
    }
    mil::Literal l;
    l.type = compound(K::tuple, std::move(sectionTypes));
    l.value = node(V::tuple, std::move(sections));
    return l;
}

// ------------------------------------------------------------------ weight files

void collectBlobPaths(const mil::Literal& l, std::set<std::string>& out) {
    // The set drops duplicates, so a weight file shared by many constants is placed once.
    if (l.value.kind == mil::ValueNode::Kind::blob) out.insert(l.value.string);
}

// Walks arguments, attributes and nested blocks. A path missed here would leave model.mil pointing
// at a file that was not placed in the compiled directory. Bindings without a literal refer to
// other values and have no path to add.
void collectBlobPaths(const mil::Block& block, std::set<std::string>& out) {
    for (const auto& s : block.statements) {
        for (const auto& a : s.arguments)
            for (const auto& b : a.bindings)
                if (b.literal) collectBlobPaths(*b.literal, out);
        for (const auto& [name, l] : s.attributes) collectBlobPaths(l, out);
        for (const auto& b : s.blocks) collectBlobPaths(b, out);
    }
}

/// A weight file of the package in the compiled directory: a hard link
/// where the file system allows one, else a byte copy.
void placeWeightFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(from, ec)) throw MLModelError::invalidModel("weight file " + from.string() + " is missing");
    // A path like "weights/weight.bin" needs its directory first: neither the link nor the copy
    // creates missing parents.
    fs::create_directories(to.parent_path());
    // A link fails, for example, when the temporary directory lies on another file system; the
    // copy then reuses `ec`. After a successful link both names share the same bytes, so weight
    // files in the compiled directory must not be modified in place, or the package changes with
    // them.
    fs::create_hard_link(from, to, ec);
    if (!ec) return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw MLModelError::unreadableModel("cannot copy " + from.string() + ": " + ec.message());
}

// ------------------------------------------------------------------ compilation

fs::path makeOutputDirectory(const std::string& stem) {
    // mkdtemp overwrites the X characters in place, hence a modifiable string. The unique name
    // belongs to the outer directory, so the inner one can carry the model's own name. Whoever
    // discards the result has to remove the parent as well.
    std::string pattern = (fs::temp_directory_path() / "velmora-compiled-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw MLModelError::unreadableModel("cannot create a directory under " + fs::temp_directory_path().string());
    const fs::path out = fs::path(pattern) / (stem + ".mlmodelc");
    fs::create_directory(out);
    return out;
}

fs::path compile(const fs::path& modelFile, const std::string& stem) {
    // The steps run in a fixed order: decode, choose the default function, add shape attributes,
    // render both texts, resolve the weight paths, and only then touch the disk. Input refused by
    // one of the earlier steps therefore leaves no directory behind.
    mil::ProtoModel m = mil::decodeModel(readBytes(modelFile));
    const fs::path modelDirectory = modelFile.parent_path();
    // Specification version 8 gives program version "1.0" and version 9 gives "1.3". The version
    // has to be set before printProgram, which receives the program together with the same flag.
    const bool oldStyle = m.specificationVersion < 9;
    m.program.version = oldStyle ? "1.0" : "1.3";

    std::string defaultName = m.defaultFunctionName;
    // A name stated by the package wins, then "main", then the first function. The check below
    // matters for a stated name, which may not exist in the program.
    if (defaultName.empty()) defaultName = m.program.function("main") ? "main" : m.program.functions.front().name;
    if (!m.program.function(defaultName))
        throw MLModelError::invalidModel("the default function '" + defaultName + "' is not in the program");
    for (auto& fn : m.program.functions) {
        const auto* d = descriptionOf(m, fn, defaultName);
        // A function that already carries the attribute keeps it as it is. The loop has to finish
        // before printProgram, since that is how the added attributes get into model.mil.
        if (!d || fn.attribute("FlexibleShapeInformation")) continue;
        if (auto info = flexibleShapeInformation(*d)) fn.attributes.emplace_back("FlexibleShapeInformation", std::move(*info));
    }
    const std::string metadata = metadataJson(m, defaultName, stem);
    const std::string text = mil::printProgram(m.program, oldStyle);

    std::set<std::string> blobPaths;
    for (const auto& fn : m.program.functions) {
        for (const auto& [name, l] : fn.attributes) collectBlobPaths(l, blobPaths);
        collectBlobPaths(fn.body, blobPaths);
    }
    std::vector<std::pair<fs::path, std::string>> weightFiles;
    for (const auto& path : blobPaths) {
        // "@model_path/weights/weight.bin" becomes "weights/weight.bin"; a path without the prefix
        // is taken as it stands. The same relative path is then used below the model's directory
        // and below the output directory, so the references printed in model.mil keep their
        // layout.
        const std::string prefix = "@model_path/";
        const std::string relative = path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
        weightFiles.emplace_back(inside(modelDirectory, relative, "weight path"), relative);
    }

    const fs::path out = makeOutputDirectory(stem);
    try {
        writeFile(out / "model.mil", text);
        writeFile(out / "metadata.json", metadata);
        const auto data = mil::encodeCompiledData(m.descriptionBytes, m.specificationVersion, m.program.functions.size());
        // The view is built with an explicit length because the encoded data is binary and may
        // contain zero bytes.
        writeFile(out / "coremldata.bin", std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        for (const auto& [from, relative] : weightFiles) placeWeightFile(from, out / relative);
    } catch (...) {
        std::error_code ec;
        // Removes the unique outer directory, not just the .mlmodelc inside it. The error_code
        // form keeps a failed cleanup from replacing the exception being rethrown.
        fs::remove_all(out.parent_path(), ec);
        throw;
    }
    return out;
}

}  // namespace

fs::path MLModel::compileModel(const fs::path& given) {
    // A path with a trailing slash, such as "Model.mlpackage/", has an empty file name, and its
    // extension and stem would be empty too. Its parent path is the same directory without the
    // slash.
    const fs::path path = given.filename().empty() ? given.parent_path() : given;
    std::error_code ec;
    // A compiled model is handed back as it is, with no new directory and no check of its
    // contents, so callers need not tell the two forms apart.
    if (path.extension() == ".mlmodelc") return path;
    if (!fs::exists(path, ec)) throw MLModelError::unreadableModel("no model package at " + path.string());
    // Any directory is treated as a package whatever its extension, and rootModelFile then demands
    // a manifest. A plain file has to be an .mlmodel; it is decoded directly, and its weight paths
    // are resolved beside it.
    const bool package = fs::is_directory(path, ec);
    if (!package && path.extension() != ".mlmodel")
        throw MLModelError::unsupportedModelType("not a model package or compiled model: " + path.string());
    // Callers see file system failures and exhausted memory as MLModelError as well. Errors that
    // already have that type pass through with their message unchanged.
    try {
        const fs::path modelFile = package ? rootModelFile(path) : path;
        return compile(modelFile, path.stem().string());
    } catch (const MLModelError&) {
        throw;
    } catch (const fs::filesystem_error& e) {
        throw MLModelError::unreadableModel(std::string("compiling ") + path.string() + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw MLModelError::invalidModel("compiling " + path.string() + ": out of memory");
    }
}

}  // namespace coreml
