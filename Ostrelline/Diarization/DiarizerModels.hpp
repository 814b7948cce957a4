#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The model set of the chunked diarizer: the powerset segmentation model
/// ("audio" in, "segments" out) and the WeSpeaker embedding model
/// ("waveform" and "mask" in, "embedding" out). A plain value; copies share
/// the models.
struct DiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    /// Wall-clock seconds spent obtaining the two models (a download included).
    double compilationDuration = 0;

    DiarizerModels(std::shared_ptr<coreml::MLModel> segmentationModel, std::shared_ptr<coreml::MLModel> embeddingModel,
                   double compilationDuration)
        : segmentationModel(std::move(segmentationModel)),
          embeddingModel(std::move(embeddingModel)),
          compilationDuration(compilationDuration) {}

    /// "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const std::set<std::string>& requiredModelNames();
    /// The hub's cache folder of the diarizer repository (Application Support /
    /// "Ostrelline" / "Models" / "speaker-diarization"). Creates nothing.
    static std::filesystem::path defaultModelsDirectory();
    /// A new configuration allowing low-precision GPU accumulation, for CPU and
    /// Neural Engine when the environment holds `CI` (read at every call),
    /// else for all compute units.
    static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

    /// Loads the set through the hub's load with recovery (downloading what is
    /// missing unless offline). `directory` is the repository's cache folder
    /// (`defaultModelsDirectory()` when absent); only its parent is handed to
    /// the hub, which works in <parent>/"speaker-diarization" whatever the last
    /// component. Hub errors pass unchanged; a result without one of the two
    /// models is `DiarizerError` modelDownloadFailed.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                   const DownloadProgressHandler& progressHandler = {});
    /// The same operation.
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                           const DownloadProgressHandler& progressHandler = {});
    /// The same operation.
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                               const DownloadProgressHandler& progressHandler = {});
    /// Two compiled model directories loaded without the hub; a load error
    /// passes unchanged.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr);

    /// The set out of the hub's map of file name to model; modelDownloadFailed
    /// when either file is missing.
    static DiarizerModels fromHubModels(const ModelHub::ModelMap& models, double compilationDuration);
};

/// The namespace type of the chunked diarizer; it carries no behaviour.
struct CoreMLDiarizer {};

}  // namespace ostrelline
