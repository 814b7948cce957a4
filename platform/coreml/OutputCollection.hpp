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
class ReturnedBuffers;
}  // namespace coreml::mil

namespace coreml {

/// The described outputs of a run: fresh arrays of the declared types, or
/// the arrays `options.outputBackings` names (checked for shape and type);
/// classifier outputs and scalar features as their feature values. A float
/// or int32 output the run computed into a buffer of its own becomes the
/// array's memory (no copy): the buffer leaves the frame, and goes to
/// `returned` (when it still exists) once the caller lets the array go.
std::shared_ptr<MLFeatureProvider> collectOutputs(const mil::CompiledFunction& function, const MLModelDescription& description,
                                                  const std::optional<mil::Classifier>& classifier, mil::Frame& frame,
                                                  const MLPredictionOptions& options,
                                                  const std::weak_ptr<mil::ReturnedBuffers>& returned = {});

}  // namespace coreml
