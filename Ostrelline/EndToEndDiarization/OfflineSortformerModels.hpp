#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/EndToEndDiarization/OfflineSortformerConfig.hpp"
#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The offline Sortformer model with its two reusable inputs: "mel"
/// [1, 128, 3072] band-major and "mel_length" [1]. Copies share the model and
/// the arrays, so only one window may run at a time on a set.
class OfflineSortformerModels {
public:
    /// A path ending in ".mlmodelc" loads as it is; a package is compiled
    /// first (anew on every call, the compiled copy removed once loaded).
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    /// The precision's offline bundle of the Sortformer repository through
    /// the hub's loading road; the hub's errors unchanged.
    static OfflineSortformerModels loadFromHuggingFace(
        const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {});

    /// Wraps a loaded model and makes both arrays (`DiarizerError`
    /// memoryAllocationFailed when one cannot be made).
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                            double compilationDuration);

    /// Runs one window of min(3072, validMelFrames) frame-major frames
    /// (`melTimeMajor` holds at least that many, else fewer are taken) and
    /// returns "speaker_preds" in logical order. `SortformerError`
    /// inferenceFailed "Missing speaker_preds"; prediction errors unchanged.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

    const std::shared_ptr<coreml::MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const OfflineSortformerConfig& config() const { return config_; }
    /// The "mel" input as the last window left it.
    const std::shared_ptr<coreml::MLMultiArray>& melArray() const { return melArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& melLengthArray() const { return melLengthArray_; }
    /// Category "OfflineSortformerModels".
    static const AppLogger& logger();

private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLMultiArray> melArray_;
    std::shared_ptr<coreml::MLMultiArray> melLengthArray_;
};

}  // namespace ostrelline
