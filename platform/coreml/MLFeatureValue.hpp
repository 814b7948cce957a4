#pragma once

#include <cstdint>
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

/// One named input or output value: a multi-array, an int64, a double or a
/// string. Copies share the array (no element copy).
class MLFeatureValue {
public:
    MLFeatureValue(std::shared_ptr<MLMultiArray> array) : value_(std::move(array)) {}  // NOLINT: implicit by design
    static MLFeatureValue fromInt64(int64_t value) { return MLFeatureValue(Storage(value)); }
    static MLFeatureValue fromDouble(double value) { return MLFeatureValue(Storage(value)); }
    static MLFeatureValue fromString(std::string value) { return MLFeatureValue(Storage(std::move(value))); }

    MLFeatureType type() const;
    /// The array, or empty for other kinds.
    const std::shared_ptr<MLMultiArray>& multiArrayValue() const;
    /// 0 / 0.0 / "" for other kinds.
    int64_t int64Value() const;
    double doubleValue() const;
    std::string stringValue() const;

private:
    using Storage = std::variant<std::shared_ptr<MLMultiArray>, int64_t, double, std::string>;
    explicit MLFeatureValue(Storage value) : value_(std::move(value)) {}
    Storage value_;
};

}  // namespace coreml
