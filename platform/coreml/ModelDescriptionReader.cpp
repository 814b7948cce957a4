// Reading a model directory's description: metadata.json, the program's signature and coremldata.bin.
#include "platform/coreml/ModelDescriptionReader.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/coreml/FeatureTypes.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/CompiledFunction.hpp"
#include "platform/coreml/mil/ModelProto.hpp"

namespace coreml {

using Json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

// An empty file gives an empty string: inserting nothing sets a failure flag on `text`, but only
// `in` is examined afterwards.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MLModelError::unreadableModel("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw MLModelError::unreadableModel("cannot read " + path.string());
    return text.str();
}

// Reads the names the compiler writes and also takes "Float64" for "Double". Other names give
// nullopt, which featureFromJson reports together with the feature.
std::optional<MLMultiArrayDataType> parseDataTypeName(const std::string& name) {
    if (name == "Float32") return MLMultiArrayDataType::float32;
    if (name == "Float16") return MLMultiArrayDataType::float16;
    if (name == "Double" || name == "Float64") return MLMultiArrayDataType::float64;
    if (name == "Int32") return MLMultiArrayDataType::int32;
    if (name == "Int8") return MLMultiArrayDataType::int8;
    return std::nullopt;
}

// Shapes sit in metadata.json as strings, for instance "[1, 3]", so they need a second parse of
// their own. Bad syntax and elements of the wrong type both end in the same error, which quotes
// the text.
std::vector<int64_t> jsonShape(const std::string& text, const std::string& where) {
    try {
        Json j = Json::parse(text);
        return j.get<std::vector<int64_t>>();
    } catch (const std::exception&) {
        throw MLModelError::invalidModel("metadata.json: malformed shape '" + text + "' of " + where);
    }
}

// The nested form of jsonShape, used for ranges and for enumerated shapes: "[[1, 512], [8, 8]]"
// gives two inner vectors. The meaning of the inner vectors is left to the caller.
std::vector<std::vector<int64_t>> jsonShapes(const std::string& text, const std::string& where) {
    try {
        Json j = Json::parse(text);
        return j.get<std::vector<std::vector<int64_t>>>();
    } catch (const std::exception&) {
        throw MLModelError::invalidModel("metadata.json: malformed shape list '" + text + "' of " + where);
    }
}

// A missing key and a value that is not a string both give an empty string. Callers that must tell
// an absent entry from an empty one cannot use this.
std::string jsonString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

/// The description of a classifier output (the label of the classes' kind,
/// or the dictionary keyed by it).
MLFeatureDescription classifierFeature(const std::string& name, ClassifierRole role, const mil::ClassLabels& classes) {
    // Must be called only with a role other than none, since anything that is not the label is
    // described as the dictionary. Both callers check the role first.
    MLFeatureDescription d;
    d.name = name;
    const MLFeatureType key = classes.int64Labels ? MLFeatureType::int64 : MLFeatureType::string;
    if (role == ClassifierRole::label) {
        d.type = key;
    } else {
        d.type = MLFeatureType::dictionary;
        d.dictionaryConstraint = MLDictionaryConstraint{key};
    }
    return d;
}

// "Dictionary" is left out on purpose of the caller's checks: featureFromJson accepts it only for
// a classifier's probabilities and deals with it before coming here.
std::optional<MLFeatureType> scalarFeatureType(const std::string& typeName) {
    if (typeName == "Int64") return MLFeatureType::int64;
    if (typeName == "Double") return MLFeatureType::double_;
    if (typeName == "String") return MLFeatureType::string;
    return std::nullopt;
}

// Turns one schema entry into a description and holds it against the program. The order matters:
// unsupported kinds, then classifier outputs, then scalars, and what is left is an array or a
// state. `classes` must not be null when `role` is other than none; a null `milType` skips the
// comparison with the program.
MLFeatureDescription featureFromJson(const Json& entry, const mil::TypeNode* milType, bool isState,
                                     ClassifierRole role = ClassifierRole::none,
                                     const mil::ClassLabels* classes = nullptr) {
    MLFeatureDescription d;
    d.name = jsonString(entry, "name");
    d.shortDescription = jsonString(entry, "shortDescription");
    d.isOptional = jsonString(entry, "isOptional") == "1";
    const std::string where = "feature '" + d.name + "'";
    const std::string typeName = jsonString(entry, "type");
    if (typeName == "Image" || typeName == "Sequence") {
        std::string kind = typeName;
        // Lowers the first letter for the message, so "Image" reads "image feature 'x'". The cast
        // is needed because std::tolower is undefined for negative char values.
        kind[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(kind[0])));
        throw MLModelError::unsupportedModelType(kind + " " + where + " (arrays, states, int64, double, string and dictionary features are supported)");
    }
    // The role comes from the program's classifier, so here metadata.json can only confirm it.
    // With integer labels the label must be "Int64" and the probabilities a "Dictionary"; a
    // differing type is an error and not an override.
    if (role != ClassifierRole::none) {
        MLFeatureDescription c = classifierFeature(d.name, role, *classes);
        const std::string expected = role == ClassifierRole::probabilities ? "Dictionary"
                                     : classes->int64Labels                ? "Int64"
                                                                           : "String";
        if (typeName != expected)
            throw MLModelError::invalidModel("metadata.json: " + where + " is '" + typeName + "' but the classifier gives " +
                                             expected);
        if (role == ClassifierRole::probabilities) {
            // The key type may be missing, but when it is given it must match the kind of the
            // class labels.
            const std::string key = jsonString(entry, "keyType");
            if (!key.empty() && key != (classes->int64Labels ? "Int64" : "String"))
                throw MLModelError::invalidModel("metadata.json: " + where + " has " + key + " keys but the classes are " +
                                                 (classes->int64Labels ? "Int64" : "String"));
        }
        // The description was built from the classifier, so the two properties only metadata.json
        // knows have to be carried over by hand.
        c.shortDescription = d.shortDescription;
        c.isOptional = d.isOptional;
        return c;
    }
    // Reached only without a classifier role, since a classifier's dictionary has already returned
    // above.
    if (typeName == "Dictionary")
        throw MLModelError::invalidModel("metadata.json: " + where + " is a dictionary but no classify op gives it");
    if (auto scalar = scalarFeatureType(typeName)) {
        d.type = *scalar;
        // A scalar needs a program value of exactly one element, and strings must meet strings.
        // The numeric types are not told apart: "Double" is accepted over any type that is not a
        // string.
        if (milType) {
            const bool fits = holdsOneElement(*milType) &&
                              (*scalar == MLFeatureType::string ? milType->dtype == mil::DType::string
                                                                : milType->dtype != mil::DType::string);
            if (!fits)
                throw MLModelError::invalidModel("metadata.json: " + where + " is " + typeName + " but the program declares " +
                                                 milType->text());
        }
        return d;
    }
    const std::string dataType = jsonString(entry, "dataType");
    auto parsed = parseDataTypeName(dataType);
    if (!parsed) throw MLModelError::invalidModel("metadata.json: unsupported data type '" + dataType + "' of " + where);
    // A missing shape is read as "[]", an array without dimensions, instead of failing as
    // malformed text.
    auto shape = jsonShape(jsonString(entry, "shape").empty() ? "[]" : jsonString(entry, "shape"), where);
    if (milType) {
        // Bool and narrow integer values come out as Int32 arrays.
        const auto expected = arrayTypeOf(milType->dtype).value_or(outputArrayType(milType->dtype));
        if (expected != *parsed)
            throw MLModelError::invalidModel("metadata.json: " + where + " is " + dataType + " but the program declares " +
                                             std::string(mil::dtypeName(milType->dtype)));
        // Checked against the program's dimensions, which is why the compiler replaces an output
        // shape that contradicts them before it writes metadata.json.
        if (!dimsCompatible(milType->dims, shape))
            throw MLModelError::invalidModel("metadata.json: " + where + " has shape " + MLMultiArray::shapeText(shape) +
                                             " but the program declares " + milType->text());
    }
    // Either sign is enough: the list the entry came from or its own type. A state returns here,
    // so flexibility keys on it are not read.
    if (isState || typeName == "State") {
        d.type = MLFeatureType::state;
        d.stateConstraint = MLStateConstraint{shape, *parsed};
        return d;
    }
    // An entry without a type counts as an array, because it has already passed the data type
    // check above. Any other name left at this point is refused.
    if (!typeName.empty() && typeName != "MultiArray")
        throw MLModelError::invalidModel("metadata.json: unsupported feature type '" + typeName + "' of " + where);
    d.type = MLFeatureType::multiArray;
    MLMultiArrayConstraint c;
    c.shape = shape;
    c.dataType = *parsed;
    // As in the compiler, ranges take precedence and enumerated shapes are looked at only without
    // them. "[[1, 512], [8, -1]]" becomes one size range per dimension, in order, where -1 stands
    // for no upper limit.
    if (const std::string ranges = jsonString(entry, "shapeRange"); !ranges.empty()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        for (const auto& r : jsonShapes(ranges, where)) {
            if (r.size() != 2) throw MLModelError::invalidModel("metadata.json: malformed shapeRange of " + where);
            c.shapeConstraint.sizeRangeForDimension.push_back({r[0], r[1]});
        }
    } else if (const std::string shapes = jsonString(entry, "enumeratedShapes"); !shapes.empty()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
        c.shapeConstraint.enumeratedShapes = jsonShapes(shapes, where);
    }
    d.multiArrayConstraint = c;
    return d;
}

/// Flexible-shape information of a function attribute: name -> default
/// shape, ranges, enumerated shapes.
struct FlexibleInfo {
    // The maps are filled independently, each keyed by feature name. A feature absent from all of
    // them has no flexibility information in the attribute.
    std::map<std::string, std::vector<int64_t>> defaults;
    std::map<std::string, std::vector<MLSizeRange>> ranges;
    std::map<std::string, std::vector<std::vector<int64_t>>> enumerated;
};

// Takes the integer field of every child without looking at its kind, so it fits only nodes
// already known to be lists of integers.
std::vector<int64_t> intsOf(const mil::ValueNode& v) {
    std::vector<int64_t> out;
    for (const auto& c : v.children) out.push_back(c.integer);
    return out;
}

// Reads back the structure that flexibleShapeInformation in the compiler builds: a tuple of
// sections, each a key with a dictionary, whose entries are pairs of name and value. Entries of
// another form and sections with unknown keys are skipped, so a program without usable information
// simply yields empty maps.
FlexibleInfo flexibleInfo(const mil::Function& function) {
    FlexibleInfo info;
    const mil::Literal* attr = function.attribute("FlexibleShapeInformation");
    if (!attr) return info;
    using K = mil::ValueNode::Kind;
    for (const auto& section : attr->value.children) {
        if (section.kind != K::tuple || section.children.size() != 2 || section.children[0].kind != K::string) continue;
        const std::string& key = section.children[0].string;
        const auto& dict = section.children[1];
        for (const auto& pair : dict.children) {
            if (pair.children.size() != 2) continue;
            const auto& name = pair.children[0];
            const auto& value = pair.children[1];
            if (key == "DefaultShapes") {
                info.defaults[name.string] = intsOf(value);
            } else if (key == "RangeDims") {
                // Every dimension is a pair {lower, upper}. Their order is the order of the
                // dimensions, which featureFromMil takes over unchanged.
                std::vector<MLSizeRange> ranges;
                for (const auto& r : value.children)
                    if (r.children.size() == 2) ranges.push_back({r.children[0].integer, r.children[1].integer});
                info.ranges[name.string] = ranges;
            } else if (key == "EnumeratedShapes") {
                // Here the outer key is the combination and the inner one the feature, so the
                // nesting is turned round. Combinations {a: [1, 4]} and {a: [1, 8]} give "a" the
                // shapes [1, 4] and [1, 8]. Shapes are not deduplicated: an input whose last shape
                // was repeated to fill combinations lists it repeatedly.
                for (const auto& inner : value.children)
                    if (inner.children.size() == 2) info.enumerated[inner.children[0].string].push_back(intsOf(inner.children[1]));
            }
        }
    }
    return info;
}

// Describes a feature from the program alone, for use when metadata.json has no entry for it.
// Name, type and flexibility are all the program can tell, so the short description stays empty.
MLFeatureDescription featureFromMil(const std::string& name, const mil::TypeNode& type, const FlexibleInfo& flex,
                                    bool isState) {
    MLFeatureDescription d;
    d.name = name;
    // Types without an array type of their own take the one their values are given out as, the
    // same rule featureFromJson checks metadata.json against.
    auto arrayType = arrayTypeOf(type.dtype);
    const MLMultiArrayDataType dataType = arrayType ? *arrayType : outputArrayType(type.dtype);
    if (isState) {
        d.type = MLFeatureType::state;
        d.stateConstraint = MLStateConstraint{type.dims, dataType};
        return d;
    }
    MLMultiArrayConstraint c;
    c.dataType = dataType;
    c.shape = type.dims;
    // Taken from the program's dimensions, before the default shape replaces the negative ones in
    // c.shape.
    bool flexible = std::any_of(type.dims.begin(), type.dims.end(), [](int64_t x) { return x < 0; });
    if (auto it = flex.ranges.find(name); it != flex.ranges.end()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        c.shapeConstraint.sizeRangeForDimension = it->second;
    } else if (auto e = flex.enumerated.find(name); e != flex.enumerated.end()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
        c.shapeConstraint.enumeratedShapes = e->second;
    } else if (flexible) {
        // Without an attribute the ranges are derived from the dimensions: {-1, 3} gives {1, -1}
        // for the first, meaning any size from 1, and {3, 3} for the second.
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        for (int64_t x : type.dims) c.shapeConstraint.sizeRangeForDimension.push_back(x < 0 ? MLSizeRange{1, -1} : MLSizeRange{x, x});
    }
    // The default is applied before negative sizes are raised to 1, so it replaces the whole shape
    // where there is one. Without it, dimensions {-1, 3} end as {1, 3}.
    if (auto it = flex.defaults.find(name); it != flex.defaults.end()) c.shape = it->second;
    for (auto& x : c.shape)
        if (x < 0) x = 1;
    d.multiArrayConstraint = c;
    return d;
}

/// The description of `function` kept in the directory's coremldata.bin:
/// its own entry of a multi-function description, else the model's. Nothing when the file holds no description or it does
/// not read: the file is a marker first.
std::optional<mil::ProtoFunctionDescription> storedDescription(const fs::path& directory, const std::string& function) {
    std::error_code ec;
    // The size is checked before anything is read, so a file over 64 MiB (67108864 bytes) is never
    // loaded. Every early exit gives nullopt, not an error, and describe() then works from
    // metadata.json and the program.
    const auto size = fs::file_size(directory / "coremldata.bin", ec);
    if (ec || size < 0x53 || size > (64u << 20)) return std::nullopt;
    std::ifstream in(directory / "coremldata.bin", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto payload = mil::compiledDataDescription(bytes);
    if (!payload) return std::nullopt;
    mil::ProtoModel model;
    // A description that fails to decode is dropped. The cost is limited to what describe() takes
    // from it: optional flags, default values and the names of the classifier's outputs.
    try {
        mil::decodeModelDescription(*payload, model);
    } catch (const MLModelError&) {
        return std::nullopt;
    }
    // When functions are described one by one, a missing entry gives nothing and not the model's
    // description, the same rule the compiler's descriptionOf follows. Moving out of `model` is
    // fine because it is local and discarded on return.
    if (!model.functions.empty()) {
        for (auto& f : model.functions)
            if (f.name == function) return std::move(f);
        return std::nullopt;
    }
    return std::move(model.description);
}

// Tells unsupported model kinds apart before anything is parsed as a program. The stated model
// type is judged first, then the files present. `metadata` may be null, in which case only the
// files decide.
void checkIsProgram(const fs::path& path, const Json* metadata) {
    // The default iterator is only a placeholder for null metadata; the condition below tests the
    // pointer first, so it is never compared.
    const auto type = metadata ? metadata->find("modelType") : Json::const_iterator();
    if (metadata && type != metadata->end()) {
        if (type->is_object()) {
            const std::string name = jsonString(*type, "name");
            if (name == "MLModelType_pipeline" || name == "MLModelType_pipelineClassifier" ||
                name == "MLModelType_pipelineRegressor")
                throw MLModelError::unsupportedModelType("pipeline");
            // rfind with position 0 is a prefix test, so variants with a suffix after
            // "neuralNetwork" are covered too.
            if (name.rfind("MLModelType_neuralNetwork", 0) == 0)
                throw MLModelError::unsupportedModelType("neural network (not an ML Program)");
            // An empty name passes and leaves the decision to the files. Otherwise the 12
            // characters of "MLModelType_" are cut off, so "MLModelType_treeEnsembleRegressor" is
            // reported as "treeEnsembleRegressor".
            if (!name.empty() && name != "MLModelType_mlProgram")
                throw MLModelError::unsupportedModelType(name.rfind("MLModelType_", 0) == 0 ? name.substr(12) : name);
        }
    }
    if (!fs::exists(path / "model.mil")) {
        if (fs::exists(path / "model.espresso.net"))
            throw MLModelError::unsupportedModelType("neural network (not an ML Program)");
        throw MLModelError::invalidModel("model.mil missing in " + path.string());
    }
}

}  // namespace

ModelDescriptionReader::ModelDescriptionReader(std::filesystem::path directory) : directory_(std::move(directory)) {
    // Bound to the member and not to the parameter, which has been moved from and no longer holds
    // the path.
    const fs::path& path = directory_;
    // metadata.json may be absent: metadata_ then stays null, and the methods below fall back to
    // the program and the stored description. A file that exists but does not parse is an error.
    if (fs::exists(path / "metadata.json")) {
        try {
            Json j = Json::parse(readFile(path / "metadata.json"));
            // The usual form is an array holding one object; a bare object is accepted as well.
            // Elements after the first are ignored.
            if (j.is_array() && !j.empty() && j[0].is_object()) metadata_ = std::make_unique<Json>(j[0]);
            else if (j.is_object()) metadata_ = std::make_unique<Json>(std::move(j));
            else throw MLModelError::invalidModel("metadata.json is not an array with one object");
        } catch (const Json::exception& e) {
            throw MLModelError::invalidModel(std::string("metadata.json: ") + e.what());
        }
    }
    // Runs before the check for coremldata.bin, so a model of another kind is reported as
    // unsupported and not as a directory with a missing file.
    checkIsProgram(path, metadata_.get());
    if (!fs::exists(path / "coremldata.bin")) throw MLModelError::invalidModel("coremldata.bin missing in " + path.string());
}

ModelDescriptionReader::~ModelDescriptionReader() = default;

std::string ModelDescriptionReader::programText() const { return readFile(directory_ / "model.mil"); }

// An empty result means that metadata.json names no default function, or that there is no
// metadata.json; choosing one is then up to the caller.
std::string ModelDescriptionReader::defaultFunctionName() const {
    return metadata_ && metadata_->contains("defaultFunctionName") ? jsonString(*metadata_, "defaultFunctionName") : std::string();
}

// Merges its sources in order: schemas or program for the features, then the stored description
// for flags and defaults, then the classifier's names and labels, and last the model's texts. The
// features have to come first, because the later steps look up or amend them.
MLModelDescription ModelDescriptionReader::describe(const mil::Function& function, const mil::CompiledFunction& compiled,
                                                    const std::optional<mil::Classifier>& classifier) const {
    const Json* metadata = metadata_.get();
    MLModelDescription description;
    // Feature descriptions from metadata.json where present, else from the program.
    const Json* schemas = metadata ? &*metadata : nullptr;
    // The entry with this function's name replaces the top-level schemas. Without a match the top
    // level stays in use, which the compiler fills for the default function.
    if (metadata && metadata->contains("functions") && (*metadata)["functions"].is_array()) {
        for (const auto& f : (*metadata)["functions"])
            if (f.is_object() && jsonString(f, "name") == function.name) schemas = &f;
    }
    auto milTypeOf = [&](const std::vector<mil::CompiledFunction::Feature>& list, const std::string& name) -> const mil::TypeNode* {
        for (const auto& f : list)
            if (f.name == name) return &f.type;
        return nullptr;
    };
    const FlexibleInfo flex = flexibleInfo(function);
    const bool outputsOfClassifier = classifier.has_value();
    // Only outputs are asked for a classifier role, so an input that shares its name with a
    // classifier output is still described by its own type.
    auto fromProgram = [&](const mil::CompiledFunction::Feature& f, bool isState, bool isOutput) {
        const ClassifierRole role = isOutput ? roleOf(classifier, f.name) : ClassifierRole::none;
        if (role != ClassifierRole::none) return classifierFeature(f.name, role, classifier->classes);
        return featureFromMil(f.name, f.type, flex, isState);
    };
    auto fromSchema = [&](const char* key, const std::vector<mil::CompiledFunction::Feature>& list, bool isState,
                          std::vector<MLFeatureDescription>& out) {
        const bool isOutput = std::string(key) == "outputSchema";
        // Null when the key is absent; the whole list is then described from the program.
        const Json* schema = schemas && schemas->contains(key) ? &(*schemas)[key] : nullptr;
        if (schema && schema->is_array()) {
            for (const auto& entry : *schema) {
                if (!entry.is_object()) throw MLModelError::invalidModel(std::string("metadata.json: malformed ") + key);
                const std::string name = jsonString(entry, "name");
                const mil::TypeNode* milType = milTypeOf(list, name);
                // The comparison is one-sided: a name the program lacks is an error, since no
                // prediction could supply or produce it, while a program feature missing from the
                // schema is appended after the schema's own entries.
                if (!milType)
                    throw MLModelError::invalidModel("metadata.json names '" + name + "' which function " + function.name +
                                                     " does not declare");
                const ClassifierRole role = isOutput ? roleOf(classifier, name) : ClassifierRole::none;
                out.push_back(featureFromJson(entry, milType, isState, role, outputsOfClassifier ? &classifier->classes : nullptr));
            }
            // Features of the program the schema leaves out still get a description.
            for (const auto& f : list)
                if (std::none_of(out.begin(), out.end(), [&](const MLFeatureDescription& d) { return d.name == f.name; }))
                    out.push_back(fromProgram(f, isState, isOutput));
        } else {
            for (const auto& f : list) out.push_back(fromProgram(f, isState, isOutput));
        }
    };
    fromSchema("inputSchema", compiled.inputs, false, description.inputs);
    fromSchema("outputSchema", compiled.outputs, false, description.outputs);
    fromSchema("stateSchema", compiled.states, true, description.states);

    // What metadata.json does not carry (default values of optional inputs)
    // comes from the serialized description in coremldata.bin, when the file
    // holds one.
    std::optional<mil::ProtoFunctionDescription> stored = storedDescription(directory_, function.name);
    if (stored) {
        // Only inputs are amended. The optional flag can be switched on here but not off, and a
        // default value is taken only for features with an array constraint.
        for (auto& d : description.inputs) {
            for (const auto& f : stored->inputs) {
                if (f.name != d.name) continue;
                d.isOptional = d.isOptional || f.isOptional;
                if (f.defaultValue && d.multiArrayConstraint) d.defaultValue = f.defaultValue;
            }
        }
    }

    // The classifier's outputs: named by metadata.json, else by the stored
    // description, else by the classify op.
    auto name = [&](const char* key, const std::string& fromStored, const std::string& fromProgram) -> std::optional<std::string> {
        // The first non-empty name wins, in the order metadata.json, stored description, classify
        // op. The winner must be one of the outputs described above; a wrong name is an error and
        // does not fall through to the next source.
        std::string n = schemas ? jsonString(*schemas, key) : std::string();
        if (n.empty() && stored) n = fromStored;
        if (n.empty()) n = fromProgram;
        if (n.empty()) return std::nullopt;
        if (!description.output(n))
            throw MLModelError::invalidModel(std::string(key) + " '" + n + "' is not an output of function " + function.name);
        return n;
    };
    // With no name from any source the field stays empty, which is the normal result for a model
    // that is not a classifier.
    description.predictedFeatureName = name("predictedFeatureName", stored ? stored->predictedFeatureName : std::string(),
                                            classifier ? classifier->labelOutput : std::string());
    description.predictedProbabilitiesName =
        name("predictedProbabilitiesName", stored ? stored->predictedProbabilitiesName : std::string(),
             classifier ? classifier->probabilitiesOutput : std::string());
    // The labels are added in the classifier's own order, index 0 first.
    if (classifier)
        for (std::size_t i = 0; i < classifier->classes.count(); ++i) description.classLabels.push_back(classifier->classes.key(i));
    // These texts are read from the top level and not from the function's entry in `schemas`,
    // because they describe the model as a whole.
    if (metadata) {
        // Unlike jsonString this keeps an empty text apart from a missing one: "" gives an empty
        // string, an absent key gives nullopt.
        auto optional = [&](const char* key) -> std::optional<std::string> {
            if (metadata->contains(key) && (*metadata)[key].is_string()) return (*metadata)[key].get<std::string>();
            return std::nullopt;
        };
        description.metadata.description = optional("shortDescription");
        description.metadata.author = optional("author");
        description.metadata.license = optional("license");
        description.metadata.versionString = optional("versionString");
        if (metadata->contains("userDefinedMetadata") && (*metadata)["userDefinedMetadata"].is_object())
            for (const auto& [k, v] : (*metadata)["userDefinedMetadata"].items())
                if (v.is_string()) description.metadata.creatorDefined[k] = v.get<std::string>();
        description.isUpdatable = jsonString(*metadata, "isUpdatable") == "1";
    }
    return description;
}

}  // namespace coreml
