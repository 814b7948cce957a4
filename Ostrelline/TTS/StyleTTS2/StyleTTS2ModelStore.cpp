// The StyleTTS2 model store: the base set loaded as a whole, token-bucket models on demand.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "platform/foundation/Error.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

using coreml::MLComputeUnits;
namespace names = ModelNames::StyleTTS2;

// Loads the Core ML models, keeps them and hands them out as shared pointers. `loadIfNeeded`
// fetches and loads the base set, and also records the repository folder that larger token buckets
// are later loaded from. Two mutexes divide the work: `loadMutex_` is held through a slow fetch
// and load, `mutex_` only for short reads and writes of the fields. Where both are needed,
// `loadMutex_` is taken first; the reverse order could deadlock. Requests for models already in
// memory need only `mutex_`, so they do not wait for a load in progress.
StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : logger_("StyleTTS2ModelStore"), directory_(std::move(directory)), computeUnits_(computeUnits) {}

std::string_view StyleTTS2ModelStore::fileName(BaseModel model) {
    switch (model) {
        case BaseModel::textEncoder: return names::textEncoderFile;
        case BaseModel::bert: return names::bertFile;
        case BaseModel::refEncoder: return names::refEncoderFile;
        case BaseModel::fusedDiffusionSampler: return names::fusedDiffusionSamplerFile;
        case BaseModel::durationPredictor: return names::durationPredictorFile;
        case BaseModel::fusedF0nHarSource: return names::fusedF0nHarSourceFile;
        case BaseModel::decoderPre: return names::decoderPreFile;
        case BaseModel::decoderUpsample: return names::decoderUpsampleFile;
    }
    // Reached only by a value outside the enumerators.
    return {};
}

// A CPU-only request overrides the table. Any other request is ignored in favour of the fixed
// choice for the model: asking for `cpuAndGPU` still gives `all` for `bert` and `cpuOnly` for
// `textEncoder`.
MLComputeUnits StyleTTS2ModelStore::computeUnits(BaseModel model, MLComputeUnits requested) {
    if (requested == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    switch (model) {
        case BaseModel::bert:
        case BaseModel::fusedDiffusionSampler: return MLComputeUnits::all;
        case BaseModel::refEncoder: return MLComputeUnits::cpuAndGPU;
        case BaseModel::decoderPre: return MLComputeUnits::cpuAndNeuralEngine;
        default: return MLComputeUnits::cpuOnly;
    }
}

// Touches none of the mutable fields and takes no lock itself; both callers hold `loadMutex_`
// around it. An absent file and a file that fails to load are reported as different errors.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadModel(const fs::path& folder, std::string_view file,
                                                          MLComputeUnits units) const {
    const std::string name(file);
    const fs::path path = folder / name;
    // Followed through links: a dangling link passes the presence check but holds no model.
    std::error_code ignored;
    // The overload with an error code does not throw a filesystem error, so a path that cannot be
    // examined is also reported as not found.
    if (!fs::exists(path, ignored)) throw StyleTTS2Error::modelFileNotFound(name);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    Model model;
    try {
        model = coreml::MLModel::load(path, configuration);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::corruptedModel(name, platform::describe(error));
    }
    logger_.info("Loaded " + name);
    return model;
}

void StyleTTS2ModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    {
        // Checked after `loadMutex_` is taken, so a caller that waited for another thread's load
        // finds the finished set and returns.
        std::lock_guard lock(mutex_);
        if (baseModels_) return;
    }
    const fs::path folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        std::lock_guard lock(mutex_);
        // Published before the models load, so the folder stays known even if a load below throws.
        repoDirectory_ = folder;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + folder.string() + "\xE2\x80\xA6");
    const auto started = std::chrono::steady_clock::now();
    // Filled locally and moved into the field only when complete. An exception in the loop
    // discards the partial set, and `base` never sees a half-filled one.
    std::array<Model, baseModelCount> models;
    for (std::size_t i = 0; i < baseModelCount; ++i) {
        // The cast relies on the enumerators running from 0 without gaps and on `baseModelCount`
        // matching them; `base` indexes the array the same way.
        const auto which = static_cast<BaseModel>(i);
        models[i] = loadModel(folder, fileName(which), computeUnits(which, computeUnits_));
    }
    {
        std::lock_guard lock(mutex_);
        baseModels_ = std::move(models);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info(std::string("StyleTTS2 default models loaded in ") + elapsed + "s");
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::base(BaseModel model) const {
    std::lock_guard lock(mutex_);
    if (!baseModels_) throw StyleTTS2Error::notInitialized();
    // Returns a copy of the shared pointer, so the caller's model outlives a later `unload`.
    return (*baseModels_)[static_cast<std::size_t>(model)];
}

int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
    // The first match is the smallest only because the sizes are in ascending order. A count of 65
    // gives 128, 256 gives 256, and 257 throws.
    for (int bucket : StyleTTS2Constants::bucketTokenSizes) {
        if (bucket >= tokenCount) return bucket;
    }
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

int StyleTTS2ModelStore::paddedTokens(int tokenCount) {
    // The base length is tried before the buckets: 57 tokens pad to 57, 58 pad to 64.
    return tokenCount <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                                : resolveBucket(tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(int tokenCount) {
    return bucketModel(BucketKind::bert, tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(int tokenCount) {
    return bucketModel(BucketKind::sampler, tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketModel(BucketKind kind, int tokenCount) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) {
        // Short inputs depend on the base set, so this throws `notInitialized` until
        // `loadIfNeeded` has succeeded. Larger inputs need only the folder, which `unload` keeps.
        return base(kind == BucketKind::bert ? BaseModel::bert : BaseModel::fusedDiffusionSampler);
    }
    const int bucket = resolveBucket(tokenCount);
    auto& map = kind == BucketKind::bert ? bucketBertModels_ : bucketSamplerModels_;
    // Locks `mutex_` itself, so it must not be called while that mutex is held.
    const auto cached = [&]() -> Model {
        std::lock_guard lock(mutex_);
        const auto it = map.find(bucket);
        return it == map.end() ? nullptr : it->second;
    };
    if (Model model = cached()) return model;

    std::lock_guard load(loadMutex_);
    // Second look: another thread may have loaded this bucket while this one waited for
    // `loadMutex_`.
    if (Model model = cached()) return model;
    fs::path folder;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        folder = *repoDirectory_;
        // Read together with the folder, before the slow part, so that the check at the end can
        // tell whether `unload` ran in between.
        generation = generation_;
    }
    StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
    const std::string size = std::to_string(bucket);
    const std::string file = kind == BucketKind::bert ? std::string(names::bert) + "_t" + size + ".mlmodelc"
                                                      : std::string(names::fusedDiffusionSampler) + "_t" + size +
                                                            ".mlmodelc";
    const MLComputeUnits units =
        computeUnits_ == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
    Model model = loadModel(folder, file, units);
    std::lock_guard lock(mutex_);
    // After an intervening `unload` the model still goes to the caller but is not stored, so the
    // cleared map stays clear.
    if (generation == generation_) map[bucket] = model;
    return model;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// Does not take `loadMutex_`, so it does not wait for a load in progress.
void StyleTTS2ModelStore::unload() {
    std::lock_guard lock(mutex_);
    baseModels_.reset();
    bucketBertModels_.clear();
    bucketSamplerModels_.clear();
    ++generation_;
}

}  // namespace ostrelline
