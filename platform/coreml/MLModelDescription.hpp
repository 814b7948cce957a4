#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace coreml {

enum class MLMultiArrayShapeConstraintType : int32_t {
    unspecified = 1,
    enumerated = 2,
    range = 3,
};

/// The allowed sizes of one dimension: lowerBound ... upperBound inclusive;
/// a negative upper bound means unbounded.
struct MLSizeRange {
    int64_t lowerBound = 0;
    int64_t upperBound = -1;
    bool isUnbounded() const { return upperBound < 0; }
    bool contains(int64_t size) const { return size >= lowerBound && (upperBound < 0 || size <= upperBound); }
    bool operator==(const MLSizeRange&) const = default;
};

struct MLMultiArrayShapeConstraint {
    MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
    /// For `enumerated`: the allowed shapes.
    std::vector<std::vector<int64_t>> enumeratedShapes;
    /// For `range`: one range per dimension.
    std::vector<MLSizeRange> sizeRangeForDimension;
};

struct MLMultiArrayConstraint {
    /// The fixed shape, or the default shape when flexible.
    std::vector<int64_t> shape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
    MLMultiArrayShapeConstraint shapeConstraint;

    /// True when `candidate` is the shape or satisfies the shape constraint.
    bool allowsShape(std::span<const int64_t> candidate) const;
};

struct MLStateConstraint {
    std::vector<int64_t> bufferShape;
    MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
};

/// The key type of a dictionary feature (int64 or string; values are doubles).
struct MLDictionaryConstraint {
    MLFeatureType keyType = MLFeatureType::string;
};

struct MLFeatureDescription {
    std::string name;
    MLFeatureType type = MLFeatureType::multiArray;
    bool isOptional = false;
    std::string shortDescription;
    std::optional<MLMultiArrayConstraint> multiArrayConstraint;
    std::optional<MLStateConstraint> stateConstraint;
    std::optional<MLDictionaryConstraint> dictionaryConstraint;
    /// For an optional array input: the value every element of the array
    /// used in its absence takes (none: the input must be given after all).
    std::optional<double> defaultValue;
};

/// The model's metadata (description, version, author, license and the
/// creator-defined string dictionary).
struct MLModelMetadata {
    std::optional<std::string> description;
    std::optional<std::string> versionString;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::map<std::string, std::string> creatorDefined;
};

/// What a loaded model takes and returns: inputs, outputs and states in
/// declaration order, and the metadata. A classifier names its predicted
/// label output and its class -> probability output, and lists its classes.
struct MLModelDescription {
    std::vector<MLFeatureDescription> inputs;
    std::vector<MLFeatureDescription> outputs;
    std::vector<MLFeatureDescription> states;
    MLModelMetadata metadata;
    bool isUpdatable = false;
    std::optional<std::string> predictedFeatureName;
    std::optional<std::string> predictedProbabilitiesName;
    std::vector<MLFeatureKey> classLabels;

    /// Lookup by name (nullptr when absent).
    const MLFeatureDescription* input(const std::string& name) const;
    const MLFeatureDescription* output(const std::string& name) const;
    const MLFeatureDescription* state(const std::string& name) const;

    std::map<std::string, MLFeatureDescription> inputDescriptionsByName() const;
    std::map<std::string, MLFeatureDescription> outputDescriptionsByName() const;
    std::map<std::string, MLFeatureDescription> stateDescriptionsByName() const;
};

}  // namespace coreml
