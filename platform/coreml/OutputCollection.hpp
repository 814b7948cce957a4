#pragma once

// Collecting a prediction's outputs from its frame into feature values.

#include <memory>
#include <optional>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/mil/Classifier.hpp"

namespace coreml::mil {
class CompiledFunction;
class Frame;
}  // namespace coreml::mil

namespace coreml {

/// The described outputs of a run: fresh arrays of the declared types, or
/// the arrays `options.outputBackings` names (checked for shape and type);
/// classifier outputs and scalar features as their feature values.
std::shared_ptr<MLFeatureProvider> collectOutputs(const mil::CompiledFunction& function, const MLModelDescription& description,
                                                  const std::optional<mil::Classifier>& classifier, const mil::Frame& frame,
                                                  const MLPredictionOptions& options);

}  // namespace coreml
