// MLModel: the predictions every model offers on top of predict, and the batch form.
#include "platform/coreml/MLModel.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace coreml {

// Funnels the public prediction calls into the virtual `predict`, passing a null state unless the
// caller gave one. The other virtual methods here are the defaults for a model without states or
// in-place updates.
std::shared_ptr<const MLModelConfiguration> MLModel::configuration() const {
    static const auto defaults = std::make_shared<const MLModelConfiguration>();
    return defaults;
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs,
                                                       const MLPredictionOptions& options) {
    return predict(inputs, nullptr, options);
}

std::shared_ptr<MLFeatureProvider> MLModel::prediction(const MLFeatureProvider& inputs, MLState& state,
                                                       const MLPredictionOptions& options) {
    return predict(inputs, &state, options);
}

std::vector<std::shared_ptr<MLFeatureProvider>> MLModel::predictions(
    const std::vector<std::shared_ptr<MLFeatureProvider>>& batch, const MLPredictionOptions& options) {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    results.reserve(batch.size());
    // Runs one after another, with results in batch order. A null entry or a throwing `predict`
    // ends the call and drops the earlier results, though those predictions have already run.
    for (const auto& inputs : batch) {
        if (!inputs) throw MLModelError::invalidArgument("null feature provider in batch");
        results.push_back(predict(*inputs, nullptr, options));
    }
    return results;
}

// False is the cautious default: an implementation must override this to promise an update in
// place.
bool MLModel::updatesInPlace(const std::string&, const std::string&) const { return false; }

std::shared_ptr<MLState> MLModel::makeState() {
    throw MLModelError::invalidArgument("the model has no state inputs");
}

}  // namespace coreml
