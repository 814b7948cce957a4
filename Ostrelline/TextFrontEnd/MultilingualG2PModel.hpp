#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The languages of the multilingual grapheme-to-phoneme model. Raw value:
/// the CharsiuG2P code.
enum class MultilingualG2PLanguage {
    americanEnglish,
    britishEnglish,
    spanish,
    french,
    hindi,
    italian,
    japanese,
    brazilianPortuguese,
    mandarinChinese,
};

namespace MultilingualG2PLanguages {

const std::vector<MultilingualG2PLanguage>& allCases();
/// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view charsiuCode(MultilingualG2PLanguage language);
/// The exact code.
std::optional<MultilingualG2PLanguage> parse(std::string_view code);
/// "<" + code + ">: ".
std::string prefix(MultilingualG2PLanguage language);
/// The language of a Kokoro voice by its first two characters (language
/// letter, then f or m), case-sensitively.
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

}  // namespace MultilingualG2PLanguages

class MultilingualG2PError : public platform::Error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    explicit MultilingualG2PError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string description() const override;

private:
    Kind kind_;
    std::string detail_;
};

/// Predicts the phonemes of one word in one of nine languages with a
/// byte-level encoder-decoder in two Core ML models (CPU only), decoded
/// greedily. The models lie in the Kokoro asset folder; nothing is
/// downloaded here. One shared instance; its operations take turns.
class MultilingualG2PModel {
public:
    static constexpr int32_t padTokenId = 0;
    static constexpr int32_t eosTokenId = 1;
    static constexpr int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    static MultilingualG2PModel& shared();

    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    /// Loads both models ahead of use.
    void ensureModelsAvailable();
    void loadIfNeeded();
    /// The phonemes of `word`, one character (grapheme cluster) each, blanks
    /// left out; nothing when the prediction is empty or not UTF-8. A failing
    /// load is thrown, except that with CI set it logs a warning and gives
    /// nothing.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

private:
    friend class MultilingualG2PModelTestAccess;
    MultilingualG2PModel();

    void loadUnlocked();

    std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<coreml::MLModel> encoder_;
    std::shared_ptr<coreml::MLModel> decoder_;
};

}  // namespace ostrelline
