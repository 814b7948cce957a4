// The multilingual grapheme-to-phoneme model and its languages.
#include "Ostrelline/TextFrontEnd/MultilingualG2PModel.hpp"

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TextFrontEnd/GreedyDecoding.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "Ostrelline/TextFrontEnd/TtsConstants.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;
namespace text = platform::text;

namespace ostrelline {

namespace MultilingualG2PLanguages {

namespace {

// Turns a word into phonemes with an encoder and a decoder model, and maps languages to their
// codes and voice letters through one table. The language code becomes a text prefix of the word,
// the bytes of that text become input ids, the encoder runs once, and the decoder then runs once
// per output id until it gives the end id or reaches the step limit. The ids are turned back into
// bytes and split into characters. One mutex covers loading and prediction, so words are processed
// one at a time.
struct LanguageInfo {
    MultilingualG2PLanguage language;
    std::string_view code;
    char voiceLetter;
};

// Every lookup below scans this table, so a new language needs a row here as well as its
// enumerator. Codes and voice letters must stay unique, because the first match wins.
constexpr LanguageInfo languages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", 'a'},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", 'b'},
    {MultilingualG2PLanguage::spanish, "spa", 'e'},
    {MultilingualG2PLanguage::french, "fra", 'f'},
    {MultilingualG2PLanguage::hindi, "hin", 'h'},
    {MultilingualG2PLanguage::italian, "ita", 'i'},
    {MultilingualG2PLanguage::japanese, "jpn", 'j'},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", 'p'},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", 'z'},
};

}  // namespace

const std::vector<MultilingualG2PLanguage>& allCases() {
    static const std::vector<MultilingualG2PLanguage> cases = [] {
        std::vector<MultilingualG2PLanguage> all;
        for (const auto& info : languages) all.push_back(info.language);
        return all;
    }();
    return cases;
}

std::string_view charsiuCode(MultilingualG2PLanguage language) {
    for (const auto& info : languages) {
        if (info.language == language) return info.code;
    }
    // Reached only for a value outside the enumerators, since each of them has a row.
    return "eng-us";
}

std::optional<MultilingualG2PLanguage> parse(std::string_view code) {
    for (const auto& info : languages) {
        if (info.code == code) return info.language;
    }
    return std::nullopt;
}

std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(charsiuCode(language)) + ">: "; }

std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
    // Splitting into whole characters keeps a letter with a combining accent from matching the
    // plain letter. For example, "bm_x" gives British English, while "bx" and "b" give nothing.
    const std::vector<std::string> characters = text::graphemes(voice);
    if (characters.size() < 2 || (characters[1] != "f" && characters[1] != "m")) return std::nullopt;
    for (const auto& info : languages) {
        if (characters[0] == std::string(1, info.voiceLetter)) return info.language;
    }
    return std::nullopt;
}

}  // namespace MultilingualG2PLanguages

std::string MultilingualG2PError::description() const {
    switch (kind_) {
        case Kind::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + detail_;
        case Kind::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
        case Kind::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
    }
    return "Multilingual G2P decoder prediction failed.";
}

MultilingualG2PModel::MultilingualG2PModel() : logger_(TtsConstants::logSubsystem, "MultilingualG2PModel") {}

MultilingualG2PModel& MultilingualG2PModel::shared() {
    static MultilingualG2PModel instance;
    return instance;
}

void MultilingualG2PModel::ensureModelsAvailable() {
    std::lock_guard lock(mutex_);
    loadUnlocked();
}

void MultilingualG2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadUnlocked();
}

// The caller must hold mutex_. The mutex is not recursive, so phonemize, which already holds it,
// calls this and not loadIfNeeded.
void MultilingualG2PModel::loadUnlocked() {
    // Both pointers are tested because a decoder load that throws leaves the encoder set; the next
    // call then loads both again.
    if (encoder_ && decoder_) return;
    const fs::path folder = KokoroAssetDirectory::ensureRoot();
    const fs::path encoderPath = folder / ModelNames::MultilingualG2P::encoderFile;
    const fs::path decoderPath = folder / ModelNames::MultilingualG2P::decoderFile;
    std::error_code ignored;
    // Both files are checked before either is loaded, so a missing decoder is reported without
    // first loading the encoder. A file system error during the check counts as missing.
    for (const auto& [path, name] : {std::pair{encoderPath, ModelNames::MultilingualG2P::encoderFile},
                                     std::pair{decoderPath, ModelNames::MultilingualG2P::decoderFile}}) {
        if (!fs::exists(path, ignored)) {
            throw MultilingualG2PError(MultilingualG2PError::Kind::modelLoadFailed,
                                       std::string(name) + " not found at " + path.string());
        }
    }
    encoder_ = greedy::loadOnCPU(encoderPath);
    decoder_ = greedy::loadOnCPU(decoderPath);
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        loadUnlocked();
    } catch (...) {
        // Only load failures are softened in CI; a failing prediction further down throws there
        // too.
        if (!greedy::runningInCI()) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string input = MultilingualG2PLanguages::prefix(language) + std::string(word);
    std::vector<int32_t> inputIds;
    inputIds.reserve(input.size());
    // Ids are byte values shifted by 3, which leaves 0 to 2 free for special ids such as padding
    // and end. Thus "e" (101) becomes 104. The unsigned type matters: bytes above 127, as in
    // accented letters, could otherwise turn negative.
    for (const unsigned char byte : input) inputIds.push_back(static_cast<int32_t>(byte) + byteOffset);
    const auto ids = greedy::idArray(inputIds);
    // All ones, since a single word needs no padding; the decoder gets the same mask for the
    // encoder's output.
    const auto attentionMask = greedy::idArray(std::vector<int32_t>(inputIds.size(), 1));

    const coreml::MLDictionaryFeatureProvider encoderInputs{{"input_ids", ids}, {"attention_mask", attentionMask}};
    std::shared_ptr<coreml::MLMultiArray> hidden;
    try {
        hidden = encoder_->prediction(encoderInputs)->multiArrayValue("last_hidden_state");
    } catch (...) {
        throw MultilingualG2PError(MultilingualG2PError::Kind::encoderPredictionFailed);
    }
    if (!hidden) throw MultilingualG2PError(MultilingualG2PError::Kind::encoderPredictionFailed);

    // The padding id doubles as the decoder's start token, and the conversion back to bytes skips
    // it by starting at index 1.
    std::vector<int32_t> sequence = {padTokenId};
    // Each step feeds the whole sequence so far, so step 0 sends one id and step 5 sends six. If
    // no end id comes within 128 steps, the ids gathered until then are used.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const coreml::MLDictionaryFeatureProvider decoderInputs{{"decoder_input_ids", greedy::idArray(sequence)},
                                                                {"encoder_hidden_states", hidden},
                                                                {"encoder_attention_mask", attentionMask}};
        std::shared_ptr<coreml::MLMultiArray> logits;
        try {
            logits = decoder_->prediction(decoderInputs)->multiArrayValue("logits");
        } catch (...) {
            throw MultilingualG2PError(MultilingualG2PError::Kind::decoderPredictionFailed);
        }
        const auto next = logits ? greedy::nextId(*logits, static_cast<int64_t>(sequence.size())) : std::nullopt;
        // Missing logits and a step that yields no id both end in the same error.
        if (!next) throw MultilingualG2PError(MultilingualG2PError::Kind::decoderPredictionFailed);
        if (*next == eosTokenId) break;
        sequence.push_back(*next);
    }

    std::string bytes;
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        const int32_t id = sequence[i];
        // Ids 3 to 258 map back to bytes 0 to 255, so 104 gives "e" again; ids outside that range
        // are dropped.
        if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // A character may span several ids, so validity can be judged only on the joined bytes. Output
    // cut off by the step limit inside a character gives nothing.
    if (bytes.empty() || !text::isValidUTF8(bytes)) return std::nullopt;
    std::vector<std::string> phonemes;
    for (std::string& character : text::graphemes(bytes)) {
        bool blank = true;
        // A character counts as blank only if all its scalars are spaces or tabs. Output of blanks
        // alone therefore gives an empty list, not an absent result.
        for (const char32_t scalar : text::toUTF32(character)) blank = blank && text::isSpaceSeparatorOrTab(scalar);
        if (!blank) phonemes.push_back(std::move(character));
    }
    return phonemes;
}

}  // namespace ostrelline
