#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The model set of whole-recording diarization: the segmentation, FBANK,
/// embedding and PLDA projection models and the PLDA variances `psi` read from
/// "plda-parameters.json" beside them. A plain value; copies share the models.
struct OfflineDiarizerModels {
    std::shared_ptr<coreml::MLModel> segmentationModel;
    /// Always loaded for the CPU only.
    std::shared_ptr<coreml::MLModel> fbankModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    std::shared_ptr<coreml::MLModel> pldaRhoModel;
    /// One variance per PLDA feature dimension.
    std::vector<double> pldaPsi;
    /// Seconds the whole load took.
    double compilationDuration = 0;

    OfflineDiarizerModels(std::shared_ptr<coreml::MLModel> segmentationModel,
                          std::shared_ptr<coreml::MLModel> fbankModel,
                          std::shared_ptr<coreml::MLModel> embeddingModel,
                          std::shared_ptr<coreml::MLModel> pldaRhoModel, std::vector<double> pldaPsi,
                          double compilationDuration)
        : segmentationModel(std::move(segmentationModel)),
          fbankModel(std::move(fbankModel)),
          embeddingModel(std::move(embeddingModel)),
          pldaRhoModel(std::move(pldaRhoModel)),
          pldaPsi(std::move(pldaPsi)),
          compilationDuration(compilationDuration) {}

    /// The root of every model cache, Application Support / "Ostrelline" /
    /// "Models". Creates nothing.
    static std::filesystem::path defaultModelsDirectory();

    /// Loads the set from the diarizer repository's folder under `directory`
    /// (the default root when absent) through the hub's load with recovery,
    /// downloading what is missing unless offline. The segmentation, embedding
    /// and PLDA models use the configuration's compute units (all when there is
    /// none), the FBANK model the CPU only. Throws the hub's errors,
    /// OfflineDiarizationError (modelNotLoaded naming a missing model,
    /// processingFailed for the parameters file) and the parameters file's read
    /// and JSON errors.
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr,
                                      const DownloadProgressHandler& progressHandler = {});

    // The PLDA parameters file.

    /// The variances of the first parameters file found: `directory` itself,
    /// then its "speaker-diarization", "speaker-diarization-coreml" and
    /// "speaker-diarization-offline" folders. Throws processingFailed when none
    /// exists, the file's read error, or what `decodePLDAPsi` throws.
    static std::vector<double> loadPLDAPsi(const std::filesystem::path& directory);
    /// The little-endian 32-bit floats of `tensors.psi.data_base64`, widened;
    /// characters outside the base64 alphabet are skipped and 1 to 3 trailing
    /// bytes ignored. Throws platform::json::JsonError for text that is not
    /// JSON and OfflineDiarizationError (processingFailed) for another
    /// structure, text that is not base64 or fewer than 4 bytes.
    static std::vector<double> decodePLDAPsi(std::string_view fileText);

    /// ".cpuOnly", ".cpuAndGPU", ".all", ".cpuAndNeuralEngine", else ".unknown".
    static std::string_view computeUnitsLabel(coreml::MLComputeUnits units);
};

}  // namespace ostrelline
