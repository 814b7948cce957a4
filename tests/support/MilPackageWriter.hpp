#pragma once

// Writes a model built with ModelBuilder as a model package (.mlpackage):
// Manifest.json, the program and description as a protobuf `Model` in
// Data/com.apple.CoreML/model.mlmodel, and weights/weight.bin beside it.
// Compiling the package gives the model the builder writes as .mlmodelc.
//
//   testsupport::ModelBuilder model;   // ... as for ModelBuilder::write
//   auto package = testsupport::writePackage(model, tmp.path() / "Model.mlpackage");
//   auto compiled = coreml::MLModel::compileModel(package);

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/MilModelWriter.hpp"

namespace testsupport {

struct PackageOptions {
    /// Adds fields no reader knows (one of each wire type) to every message.
    bool unknownFields = false;
    /// The model format version; 0 gives 7 for the old scalar style, else 9.
    int specificationVersion = 0;
};

/// The serialized `Model` message of `model`.
std::vector<uint8_t> packageModelMessage(const ModelBuilder& model, const PackageOptions& options = {});

/// The serialized `ModelDescription` of `model` (what a compiled
/// directory keeps in coremldata.bin).
std::vector<uint8_t> packageDescriptionMessage(const ModelBuilder& model);

/// Writes the package directory (replaced when present) and returns it.
std::filesystem::path writePackage(const ModelBuilder& model, const std::filesystem::path& directory,
                                   const PackageOptions& options = {});

/// Writes a package directory around the given model message bytes and
/// weight-file bytes (none when empty): for packages made by hand.
std::filesystem::path writePackageFiles(const std::vector<uint8_t>& modelMessage, const std::vector<uint8_t>& weights,
                                        const std::filesystem::path& directory);

}  // namespace testsupport
