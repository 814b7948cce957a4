// The Vantrel model store: the encoder once, the frame-bucket synthesizers on demand.
#include "Ostrelline/TTS/Vantrel/VantrelModelStore.hpp"

#include <string>

#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelConstants.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelResourceDownloader.hpp"
#include "platform/foundation/Error.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

// Serves shared Core ML models from a folder that loadIfNeeded() has to resolve first; until then
// encoder() and synthesizer() throw. Loads run one at a time under loadMutex_, which is taken
// before mutex_ wherever both are held. mutex_ covers only short reads and writes of the members,
// so fetching a model already in memory does not wait for a load from disk. Models leave the store
// as shared pointers, so one in use outlives unload().
VantrelModelStore::VantrelModelStore(VantrelVariant variant, std::optional<fs::path> directory,
                                     coreml::MLComputeUnits computeUnits)
    : logger_("VantrelModelStore"), variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

VantrelModelStore::Model VantrelModelStore::loadModel(const fs::path& folder, std::string_view fileName) const {
    const std::string name(fileName);
    const fs::path path = folder / name;
    // Followed through links: a dangling link passes the presence check but holds no model.
    std::error_code ignored;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // is also reported as modelFileNotFound.
    if (!fs::exists(path, ignored)) throw VantrelError::modelFileNotFound(name);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = computeUnits_;
    try {
        return coreml::MLModel::load(path, configuration);
    } catch (const std::exception& error) {
        throw VantrelError::corruptedModel(name, platform::describe(error));
    }
}

void VantrelModelStore::loadIfNeeded() {
    std::lock_guard load(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        // Checked under loadMutex_: a second caller waits for the first one's load, then leaves
        // here without repeating the download check.
        if (encoderModel_) return;
    }
    const fs::path folder = VantrelResourceDownloader::ensureModels(variant_, directory_);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the encoder loads, so synthesizer() can find its files even if the
        // encoder load then throws; encoder() keeps throwing in that case.
        repoDirectory_ = folder;
    }
    Model encoder = loadModel(folder, ModelNames::Vantrel::encoderFile);
    {
        std::lock_guard lock(mutex_);
        encoderModel_ = std::move(encoder);
    }
    logger_.info("Vantrel " + std::string(VantrelVariants::rawValue(variant_)) + " encoder loaded from " +
                 folder.string());
}

VantrelModelStore::Model VantrelModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    if (!encoderModel_) throw VantrelError::notInitialized();
    return encoderModel_;
}

int VantrelModelStore::bucketFor(long long frames) {
    for (int bucket : VantrelConstants::frameBuckets) {
        // Picks the smallest fit only while frameBuckets is in ascending order. A count of 256
        // stays in bucket 256; 257 moves on to the next one.
        if (bucket >= frames) return bucket;
    }
    throw VantrelError::durationOverflow(frames, VantrelConstants::maxFrames);
}

VantrelModelStore::Bucket VantrelModelStore::synthesizer(long long frames) {
    const int bucket = bucketFor(frames);
    const auto cached = [&]() -> Model {
        std::lock_guard lock(mutex_);
        const auto it = bucketModels_.find(bucket);
        return it == bucketModels_.end() ? nullptr : it->second;
    };
    if (Model model = cached()) return {model, bucket};
    std::lock_guard load(loadMutex_);
    // Looked up again because another thread may have loaded this bucket while we waited for
    // loadMutex_; without it the same model would load twice.
    if (Model model = cached()) return {model, bucket};
    fs::path folder;
    {
        std::lock_guard lock(mutex_);
        if (!repoDirectory_) throw VantrelError::notInitialized();
        folder = *repoDirectory_;
    }
    Model model = loadModel(folder, ModelNames::Vantrel::synthesizerFile(bucket));
    {
        std::lock_guard lock(mutex_);
        bucketModels_[bucket] = model;
    }
    logger_.info("Vantrel " + std::string(VantrelVariants::rawValue(variant_)) + " synthesizer bucket f" +
                 std::to_string(bucket) + " loaded");
    return {model, bucket};
}

// repoDirectory_ is kept, so synthesizer() can reload a bucket straight away, while encoder()
// throws until loadIfNeeded() runs again.
void VantrelModelStore::unload() {
    std::lock_guard lock(mutex_);
    encoderModel_.reset();
    bucketModels_.clear();
}

}  // namespace ostrelline
