// The g2pW polyphone classifier: one prediction per target character, restricted to its catalogue labels.
#include "Ostrelline/Mandarin/MandarinG2pwModel.hpp"

#include <cstring>
#include <limits>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

// Picks a reading for chosen characters of one sentence: the best-scoring label among those the
// catalogue allows. `disambiguate` encodes the whole character array once, then for each usable
// target calls `runOneUnlocked`, which wraps the token arrays with `makeInt32Array`, runs the Core
// ML model and returns its logits through `flatten`. The logits are indexed by catalogue label
// number, so the catalogue both limits the candidates and turns the winner into bopomofo. An
// absent output or a value count that does not fit its shape is thrown as `InferenceError`.
std::string MandarinG2pwModel::InferenceError::description() const {
    if (kind_ == Kind::missingOutput) return "g2pW model output '" + text_ + "' is missing";
    return "g2pW shape mismatch: " + text_;
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, std::size_t maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)),
      maxLength_(maxLength) {}

std::map<std::size_t, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                                   const std::vector<std::ptrdiff_t>& targets) {
    // Held until return, across every prediction. The mutex is not recursive, so an override of
    // `runOneUnlocked` must not call back into this method.
    std::lock_guard lock(mutex_);
    std::map<std::size_t, std::string> labels;
    if (targets.empty()) return labels;
    const MandarinBertTokenizer::Encoded encoded = tokenizer_.encode(chars, maxLength_);
    for (const std::ptrdiff_t target : targets) {
        // Negatives go before the cast, which would turn -1 into a huge index.
        if (target < 0) continue;
        const auto t = static_cast<std::size_t>(target);
        // The second bound guards the token position lookup below; a character without an entry
        // there simply gets no label.
        if (t >= chars.size() || t >= encoded.tokenPositionForChar.size()) continue;
        const std::vector<std::size_t>* candidates = catalog_.candidates(chars[t]);
        if (candidates == nullptr || candidates->empty()) continue;
        const std::vector<float> scores = runOneUnlocked(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                                                         encoded.tokenPositionForChar[t]);
        // The first candidate stands when no candidate has a usable score, as when every index
        // lies past the end of `scores`. The strict comparison gives ties to the earlier
        // candidate: with candidates 4, 9, 12 scoring 0.2, 0.7, 0.7, label 9 wins.
        std::size_t chosen = (*candidates)[0];
        float best = -std::numeric_limits<float>::infinity();
        for (const std::size_t candidate : *candidates) {
            if (candidate < scores.size() && scores[candidate] > best) {
                best = scores[candidate];
                chosen = candidate;
            }
        }
        if (const auto label = catalog_.bopomofo(chosen)) labels[t] = *label;
    }
    return labels;
}

std::vector<float> MandarinG2pwModel::runOneUnlocked(const std::vector<int32_t>& inputIds,
                                                     const std::vector<int32_t>& attentionMask,
                                                     const std::vector<int32_t>& tokenTypeIds,
                                                     std::size_t targetPosition) {
    const auto n = static_cast<int64_t>(inputIds.size());
    // The three token arrays are a batch of one sentence, shape {1, n}; only the target position
    // changes between the predictions of one call.
    const coreml::MLDictionaryFeatureProvider inputs{
        {"input_ids", makeInt32Array(inputIds, {1, n})},
        {"attention_mask", makeInt32Array(attentionMask, {1, n})},
        {"token_type_ids", makeInt32Array(tokenTypeIds, {1, n})},
        {"target_position", makeInt32Array({static_cast<int32_t>(targetPosition)}, {1})},
    };
    const std::shared_ptr<coreml::MLMultiArray> logits = model_->prediction(inputs)->multiArrayValue("logits");
    if (!logits) throw InferenceError::missingOutput("logits");
    return flatten(*logits);
}

std::shared_ptr<coreml::MLMultiArray> MandarinG2pwModel::makeInt32Array(const std::vector<int32_t>& values,
                                                                        const std::vector<int64_t>& shape) {
    int64_t product = 1;
    std::string shapeText;
    for (const int64_t dimension : shape) {
        product *= dimension;
        shapeText += (shapeText.empty() ? "" : ", ") + std::to_string(dimension);
    }
    // Checked before the copy below, which would otherwise write past the array or leave part of
    // it unset: shape {1, 5} needs exactly 5 values.
    if (product != static_cast<int64_t>(values.size())) {
        throw InferenceError::shapeMismatch("expected " + std::to_string(product) + " elements for shape [" + shapeText +
                                            "], got " + std::to_string(values.size()));
    }
    auto array = coreml::MLMultiArray::make(shape, coreml::MLMultiArrayDataType::int32);
    // An empty vector may return a null `data()`, which `memcpy` must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(array->data<int32_t>(), values.data(), values.size() * sizeof(int32_t));
    return array;
}

std::vector<float> MandarinG2pwModel::flatten(const coreml::MLMultiArray& array) {
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    for (int64_t i = 0; i < array.count(); ++i) values[static_cast<std::size_t>(i)] = array.floatValue(i);
    return values;
}

}  // namespace ostrelline
