#pragma once

#include <utility>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelDescription.hpp"

namespace velmora::testsupport {

/// Base of the scripted models that stand in for loaded ones in tests: it
/// holds the description (empty unless one is given); a subclass writes
/// `predict`.
class ScriptedModelBase : public coreml::MLModel {
public:
    ScriptedModelBase() = default;
    explicit ScriptedModelBase(coreml::MLModelDescription description) : description_(std::move(description)) {}

    const coreml::MLModelDescription& modelDescription() const override { return description_; }

private:
    coreml::MLModelDescription description_;
};

}  // namespace velmora::testsupport
