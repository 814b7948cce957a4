// The Supertonic3 model store: the model set's configuration, the three fixed models and the vector estimator forms.
#include "Ostrelline/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include <chrono>

#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Numbers.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace names = ModelNames::Supertonic3;
using coreml::MLComputeUnits;

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3ModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator) {}

// The two callbacks turn a missing file and a failed load into the engine's own errors, which name
// the file but not its directory. Both throw, so control does not come back from them.
std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                                  MLComputeUnits units) const {
    auto model = MLModelConfigurationUtils::loadCompiledModel(
        repoDir / fileName, units, [&] { throw Supertonic3Error::modelFileNotFound(fileName); },
        [&](const std::string& text) { throw Supertonic3Error::corruptedModel(fileName, text); });
    logger_.info("Loaded " + fileName);
    return model;
}

void Supertonic3ModelStore::loadIfNeeded() {
    // Held for the whole load: a second caller waits here, then finds the models and returns.
    // Where both mutexes are needed, loadMutex_ is taken first and mutex_ only briefly, so the
    // getters do not wait for a load; the reverse order could deadlock.
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // The text encoder stands for the whole set, because all the fields are assigned together
        // in one locked block below.
        if (textEncoderModel_) return;
    }
    const fs::path repoDir = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());

    // This call locks mutex_ itself, so it must run while the lock is free. The current values
    // remain in use if tts.json is absent or cannot be decoded.
    Supertonic3Config config = this->config();
    const fs::path configFile = repoDir / names::configFile;
    if (itemExists(configFile)) {
        try {
            config = Supertonic3Config::decode(platform::files::readContents(configFile));
        } catch (const platform::Error& error) {
            // A bad configuration is only logged, whereas a model that fails to load ends the
            // whole call.
            logger_.warning("Failed to decode tts.json (" + error.description() + "); using compile-time defaults");
        }
    }

    logger_.info("Loading Supertonic-3 CoreML models from " + repoDir.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    // The models stay in locals until all have loaded; if one throws, the fields keep their
    // earlier state and a later call can try again.
    auto textEncoder = loadModel(repoDir, std::string(names::textEncoderFile), computeUnits_);
    auto durationPredictor = loadModel(repoDir, std::string(names::durationPredictorFile), computeUnits_);
    auto vocoder = loadModel(repoDir, std::string(names::vocoderFile), computeUnits_);
    std::shared_ptr<coreml::MLModel> vectorEstimator;
    const bool cpuOnly = computeUnits_ == MLComputeUnits::cpuOnly;
    switch (veOption_.kind()) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            vectorEstimator = loadModel(repoDir, names::vectorEstimatorFile(), computeUnits_);
            break;
        case Supertonic3VectorEstimator::Kind::dynamic:
            // The quantization is dereferenced without a check, so an option of this kind must
            // carry one. The model runs on CPU and GPU whatever wider units were configured; only
            // a CPU-only setting is kept.
            vectorEstimator = loadModel(
                repoDir, names::vectorEstimatorFile(std::string(Supertonic3Quantizations::rawValue(*veOption_.quantization()))),
                cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndGPU);
            break;
        // Nothing is loaded for this kind; vectorEstimator() loads the bucket a latent needs on
        // first use, and the plain estimator field stays null.
        case Supertonic3VectorEstimator::Kind::aneBucketed: break;
    }
    {
        std::lock_guard lock(mutex_);
        repoDirectory_ = repoDir;
        config_ = config;
        textEncoderModel_ = std::move(textEncoder);
        durationPredictorModel_ = std::move(durationPredictor);
        vocoderModel_ = std::move(vocoder);
        vectorEstimatorModel_ = std::move(vectorEstimator);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("Supertonic-3 models loaded in " + platform::numbers::fixed(elapsed, 2) + "s");
}

// Taking a pointer to the member lets the getters share one lock and one null check. The returned
// shared pointer keeps the model alive for its user even after unload().
std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::model(
    const std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::*field) const {
    std::lock_guard lock(mutex_);
    if (!(this->*field)) throw Supertonic3Error::notInitialized();
    return this->*field;
}

std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::textEncoder() const {
    return model(&Supertonic3ModelStore::textEncoderModel_);
}
std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::durationPredictor() const {
    return model(&Supertonic3ModelStore::durationPredictorModel_);
}
std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::vocoder() const {
    return model(&Supertonic3ModelStore::vocoderModel_);
}

// The returned length belongs to the model: a dynamic estimator gets the requested length back, a
// bucketed one the size of its bucket, which may be larger.
Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(int64_t latentLength) {
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        return Estimator{model(&Supertonic3ModelStore::vectorEstimatorModel_), latentLength};
    }
    std::optional<int64_t> bucket;
    // Takes the first bucket that is large enough, which is the smallest only while the list is in
    // ascending order; the error text below relies on the same order. If the buckets were 128 and
    // 256, a length of 128 would take the first and 130 the second.
    for (int candidate : names::aneBuckets) {
        if (candidate >= latentLength) {
            bucket = candidate;
            break;
        }
    }
    if (!bucket) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    }
    // Locks mutex_ itself, so it must not be called with that mutex held, as a std::mutex cannot
    // be locked twice by one thread.
    const auto cached = [&]() -> std::shared_ptr<coreml::MLModel> {
        std::lock_guard lock(mutex_);
        const auto it = bucketModels_.find(*bucket);
        return it == bucketModels_.end() ? nullptr : it->second;
    };
    // Looking before taking loadMutex_ lets a cached bucket be used while another one is still
    // loading.
    if (auto model = cached()) return Estimator{model, *bucket};
    std::lock_guard loading(loadMutex_);
    if (auto model = cached()) return Estimator{model, *bucket};  // loaded by another caller meanwhile
    std::optional<fs::path> repoDir;
    uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        repoDir = repoDirectory_;
        // Read together with the directory, before the slow load, so that an unload() in between
        // can be noticed afterwards.
        generation = generation_;
    }
    if (!repoDir) throw Supertonic3Error::notInitialized();
    const std::string file = names::vectorEstimatorFile(
        std::string(Supertonic3Quantizations::rawValue(*veOption_.quantization())), static_cast<int>(*bucket));
    auto model = loadModel(*repoDir, file,
                           computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                                                    : MLComputeUnits::cpuAndNeuralEngine);
    {
        std::lock_guard lock(mutex_);
        // If unload() raised the generation from 0 to 1 during the load, 0 no longer matches and
        // the model is not cached, so the emptied cache stays empty. The caller still receives the
        // model for its current use.
        if (generation == generation_) bucketModels_[*bucket] = model;
    }
    return Estimator{model, *bucket};
}

// Throws until a load has succeeded. The path is returned by value, so it stays valid after the
// lock is released.
fs::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / names::unicodeIndexerFile; }

// Drops only the store's own references; a model still in use elsewhere lives until its last user
// lets go. The directory and the configuration are kept, and the empty text encoder field makes
// the next loadIfNeeded() load again.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vocoderModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    // Tells a bucket load in progress that its result is out of date; it must change under the
    // same lock that clears the cache.
    ++generation_;
}

// Returns a copy made under the lock, so a load that replaces the configuration cannot alter what
// the caller holds.
Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

}  // namespace ostrelline
