#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneEnglishPhonemizer.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVariant.hpp"
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"

namespace ostrelline {

/// The Kokoro engine for one language build: text to phonemes with the
/// build's front end (English: grammar normalisation, the downloaded lexicon,
/// letter names and the grapheme-to-phoneme model; Mandarin: grammar
/// normalisation and the Mandarin front end, with text without Han characters
/// passed through as phonemes; Japanese: phonemes only), phonemes to token ids and a voice
/// style, the seven-stage synthesizer, and WAV data.
///
/// A member mutex guards the fields only: syntheses run at the same time and
/// share the store. Every failure is thrown with the fields left as they were.
class KokoroAneManager {
public:
    using CustomLexicon = KokoroAneEnglishPhonemizer::CustomLexicon;

    /// Without a store one is made from the directory, compute units and
    /// variant; a given store is used as it is. Nothing is loaded.
    explicit KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice = std::nullopt,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaults(),
                              std::shared_ptr<KokoroAneModelStore> modelStore = nullptr);

    /// Loads the store, for English the grapheme-to-phoneme assets and model
    /// and the lexicon file, then the given voices in order.
    void initialize(const std::optional<std::vector<std::string>>& preloadVoices = std::nullopt);
    /// The store holds seven models and a vocabulary (nothing is loaded).
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    /// The Mandarin user lexicon, handed to the store (its pipeline uses it
    /// from the next Mandarin phonemization on).
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    /// User pronunciations (word -> phoneme string); the next English
    /// phonemization builds a phonemizer that uses them.
    void setEnglishCustomLexicon(CustomLexicon lexicon);
    /// Releases the store's models and caches and the English phonemizer.
    void cleanup();

    std::vector<std::uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = KokoroAneConstants::defaultSpeed);
    /// Text to the phoneme string of this build's front end; Japanese text is
    /// `KokoroAneError::inputProcessingFailed`.
    std::string phonemes(const std::string& text);
    /// Phonemes in the model's alphabet (the only road for Japanese).
    std::vector<std::uint8_t> synthesizeFromPhonemes(const std::string& phonemes,
                                                     const std::optional<std::string>& voice = std::nullopt,
                                                     float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                            const std::optional<std::string>& voice = std::nullopt,
                                                            float speed = KokoroAneConstants::defaultSpeed);

    KokoroAneVariant variant() const { return variant_; }
    std::string defaultVoice() const;
    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }

    /// The word fallback of English phonemization (the shared
    /// grapheme-to-phoneme model unless replaced; tests).
    void setWordPhonemizerForTesting(KokoroAneEnglishPhonemizer::Fallback fallback);

private:
    KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& voice,
                                      float speed);
    std::string phonemize(const std::string& text);
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
    std::vector<std::uint8_t> wavData(const KokoroAneSynthesisResult& result) const;

    AppLogger logger_;
    const std::shared_ptr<KokoroAneModelStore> store_;
    const KokoroAneVariant variant_;
    LexiconAssetCache englishLexiconCache_;

    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    CustomLexicon englishCustomLexicon_;
    KokoroAneEnglishPhonemizer::Fallback wordPhonemizer_;
};

}  // namespace ostrelline
