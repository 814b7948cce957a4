// Feature providers: the dictionary provider and the feature value helpers.
#include "platform/coreml/MLFeatureProvider.hpp"

namespace coreml {

// Reads a feature value by the alternative its variant holds, and keeps named values in a list
// searched from the front. The case numbers in `type()` are positions in `Storage`, so reordering
// its alternatives means changing them too. The accessors fall back to an empty or zero result on
// another kind, and the two number accessors convert into each other. In the provider, `set` is
// the path by which both constructors add values, and it keeps names unique.
MLFeatureType MLFeatureValue::type() const {
    switch (value_.index()) {
        case 0: return MLFeatureType::multiArray;
        case 1: return MLFeatureType::int64;
        case 2: return MLFeatureType::double_;
        case 3: return MLFeatureType::string;
        default: return MLFeatureType::dictionary;
    }
}

const MLFeatureDictionary& MLFeatureValue::dictionaryValue() const {
    // A static empty map gives the returned reference something lasting to point to.
    static const MLFeatureDictionary none;
    if (auto* d = std::get_if<std::shared_ptr<const MLFeatureDictionary>>(&value_)) return **d;
    return none;
}

const std::shared_ptr<MLMultiArray>& MLFeatureValue::multiArrayValue() const {
    static const std::shared_ptr<MLMultiArray> none;
    // The pointer may itself be null if the value was built from one, so an empty result does not
    // prove another kind.
    if (auto* array = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *array;
    return none;
}

int64_t MLFeatureValue::int64Value() const {
    if (auto* v = std::get_if<int64_t>(&value_)) return *v;
    // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2. The truncated value must fit in int64.
    if (auto* v = std::get_if<double>(&value_)) return static_cast<int64_t>(*v);
    return 0;
}

double MLFeatureValue::doubleValue() const {
    if (auto* v = std::get_if<double>(&value_)) return *v;
    // Integers beyond 2^53 in magnitude may be rounded.
    if (auto* v = std::get_if<int64_t>(&value_)) return static_cast<double>(*v);
    return 0;
}

std::string MLFeatureValue::stringValue() const {
    if (auto* v = std::get_if<std::string>(&value_)) return *v;
    return {};
}

std::shared_ptr<MLMultiArray> MLFeatureProvider::multiArrayValue(const std::string& name) const {
    auto value = featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(
    std::initializer_list<std::pair<std::string, MLFeatureValue>> values) {
    // With a repeated name, the first occurrence fixes the position and the last one the value.
    for (const auto& [name, value] : values) set(name, value);
}

MLDictionaryFeatureProvider::MLDictionaryFeatureProvider(std::vector<std::pair<std::string, MLFeatureValue>> values) {
    for (auto& [name, value] : values) set(name, std::move(value));
}

void MLDictionaryFeatureProvider::set(const std::string& name, MLFeatureValue value) {
    for (auto& entry : values_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    values_.emplace_back(name, std::move(value));
}

std::vector<std::string> MLDictionaryFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (const auto& entry : values_) names.push_back(entry.first);
    return names;
}

std::optional<MLFeatureValue> MLDictionaryFeatureProvider::featureValue(const std::string& name) const {
    for (const auto& entry : values_)
        if (entry.first == name) return entry.second;
    return std::nullopt;
}

}  // namespace coreml
