// The offline Sortformer model: loading (local and through the hub) and one window of band-major features.
#include "Ostrelline/EndToEndDiarization/OfflineSortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerModels.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;

using Clock = std::chrono::steady_clock;
using sortformer::secondsSince;

// Loads the offline model and runs single windows of features through it. Both loading routes time
// themselves and end in the constructor, which refuses a null model and allocates the two input
// arrays once. Each run overwrites those arrays, hands them to the model by name and returns the
// speaker output as floats. Running is const yet writes to arrays shared between copies, so
// callers must serialise it.
const AppLogger& OfflineSortformerModels::logger() {
    static const AppLogger shared("OfflineSortformerModels");
    return shared;
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const fs::path& modelPath, MLComputeUnits computeUnits) {
    const auto start = Clock::now();
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = computeUnits;
    auto model = MLModelConfigurationUtils::compileAndLoad(modelPath, configuration);
    // Taken before the constructor runs, so the reported time leaves out the allocation of the
    // input arrays.
    const double duration = secondsSince(start);
    logger().info("Loaded offline Sortformer model in " + sortformer::secondsText(duration) + "s " +
                  "(computeUnits=" + std::to_string(coreml::rawValue(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), duration);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                                     const std::optional<fs::path>& cacheDirectory,
                                                                     MLComputeUnits computeUnits,
                                                                     const DownloadProgressHandler& progressHandler) {
    const auto start = Clock::now();
    const fs::path directory =
        cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
    logger().info("Downloading offline Sortformer model: " + bundle + "...");
    const ModelHub::ModelMap models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits,
                                                           bundle, DownloadConfig::defaults(), progressHandler);
    const auto found = models.find(bundle);
    // A missing entry and a null model are both reported as the same load failure.
    if (found == models.end() || !found->second)
        throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
    const double duration = secondsSince(start);
    logger().info("Offline Sortformer model loaded from HuggingFace in " + sortformer::secondsText(duration) + "s");
    return OfflineSortformerModels(config, found->second, duration);
}

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<coreml::MLModel> main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Tests the member because the parameter has already been moved from and is null here.
    if (!mainModel_) throw SortformerError::modelLoadFailed("No offline Sortformer model was given");
    // Sized for a full window, 128 * 3072 floats; shorter windows are padded, so the shape given
    // to the model never changes.
    melArray_ = memoryOptimizer_->createAlignedArray(
        {1, OfflineSortformerConfig::melFeatures, config_.windowMelFrames()}, MLMultiArrayDataType::float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::int32);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
    const std::int64_t M = config_.windowMelFrames();
    const std::int64_t B = OfflineSortformerConfig::melFeatures;
    const std::int64_t available = static_cast<std::int64_t>(melTimeMajor.size()) / B;
    // Limits the count to what the span holds and the array can take. A negative count becomes 0,
    // which yields an all-zero input with length 0.
    const std::int64_t n = std::clamp<std::int64_t>(std::min(validMelFrames, available), 0, M);

    coreml::MLMultiArray& mel = *melArray_;
    // Plain offsets are valid only without padding between rows, where band `b` starts at `b * M`.
    if (mel.isContiguous()) {
        float* data = mel.data<float>();
        for (std::int64_t b = 0; b < B; ++b) {
            float* band = data + b * M;
            // Transposes frame-major to band-major: band 2 of frame 5 moves from index 5 * 128 + 2
            // = 642 to 2 * 3072 + 5 = 6149.
            for (std::int64_t t = 0; t < n; ++t) band[t] = melTimeMajor[static_cast<std::size_t>(t * B + b)];
            // The array is reused, so without this fill a short window would keep frames of the
            // previous one. With 2728 valid frames, 344 zeros follow in each band.
            std::fill(band + n, band + M, 0.0f);
        }
    } else {
        // With padded strides each element is addressed by its indices; the loop covers all `M`
        // frames so that the tail is zeroed here too.
        for (std::int64_t b = 0; b < B; ++b)
            for (std::int64_t t = 0; t < M; ++t)
                mel.setValue({0, b, t}, t < n ? melTimeMajor[static_cast<std::size_t>(t * B + b)] : 0.0f);
    }
    // Gives the model the real frame count, since the zero padding in "mel" does not show where
    // the audio ends.
    sortformer::storeLength(*melLengthArray_, n);

    const coreml::MLDictionaryFeatureProvider inputs{{"mel", melArray_}, {"mel_length", melLengthArray_}};
    const auto outputs = mainModel_->prediction(inputs);
    // Half and single precision outputs are both accepted, and callers get floats either way.
    auto preds = sortformer::readFloats(*outputs, "speaker_preds",
                                        {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16});
    if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds");
    // The vector sits inside `preds`, so without the explicit move it would be copied on return.
    return std::move(*preds);
}

}  // namespace ostrelline
