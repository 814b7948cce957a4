#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLFeatureValue.hpp"

namespace coreml {

/// A set of named feature values (a model's inputs or outputs).
class MLFeatureProvider {
public:
    virtual ~MLFeatureProvider() = default;
    /// The names, in a stable order.
    virtual std::vector<std::string> featureNames() const = 0;
    virtual std::optional<MLFeatureValue> featureValue(const std::string& name) const = 0;

    /// Convenience: the array under `name`, or empty when absent or not an array.
    std::shared_ptr<MLMultiArray> multiArrayValue(const std::string& name) const;
};

/// A feature provider over a list of named values, in insertion order.
/// Setting a name that is present replaces its value in place.
class MLDictionaryFeatureProvider : public MLFeatureProvider {
public:
    MLDictionaryFeatureProvider() = default;
    MLDictionaryFeatureProvider(std::initializer_list<std::pair<std::string, MLFeatureValue>> values);
    explicit MLDictionaryFeatureProvider(std::vector<std::pair<std::string, MLFeatureValue>> values);

    void set(const std::string& name, MLFeatureValue value);

    std::vector<std::string> featureNames() const override;
    std::optional<MLFeatureValue> featureValue(const std::string& name) const override;

    const std::vector<std::pair<std::string, MLFeatureValue>>& values() const { return values_; }

private:
    std::vector<std::pair<std::string, MLFeatureValue>> values_;
};

}  // namespace coreml
