// The PocketTTS manager: initialisation, the synthesis forms over the bound
// model store, sessions, file output and voice cloning.
#include "Ostrelline/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"
#include "platform/foundation/FileContents.hpp"

namespace ostrelline {

using Synth = PocketTtsSynthesizer;

// Puts one owned model store behind a small set of synthesis, session and cloning calls. Synthesis
// and sessions need initialize to have succeeded: they check the flag, settle the voice, then run
// the synthesizer inside withModelStore with this store and language. The mutex guards only the
// flag and the default voice and is released before any model work starts. Cloning goes to the
// store and voice files to PocketTtsVoiceCloner, and neither looks at the flag.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement)
    : logger_("PocketTtsManager"),
      language_(language),
      modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement)),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Loading runs before the lock is taken, so isAvailable and setDefaultVoice do not wait for
    // it. If it throws, the flag keeps its previous value.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Only closes the gate for later calls: modelStore_ is left as it is, and a call already past its
// check runs on. Another initialize opens it again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Checks the flag and reads the default under one lock, and returns a copy, so a later
// setDefaultVoice cannot change the voice of a call in progress. Only an absent voice selects the
// default; an empty string is passed on as given.
std::string PocketTtsManager::resolveVoice(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return voice ? *voice : defaultVoice_;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    // The flag is checked further down, in resolveVoice, so no separate check is needed here.
    return synthesizeDetailed(text, voice, temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool deEss, int maxTokensPerChunk) {
    // With ready voice data there is no name to resolve, so the flag has to be checked on its own.
    requireInitialized();
    return Synth::withModelStore(*modelStore_, [&] {
               return Synth::synthesize(text, voiceData, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
           })
        .audio;
}

PocketTtsManager::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                       const std::optional<std::string>& voice,
                                                                       float temperature, bool deEss,
                                                                       int maxTokensPerChunk) {
    // Must come before the store is used, since this is where an uninitialised manager is turned
    // away.
    const std::string name = resolveVoice(voice);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesize(text, name, temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
    });
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                    const std::optional<std::string>& voice,
                                                                    float temperature, int maxTokensPerChunk) {
    // Resolved before the stream is created, so a missing initialize throws from this call and not
    // while frames are being read.
    const std::string name = resolveVoice(voice);
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, name, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                    const PocketTtsVoiceData& voiceData,
                                                                    float temperature, int maxTokensPerChunk) {
    requireInitialized();
    return Synth::withModelStore(*modelStore_, [&] {
        return Synth::synthesizeStreaming(text, voiceData, temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<std::uint64_t> seed) {
    const std::string name = resolveVoice(voice);
    // The named voice is first turned into voice data by the store, so both overloads share one
    // path from here.
    return buildSession(modelStore_->voiceData(name), temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                std::optional<std::uint64_t> seed) {
    requireInitialized();
    return buildSession(voiceData, temperature, seed);
}

// Does not check the flag itself; each caller must have done so through resolveVoice or
// requireInitialized.
std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                                 std::optional<std::uint64_t> seed) {
    return Synth::withModelStore(*modelStore_,
                                 [&] { return Synth::makeSession(voiceData, temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature, bool deEss,
                                        int maxTokensPerChunk) {
    // The whole audio is produced before the file is touched, so a failed synthesis leaves an
    // existing file at outputURL as it was.
    const std::vector<std::uint8_t> audio = synthesize(text, voice, temperature, deEss, maxTokensPerChunk);
    platform::files::writeContentsAtomically(
        outputURL, std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
    logger_.notice("Saved synthesized audio to: " + pockettts::lastPathComponent(outputURL));
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
    // The encoder is loaded on demand here and not by initialize, so cloning can be the first
    // thing asked of a manager. It has to precede the store's cloneVoice.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& url) const {
    PocketTtsVoiceCloner::saveVoice(voice, url);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& url) {
    // Cloning comes first, so if it throws no file is written. If saving throws, the caller does
    // not receive the voice either.
    PocketTtsVoiceData voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, url);
    return voice;
}

// Needs neither the store nor the flag. The result can go straight to the synthesize,
// synthesizeStreaming and makeSession overloads that take voice data, and those do check the flag.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& url) const {
    return PocketTtsVoiceCloner::loadVoice(url);
}

}  // namespace ostrelline
