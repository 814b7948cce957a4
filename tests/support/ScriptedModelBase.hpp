#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"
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

/// A model whose outputs a function computes; it records every input it
/// was given and every result it returned (the arrays themselves, not
/// copies of their elements).
class ScriptedModel : public ScriptedModelBase {
public:
    using Script = std::function<std::shared_ptr<coreml::MLFeatureProvider>(const coreml::MLFeatureProvider&)>;

    explicit ScriptedModel(Script script) : script_(std::move(script)) {}
    ScriptedModel(coreml::MLModelDescription description, Script script)
        : ScriptedModelBase(std::move(description)), script_(std::move(script)) {}

    std::vector<std::shared_ptr<coreml::MLDictionaryFeatureProvider>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        auto copy = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& name : inputs.featureNames()) copy->set(name, *inputs.featureValue(name));
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(copy);
        }
        auto result = script_(inputs);
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        return result;
    }

private:
    Script script_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<coreml::MLDictionaryFeatureProvider>> calls_;
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> results_;
};

}  // namespace velmora::testsupport
