// The Kokoro model store: the seven stage models, the vocabulary and the voice-pack cache of one language build.
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"

#include <chrono>
#include <cstdio>

#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

using Clock = std::chrono::steady_clock;

// Loads the speech models, vocabulary, voices and Mandarin front end on demand and shares them
// between threads. `loadIfNeeded` must come first, since it sets the repository directory from
// which voices and the Mandarin pipeline are fetched. First-time work follows one pattern: look in
// the cache under `mutex_`, take the mutex for that kind of work, look again, do the file work
// without `mutex_`, then store the result under it. Locks are therefore taken in the order load,
// voice, `mutex_`, or Mandarin, `mutex_`; reversing either could deadlock.
std::string formatted(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The steady clock keeps the result correct when the system time is changed during a load.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

// Nothing is read or downloaded here. An empty `ensureModels` tests as false and selects the real
// downloader. The settings are const, so other methods read them without a lock.
KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant, EnsureModels ensureModels)
    : logger_("KokoroAneModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      ensureModels_(ensureModels ? std::move(ensureModels) : EnsureModels([](KokoroAneVariant v, const auto& dir) {
          return KokoroAneResourceDownloader::ensureModels(v, dir);
      })) {}

void KokoroAneModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // Loaded models alone end the call. If the default voice failed in an earlier call it is
        // not tried again here, but at the next `voicePack` request for it.
        if (!models_.empty()) return;
    }
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!models_.empty()) return;  // another caller loaded meanwhile
    }
    const Repo repo = KokoroAneVariants::repo(variant_);
    const fs::path modelsDirectory = KokoroAneResourceDownloader::modelsDirectory(directory_);
    fs::path repoDirectory;
    // Results are gathered in locals, so a load that fails leaves the fields untouched, and a
    // second run of the body below simply overwrites what the first one left.
    ModelMap models;
    std::shared_ptr<const KokoroAneVocab> vocab;
    // The hub road: the downloader repairs and completes the cache; a load that
    // fails on a corrupt file purges the repository folder and runs once more.
    ModelHub::loadWithRecovery<bool>(repo, modelsDirectory, {}, std::nullopt, DownloadConfig::defaults(), {}, [&] {
        repoDirectory = ensureModels_(variant_, directory_);
        models = loadStages(repoDirectory);
        auto loaded = std::make_shared<const KokoroAneVocab>(
            KokoroAneVocab::load(repoDirectory / ModelNames::KokoroAne::vocab));
        logger_.info("Loaded vocab (" + std::to_string(loaded->size()) + " entries)");
        vocab = std::move(loaded);
        return true;
    });
    {
        // All three fields change under one lock, so other threads see either no loaded set or a
        // complete one, never models without their vocabulary.
        std::lock_guard lock(mutex_);
        models_ = std::move(models);
        vocab_ = std::move(vocab);
        repoDirectory_ = repoDirectory;
    }
    // This call needs `repoDirectory_` to be set already and takes `mutex_` itself, so it stands
    // after the block that publishes and unlocks.
    voicePack(KokoroAneVariants::defaultVoice(variant_));
}

// Works on a local map and touches no guarded field, so it runs without `mutex_` while models load
// slowly.
KokoroAneModelStore::ModelMap KokoroAneModelStore::loadStages(const fs::path& repoDirectory) const {
    logger_.info("Loading 7 KokoroAne CoreML models from " + repoDirectory.string() + "...");
    const auto total = Clock::now();
    ModelMap models;
    for (KokoroAneStage stage : KokoroAneStages::allCases()) {
        const std::string bundle(KokoroAneStages::bundleName(stage));
        const fs::path location = repoDirectory / bundle;
        // Checking first names the absent bundle in the error. The throw happens inside the
        // recovery body of `loadIfNeeded`, and no partial map gets out.
        if (!itemExists(location)) throw KokoroAneError::modelNotLoaded(bundle);
        const auto start = Clock::now();
        models[stage] =
            coreml::MLModel::load(location, MLModelConfigurationUtils::defaultConfiguration(computeUnits_.units(stage)));
        logger_.info("  loaded " + bundle + " in " + formatted("%.0f", millisecondsSince(start)) + " ms");
    }
    // Milliseconds are divided by 1000 for the total, so 2340 ms is logged as "2.34s".
    logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", millisecondsSince(total) / 1000) + "s");
    return models;
}

std::shared_ptr<coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    const auto it = models_.find(stage);
    if (it == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(KokoroAneStages::bundleName(stage)));
    return it->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded(std::string(ModelNames::KokoroAne::vocab));
    return vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& voice) {
    const auto cached = [&]() -> std::shared_ptr<const KokoroAneVoicePack> {
        std::lock_guard lock(mutex_);
        const auto it = voicePacks_.find(voice);
        return it == voicePacks_.end() ? nullptr : it->second;
    };
    if (auto pack = cached()) return pack;
    // One mutex serves all voices, so first reads of different voices also wait for each other,
    // while voices already cached are returned above without it.
    std::lock_guard reading(voiceMutex_);
    if (auto pack = cached()) return pack;  // read by another caller meanwhile
    std::optional<fs::path> repoDirectory;
    {
        std::lock_guard lock(mutex_);
        // The path is copied out so that fetching and parsing do not hold up threads that only
        // need a model.
        repoDirectory = repoDirectory_;
    }
    if (!repoDirectory) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    const fs::path file = KokoroAneResourceDownloader::ensureVoicePack(voice, *repoDirectory, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        // Only a pack that was read completely is stored; after a failure the next request for
        // that name starts afresh.
        voicePacks_[voice] = pack;
    }
    logger_.info("Loaded voice pack '" + voice + "'");
    return pack;
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    // Stages are unique map keys, so equal sizes mean that every stage is present. This is
    // stricter than the test in `loadIfNeeded`, which accepts any non-empty map.
    return models_.size() == KokoroAneStages::allCases().size() && vocab_ != nullptr;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    // Emptying the map is what lets the next `loadIfNeeded` get past its early return.
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
}

std::shared_ptr<const MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline() {
    const auto cached = [&] {
        std::lock_guard lock(mutex_);
        return mandarinG2P_;
    };
    if (auto pipeline = cached()) return pipeline;
    // A pipeline is first created below this test, so for other variants the lookup above finds
    // nothing and the call ends here without fetching files.
    if (variant_ != KokoroAneVariant::mandarin) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    }
    std::lock_guard building(mandarinMutex_);
    if (auto pipeline = cached()) return pipeline;  // built by another caller meanwhile
    // The accessor locks `mutex_` itself, so it must not be called with that lock held.
    const std::optional<fs::path> repoDirectory = this->repoDirectory();
    if (!repoDirectory) throw KokoroAneError::modelNotLoaded("Mandarin G2P (repo not initialized)");

    const fs::path dictFolder = KokoroAneResourceDownloader::ensureMandarinG2P(*repoDirectory);
    // The dictionary is the required part: its errors go to the caller and no pipeline is cached,
    // so a later call tries again.
    MandarinPinyinDict dict = MandarinPinyinDict::load(dictFolder / KokoroAneConstants::g2pPinyinSingleFile,
                                                       dictFolder / KokoroAneConstants::g2pPinyinPhrasesFile);
    std::optional<MandarinJiebaHmm> jiebaHmm;
    // No folder leaves the segmenter empty. Only loading the tables is covered by the handlers
    // below; an error from fetching them goes to the caller.
    if (const auto hmmFolder = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(*repoDirectory)) {
        try {
            jiebaHmm.emplace(MandarinJiebaHmmTables::load(*hmmFolder));
            logger_.info("Loaded jieba HMM tables (emit chars=" + std::to_string(jiebaHmm->tables().emit().size()) +
                         ")");
        } catch (const platform::CancellationError&) {
            // Cancellation must not be taken for a broken table file, or a pipeline without the
            // segmenter would be built and cached.
            throw;
        } catch (const std::exception& error) {
            logger_.warning("Jieba HMM tables failed to parse (" + platform::describe(error) +
                            "); HMM segmentation disabled.");
        }
    }
    std::shared_ptr<MandarinG2pwModel> g2pw = loadG2pwIfAvailable(*repoDirectory);
    // Counts and flags are taken now because the next statement moves their sources away, and the
    // log line at the end still needs them.
    const std::size_t phrases = dict.phrases().size(), singles = dict.singles().size();
    const bool hasJieba = jiebaHmm.has_value(), hasG2pw = g2pw != nullptr;
    auto pipeline = std::make_shared<MandarinG2P>(std::move(dict), std::move(jiebaHmm), std::move(g2pw));
    {
        std::lock_guard lock(mutex_);
        // Setting the lexicon and publishing the pipeline share one lock. A concurrent
        // `setMandarinCustomLexicon` thus comes either before, and its lexicon is read here, or
        // after, and it finds the pipeline to update; no change is lost.
        pipeline->setCustomLexicon(mandarinCustomLexicon_);
        mandarinG2P_ = pipeline;
    }
    logger_.info("Loaded Mandarin G2P (phrases=" + std::to_string(phrases) + ", singles=" + std::to_string(singles) +
                 ", jieba=" + (hasJieba ? "true" : "false") + ", g2pw=" + (hasG2pw ? "on" : "off") + ")");
    return pipeline;
}

// Returns null when the model is unavailable or does not load, which the caller takes as a
// pipeline without it. Cancellation is passed on, as are errors from fetching the folder, which
// happens outside the `try`.
std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        MandarinBertTokenizer tokenizer = MandarinBertTokenizer::load(*folder / KokoroAneConstants::g2pwVocabFile);
        MandarinPolyphoneCatalog catalog(
            platform::files::readUTF8Text(*folder / KokoroAneConstants::g2pwPolyphonicCharsFile));
        auto configuration = std::make_shared<coreml::MLModelConfiguration>();
        // The compute units are fixed here; the per-stage settings of the store do not apply to
        // this model.
        configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        auto model = coreml::MLModel::load(*folder / KokoroAneConstants::g2pwModelBundle, configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog),
                                                   MandarinBertTokenizer::defaultMaxLength);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger_.info("g2pW load failed (" + platform::describe(error) + ") \u2014 Mandarin G2P will run dict-only");
        return nullptr;
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    std::lock_guard lock(mutex_);
    if (mandarinG2P_) {
        // Callers may be using the current pipeline without a lock, so a copy is changed and
        // swapped in. They finish with the old lexicon, and the next request gets the new one.
        auto updated = std::make_shared<MandarinG2P>(*mandarinG2P_);
        updated->setCustomLexicon(lexicon);
        mandarinG2P_ = std::move(updated);
    }
    // The move comes last because the branch above still reads `lexicon`.
    mandarinCustomLexicon_ = std::move(lexicon);
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// No voice is installed, and with a non-empty map `loadIfNeeded` returns at once, so voices are
// still fetched through `voicePack` from the given directory.
void KokoroAneModelStore::installForTesting(ModelMap models, KokoroAneVocab vocab, fs::path repoDirectory) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    vocab_ = std::make_shared<const KokoroAneVocab>(std::move(vocab));
    repoDirectory_ = std::move(repoDirectory);
}

}  // namespace ostrelline
