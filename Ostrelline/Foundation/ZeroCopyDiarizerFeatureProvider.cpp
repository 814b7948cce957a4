// The feature provider that hands arrays to a model without copying.
#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace ostrelline {

namespace {

// Names come out in the map's sorted key order, not in the order the features were given.
std::vector<std::string> keysOf(const std::map<std::string, coreml::MLFeatureValue>& features) {
    std::vector<std::string> names;
    names.reserve(features.size());
    for (const auto& entry : features) names.push_back(entry.first);
    return names;
}

std::optional<coreml::MLFeatureValue> lookup(const std::map<std::string, coreml::MLFeatureValue>& features,
                                             const std::string& name) {
    // find() leaves the map untouched, and a missing name becomes an empty optional instead of an
    // error. Both provider classes answer featureValue() through this helper.
    auto it = features.find(name);
    if (it == features.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::vector<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const { return keysOf(features_); }

std::optional<coreml::MLFeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::shared_ptr<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const coreml::MLFeatureProvider& source, const std::string& outputName, const std::string& to,
    std::map<std::string, coreml::MLFeatureValue> additionalFeatures) {
    auto value = source.featureValue(outputName);
    // A missing output is reported as a null pointer, so callers have to test the result before
    // using it.
    if (!value) return nullptr;
    // Replaces an entry already stored under `to`, so the output of `source` wins over an
    // additional feature of the same name. The map was taken by value, which leaves a caller's own
    // copy unchanged.
    additionalFeatures.insert_or_assign(to, *value);
    return std::make_shared<ZeroCopyDiarizerFeatureProvider>(std::move(additionalFeatures));
}

std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks) {
    std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> providers;
    // Pairs are matched by index and the surplus is dropped without an error: three waveforms and
    // two masks give two providers. If either list is empty, so is the result.
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i)
        providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{{"waveform", waveforms[i]}, {"mask", masks[i]}}));
    return providers;
}

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const { return keysOf(features_); }

std::optional<coreml::MLFeatureValue> ZeroCopyFeatureProvider::featureValue(const std::string& name) const {
    return lookup(features_, name);
}

std::shared_ptr<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const coreml::MLFeatureProvider& source,
                                                                        const std::string& outputName,
                                                                        const std::string& to) {
    auto value = source.featureValue(outputName);
    if (!value) return nullptr;
    // The new provider exposes one name, `to`; the other features of `source` are not carried
    // over. As in the diarizer version, a missing output has already returned null.
    return std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, coreml::MLFeatureValue>{{to, *value}});
}

}  // namespace ostrelline
