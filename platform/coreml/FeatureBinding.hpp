#pragma once

// Binding a prediction's inputs and state buffers to the slots of a frame.

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLState.hpp"

namespace coreml::mil {
class CompiledFunction;
class Frame;
}  // namespace coreml::mil

namespace coreml {

/// Reads every input of `function` from `inputs` through its strides into
/// the frame, converting float types and rounding values declared fp16;
/// omitted optional inputs take their default. A missing input, a wrong type
/// or a shape outside the constraint is an MLModelError naming the input.
/// Dense arrays of the input's own element type are read in place, unless
/// `options` gives one as an output's backing (written while other outputs
/// may still read it).
void bindInputs(const mil::CompiledFunction& function, const MLModelDescription& description, const MLFeatureProvider& inputs,
                const MLPredictionOptions& options, mil::Frame& frame);

/// Gives the frame the state's buffers (checked against the declared shapes).
void bindStates(const mil::CompiledFunction& function, MLState* state, mil::Frame& frame);

}  // namespace coreml
