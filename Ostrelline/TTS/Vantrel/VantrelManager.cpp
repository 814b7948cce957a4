// The Vantrel engine's manager: models, the English front end, chunking and pauses.
#include "Ostrelline/TTS/Vantrel/VantrelManager.hpp"

#include <set>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelSymbols.hpp"
#include "Ostrelline/TextFrontEnd/G2PModel.hpp"
#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"
#include "Ostrelline/TextFrontEnd/PhonemeChunker.hpp"
#include "Ostrelline/TextFrontEnd/TtsStoreRelease.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace text = platform::text;

// Only stores the settings. Nothing is loaded until initialize(), and synthesis before that throws
// notInitialized.
VantrelManager::VantrelManager(VantrelVariant variant, std::optional<fs::path> directory,
                               coreml::MLComputeUnits computeUnits, float noiseScale, float speed)
    : logger_("VantrelManager"),
      variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed) {}

std::unique_ptr<VantrelManager> VantrelManager::downloadAndCreate(VantrelVariant variant,
                                                                  std::optional<fs::path> directory,
                                                                  coreml::MLComputeUnits computeUnits) {
    auto manager = std::make_unique<VantrelManager>(variant, std::move(directory), computeUnits);
    // If this throws, the unique_ptr destroys the manager and the caller receives only the
    // exception.
    manager->initialize();
    return manager;
}

bool VantrelManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    // Looks at the synthesizer alone, so it can be true while the English front end is still
    // loading or after it failed to load.
    return synthesizer_ != nullptr;
}

void VantrelManager::initialize() {
    // Held for the whole load, so an overlapping call waits here and then returns at the check
    // below. mutex_ is taken only briefly inside it, which keeps the other methods from waiting on
    // a long load. Since the check looks at the models only, a further call does not retry a
    // failed front end while they are available.
    std::lock_guard initializing(initializeMutex_);
    if (isAvailable()) return;
    auto store = std::make_shared<VantrelModelStore>(variant_, directory_, computeUnits_);
    // Runs before any field is set: if loading throws, the manager is unchanged and a later call
    // can try again.
    store->loadIfNeeded();
    {
        // Published before the front end is prepared, so IPA synthesis can already run while the
        // lexicon loads. The block ends the lock before that slow work.
        std::lock_guard lock(mutex_);
        store_ = store;
        synthesizer_ = std::make_shared<const VantrelSynthesizer>(store, variant_);
    }
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    try {
        StyleTTS2ResourceDownloader::ensureG2PAssets(directory_);
        const fs::path lexiconFolder = StyleTTS2ResourceDownloader::ensureLexiconCache();
        G2PModel::shared().loadIfNeeded();
        std::set<std::string> allowed;
        for (char32_t scalar : VantrelSymbols::symbols()) allowed.insert(text::fromUTF32(std::u32string(1, scalar)));
        LexiconAssetCache cache;
        cache.ensureLoaded(lexiconFolder, allowed);
        auto lexicons = cache.lexicons();
        // Counted before the move below, after which the size could not be relied on.
        // Case-sensitive entries are not included.
        const std::size_t entries = lexicons.word.size();
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word),
                                                                 std::move(lexicons.caseSensitive));
        const auto raw = coreml::rawValue(computeUnits_);
        const std::string units = coreml::parseMLComputeUnits(raw) ? coreml::computeUnitsName(computeUnits_)
                                                                   : std::string("unknown");
        logger_.info("Vantrel " + std::string(VantrelVariants::rawValue(variant_)) + " ready \xE2\x80\x94 lexicon " +
                     std::to_string(entries) + " entries, compute " + units);
    } catch (const std::exception& error) {
        // A front-end failure ends here as a warning and does not leave initialize(), because the
        // models published above work without it.
        const std::string described = platform::describe(error);
        logger_.warning("English frontend load failed (" + described +
                        "); text synthesis unavailable, use synthesize(ipa:). Detail: " + described);
        // An empty phonemizer takes the place of a null one, so synthesize() does not report
        // notInitialized after a finished initialisation.
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(StyleTTS2Phonemizer::Lexicon{},
                                                                 StyleTTS2Phonemizer::Lexicon{});
    }
    std::lock_guard lock(mutex_);
    phonemizer_ = std::move(phonemizer);
}

std::vector<float> VantrelManager::synthesize(std::string_view input, std::uint64_t noiseSeed) {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the phonemizer alive for this call even if the field is reset
        // meanwhile, so the work can run without the lock.
        phonemizer = phonemizer_;
    }
    if (!phonemizer) throw VantrelError::notInitialized();
    std::string ipa;
    // Covers only the phonemizer; errors from synthesizeIpa() below keep their own kind.
    try {
        ipa = phonemizer->phonemize(input);
    } catch (const std::exception& error) {
        throw VantrelError::phonemizationFailed(platform::describe(error));
    }
    return synthesizeIpa(ipa, noiseSeed);
}

// Chunks the phonemes, turns each chunk into ids, and appends its audio to one buffer after a
// pause. An exception from any chunk discards the audio gathered so far.
std::vector<float> VantrelManager::synthesizeIpa(std::string_view ipa, std::uint64_t noiseSeed) {
    std::shared_ptr<const VantrelSynthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw VantrelError::notInitialized();
    const std::vector<std::string> chunks = PhonemeChunker::chunk(ipa, VantrelConstants::maxPhonemeChunkChars,
                                                                  PhonemeChunker::defaultBoundaryPunctuation());
    if (chunks.empty()) throw VantrelError::inputProcessingFailed("no speakable phonemes in input");
    std::vector<float> output;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<int32_t> ids = VantrelSymbols::intersperse(VantrelSymbols::sequence(chunks[i]));
        // A chunk with at most one id is passed over before the pause is added, so it contributes
        // neither silence nor audio.
        if (ids.size() <= 1) continue;
        if (i > 0) output.insert(output.end(), static_cast<std::size_t>(pauseSamples(chunks[i - 1])), 0.0f);
        // Seed 7 gives chunks 0, 1 and 2 the seeds 7, 8 and 9. The index also counts skipped
        // chunks, so a chunk's seed depends only on its position; the unsigned sum wraps at the
        // top of its range.
        const std::vector<float> audio =
            synthesizer->synthesize(ids, noiseScale_, speed_, noiseSeed + static_cast<std::uint64_t>(i));
        output.insert(output.end(), audio.begin(), audio.end());
    }
    // Reached, for example, when every chunk was skipped above.
    if (output.empty()) throw VantrelError::inputProcessingFailed("synthesis produced no audio");
    return output;
}

int VantrelManager::pauseSamples(std::string_view previousChunk) {
    // Trimming lets "wait? " still end in "?", giving 6720 samples, or 0.28 s at 24 kHz. Whole
    // graphemes are compared, so a mark with a combining character attached gets the default
    // pause.
    const std::vector<std::string> characters = text::graphemes(text::trimmingSpacesAndTabs(previousChunk));
    // Must come before back(), which is undefined on an empty vector.
    if (characters.empty()) return 1920;
    const std::string& last = characters.back();
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

// Passes the mutex along with the three pointers it guards. Calls already running hold their own
// copies of the synthesizer or phonemizer, so those objects outlive the fields.
void VantrelManager::cleanup() { releaseStore(mutex_, store_, synthesizer_, phonemizer_); }

}  // namespace ostrelline
