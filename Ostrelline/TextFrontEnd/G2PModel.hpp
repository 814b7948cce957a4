#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Predicts the phoneme tokens of one English word with a character-level
/// encoder-decoder in two Core ML models (CPU only), decoded greedily. The
/// models and `g2p_vocab.json` lie in the Kokoro asset folder; nothing is
/// downloaded here. One shared instance; its operations take turns.
class G2PModel {
public:
    class G2PModelError : public platform::Error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        explicit G2PModelError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }
        std::string description() const override;

    private:
        Kind kind_;
        std::string detail_;
    };

    static G2PModel& shared();

    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    /// Loads the vocabulary and both models unless all are loaded.
    void loadIfNeeded();
    /// The phoneme tokens of `word`, or nothing when no prediction can be
    /// made. A failing load is thrown, except that with CI set in the
    /// environment it logs a warning and gives nothing.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

private:
    friend class G2PModelTestAccess;
    G2PModel();

    void loadUnlocked();

    std::mutex mutex_;
    AppLogger logger_;
    /// Keyed by the NFC form of one character: characters compare by
    /// canonical equivalence.
    std::optional<std::unordered_map<std::string, int32_t>> graphemeToId_;
    std::optional<std::unordered_map<int32_t, std::string>> idToPhoneme_;
    int32_t bosTokenId_ = 1;
    int32_t eosTokenId_ = 2;
    int32_t unkTokenId_ = 3;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace ostrelline
