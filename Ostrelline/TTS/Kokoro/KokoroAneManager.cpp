// The Kokoro speech manager: front ends per language build, the synthesis chain and WAV output.
#include "Ostrelline/TTS/Kokoro/KokoroAneManager.hpp"

#include <set>

#include "Ostrelline/Foundation/AudioWAV.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneOperatingSystem.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneSynthesizer.hpp"
#include "Ostrelline/TextFrontEnd/EnglishTextNormalizer.hpp"
#include "Ostrelline/TextFrontEnd/G2PModel.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "Ostrelline/TextFrontEnd/NemoTextNormalizer.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

constexpr const char* bnnsWarning =
    "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis (EXC_BAD_ACCESS in "
    "libBNNS) regardless of compute-unit routing. macOS 26.6 fixes it; on iOS the 26.6 line still crashes. See "
    "ARCHITECTURE.md (Kokoro operating-system rules).";

constexpr const char* japaneseRefusal =
    "Japanese variant has no text G2P frontend; call synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA.";

}  // namespace

// A given store wins, and `directory` and `computeUnits` are then ignored. The default word
// fallback asks for the shared model when it is called, not here, so construction loads nothing.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice,
                                   std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                   std::shared_ptr<KokoroAneModelStore> modelStore)
    : logger_("KokoroAneManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant)),
      variant_(variant),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : KokoroAneVariants::defaultVoice(variant)),
      wordPhonemizer_([](const std::string& word) { return G2PModel::shared().phonemize(word); }) {}

void KokoroAneManager::initialize(const std::optional<std::vector<std::string>>& preloadVoices) {
    const auto version = KokoroAneOperatingSystem::version();
    // Matches 26.4 and 26.5 only. The warning is just logged, and loading goes on.
    if (version.majorVersion == 26 && (version.minorVersion == 4 || version.minorVersion == 5)) {
        logger_.warning(bnnsWarning);
    }
    store_->loadIfNeeded();
    if (variant_ == KokoroAneVariant::english) {
        KokoroAneResourceDownloader::ensureG2PAssets();
        G2PModel::shared().loadIfNeeded();
        KokoroAneResourceDownloader::ensureEnglishLexicon();
    }
    if (preloadVoices) {
        // Called for its loading effect, and the result is dropped. If one voice throws, the
        // voices after it are not reached, but what was loaded before stays loaded.
        for (const auto& voice : *preloadVoices) store_->voicePack(voice);
    }
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string KokoroAneManager::defaultVoice() const {
    // Returns a copy made under the lock, because a reference would outlive the lock and could be
    // read while `setDefaultVoice` writes.
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    store_->setMandarinCustomLexicon(std::move(lexicon));
}

void KokoroAneManager::setEnglishCustomLexicon(CustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    englishCustomLexicon_ = std::move(lexicon);
    // Dropped under the same lock that stores the lexicon, so no caller can pair the new lexicon
    // with the old phonemizer. A call already running holds its own `shared_ptr` and finishes with
    // the old one.
    englishPhonemizer_.reset();
}

void KokoroAneManager::setWordPhonemizerForTesting(KokoroAneEnglishPhonemizer::Fallback fallback) {
    std::lock_guard lock(mutex_);
    // The cached phonemizer can stay, because `phonemize` reads the fallback anew on every call
    // and passes it in.
    wordPhonemizer_ = std::move(fallback);
}

// The default voice, user lexicon and word fallback are kept, so the next English call rebuilds
// its phonemizer with the same settings.
void KokoroAneManager::cleanup() {
    store_->cleanup();
    std::lock_guard lock(mutex_);
    englishPhonemizer_.reset();
}

std::vector<std::uint8_t> KokoroAneManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float speed) {
    return wavData(synthesizeDetailed(text, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(const std::string& text,
                                                              const std::optional<std::string>& voice, float speed) {
    return runChain(phonemes(text), voice, speed);
}

std::vector<std::uint8_t> KokoroAneManager::synthesizeFromPhonemes(const std::string& phonemes,
                                                                   const std::optional<std::string>& voice,
                                                                   float speed) {
    return wavData(runChain(phonemes, voice, speed));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(const std::string& phonemes,
                                                                          const std::optional<std::string>& voice,
                                                                          float speed) {
    return runChain(phonemes, voice, speed);
}

std::string KokoroAneManager::phonemes(const std::string& text) {
    switch (variant_) {
        case KokoroAneVariant::english: return phonemize(EnglishTextNormalizer::normalizeForFrontend(text));
        case KokoroAneVariant::mandarin: {
            // The store is loaded first because the Mandarin pipeline further down comes from it.
            store_->loadIfNeeded();
            const std::string normalized = NemoTextNormalizer::normalize(text, NemoTextNormalizer::Language::mandarin);
            // Text without Han characters is returned in its normalised form and taken to be
            // phonemes already, without a check against the vocabulary.
            if (!MandarinG2P::looksLikeHanzi(normalized)) return normalized;
            return store_->mandarinG2PPipeline()->phonemize(normalized);
        }
        case KokoroAneVariant::japanese: throw KokoroAneError::inputProcessingFailed(japaneseRefusal);
    }
    throw KokoroAneError::inputProcessingFailed(japaneseRefusal);
}

std::string KokoroAneManager::phonemize(const std::string& text) {
    const auto phonemizer = ensureEnglishPhonemizer();
    KokoroAneEnglishPhonemizer::Fallback fallback;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock but called outside it: the model may be slow, and a fallback that
        // called back into this manager would deadlock on the non-recursive mutex.
        fallback = wordPhonemizer_;
    }
    return phonemizer->phonemize(text, fallback);
}

// Returns the cached phonemizer or builds one from the store's vocabulary and the lexicon files.
// The lock is released while loading, so two threads may both build one, and the later result
// simply replaces the earlier. Reduced phonemizers made after a failure are returned but not
// cached, so the next call tries the full build again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
    CustomLexicon customLexicon;
    {
        std::lock_guard lock(mutex_);
        if (englishPhonemizer_) return englishPhonemizer_;
        customLexicon = englishCustomLexicon_;
    }
    // Without a case-sensitive lexicon no word can be spelled as letter names, so even the
    // overrides end up at the word fallback. The user lexicon still applies.
    const auto withoutLexicons = [&](const std::set<std::string>& punctuation) {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(
            KokoroAneEnglishPhonemizer::Lexicon{}, KokoroAneEnglishPhonemizer::Lexicon{}, customLexicon, punctuation,
            EnglishInitialisms::letterNameOverrides());
    };
    const auto unavailable = [&](const std::exception& error, const std::set<std::string>& punctuation) {
        logger_.warning("English lexicon unavailable (" + platform::describe(error) + "); using BART G2P only");
        return withoutLexicons(punctuation);
    };

    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        // Without a vocabulary it is unknown which marks can be encoded, so the set is empty and
        // all punctuation is dropped from the phonemes.
        return unavailable(error, {});
    }
    const std::vector<std::string> keys = vocab->keys();
    const std::set<std::string> tokens(keys.begin(), keys.end());
    const std::set<std::string> punctuation = KokoroAneEnglishPhonemizer::punctuationOf(keys);
    const std::optional<fs::path> folder = KokoroAneResourceDownloader::ensureEnglishLexicon();
    // A missing folder is not logged here, unlike a lexicon that fails to load below. Punctuation
    // is kept, because the vocabulary is known by now.
    if (!folder) return withoutLexicons(punctuation);
    try {
        englishLexiconCache_.ensureLoaded(*folder, tokens);
    } catch (const std::exception& error) {
        return unavailable(error, punctuation);
    }
    const auto lexicons = englishLexiconCache_.lexicons();
    auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(
        lexicons.word, lexicons.caseSensitive, customLexicon, punctuation, EnglishInitialisms::letterNameOverrides());
    std::lock_guard lock(mutex_);
    // A custom lexicon set meanwhile wins: this build is not kept.
    if (englishCustomLexicon_ == customLexicon) englishPhonemizer_ = phonemizer;
    // Returned even when it was not kept, so this call finishes with the user lexicon it started
    // with.
    return phonemizer;
}

// All four synthesis calls end here, whether they start from text or from phonemes. The store has
// to be loaded before the vocabulary is read. `mutex_` must not be held on entry, because
// `defaultVoice()` locks it.
KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes, const std::optional<std::string>& voice,
                                                    float speed) {
    store_->loadIfNeeded();
    const auto vocab = store_->vocabulary();
    const auto pack = store_->voicePack(voice ? *voice : defaultVoice());
    const std::vector<int32_t> ids = vocab->encode(phonemes);
    // The style row is chosen by the number of characters in the phoneme string, not by the number
    // of token ids: "həlˈoʊ" asks for 6, the stress mark included.
    const auto style = pack->slice(static_cast<int64_t>(platform::text::graphemeCount(phonemes)));
    return KokoroAneSynthesizer::synthesize(ids, style.styleS, style.styleTimbre, speed, *store_);
}

std::vector<std::uint8_t> KokoroAneManager::wavData(const KokoroAneSynthesisResult& result) const {
    try {
        // The last argument is true for English and Mandarin and false for Japanese, so the same
        // samples can give different WAV data depending on the variant.
        return AudioWAV::data(result.samples, static_cast<double>(result.sampleRate),
                              variant_ != KokoroAneVariant::japanese);
    } catch (const std::exception& error) {
        // Turns every standard exception of the conversion into a `KokoroAneError`, keeping its
        // description as text but not its type.
        throw KokoroAneError::audioConversionFailed(platform::describe(error));
    }
}

}  // namespace ostrelline
