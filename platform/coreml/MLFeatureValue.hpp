#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "platform/coreml/MLMultiArray.hpp"

namespace coreml {

/// Feature types with the platform's raw values.
enum class MLFeatureType : int32_t {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    image = 4,
    multiArray = 5,
    dictionary = 6,
    sequence = 7,
    state = 8,
};

/// A key of a dictionary feature value: an int64 or a string.
using MLFeatureKey = std::variant<int64_t, std::string>;
/// A dictionary feature value (a classifier's class -> probability).
using MLFeatureDictionary = std::map<MLFeatureKey, double>;

/// One named input or output value: a multi-array, an int64, a double, a
/// string or a dictionary. Copies share the array and the dictionary (no
/// element copy).
class MLFeatureValue {
public:
    MLFeatureValue(std::shared_ptr<MLMultiArray> array) : value_(std::move(array)) {}  // NOLINT: implicit by design
    static MLFeatureValue fromInt64(int64_t value) { return MLFeatureValue(Storage(value)); }
    static MLFeatureValue fromDouble(double value) { return MLFeatureValue(Storage(value)); }
    static MLFeatureValue fromString(std::string value) { return MLFeatureValue(Storage(std::move(value))); }
    static MLFeatureValue fromDictionary(MLFeatureDictionary value) {
        return MLFeatureValue(Storage(std::make_shared<const MLFeatureDictionary>(std::move(value))));
    }

    MLFeatureType type() const;
    /// The array, or empty for other kinds.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    /// 0 / 0.0 / "" for other kinds.
    int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;
    /// The dictionary, or an empty one for other kinds.
    const MLFeatureDictionary& dictionaryValue() const;

private:
    using Storage = std::variant<std::shared_ptr<MLMultiArray>, int64_t, double, std::string,
                                 std::shared_ptr<const MLFeatureDictionary>>;
    explicit MLFeatureValue(Storage value) : value_(std::move(value)) {}
    Storage value_;
};

}  // namespace coreml
