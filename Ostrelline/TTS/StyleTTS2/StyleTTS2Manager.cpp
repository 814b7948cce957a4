// The StyleTTS2 engine's manager: preparation, text and IPA roads, chunking and clean-up.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Manager.hpp"

#include <set>

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "Ostrelline/TextFrontEnd/G2PModel.hpp"
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"
#include "Ostrelline/TextFrontEnd/PhonemeChunker.hpp"
#include "Ostrelline/TextFrontEnd/TtsStoreRelease.hpp"
#include "platform/foundation/Error.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

using C = StyleTTS2Constants;

// Carries text, IPA or token ids, together with a reference voice, through to audio samples. Text
// passes the phonemizer, the chunker and the encoder before synthesis; IPA joins at the encoder
// and token ids go straight to the synthesizer. Initialisation must finish first, as it builds the
// parts these calls need. Calls copy shared pointers under the state mutex and then work without
// it, so an object in use stays alive even if the manager lets go of it.
StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits)
    : logger_("StyleTTS2Manager"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

// If initialisation throws, the unique_ptr destroys the half-prepared manager, so the caller gets
// a ready one or the exception.
std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      coreml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits);
    manager->initialize();
    return manager;
}

// An enum can hold a number with no named case, so the raw value is parsed first and the library
// is asked only about known ones.
std::string StyleTTS2Manager::computeUnitsName(coreml::MLComputeUnits units) {
    if (!coreml::parseMLComputeUnits(coreml::rawValue(units))) return "unknown";
    return coreml::computeUnitsName(units);
}

// The synthesizer alone stands for readiness, because initialisation assigns all three parts
// together.
bool StyleTTS2Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return parts_.synthesizer != nullptr;
}

std::shared_ptr<StyleTTS2ModelStore> StyleTTS2Manager::store() const {
    std::lock_guard lock(mutex_);
    return store_;
}

// Copied under one lock, so the three pointers belong to the same set.
StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
    std::lock_guard lock(mutex_);
    return parts_;
}

std::shared_ptr<const StyleTTS2Synthesizer> StyleTTS2Manager::currentSynthesizer() const {
    std::lock_guard lock(mutex_);
    return parts_.synthesizer;
}

// The initialisation mutex is held throughout: a second caller waits, then finds the parts
// available and returns. The state mutex is taken only for the brief assignments, so other calls
// are not blocked during loading. If a step throws, the parts are not assigned and a later call
// starts again with a new store.
void StyleTTS2Manager::initialize() {
    std::lock_guard initializing(initializeMutex_);
    if (isAvailable()) return;
    logger_.info("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. "
                 "Pass IPA directly via synthesize(ipa:...) when you have a higher-quality phonemizer.");
    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_);
    store->loadIfNeeded();
    {
        // Published before the remaining assets are ready, so the store can be read while the
        // manager is still unavailable.
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
    const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
    G2PModel::shared().loadIfNeeded();

    const std::set<std::string> allowed(StyleTTS2TextCleaner::symbols().begin(),
                                        StyleTTS2TextCleaner::symbols().end());
    LexiconAssetCache::Lexicons lexicons;
    // Only the reading of the lexicons may fail without ending initialisation. The fetches and the
    // G2P load above stand outside this block, so their exceptions reach the caller.
    try {
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFolder, allowed);
        lexicons = cache.lexicons();
        logger_.info("Loaded Misaki lexicon cache: " + std::to_string(lexicons.word.size()) + " lower entries, " +
                     std::to_string(lexicons.caseSensitive.size()) + " case-sensitive entries");
    } catch (const std::exception& error) {
        logger_.warning("Lexicon cache load failed (" + platform::describe(error) +
                        "); falling back to G2P-only path");
        // Leaves both maps empty, whatever was assigned before the failure, so the phonemizer is
        // built without lexicon entries.
        lexicons = {};
    }

    Parts parts;
    parts.phonemizer =
        std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive));
    parts.melExtractor = std::make_shared<const StyleTTS2MelExtractor>(
        C::melNFFT, C::melWinLength, C::melHopLength, C::melNMels, C::melFilterSampleRate, C::melLogMean,
        C::melLogStd, C::melLogEpsilon);
    parts.synthesizer = std::make_shared<const StyleTTS2Synthesizer>(store);
    {
        // Done after the steps that build the parts, and in one assignment, so no reader sees a
        // partly filled set.
        std::lock_guard lock(mutex_);
        parts_ = std::move(parts);
    }
    logger_.info("StyleTTS2 ready (compute units: " + computeUnitsName(computeUnits_) + ")");
}

// Decoding and resampling to 24000 Hz share one handler, so a missing file and an unreadable
// format are reported as the same kind.
std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    try {
        return AudioConverter(static_cast<double>(C::sampleRate), false).resampleAudioFile(url);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(platform::describe(error));
    }
}

StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMelForSynthesis(const StyleTTS2MelExtractor& extractor,
                                                                         const fs::path& url) const {
    auto mel = extractor.compute(loadReferenceAudio(url));
    if (mel.frames == 0) {
        throw StyleTTS2Error::unsupportedReferenceAudio("reference audio at " + url.filename().string() +
                                                        " yielded 0 mel frames");
    }
    return mel;
}

// The parts are checked before the recording is opened, so an uninitialised manager fails without
// file work. The local copy keeps the extractor and synthesizer alive for the whole call.
std::vector<float> StyleTTS2Manager::synthesizeOne(std::span<const int32_t> ids, const fs::path& referenceAudioURL,
                                                   float alpha, float beta, std::uint64_t noiseSeed) const {
    const Parts current = parts();
    if (!current.melExtractor || !current.synthesizer) throw StyleTTS2Error::notInitialized();
    const auto mel = referenceMelForSynthesis(*current.melExtractor, referenceAudioURL);
    return current.synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::string_view text, const fs::path& referenceAudioURL, float alpha,
                                                float beta, std::uint64_t noiseSeed) {
    const Parts current = parts();
    if (!current.phonemizer) throw StyleTTS2Error::notInitialized();
    const std::string ipa = current.phonemizer->phonemize(text);
    // The limit of 255 leaves one of the largest bucket's 256 places for the leading pad.
    const std::vector<std::string> chunks =
        PhonemeChunker::chunk(ipa, C::maxPhonemeChunkChars, PhonemeChunker::defaultBoundaryPunctuation());
    // With one chunk or none, the whole IPA string is encoded, so an empty chunk list is never
    // indexed.
    if (chunks.size() < 2) {
        return synthesizeOne(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
    }
    if (!current.melExtractor) throw StyleTTS2Error::notInitialized();
    // Computed once and shared by the chunks, which saves decoding the recording again for each.
    const auto mel = referenceMelForSynthesis(*current.melExtractor, referenceAudioURL);
    std::vector<float> output;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<int32_t> ids = StyleTTS2TextCleaner::encode(chunks[i], true);
        logger_.debug("StyleTTS2 chunk " + std::to_string(i + 1) + "/" + std::to_string(chunks.size()) + ": " +
                      std::to_string(ids.size()) + " ids");
        const auto synthesizer = currentSynthesizer();
        if (!synthesizer) throw StyleTTS2Error::notInitialized();
        // Each chunk is given the same noise seed and style weights; the seed is not advanced from
        // one chunk to the next.
        const std::vector<float> audio = synthesizer->synthesize(ids, mel.mel, mel.frames, alpha, beta, noiseSeed);
        output.insert(output.end(), audio.begin(), audio.end());
    }
    return output;
}

// The text route's splitting does not happen here, so the caller has to keep the IPA short enough
// for one sequence.
std::vector<float> StyleTTS2Manager::synthesizeIpa(std::string_view ipa, const fs::path& referenceAudioURL,
                                                   float alpha, float beta, std::uint64_t noiseSeed) {
    return synthesizeOne(StyleTTS2TextCleaner::encode(ipa, true), referenceAudioURL, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, const fs::path& referenceAudioURL,
                                                float alpha, float beta, std::uint64_t noiseSeed) {
    return synthesizeOne(tokenIds, referenceAudioURL, alpha, beta, noiseSeed);
}

// Needs only the synthesizer, as the mel arrives ready made and no recording is read.
std::vector<float> StyleTTS2Manager::synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                                int referenceMelFrames, float alpha, float beta,
                                                std::uint64_t noiseSeed) {
    const auto synthesizer = currentSynthesizer();
    if (!synthesizer) throw StyleTTS2Error::notInitialized();
    return synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

// Pays the cost of decoding once, so that several calls can share the mel. Unlike the synthesis
// calls it does not refuse 0 frames, so the caller should check the count.
StyleTTS2Manager::ReferenceMel StyleTTS2Manager::referenceMel(const fs::path& url) const {
    const Parts current = parts();
    if (!current.melExtractor) throw StyleTTS2Error::notInitialized();
    return current.melExtractor->compute(loadReferenceAudio(url));
}

// Takes no initialisation lock. A call already running keeps the parts it copied, but a chunked
// one asks for the synthesizer again at its next chunk.
void StyleTTS2Manager::cleanup() { releaseStore(mutex_, store_, parts_); }

}  // namespace ostrelline
