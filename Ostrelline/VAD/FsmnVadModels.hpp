#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The FSMN voice activity model pair: a preprocessor from samples to
/// 400-value features every 10 ms and a scorer giving each frame a silence
/// probability. Copies share the model objects.
struct FsmnVadModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> scorer;

    FsmnVadModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> scorer)
        : preprocessor(std::move(preprocessor)), scorer(std::move(scorer)) {}

    /// Category "FsmnVadModels".
    static const AppLogger& logger();
    /// Application Support / "Ostrelline" / "Models" / "fsmn-vad".
    static std::filesystem::path defaultFolder();

    /// `download(false, …)`, then `load` from the folder.
    static FsmnVadModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    /// Brings both models into the default folder through the model hub and
    /// returns the folder. Without `force` present models are trusted; with
    /// it the folder is removed first (a failed removal is ignored). Hub
    /// failures are thrown unchanged.
    static std::filesystem::path download(bool force, const DownloadProgressHandler& progressHandler = {});
    /// The preprocessor on the CPU, the scorer on CPU and Neural Engine.
    static FsmnVadModels load(const std::filesystem::path& folder);
    /// <folder>/<name>.mlmodelc, else <folder>/<name>.mlpackage compiled (the
    /// compiled copy removed once loaded), else `ASRError` processingFailed
    /// "FSMN-VAD model not found: <name>".
    static std::shared_ptr<coreml::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder,
                                                      std::shared_ptr<const coreml::MLModelConfiguration> configuration);
    /// True when both compiled model folders are present.
    static bool modelsExist(const std::filesystem::path& folder);
};

}  // namespace ostrelline
