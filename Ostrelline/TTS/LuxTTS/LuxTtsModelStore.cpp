// The LuxTTS model store: the variant's text encoder and decoder, the lazily loaded vocoders and the tokenizer.
#include "Ostrelline/TTS/LuxTTS/LuxTtsModelStore.hpp"

#include <chrono>

#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Numbers.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace names = ModelNames::LuxTts;
using coreml::MLComputeUnits;

// Holds one variant's models and hands them out as shared pointers. Construction only records the
// settings; loadIfNeeded() must succeed before the accessors or vocoder() can return anything.
// loadMutex_ lets one load run at a time, and mutex_ covers just the brief reads and writes of the
// fields. Where both are needed, loadMutex_ is taken first, and keeping that order prevents a
// deadlock.
LuxTtsModelStore::LuxTtsModelStore(std::optional<fs::path> directory, std::string variant,
                                   std::optional<MLComputeUnits> computeUnitsOverride)
    : logger_("LuxTtsModelStore"),
      directory_(std::move(directory)),
      computeUnitsOverride_(computeUnitsOverride),
      variant_(std::move(variant)) {}

MLComputeUnits LuxTtsModelStore::variantComputeUnits() const {
    if (computeUnitsOverride_) return *computeUnitsOverride_;
    return variant_ == names::aneVariant ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::cpuAndGPU;
}

MLComputeUnits LuxTtsModelStore::vocoderComputeUnits() const {
    return computeUnitsOverride_.value_or(MLComputeUnits::cpuAndGPU);
}

std::shared_ptr<coreml::MLModel> LuxTtsModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                             MLComputeUnits units) const {
    // The two callbacks throw, so a missing or unreadable model surfaces as a LuxTtsError that
    // names the file. No guarded field is touched here, so callers run this slow step without
    // mutex_.
    auto model = MLModelConfigurationUtils::loadCompiledModel(
        repoDir / fileName, units, [&] { throw LuxTtsError::modelFileNotFound(fileName); },
        [&](const std::string& text) { throw LuxTtsError::corruptedModel(fileName, text); });
    logger_.info("Loaded " + fileName);
    return model;
}

void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
    // Held through the download and the load: a second caller waits here, then finds the encoder
    // below and returns.
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // The encoder stands for all three items, because they are stored together under one lock.
        if (textEncoderModel_) return;
    }
    const fs::path folder = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
    logger_.info("Loading LuxTTS CoreML models (" + variant_ + "/) from " + folder.string() + "\u2026");
    // Started after the download, so the logged time covers loading alone.
    const auto start = std::chrono::steady_clock::now();
    const MLComputeUnits units = variantComputeUnits();
    auto textEncoder = loadModel(folder, names::textEncoderFile(variant_), units);
    auto decoder = loadModel(folder, names::fmDecoderFile(variant_), units);
    auto tokenizer = std::make_shared<const LuxTtsTokenizer>(folder / names::tokensFile);
    {
        // All or nothing: a load that fails part-way leaves the store empty, so the next one loads again.
        std::lock_guard lock(mutex_);
        // vocoder() needs this folder, so it is published together with the models.
        repoDirectory_ = folder;
        textEncoderModel_ = std::move(textEncoder);
        fmDecoderModel_ = std::move(decoder);
        loadedTokenizer_ = std::move(tokenizer);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger_.info("LuxTTS models loaded in " + platform::numbers::fixed(elapsed, 2) + "s");
}

std::shared_ptr<coreml::MLModel> LuxTtsModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    if (!textEncoderModel_) throw LuxTtsError::notInitialized();
    // The caller gets its own reference, so a model in use outlives unload().
    return textEncoderModel_;
}

std::shared_ptr<coreml::MLModel> LuxTtsModelStore::fmDecoder() const {
    std::lock_guard lock(mutex_);
    if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
    return fmDecoderModel_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsModelStore::tokenizer() const {
    std::lock_guard lock(mutex_);
    if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
    return loadedTokenizer_;
}

std::shared_ptr<coreml::MLModel> LuxTtsModelStore::vocoder(int64_t bucket) {
    // Locks mutex_ for the lookup alone. It is released before loadMutex_ is taken, which keeps
    // the lock order.
    const auto cached = [&]() -> std::shared_ptr<coreml::MLModel> {
        std::lock_guard lock(mutex_);
        const auto it = vocoderModels_.find(bucket);
        return it == vocoderModels_.end() ? nullptr : it->second;
    };
    if (auto model = cached()) return model;
    std::lock_guard loading(loadMutex_);
    if (auto model = cached()) return model;  // loaded by another caller meanwhile
    // Empty until a first load has succeeded. It survives unload(), so a vocoder can still be
    // loaded after that without loadIfNeeded().
    const std::optional<fs::path> folder = repoDirectory();
    if (!folder) throw LuxTtsError::notInitialized();
    // The cache key is the bucket as passed: 555 and 600 both read the 555 file but fill separate
    // entries.
    const std::string file(bucket == 282 ? names::vocoder282File : names::vocoder555File);
    auto model = loadModel(*folder, file, vocoderComputeUnits());
    {
        std::lock_guard lock(mutex_);
        vocoderModels_[bucket] = model;
    }
    return model;
}

void LuxTtsModelStore::unload() {
    // Takes only mutex_, so it does not wait for a load in progress. With the encoder gone, the
    // next loadIfNeeded() runs in full.
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    fmDecoderModel_.reset();
    vocoderModels_.clear();
    loadedTokenizer_.reset();
}

std::optional<fs::path> LuxTtsModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace ostrelline
