#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ostrelline/Mandarin/MandarinBertTokenizer.hpp"
#include "Ostrelline/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Chooses the reading of polyphonic characters from their sentence with the
/// g2pW model ("g2pw.mlmodelc": a character-level BERT classifier scoring
/// every catalogue label at one position), restricted to the labels the
/// catalogue lists for the character. One call runs at a time (a member
/// mutex); the text is encoded once and the model runs once per target.
class MandarinG2pwModel {
public:
    class InferenceError : public platform::Error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(std::string name) { return InferenceError(Kind::missingOutput, std::move(name)); }
        static InferenceError shapeMismatch(std::string detail) {
            return InferenceError(Kind::shapeMismatch, std::move(detail));
        }
        Kind kind() const { return kind_; }
        std::string errorDescription() const { return description(); }
        std::string description() const override;

    private:
        InferenceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    MandarinG2pwModel(std::shared_ptr<coreml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, std::size_t maxLength);
    virtual ~MandarinG2pwModel() = default;
    MandarinG2pwModel(const MandarinG2pwModel&) = delete;
    MandarinG2pwModel& operator=(const MandarinG2pwModel&) = delete;

    /// Character index to the chosen label, for the targets that lie within
    /// the encoded characters and are in the catalogue. A model error ends
    /// the call (nothing is returned for earlier targets).
    std::map<std::size_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                    const std::vector<std::ptrdiff_t>& targets);

    /// A contiguous Int32 array of `shape` holding `values`, else `shapeMismatch`.
    static std::shared_ptr<coreml::MLMultiArray> makeInt32Array(const std::vector<int32_t>& values,
                                                                const std::vector<int64_t>& shape);
    /// Every element as a 32-bit float, in index order.
    static std::vector<float> flatten(const coreml::MLMultiArray& array);

    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    std::size_t maxLength() const { return maxLength_; }

protected:
    /// One prediction for one target position; runs with the call's lock held.
    virtual std::vector<float> runOneUnlocked(const std::vector<int32_t>& inputIds,
                                              const std::vector<int32_t>& attentionMask,
                                              const std::vector<int32_t>& tokenTypeIds, std::size_t targetPosition);

private:
    std::mutex mutex_;
    const std::shared_ptr<coreml::MLModel> model_;
    const MandarinBertTokenizer tokenizer_;
    const MandarinPolyphoneCatalog catalog_;
    const std::size_t maxLength_;
};

}  // namespace ostrelline
