// The LuxTTS manager: initialisation, the text, phoneme and token-id entry points and the prompt recording.
#include "Ostrelline/TTS/LuxTTS/LuxTtsManager.hpp"

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TextFrontEnd/TtsStoreRelease.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/foundation/Error.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

// Turns text or phonemes into token ids, then speaks those ids in the voice of a decoded prompt
// recording. Text becomes phonemes through the G2P, phonemes become ids through the store's
// tokenizer, and ids go to the synthesizer with the prompt samples; each public synthesis call
// joins this path at its own stage. `initialize()` has to succeed first, because the require
// methods throw `notInitialized` while their field is empty. Calls copy shared pointers under
// `mutex_` and work on the copies, so replacing a field does not destroy an object still in use.
LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::string variant,
                             std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : logger_("LuxTtsManager"),
      directory_(std::move(directory)),
      variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

// If `initialize()` throws, the unique_ptr destroys the manager, so a caller receives either a
// ready manager or the exception.
std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                std::string variant,
                                                                std::optional<coreml::MLComputeUnits> units) {
    auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), units);
    manager->initialize();
    return manager;
}

void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // Already initialised: nothing is loaded and `progressHandler` is not called.
        if (synthesizer_) return;
    }
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_);
    // Loads with `mutex_` free, so `isAvailable()` and `store()` do not wait for it. A throw here
    // leaves both fields as they were, and a later call starts over with a new store.
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(store, AppLogger("LuxTtsSynthesizer"));
    {
        // One lock covers both assignments, so no reader sees the new store without its
        // synthesizer.
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

bool LuxTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;
    }
    // Lock order is `g2pMutex_` before `mutex_`; taking them the other way round elsewhere could
    // deadlock. Only callers that need the G2P wait here during a build.
    std::lock_guard building(g2pMutex_);
    {
        std::lock_guard lock(mutex_);
        if (g2p_) return g2p_;  // built by another caller meanwhile
    }
    // If construction throws, `g2p_` stays empty and the next text request tries again.
    auto g2p = std::make_shared<const LuxTtsG2p>();
    std::lock_guard lock(mutex_);
    g2p_ = g2p;
    return g2p;
}

std::shared_ptr<LuxTtsModelStore> LuxTtsManager::requireStore() const {
    std::lock_guard lock(mutex_);
    if (!store_) throw LuxTtsError::notInitialized();
    return store_;
}

std::shared_ptr<const LuxTtsSynthesizer> LuxTtsManager::requireSynthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw LuxTtsError::notInitialized();
    return synthesizer_;
}

std::vector<float> LuxTtsManager::loadPrompt(const fs::path& promptAudio) {
    try {
        // The prompt is converted to 24000 Hz, one channel, 32-bit float, whatever the file holds.
        const auto format =
            platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFormatFloat32, 24000, 1, false);
        return AudioConverter(format, false).resampleAudioFile(promptAudio);
    } catch (const platform::CancellationError&) {
        // Cancellation keeps its type, so callers can tell it from an unreadable recording.
        throw;
    } catch (...) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " +
                                              platform::describe(std::current_exception()));
    }
}

LuxTtsSynthesisResult LuxTtsManager::synthesize(const std::string& text, const fs::path& promptAudio,
                                                const std::string& promptText, float speed, uint64_t seed) {
    // Checked first, so an uninitialised manager throws before the G2P is built.
    const auto store = requireStore();
    const auto g2p = englishG2p();
    const std::string phonemes = g2p->phonemize(text);
    const std::string promptPhonemes = g2p->phonemize(promptText);
    return fromPhonemes(store, phonemes, promptAudio, promptPhonemes, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(const std::string& phonemes, const fs::path& promptAudio,
                                                        const std::string& promptPhonemes, float speed,
                                                        uint64_t seed) {
    return fromPhonemes(requireStore(), phonemes, promptAudio, promptPhonemes, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::fromPhonemes(const std::shared_ptr<LuxTtsModelStore>& store,
                                                  const std::string& phonemes, const fs::path& promptAudio,
                                                  const std::string& promptPhonemes, float speed, uint64_t seed) {
    const auto tokenizer = store->tokenizer();
    const std::vector<int64_t> textIds = tokenizer->tokenIds(std::string_view(phonemes));
    const std::vector<int64_t> promptIds = tokenizer->tokenIds(std::string_view(promptPhonemes));
    return synthesizeTokenIds(textIds, promptAudio, promptIds, speed, seed);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokenIds(const std::vector<int64_t>& tokenIds,
                                                        const fs::path& promptAudio,
                                                        const std::vector<int64_t>& promptTokenIds, float speed,
                                                        uint64_t seed) {
    // Fetched before the prompt is decoded, so an uninitialised manager throws without reading the
    // file.
    const auto synthesizer = requireSynthesizer();
    // The synthesizer takes the prompt ids first, the reverse of this method's order; both are the
    // same type, so a swap would still compile.
    return synthesizer->synthesize(promptTokenIds, tokenIds, loadPrompt(promptAudio), speed, seed);
}

void LuxTtsManager::cleanup() { releaseStore(mutex_, store_, synthesizer_); }

}  // namespace ostrelline
