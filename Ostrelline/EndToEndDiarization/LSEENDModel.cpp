// The LS-EEND model: local and hub loading, the configuration from its metadata, one prediction into bound arrays.
#include "Ostrelline/EndToEndDiarization/LSEENDModel.hpp"

#include <algorithm>
#include <string>

#include "Ostrelline/EndToEndDiarization/LSEENDError.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"

namespace ostrelline {

namespace fs = std::filesystem;

namespace {

// Runs while `LSEENDModel` is being constructed, so a null model, a missing entry or values
// refused by `validate` stop the construction, and no model object exists with unchecked metadata.
LSEENDMetadata readMetadata(const coreml::MLModel* model) {
    if (!model) throw LSEENDError::initializationFailed("No LS-EEND model was given");
    const auto& entries = model->modelDescription().metadata.creatorDefined;
    const auto found = entries.find("config");
    if (found == entries.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    LSEENDMetadata metadata = LSEENDMetadata::decode(found->second);
    metadata.validate();
    return metadata;
}

std::shared_ptr<coreml::MLModel> loadCompiled(const fs::path& url, coreml::MLComputeUnits units) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = units;
    return coreml::MLModel::load(url, configuration);
}

// Used only for the error text in `predict`; strides 1 and 4 become "[1, 4]".
std::string strideText(const std::vector<std::int64_t>& strides) {
    std::string text = "[";
    for (std::size_t i = 0; i < strides.size(); ++i) text += (i ? ", " : "") + std::to_string(strides[i]);
    return text + "]";
}

}  // namespace

const AppLogger& LSEENDModel::logger() {
    // A function-local static is built on first use, and the language makes that initialisation
    // thread-safe.
    static const AppLogger shared("LS-EEND Model");
    return shared;
}

LSEENDModel::LSEENDModel(const fs::path& modelURL, coreml::MLComputeUnits computeUnits)
    : LSEENDModel(loadCompiled(modelURL, computeUnits)) {}

// Reads through `model_`, not the parameter, which is empty after the move. This relies on
// `model_` being declared before `metadata_`, since members are initialised in declaration order.
LSEENDModel::LSEENDModel(std::shared_ptr<coreml::MLModel> model)
    : model_(std::move(model)), metadata_(readMetadata(model_.get())) {}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              coreml::MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler&) {
    const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    fs::create_directories(base);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoDirectory = base / repo.folderName();
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const std::optional<std::string> subPath = repo.subPath();
    // The same relative path serves the cache lookup and the download, so a fetched model is
    // expected exactly where the next call looks for it.
    const std::string relative = subPath ? *subPath + "/" + fileName : fileName;
    const fs::path modelURL = repoDirectory / relative;
    // Only existence decides whether to download; a model that is present but cannot be loaded
    // fails in the constructor below.
    if (!fs::exists(modelURL)) {
        logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relative + "\u2026");
        ModelHub::downloadSubdirectory(repo, relative, repoDirectory, DownloadConfig::defaults());
    }
    // A download that returns without an error may still not have produced this path, so it is
    // tested again before loading.
    if (!fs::exists(modelURL))
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                                ". " + "Expected HF path: " + fileName);
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

// The mutex is held through the copy as well as the prediction. The returned vector owns its
// values, so it stays valid when the next chunk overwrites the bound "probs" array.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard guard(lock_);
    // This also advances the recurrent state held by `input`, so running the same chunk twice
    // moves the stream on twice.
    model_->prediction(input, input.predictionOptions());
    const std::int64_t chunk = metadata_.chunkSize;
    const std::int64_t speakers = metadata_.maxSpeakers;
    // Clamped so that the frame arithmetic stays inside the array. When warm-up covers the whole
    // chunk the result is empty, yet the state has already advanced.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames(), 0, chunk);
    const std::int64_t valid = chunk - warmup;
    if (valid < 1 || speakers < 1) return {};
    const coreml::MLMultiArray& probs = *input.outputProbs();
    const auto& strides = probs.strides();
    // The copy below takes each frame's speakers as one run, which needs them next to each other
    // in memory.
    if (strides.empty() || strides.back() != 1)
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                           strideText(strides) + ".");
    // Rows may be padded, so the step between frames comes from the layout and not from the
    // speaker count.
    const std::int64_t frameStride = strides.size() >= 2 ? strides[strides.size() - 2] : speakers;
    std::vector<float> result(static_cast<std::size_t>(valid * speakers));
    const float* data = probs.data<float>();
    // Drops the warm-up frames and the padding: with 10 speakers, a frame stride of 16 and 2
    // warm-up frames, f = 0 copies from offset 32 to 0 and f = 1 from 48 to 10.
    for (std::int64_t f = 0; f < valid; ++f)
        std::copy_n(data + (warmup + f) * frameStride, speakers, result.begin() + f * speakers);
    return result;
}

}  // namespace ostrelline
