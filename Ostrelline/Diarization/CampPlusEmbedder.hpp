#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// The CAM++ model pair: a preprocessor ("waveform" [1, N] of samples ×
/// 32768 in, "features" out) and the embedding network ("feats" in,
/// "embedding" of 192 values out). Copies share the models.
struct CampPlusModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> model;

    CampPlusModels(std::shared_ptr<coreml::MLModel> preprocessor, std::shared_ptr<coreml::MLModel> model)
        : preprocessor(std::move(preprocessor)), model(std::move(model)) {}

    /// Category "CampPlusModels".
    static const AppLogger& logger();

    /// `download(false, …)`, then `load` from the folder.
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = {});
    /// Brings both models into <models root>/"campplus" (Application Support,
    /// else the temporary directory) through the hub and returns the folder.
    /// Without `force` a folder holding both is trusted; with it the folder is
    /// removed first. Hub errors are thrown unchanged.
    static std::filesystem::path download(bool force, const DownloadProgressHandler& progressHandler = {});
    /// The preprocessor for the CPU, the network for CPU and GPU; each
    /// <name>.mlmodelc, else <name>.mlpackage compiled (the compiled copy
    /// removed once loaded), else `ASRError` processingFailed "CAM++ model not
    /// found: <name>". The first error is thrown.
    static CampPlusModels load(const std::filesystem::path& directory);
    /// True when both compiled models are in the folder.
    static bool modelsExist(const std::filesystem::path& directory);
};

/// Unit-length 192-value speaker embeddings of whole utterances. Operations
/// run one at a time (a member mutex).
class CampPlusEmbedder {
public:
    static constexpr std::size_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

    /// Downloads the models when missing and loads them.
    static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {});

    /// The file converted to 16 kHz mono float, then embedded; conversion
    /// errors are thrown unchanged.
    std::vector<float> embed(const std::filesystem::path& audioURL);
    /// 16 kHz mono samples. Prediction errors are thrown unchanged; a missing
    /// "features" or "embedding" output is `ASRError` processingFailed. The
    /// output, of any element type, is divided by max(its L2 norm, 1e-9).
    std::vector<float> embed(std::span<const float> audio);

    /// The single-precision dot product over the positions both have (both
    /// taken as unit length); 0 when the first is empty.
    static float cosine(const std::vector<float>& a, const std::vector<float>& b);

private:
    std::vector<float> embedUnlocked(std::span<const float> audio);

    std::mutex mutex_;
    CampPlusModels models_;
};

}  // namespace ostrelline
