// Conversions between program types and feature types shared by model loading and prediction.
#include "platform/coreml/FeatureTypes.hpp"

#include <algorithm>

namespace coreml {

using mil::DType;

// Maps program element types to array types in two ways, and adds the name texts and shape tests
// that go with them. `arrayTypeOf` is strict and gives nothing for a type without a listed
// counterpart, while `outputArrayType` finds a type for every input by widening. The functions
// keep no state, so they can be called in any order.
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

MLMultiArrayDataType outputArrayType(DType t) {
    switch (t) {
        case DType::fp16: return MLMultiArrayDataType::float16;
        case DType::fp64: return MLMultiArrayDataType::float64;
        // Int8 lands here and becomes int32, although `arrayTypeOf` keeps it as int8.
        default: return mil::isFloat(t) ? MLMultiArrayDataType::float32 : MLMultiArrayDataType::int32;
    }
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

bool dimsCompatible(const std::vector<int64_t>& milDims, const std::vector<int64_t>& shape) {
    // Must come before the rank check, which would refuse rank 0 against rank 1.
    if (milDims.empty() && shape.size() == 1 && shape[0] == 1) return true;  // scalars described as [1]
    if (milDims.size() != shape.size()) return false;
    // Declared {1, -1, 64} accepts {1, 7, 64} but refuses {2, 7, 64}.
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (milDims[i] >= 0 && milDims[i] != shape[i]) return false;
    return true;
}

ClassifierRole roleOf(const std::optional<mil::Classifier>& classifier, const std::string& name) {
    if (!classifier) return ClassifierRole::none;
    // The label is tested first, so it wins if both outputs share a name.
    if (name == classifier->labelOutput) return ClassifierRole::label;
    if (name == classifier->probabilitiesOutput) return ClassifierRole::probabilities;
    return ClassifierRole::none;
}

bool holdsOneElement(const mil::TypeNode& type) {
    // `all_of` is true for an empty list, which covers rank 0. {1, -1} passes whatever size the
    // flexible dimension takes later; {1, 2} and {0} fail.
    return std::all_of(type.dims.begin(), type.dims.end(), [](int64_t d) { return d == 1 || d < 0; });
}

}  // namespace coreml
