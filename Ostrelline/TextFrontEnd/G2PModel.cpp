// The English grapheme-to-phoneme model: a character-level encoder-decoder decoded greedily.
#include "Ostrelline/TextFrontEnd/G2PModel.hpp"

#include <limits>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TextFrontEnd/GreedyDecoding.hpp"
#include "Ostrelline/TextFrontEnd/SayAsInterpreter.hpp"
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"
#include "Ostrelline/TextFrontEnd/TtsConstants.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;
namespace text = platform::text;
using Json = platform::json::Json;

namespace ostrelline {

namespace {

// Turns one word into phoneme strings by encoding its characters once and then asking the decoder
// for one id at a time, each time over the whole sequence so far. Both public operations hold the
// mutex while they load on first use, and prediction then reads the vocabulary maps, special ids
// and models left by loading. The vocabulary is read before the models, and the three special ids
// may be replaced by values from its file. A prediction that fails raises G2PModelError, while a
// word that yields no phonemes gives an empty optional.
constexpr int maxDecodeSteps = 64;

// Must come before each narrowing cast: 4294967297, for example, would otherwise turn into id 1.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

G2PModel::G2PModelError invalidStructure() {
    return G2PModel::G2PModelError(G2PModel::G2PModelError::Kind::vocabLoadFailed, "invalid JSON structure");
}

}  // namespace

// Only the two load failures carry a detail; for the prediction kinds detail_ is left out of the
// text.
std::string G2PModel::G2PModelError::description() const {
    switch (kind_) {
        case Kind::vocabLoadFailed: return "Failed to load G2P g2p_vocab.json: " + detail_;
        case Kind::modelLoadFailed: return "Failed to load G2P CoreML model: " + detail_;
        case Kind::encoderPredictionFailed: return "G2P encoder prediction failed.";
        case Kind::decoderPredictionFailed: return "G2P decoder prediction failed.";
    }
    return "G2P decoder prediction failed.";
}

G2PModel::G2PModel() : logger_(TtsConstants::logSubsystem, "G2PModel") {}

G2PModel& G2PModel::shared() {
    static G2PModel instance;
    return instance;
}

// phonemize calls loadUnlocked directly instead of this, because std::mutex is not recursive and a
// second lock on the same thread would be undefined.
void G2PModel::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    loadUnlocked();
}

// The caller must hold mutex_. If a model is missing or fails to load, the vocabulary stays set
// but a model pointer is still null, so the next call starts again from the vocabulary file.
void G2PModel::loadUnlocked() {
    if (graphemeToId_ && encoder_ && decoder_) return;
    const fs::path folder = KokoroAssetDirectory::ensureRoot();
    const fs::path vocabularyFile = folder / ModelNames::G2P::vocabularyFile;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined is reported as not found.
    std::error_code ignored;
    if (!fs::exists(vocabularyFile, ignored)) {
        throw G2PModelError(G2PModelError::Kind::vocabLoadFailed,
                            std::string(ModelNames::G2P::vocabularyFile) + " not found at " + vocabularyFile.string());
    }
    const Json vocabulary = platform::json::parse(platform::files::readContents(vocabularyFile));
    if (!vocabulary.is_object()) throw invalidStructure();
    const auto graphemes = vocabulary.find("grapheme_to_id");
    const auto phonemes = vocabulary.find("id_to_phoneme");
    if (graphemes == vocabulary.end() || !graphemes->is_object() || phonemes == vocabulary.end() ||
        !phonemes->is_object()) {
        throw invalidStructure();
    }
    std::unordered_map<std::string, int32_t> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        const auto id = platform::json::integerValue(value);
        if (!id) throw invalidStructure();
        // The value is checked first: an entry without an integer fails the whole load, while a
        // key of several characters or an id out of range is merely skipped.
        if (text::graphemeCount(key) != 1 || !fitsInt32(*id)) continue;
        graphemeToId[text::nfc(key)] = static_cast<int32_t>(*id);
    }
    std::unordered_map<int32_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        if (!value.is_string()) throw invalidStructure();
        // JSON object keys are strings, so the id has to be parsed back out of the key.
        const auto id = SayAsInterpreter::parseInteger(key);
        if (!id || !fitsInt32(*id)) continue;
        idToPhoneme[static_cast<int32_t>(*id)] = value.get<std::string>();
    }
    // The members change only after both maps are complete, so malformed entries leave the earlier
    // state untouched.
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // An entry that is absent, not an integer or out of range leaves the target as it was, at
    // first 1, 2 or 3.
    const auto special = [&](const char* key, int32_t& target) {
        const auto found = vocabulary.find(key);
        if (found == vocabulary.end()) return;
        if (const auto id = platform::json::integerValue(*found); id && fitsInt32(*id)) target = static_cast<int32_t>(*id);
    };
    special("bos_token_id", bosTokenId_);
    special("eos_token_id", eosTokenId_);
    special("unk_token_id", unkTokenId_);
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                 std::to_string(idToPhoneme_->size()) + " phonemes)");

    const fs::path encoderPath = folder / ModelNames::G2P::encoderFile;
    const fs::path decoderPath = folder / ModelNames::G2P::decoderFile;
    // Both paths are checked before either model is loaded, so a missing decoder is reported
    // without first loading the encoder.
    for (const auto& [path, name] : {std::pair{encoderPath, ModelNames::G2P::encoderFile},
                                     std::pair{decoderPath, ModelNames::G2P::decoderFile}}) {
        if (!fs::exists(path, ignored)) {
            throw G2PModelError(G2PModelError::Kind::modelLoadFailed, std::string(name) + " not found at " + path.string());
        }
    }
    encoder_ = greedy::loadOnCPU(encoderPath);
    decoder_ = greedy::loadOnCPU(decoderPath);
    logger_.info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(std::string_view word) {
    std::lock_guard lock(mutex_);
    try {
        loadUnlocked();
    } catch (...) {
        if (!greedy::runningInCI()) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + std::string(word));
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    // The encoder sees start id, one id per character, end id. With the default ids, a
    // three-character word whose middle character is unknown becomes {1, a, 3, b, 2}.
    std::vector<int32_t> inputIds = {bosTokenId_};
    for (const std::string& character : text::graphemes(word)) {
        const auto found = graphemeToId_->find(text::nfc(character));
        inputIds.push_back(found == graphemeToId_->end() ? unkTokenId_ : found->second);
    }
    inputIds.push_back(eosTokenId_);

    const coreml::MLDictionaryFeatureProvider encoderInputs{{"input_ids", greedy::idArray(inputIds)}};
    std::shared_ptr<coreml::MLMultiArray> hidden;
    try {
        hidden = encoder_->prediction(encoderInputs)->multiArrayValue("encoder_hidden_states");
    } catch (...) {
        throw G2PModelError(G2PModelError::Kind::encoderPredictionFailed);
    }
    if (!hidden) throw G2PModelError(G2PModelError::Kind::encoderPredictionFailed);

    std::vector<int32_t> sequence = {bosTokenId_};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto length = static_cast<int64_t>(sequence.size());
        std::vector<int32_t> positions(sequence.size());
        // Positions count from 2, so a sequence of three ids gets 2, 3, 4.
        for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = static_cast<int32_t>(k + 2);
        auto mask = coreml::MLMultiArray::make({1, length, length}, coreml::MLMultiArrayDataType::float32);
        auto* maskData = mask->data<float>();
        // Blocks each row from the columns after it. At length 3 the entries (0,1), (0,2) and
        // (1,2) are set, which are flat indices 1, 2 and 5.
        for (int64_t i = 0; i < length; ++i) {
            for (int64_t j = i + 1; j < length; ++j) maskData[i * length + j] = -10000.0f;
        }
        const coreml::MLDictionaryFeatureProvider decoderInputs{{"decoder_input_ids", greedy::idArray(sequence)},
                                                                {"position_ids", greedy::idArray(positions)},
                                                                {"causal_mask", mask},
                                                                {"encoder_hidden_states", hidden}};
        std::shared_ptr<coreml::MLMultiArray> logits;
        try {
            logits = decoder_->prediction(decoderInputs)->multiArrayValue("logits");
        } catch (...) {
            throw G2PModelError(G2PModelError::Kind::decoderPredictionFailed);
        }
        // The whole sequence is decoded again at each step, and only the last row, which predicts
        // the id after it, is used.
        const auto next = logits ? greedy::nextId(*logits, length) : std::nullopt;
        if (!next) throw G2PModelError(G2PModelError::Kind::decoderPredictionFailed);
        // The end id is not appended. If it never comes, the loop stops after 64 predicted ids and
        // those are used as they are.
        if (*next == eosTokenId_) break;
        sequence.push_back(*next);
    }

    std::vector<std::string> phonemes;
    for (const int32_t id : sequence) {
        // Id 0 is dropped with the special ids; it is also what nextId gives when no score beats
        // negative infinity.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        const auto found = idToPhoneme_->find(id);
        if (found != idToPhoneme_->end()) phonemes.push_back(found->second);
    }
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

}  // namespace ostrelline
