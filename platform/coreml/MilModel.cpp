#include "platform/coreml/MilModel.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Classifier.hpp"
#include "platform/coreml/mil/Interpreter.hpp"
#include "platform/coreml/mil/ModelProto.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml {

using mil::DType;
using mil::Storage;
using Json = nlohmann::json;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MLModelError::unreadableModel("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw MLModelError::unreadableModel("cannot read " + path.string());
    return text.str();
}

std::optional<MLMultiArrayDataType> arrayTypeOf(DType t) {
    switch (t) {
        case DType::fp16: return MLMultiArrayDataType::float16;
        case DType::fp32: return MLMultiArrayDataType::float32;
        case DType::fp64: return MLMultiArrayDataType::float64;
        case DType::int32: return MLMultiArrayDataType::int32;
        case DType::int8: return MLMultiArrayDataType::int8;
        default: return std::nullopt;
    }
}

/// Output arrays: floats keep their width, every integer and bool type is int32.
MLMultiArrayDataType outputArrayType(DType t) {
    switch (t) {
        case DType::fp16: return MLMultiArrayDataType::float16;
        case DType::fp64: return MLMultiArrayDataType::float64;
        default: return mil::isFloat(t) ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
    }
}

std::optional<MLMultiArrayDataType> parseDataTypeName(const std::string& name) {
    if (name == "Float32") return MLMultiArrayDataType::float32;
    if (name == "Float16") return MLMultiArrayDataType::float16;
    if (name == "Double" || name == "Float64") return MLMultiArrayDataType::float64;
    if (name == "Int32") return MLMultiArrayDataType::int32;
    if (name == "Int8") return MLMultiArrayDataType::int8;
    return std::nullopt;
}

std::string featureTypeText(MLFeatureType t) {
    switch (t) {
        case MLFeatureType::int64: return "int64";
        case MLFeatureType::double_: return "double";
        case MLFeatureType::string: return "string";
        case MLFeatureType::image: return "image";
        case MLFeatureType::multiArray: return "multi-array";
        case MLFeatureType::dictionary: return "dictionary";
        case MLFeatureType::sequence: return "sequence";
        case MLFeatureType::state: return "state";
        case MLFeatureType::invalid: break;
    }
    return "invalid";
}

std::string typeText(MLMultiArrayDataType t) {
    return std::to_string(rawValue(t)) + " (" + dataTypeName(t) + ")";
}

// ---- strided copies between MLMultiArray and interpreter tensors

template <class F>
void forEachOffset(const MLMultiArray& array, F&& f) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const int rank = static_cast<int>(shape.size());
    const int64_t count = array.count();
    if (count == 0) return;
    std::vector<int64_t> index(static_cast<std::size_t>(rank), 0);
    int64_t offset = 0;
    for (int64_t i = 0; i < count; ++i) {
        f(i, offset);
        for (int d = rank - 1; d >= 0; --d) {
            if (++index[static_cast<std::size_t>(d)] < shape[static_cast<std::size_t>(d)]) {
                offset += strides[static_cast<std::size_t>(d)];
                break;
            }
            offset -= strides[static_cast<std::size_t>(d)] * (shape[static_cast<std::size_t>(d)] - 1);
            index[static_cast<std::size_t>(d)] = 0;
        }
    }
}

void readArray(const MLMultiArray& array, mil::Tensor& t) {
    const Storage storage = t.storage();
    const void* base = array.dataPointer();
    const bool contiguous = array.isContiguous();
    const int64_t count = array.count();
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: {
            const auto* src = static_cast<const float*>(base);
            if (storage == Storage::f32 && contiguous) {
                std::memcpy(t.data, src, static_cast<std::size_t>(count) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) {
                if (storage == Storage::f32) t.f32()[i] = src[o];
                else t.i32()[i] = static_cast<int32_t>(src[o]);
            });
            return;
        }
        case MLMultiArrayDataType::float16: {
            const auto* src = static_cast<const uint16_t*>(base);
            if (storage == Storage::f32 && contiguous) {
                platform::dsp::halfToFloat(src, t.f32(), static_cast<std::size_t>(count));
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) { t.f32()[i] = platform::dsp::halfToFloat(src[o]); });
            return;
        }
        case MLMultiArrayDataType::float64: {
            const auto* src = static_cast<const double*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) { t.f32()[i] = static_cast<float>(src[o]); });
            return;
        }
        case MLMultiArrayDataType::int32: {
            const auto* src = static_cast<const int32_t*>(base);
            if (storage == Storage::i32 && contiguous) {
                std::memcpy(t.data, src, static_cast<std::size_t>(count) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) {
                if (storage == Storage::i32) t.i32()[i] = src[o];
                else t.f32()[i] = static_cast<float>(src[o]);
            });
            return;
        }
        case MLMultiArrayDataType::int8: {
            const auto* src = static_cast<const int8_t*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) {
                if (storage == Storage::i32) t.i32()[i] = src[o];
                else t.f32()[i] = src[o];
            });
            return;
        }
    }
}

void writeArray(const mil::Tensor& t, MLMultiArray& array) {
    const Storage storage = t.storage();
    void* base = array.dataPointer();
    auto valueAt = [&](int64_t i) -> double { return t.at(i); };
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: {
            auto* dst = static_cast<float*>(base);
            if (storage == Storage::f32 && array.isContiguous()) {
                std::memcpy(dst, t.data, static_cast<std::size_t>(t.count()) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = static_cast<float>(valueAt(i)); });
            return;
        }
        case MLMultiArrayDataType::float16: {
            auto* dst = static_cast<uint16_t*>(base);
            if (storage == Storage::f32 && array.isContiguous()) {
                platform::dsp::floatToHalf(t.f32(), dst, static_cast<std::size_t>(t.count()));
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = platform::dsp::floatToHalf(static_cast<float>(valueAt(i))); });
            return;
        }
        case MLMultiArrayDataType::float64: {
            auto* dst = static_cast<double*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = valueAt(i); });
            return;
        }
        case MLMultiArrayDataType::int32: {
            auto* dst = static_cast<int32_t*>(base);
            if (storage == Storage::i32 && array.isContiguous()) {
                std::memcpy(dst, t.data, static_cast<std::size_t>(t.count()) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = static_cast<int32_t>(valueAt(i)); });
            return;
        }
        case MLMultiArrayDataType::int8: {
            auto* dst = static_cast<int8_t*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = static_cast<int8_t>(valueAt(i)); });
            return;
        }
    }
}

// ---- description

std::vector<int64_t> jsonShape(const std::string& text, const std::string& where) {
    try {
        Json j = Json::parse(text);
        return j.get<std::vector<int64_t>>();
    } catch (const std::exception&) {
        throw MLModelError::invalidModel("metadata.json: malformed shape '" + text + "' of " + where);
    }
}

std::vector<std::vector<int64_t>> jsonShapes(const std::string& text, const std::string& where) {
    try {
        Json j = Json::parse(text);
        return j.get<std::vector<std::vector<int64_t>>>();
    } catch (const std::exception&) {
        throw MLModelError::invalidModel("metadata.json: malformed shape list '" + text + "' of " + where);
    }
}

std::string jsonString(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool dimsCompatible(const std::vector<int64_t>& milDims, const std::vector<int64_t>& shape) {
    if (milDims.empty() && shape.size() == 1 && shape[0] == 1) return true;  // scalars described as [1]
    if (milDims.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (milDims[i] >= 0 && milDims[i] != shape[i]) return false;
    return true;
}

/// What a feature is to a classifier: its predicted class, its class ->
/// probability dictionary, or neither.
enum class ClassifierRole { none, label, probabilities };

ClassifierRole roleOf(const std::optional<mil::Classifier>& classifier, const std::string& name) {
    if (!classifier) return ClassifierRole::none;
    if (name == classifier->labelOutput) return ClassifierRole::label;
    if (name == classifier->probabilitiesOutput) return ClassifierRole::probabilities;
    return ClassifierRole::none;
}

/// The description of a classifier output (the label of the classes' kind,
/// or the dictionary keyed by it).
MLFeatureDescription classifierFeature(const std::string& name, ClassifierRole role, const mil::ClassLabels& classes) {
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

std::optional<MLFeatureType> scalarFeatureType(const std::string& typeName) {
    if (typeName == "Int64") return MLFeatureType::int64;
    if (typeName == "Double") return MLFeatureType::double_;
    if (typeName == "String") return MLFeatureType::string;
    return std::nullopt;
}

/// True for a tensor of one element: rank 0 or every dimension 1 (or flexible).
bool holdsOneElement(const mil::TypeNode& type) {
    return std::all_of(type.dims.begin(), type.dims.end(), [](int64_t d) { return d == 1 || d < 0; });
}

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
        kind[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(kind[0])));
        throw MLModelError::unsupportedModelType(kind + " " + where + " (arrays, states, int64, double, string and dictionary features are supported)");
    }
    if (role != ClassifierRole::none) {
        MLFeatureDescription c = classifierFeature(d.name, role, *classes);
        const std::string expected = role == ClassifierRole::probabilities ? "Dictionary"
                                     : classes->int64Labels                ? "Int64"
                                                                           : "String";
        if (typeName != expected)
            throw MLModelError::invalidModel("metadata.json: " + where + " is '" + typeName + "' but the classifier gives " +
                                             expected);
        if (role == ClassifierRole::probabilities) {
            const std::string key = jsonString(entry, "keyType");
            if (!key.empty() && key != (classes->int64Labels ? "Int64" : "String"))
                throw MLModelError::invalidModel("metadata.json: " + where + " has " + key + " keys but the classes are " +
                                                 (classes->int64Labels ? "Int64" : "String"));
        }
        c.shortDescription = d.shortDescription;
        c.isOptional = d.isOptional;
        return c;
    }
    if (typeName == "Dictionary")
        throw MLModelError::invalidModel("metadata.json: " + where + " is a dictionary but no classify op gives it");
    if (auto scalar = scalarFeatureType(typeName)) {
        d.type = *scalar;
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
    auto shape = jsonShape(jsonString(entry, "shape").empty() ? "[]" : jsonString(entry, "shape"), where);
    if (milType) {
        // Bool and narrow integer values come out as Int32 arrays.
        const auto expected = arrayTypeOf(milType->dtype).value_or(outputArrayType(milType->dtype));
        if (expected != *parsed)
            throw MLModelError::invalidModel("metadata.json: " + where + " is " + dataType + " but the program declares " +
                                             std::string(mil::dtypeName(milType->dtype)));
        if (!dimsCompatible(milType->dims, shape))
            throw MLModelError::invalidModel("metadata.json: " + where + " has shape " + MLMultiArray::shapeText(shape) +
                                             " but the program declares " + milType->text());
    }
    if (isState || typeName == "State") {
        d.type = MLFeatureType::state;
        d.stateConstraint = MLStateConstraint{shape, *parsed};
        return d;
    }
    if (!typeName.empty() && typeName != "MultiArray")
        throw MLModelError::invalidModel("metadata.json: unsupported feature type '" + typeName + "' of " + where);
    d.type = MLFeatureType::multiArray;
    MLMultiArrayConstraint c;
    c.shape = shape;
    c.dataType = *parsed;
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
    std::map<std::string, std::vector<int64_t>> defaults;
    std::map<std::string, std::vector<MLSizeRange>> ranges;
    std::map<std::string, std::vector<std::vector<int64_t>>> enumerated;
};

std::vector<int64_t> intsOf(const mil::ValueNode& v) {
    std::vector<int64_t> out;
    for (const auto& c : v.children) out.push_back(c.integer);
    return out;
}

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
                std::vector<MLSizeRange> ranges;
                for (const auto& r : value.children)
                    if (r.children.size() == 2) ranges.push_back({r.children[0].integer, r.children[1].integer});
                info.ranges[name.string] = ranges;
            } else if (key == "EnumeratedShapes") {
                for (const auto& inner : value.children)
                    if (inner.children.size() == 2) info.enumerated[inner.children[0].string].push_back(intsOf(inner.children[1]));
            }
        }
    }
    return info;
}

MLFeatureDescription featureFromMil(const std::string& name, const mil::TypeNode& type, const FlexibleInfo& flex,
                                    bool isState) {
    MLFeatureDescription d;
    d.name = name;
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
    bool flexible = std::any_of(type.dims.begin(), type.dims.end(), [](int64_t x) { return x < 0; });
    if (auto it = flex.ranges.find(name); it != flex.ranges.end()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        c.shapeConstraint.sizeRangeForDimension = it->second;
    } else if (auto e = flex.enumerated.find(name); e != flex.enumerated.end()) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::enumerated;
        c.shapeConstraint.enumeratedShapes = e->second;
    } else if (flexible) {
        c.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
        for (int64_t x : type.dims) c.shapeConstraint.sizeRangeForDimension.push_back(x < 0 ? MLSizeRange{1, -1} : MLSizeRange{x, x});
    }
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
    const auto size = fs::file_size(directory / "coremldata.bin", ec);
    if (ec || size < 0x53 || size > (64u << 20)) return std::nullopt;
    std::ifstream in(directory / "coremldata.bin", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto payload = mil::compiledDataDescription(bytes);
    if (!payload) return std::nullopt;
    mil::ProtoModel model;
    try {
        mil::decodeModelDescription(*payload, model);
    } catch (const MLModelError&) {
        return std::nullopt;
    }
    if (!model.functions.empty()) {
        for (auto& f : model.functions)
            if (f.name == function) return std::move(f);
        return std::nullopt;
    }
    return std::move(model.description);
}

void checkIsProgram(const fs::path& path, const Json* metadata) {
    if (metadata) {
        const Json& type = (*metadata)["modelType"];
        if (type.is_object()) {
            const std::string name = jsonString(type, "name");
            if (name == "MLModelType_pipeline" || name == "MLModelType_pipelineClassifier" ||
                name == "MLModelType_pipelineRegressor")
                throw MLModelError::unsupportedModelType("pipeline");
            if (name.rfind("MLModelType_neuralNetwork", 0) == 0)
                throw MLModelError::unsupportedModelType("neural network (not an ML Program)");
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

/// An omitted optional input: its declared shape filled with its default value.
void fillDefault(const mil::CompiledFunction::Feature& input, const MLFeatureDescription& d, mil::Frame& frame) {
    const std::vector<int64_t>& shape = d.multiArrayConstraint->shape;
    if (!dimsCompatible(input.type.dims, shape))
        throw MLModelError::invalidModel("the default shape " + MLMultiArray::shapeText(shape) + " of optional input '" +
                                         input.name + "' does not fit " + input.type.text());
    mil::Tensor& t = frame.output(input.slot, input.type.dtype, input.type.dims.empty() ? mil::Shape() : mil::Shape::of(shape));
    const double v = *d.defaultValue;
    const int64_t n = t.count();
    switch (t.storage()) {
        case Storage::f32: {
            const float f = input.type.dtype == DType::fp16 ? platform::dsp::roundToHalf(static_cast<float>(v)) : static_cast<float>(v);
            std::fill(t.f32(), t.f32() + n, f);
            break;
        }
        case Storage::i32: std::fill(t.i32(), t.i32() + n, static_cast<int32_t>(v)); break;
        case Storage::b8: std::fill(t.b8(), t.b8() + n, static_cast<uint8_t>(v != 0)); break;
        case Storage::str:
            throw MLModelError::unsupportedModelType("string input '" + input.name + "' (the runtime takes numeric inputs)");
    }
}

/// An int64 or double value given for an input of one element.
void readScalar(const mil::CompiledFunction::Feature& input, const MLFeatureDescription* d, const MLFeatureValue& value,
                mil::Frame& frame) {
    const std::string expected = d && d->type != MLFeatureType::multiArray ? featureTypeText(d->type)
                                                                            : "a multi-array " + input.type.text();
    const MLFeatureType given = value.type();
    if (input.type.dtype == DType::string)
        throw MLModelError::wrongInputType(input.name, "a value this runtime can feed (it takes no string inputs)",
                                           featureTypeText(given));
    if (given != MLFeatureType::int64 && given != MLFeatureType::double_)
        throw MLModelError::wrongInputType(input.name, expected, featureTypeText(given));
    // One element: a scalar, or a tensor whose every dimension is (or may be) 1.
    std::vector<int64_t> shape = input.type.dims;
    for (auto& x : shape)
        if (x < 0) x = 1;
    const bool oneElement = holdsOneElement(input.type) &&
                            (input.type.dims.empty() || !d || !d->multiArrayConstraint || d->multiArrayConstraint->allowsShape(shape));
    if (!oneElement)
        throw MLModelError::wrongInputType(input.name, expected + " (an " + featureTypeText(given) + " fills only one element)",
                                           featureTypeText(given));
    mil::Tensor& t = frame.output(input.slot, input.type.dtype, mil::Shape::of(shape));
    switch (t.storage()) {
        case Storage::f32: {
            float f = given == MLFeatureType::int64 ? static_cast<float>(value.int64Value()) : static_cast<float>(value.doubleValue());
            if (input.type.dtype == DType::fp16) f = platform::dsp::roundToHalf(f);
            t.f32()[0] = f;
            break;
        }
        case Storage::i32: {
            if (given == MLFeatureType::double_) {
                const double v = value.doubleValue();
                if (!(v == std::trunc(v)) || v < INT32_MIN || v > INT32_MAX)
                    throw MLModelError::wrongInputType(input.name, expected + " (a whole number within int32)",
                                                       "the double " + std::to_string(v));
                t.i32()[0] = static_cast<int32_t>(v);
            } else {
                const int64_t v = value.int64Value();
                if (v < INT32_MIN || v > INT32_MAX)
                    throw MLModelError::wrongInputType(input.name, expected + " (a value within int32)",
                                                       "the int64 " + std::to_string(v));
                t.i32()[0] = static_cast<int32_t>(v);
            }
            break;
        }
        case Storage::b8:
            t.b8()[0] = given == MLFeatureType::int64 ? value.int64Value() != 0 : value.doubleValue() != 0;
            break;
        case Storage::str: break;
    }
}

/// A non-array output: a classifier result, or an int64/double/string feature.
MLFeatureValue featureOf(const MLFeatureDescription& d, const mil::Tensor& t, const std::optional<mil::Classifier>& classifier) {
    const ClassifierRole role = roleOf(classifier, d.name);
    if (role == ClassifierRole::label) {
        const int32_t index = t.i32()[0];
        const mil::ClassLabels& classes = classifier->classes;
        if (classes.int64Labels) return MLFeatureValue::fromInt64(classes.ints[static_cast<std::size_t>(index)]);
        return MLFeatureValue::fromString(classes.strings[static_cast<std::size_t>(index)]);
    }
    if (role == ClassifierRole::probabilities) {
        MLFeatureDictionary probabilities;
        const mil::ClassLabels& classes = classifier->classes;
        for (std::size_t i = 0; i < classes.count(); ++i) probabilities.emplace(classes.key(i), t.f32()[i]);
        return MLFeatureValue::fromDictionary(std::move(probabilities));
    }
    if (t.count() != 1)
        throw MLModelError::predictionFailed("output '" + d.name + "' is described as " + featureTypeText(d.type) +
                                             " but has shape " + t.shape.text());
    switch (d.type) {
        case MLFeatureType::int64: return MLFeatureValue::fromInt64(static_cast<int64_t>(t.at(0)));
        case MLFeatureType::double_: return MLFeatureValue::fromDouble(t.at(0));
        case MLFeatureType::string:
            if (t.storage() == Storage::str && t.strings && !t.strings->empty()) return MLFeatureValue::fromString(t.strings->front());
            break;
        default: break;
    }
    throw MLModelError::predictionFailed("output '" + d.name + "' cannot be given as " + featureTypeText(d.type));
}

}  // namespace

MilModel::~MilModel() = default;

std::shared_ptr<MilModel> MilModel::load(const fs::path& path, std::shared_ptr<const MLModelConfiguration> configuration) {
    std::error_code ec;
    if (path.extension() == ".mlpackage")
        throw MLModelError::unsupportedModelType("model package (compile it with MLModel::compileModel first): " + path.string());
    if (!fs::is_directory(path, ec)) throw MLModelError::unreadableModel("no model directory at " + path.string());

    std::optional<Json> metadata;
    if (fs::exists(path / "metadata.json")) {
        try {
            Json j = Json::parse(readFile(path / "metadata.json"));
            if (j.is_array() && !j.empty() && j[0].is_object()) metadata = j[0];
            else if (j.is_object()) metadata = j;
            else throw MLModelError::invalidModel("metadata.json is not an array with one object");
        } catch (const Json::exception& e) {
            throw MLModelError::invalidModel(std::string("metadata.json: ") + e.what());
        }
    }
    checkIsProgram(path, metadata ? &*metadata : nullptr);
    if (!fs::exists(path / "coremldata.bin")) throw MLModelError::invalidModel("coremldata.bin missing in " + path.string());

    const std::string text = readFile(path / "model.mil");
    mil::Program program = mil::parseProgram(text);

    std::shared_ptr<MilModel> model(new MilModel());
    model->configuration_ = configuration ? configuration : std::make_shared<const MLModelConfiguration>();
    std::string functionName;
    if (model->configuration_->functionName) functionName = *model->configuration_->functionName;
    else if (metadata && metadata->contains("defaultFunctionName")) functionName = jsonString(*metadata, "defaultFunctionName");
    if (functionName.empty()) functionName = "main";
    mil::Function* function = nullptr;
    for (auto& f : program.functions)
        if (f.name == functionName) function = &f;
    if (!function && !model->configuration_->functionName && program.functions.size() == 1) function = &program.functions[0];
    if (!function) throw MLModelError::invalidModel("the program has no function '" + functionName + "'");
    model->functionName_ = function->name;
    model->classifier_ = mil::lowerClassifier(*function);
    const auto& classifier = model->classifier_;

    model->weights_ = std::make_unique<mil::WeightFiles>(path);
    mil::FunctionCompiler compiler(*function, *model->weights_, model->configuration_->quantizedActivations);
    model->function_ = compiler.compile();
    // Constants live in the model's own buffers now: drop the mapping of the
    // weight files (its pages would count against resident memory).
    model->weights_.reset();
    const auto& threads = model->configuration_->threadCount;
    model->pool_ = std::make_unique<mil::ThreadPool>(threads && *threads > 0 ? *threads : mil::ThreadPool::hardwareThreads());
    const auto& compiled = *model->function_;

    // Description: metadata.json where present, else the program.
    MLModelDescription& description = model->description_;
    const Json* schemas = metadata ? &*metadata : nullptr;
    if (metadata && metadata->contains("functions") && (*metadata)["functions"].is_array()) {
        for (const auto& f : (*metadata)["functions"])
            if (f.is_object() && jsonString(f, "name") == function->name) schemas = &f;
    }
    auto milTypeOf = [&](const std::vector<mil::CompiledFunction::Feature>& list, const std::string& name) -> const mil::TypeNode* {
        for (const auto& f : list)
            if (f.name == name) return &f.type;
        return nullptr;
    };
    const FlexibleInfo flex = flexibleInfo(*function);
    const bool outputsOfClassifier = classifier.has_value();
    auto fromProgram = [&](const mil::CompiledFunction::Feature& f, bool isState, bool isOutput) {
        const ClassifierRole role = isOutput ? roleOf(classifier, f.name) : ClassifierRole::none;
        if (role != ClassifierRole::none) return classifierFeature(f.name, role, classifier->classes);
        return featureFromMil(f.name, f.type, flex, isState);
    };
    auto fromSchema = [&](const char* key, const std::vector<mil::CompiledFunction::Feature>& list, bool isState,
                          std::vector<MLFeatureDescription>& out) {
        const bool isOutput = std::string(key) == "outputSchema";
        const Json* schema = schemas && schemas->contains(key) ? &(*schemas)[key] : nullptr;
        if (schema && schema->is_array()) {
            for (const auto& entry : *schema) {
                if (!entry.is_object()) throw MLModelError::invalidModel(std::string("metadata.json: malformed ") + key);
                const std::string name = jsonString(entry, "name");
                const mil::TypeNode* milType = milTypeOf(list, name);
                if (!milType)
                    throw MLModelError::invalidModel("metadata.json names '" + name + "' which function " + function->name +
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
    std::optional<mil::ProtoFunctionDescription> stored = storedDescription(path, function->name);
    if (stored) {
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
        std::string n = schemas ? jsonString(*schemas, key) : std::string();
        if (n.empty() && stored) n = fromStored;
        if (n.empty()) n = fromProgram;
        if (n.empty()) return std::nullopt;
        if (!description.output(n))
            throw MLModelError::invalidModel(std::string(key) + " '" + n + "' is not an output of function " + function->name);
        return n;
    };
    description.predictedFeatureName = name("predictedFeatureName", stored ? stored->predictedFeatureName : std::string(),
                                            classifier ? classifier->labelOutput : std::string());
    description.predictedProbabilitiesName =
        name("predictedProbabilitiesName", stored ? stored->predictedProbabilitiesName : std::string(),
             classifier ? classifier->probabilitiesOutput : std::string());
    if (classifier)
        for (std::size_t i = 0; i < classifier->classes.count(); ++i) description.classLabels.push_back(classifier->classes.key(i));
    if (metadata) {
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
    return model;
}

std::unique_ptr<mil::Frame> MilModel::takeFrame() {
    {
        std::lock_guard lock(framesMutex_);
        if (!frames_.empty()) {
            auto frame = std::move(frames_.back());
            frames_.pop_back();
            return frame;
        }
    }
    return function_->makeFrame();
}

void MilModel::giveBack(std::unique_ptr<mil::Frame> frame) {
    function_->reset(*frame);
    std::lock_guard lock(framesMutex_);
    frames_.push_back(std::move(frame));
}

std::shared_ptr<MLState> MilModel::makeState() {
    if (function_->states.empty()) throw MLModelError::invalidArgument("the model has no state inputs");
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> buffers;
    for (const auto& d : description_.states)
        buffers.emplace_back(d.name, MLMultiArray::make(d.stateConstraint->bufferShape, d.stateConstraint->dataType));
    return std::make_shared<MLState>(std::move(buffers));
}

std::shared_ptr<MLFeatureProvider> MilModel::predict(const MLFeatureProvider& inputs, MLState* state,
                                                     const MLPredictionOptions& options) {
    const auto& fn = *function_;
    std::unique_ptr<mil::Frame> frame = takeFrame();
    frame->pool = pool_.get();
    struct Return {
        MilModel* model;
        std::unique_ptr<mil::Frame>& frame;
        ~Return() { model->giveBack(std::move(frame)); }
    } giveBackOnExit{this, frame};

    // Inputs.
    for (const auto& input : fn.inputs) {
        const MLFeatureDescription* d = description_.input(input.name);
        auto value = inputs.featureValue(input.name);
        if (!value) {
            if (!d || !d->isOptional) throw MLModelError::missingInput(input.name);
            if (!d->defaultValue) throw MLModelError::missingInput(input.name, "optional, but the model gives no default value");
            fillDefault(input, *d, *frame);
            continue;
        }
        if (value->type() != MLFeatureType::multiArray) {
            readScalar(input, d, *value, *frame);
            continue;
        }
        const auto& array = value->multiArrayValue();
        const auto declared = arrayTypeOf(input.type.dtype);
        const bool declaredFloat = mil::isFloat(input.type.dtype);
        const bool givenFloat = array->dataType() == MLMultiArrayDataType::float16 ||
                                array->dataType() == MLMultiArrayDataType::float32 ||
                                array->dataType() == MLMultiArrayDataType::float64;
        if (declaredFloat != givenFloat || (!declaredFloat && declared && *declared != array->dataType()))
            throw MLModelError::wrongInputType(input.name, declared ? typeText(*declared) : std::string(mil::dtypeName(input.type.dtype)),
                                               typeText(array->dataType()));
        const auto& shape = array->shape();
        bool shapeOk = d && d->multiArrayConstraint ? d->multiArrayConstraint->allowsShape(shape) : true;
        shapeOk = shapeOk && dimsCompatible(input.type.dims, shape);
        if (!shapeOk) {
            std::string expected = input.type.text();
            if (d && d->multiArrayConstraint) {
                const auto& c = *d->multiArrayConstraint;
                if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated) {
                    expected = "one of";
                    for (const auto& s : c.shapeConstraint.enumeratedShapes) expected += " " + MLMultiArray::shapeText(s);
                } else if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::range) {
                    expected = "[";
                    for (std::size_t i = 0; i < c.shapeConstraint.sizeRangeForDimension.size(); ++i) {
                        const auto& r = c.shapeConstraint.sizeRangeForDimension[i];
                        expected += (i ? ", " : "") + std::to_string(r.lowerBound) + "..." +
                                    (r.isUnbounded() ? std::string("") : std::to_string(r.upperBound));
                    }
                    expected += "]";
                } else {
                    expected = MLMultiArray::shapeText(c.shape);
                }
            }
            throw MLModelError::wrongInputShape(input.name, expected, MLMultiArray::shapeText(shape));
        }
        mil::Shape tensorShape = input.type.dims.empty() ? mil::Shape() : mil::Shape::of(shape);
        mil::Tensor& t = frame->output(input.slot, input.type.dtype, tensorShape);
        readArray(*array, t);
        if (input.type.dtype == DType::fp16 && array->dataType() != MLMultiArrayDataType::float16) {
            float* f = t.f32();
            for (int64_t i = 0; i < t.count(); ++i) f[i] = platform::dsp::roundToHalf(f[i]);
        }
    }

    // States.
    if (!fn.states.empty()) {
        if (!state) throw MLModelError::invalidArgument("the model has state inputs: predict with an MLState");
        frame->states.clear();
        for (const auto& s : fn.states) {
            auto buffer = state->multiArray(s.name);
            if (!buffer) throw MLModelError::invalidArgument("the state has no buffer '" + s.name + "'");
            if (!dimsCompatible(s.type.dims, buffer->shape()) || s.type.dims.size() != buffer->shape().size())
                throw MLModelError::invalidArgument("state '" + s.name + "' has shape " + MLMultiArray::shapeText(buffer->shape()) +
                                                    ", expected " + s.type.text());
            frame->states.push_back(buffer.get());
        }
    }

    fn.run(*frame);

    auto result = std::make_shared<MLDictionaryFeatureProvider>();
    for (const auto& d : description_.outputs) {
        const mil::CompiledFunction::Feature* output = nullptr;
        for (const auto& o : fn.outputs)
            if (o.name == d.name) output = &o;
        if (!output) continue;
        const mil::Tensor& t = frame->in(output->slot);
        if (d.type != MLFeatureType::multiArray) {
            if (options.outputBackings.count(d.name))
                throw MLModelError::invalidArgument("output '" + d.name + "' is not a multi-array and cannot have a backing");
            result->set(d.name, featureOf(d, t, classifier_));
            continue;
        }
        if (t.storage() == Storage::str) throw MLModelError::predictionFailed("output '" + d.name + "' is a string tensor");
        std::vector<int64_t> shape = t.shape.vector();
        std::shared_ptr<MLMultiArray> array;
        if (auto it = options.outputBackings.find(d.name); it != options.outputBackings.end() && it->second) {
            array = it->second;
            if (array->shape() != shape)
                throw MLModelError::invalidArgument("output backing for '" + d.name + "' has shape " +
                                                    MLMultiArray::shapeText(array->shape()) + ", the output is " +
                                                    MLMultiArray::shapeText(shape));
            const bool backingFloat = array->dataType() != MLMultiArrayDataType::int32 && array->dataType() != MLMultiArrayDataType::int8;
            if (backingFloat != (t.storage() == Storage::f32))
                throw MLModelError::invalidArgument("output backing for '" + d.name + "' has type " + typeText(array->dataType()));
        } else {
            array = MLMultiArray::make(shape, outputArrayType(output->type.dtype));
        }
        writeArray(t, *array);
        result->set(d.name, array);
    }
    return result;
}


std::shared_ptr<MLModel> MLModel::load(const fs::path& path, std::shared_ptr<const MLModelConfiguration> configuration) {
    return MilModel::load(path, std::move(configuration));
}

}  // namespace coreml
