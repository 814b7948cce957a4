#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"

namespace ostrelline {

/// Hands feature values (arrays included) to a model without copying them.
class ZeroCopyDiarizerFeatureProvider : public coreml::MLFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
        : features_(std::move(features)) {}
    ZeroCopyDiarizerFeatureProvider() = delete;

    std::vector<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    /// `additionalFeatures` plus the feature `outputName` of `source` under the
    /// name `to` (the value passed on, not copied); empty when `source` has
    /// no such feature.
    static std::shared_ptr<ZeroCopyDiarizerFeatureProvider> chain(
        const coreml::MLFeatureProvider& source, const std::string& outputName, const std::string& to,
        std::map<std::string, coreml::MLFeatureValue> additionalFeatures = {});

    /// One provider per (waveform, mask) pair, as far as the shorter list reaches,
    /// with the features "waveform" and "mask".
    static std::vector<std::shared_ptr<ZeroCopyDiarizerFeatureProvider>> batchProvider(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& waveforms,
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& masks);

private:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

/// The same without the batch and extra-feature operations.
class ZeroCopyFeatureProvider : public coreml::MLFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(std::map<std::string, coreml::MLFeatureValue> features)
        : features_(std::move(features)) {}
    ZeroCopyFeatureProvider() = delete;

    std::vector<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(const std::string& name) const override;

    /// A provider holding only `source`'s feature `outputName` under `to`.
    static std::shared_ptr<ZeroCopyFeatureProvider> chain(const coreml::MLFeatureProvider& source,
                                                          const std::string& outputName, const std::string& to);

private:
    std::map<std::string, coreml::MLFeatureValue> features_;
};

}  // namespace ostrelline
