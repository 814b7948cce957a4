#pragma once

// Decodes the serialized Core ML `Model` message of a model package
// (Data/com.apple.CoreML/model.mlmodel): the description of its features
// and metadata, and its ML Program as the in-memory program that
// printProgram writes out as model.mil.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/mil/Ast.hpp"

namespace coreml::mil {

/// One input, output or state of the description.
struct ProtoFeature {
    enum class Kind { multiArray, state, int64, double_, string, dictionary, other };
    std::string name;
    std::string shortDescription;
    Kind kind = Kind::other;
    /// For `other`: what it is ("image", "sequence", "untyped").
    std::string otherKind;
    /// For `dictionary`: int64 keys (else string keys).
    bool int64Keys = false;
    bool isOptional = false;
    /// For an array: the value of every element when an optional input is omitted.
    std::optional<double> defaultValue;
    /// The fixed shape, or the default shape of a flexible one (may be empty).
    std::vector<int64_t> shape;
    /// The array data type's raw value (65568 float32 ...); 0 when not given.
    int32_t dataType = 0;
    std::vector<std::vector<int64_t>> enumeratedShapes;
    /// One (lower, upper) per dimension; a negative upper bound is unbounded.
    std::vector<std::pair<int64_t, int64_t>> sizeRanges;
};

struct ProtoFunctionDescription {
    std::string name;  // empty for the model's top-level description
    std::vector<ProtoFeature> inputs;
    std::vector<ProtoFeature> outputs;
    std::vector<ProtoFeature> states;
    std::string predictedFeatureName;
    std::string predictedProbabilitiesName;
};

struct ProtoModel {
    int32_t specificationVersion = 0;
    bool isUpdatable = false;
    ProtoFunctionDescription description;
    std::vector<ProtoFunctionDescription> functions;
    std::string defaultFunctionName;
    std::optional<std::string> shortDescription;
    std::optional<std::string> versionString;
    std::optional<std::string> author;
    std::optional<std::string> license;
    std::map<std::string, std::string> userDefined;
    /// The serialized description as it stood in the package.
    std::vector<uint8_t> descriptionBytes;
    /// Functions in name order, opsets as "ios18" ...
    Program program;
};

/// Decodes a serialized `Model`. Throws MLModelError: unsupported model type
/// for anything but an ML Program, invalid model for malformed bytes.
ProtoModel decodeModel(std::span<const uint8_t> bytes);

/// Decodes a serialized `ModelDescription` into `into` (description,
/// functions, default function name, metadata). Throws MLModelError.
void decodeModelDescription(std::span<const uint8_t> bytes, ProtoModel& into);

/// coremldata.bin of a compiled directory: a small header, the serialized
/// description and one trailer per function.
std::vector<uint8_t> encodeCompiledData(std::span<const uint8_t> descriptionBytes, int specificationVersion,
                                        std::size_t functionCount);
/// The description bytes of a coremldata.bin, or nothing when the file does
/// not have that layout (an empty marker file, another model type).
std::optional<std::vector<uint8_t>> compiledDataDescription(std::span<const uint8_t> data);

/// The model.mil opset name of a protobuf opset ("CoreML8" -> "ios18").
std::optional<std::string> opsetName(const std::string& protoOpset);

}  // namespace coreml::mil
