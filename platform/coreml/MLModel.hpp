#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"

namespace coreml {

struct MLPredictionOptions {
    /// Output name -> array the output is written into (and returned as).
    /// The array must have the output's shape; it may be an input array.
    std::map<std::string, std::shared_ptr<MLMultiArray>> outputBackings;
};

/// A loaded model. `MLModel::load` gives the runtime's implementation
/// (`MilModel`); tests and engines may implement it with scripted outputs.
///
/// Implementations override `predict` (and `makeState` for stateful models);
/// the public `prediction` overloads forward to it.
class MLModel {
public:
    virtual ~MLModel() = default;

    /// Loads a compiled model directory (`.mlmodelc`). Throws MLModelError.
    static std::shared_ptr<MLModel> load(const std::filesystem::path& path,
                                         std::shared_ptr<const MLModelConfiguration> configuration = nullptr);
    /// Turns a model package into a compiled directory and returns its path;
    /// a compiled directory is returned as it is. Throws MLModelError.
    static std::filesystem::path compileModel(const std::filesystem::path& path);

    virtual const MLModelDescription& modelDescription() const = 0;
    virtual std::shared_ptr<const MLModelConfiguration> configuration() const;

    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs,
                                                  const MLPredictionOptions& options = {});
    std::shared_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& inputs, MLState& state,
                                                  const MLPredictionOptions& options = {});
    std::vector<std::shared_ptr<MLFeatureProvider>> predictions(
        const std::vector<std::shared_ptr<MLFeatureProvider>>& batch, const MLPredictionOptions& options = {});

    /// A fresh, zero-initialised state. Throws MLModelError for a model without states.
    virtual std::shared_ptr<MLState> makeState();

    /// Whether a prediction whose options give the array of input `input`
    /// (contiguous float32 or int32, as the input is declared) as the
    /// backing of `output` updates that array where it lies: the output is
    /// the input with part of it rewritten, and nothing else reads the
    /// input. Then no copy of either is made; otherwise such a backing costs
    /// a copy of the input. (A cache an engine feeds back step after step.)
    virtual bool updatesInPlace(const std::string& input, const std::string& output) const;

protected:
    /// One prediction; `state` is null for stateless calls. May be called
    /// from several threads at once.
    virtual std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& inputs, MLState* state,
                                                       const MLPredictionOptions& options) = 0;
};

}  // namespace coreml
