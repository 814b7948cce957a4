#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The LuxTTS model files and loaded models: the text encoder and the
/// flow-matching decoder of one variant ("gpu" or "ane"), the two vocoders
/// (loaded on first use, one per frame bucket) and the phoneme tokenizer.
///
/// A member mutex guards the fields; the download check with the first load,
/// and the vocoder loads, are serialised by a load mutex. No prediction runs
/// under either. As its description has it, a load that fails after the text
/// encoder keeps that encoder and is not repeated, so the manager uses a new
/// store for every initialisation.
class LuxTtsModelStore {
public:
    LuxTtsModelStore(std::optional<std::filesystem::path> directory, std::string variant,
                     std::optional<coreml::MLComputeUnits> computeUnitsOverride = std::nullopt);

    LuxTtsModelStore(const LuxTtsModelStore&) = delete;
    LuxTtsModelStore& operator=(const LuxTtsModelStore&) = delete;

    /// Makes the repository present and loads the text encoder, the decoder
    /// and the tokenizer; returns at once when the text encoder is loaded.
    void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});
    /// The loaded item, else `notInitialized`.
    std::shared_ptr<coreml::MLModel> textEncoder() const;
    std::shared_ptr<coreml::MLModel> fmDecoder() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizer() const;
    /// The vocoder for a bucket ("vocoder/Vocoder282.mlmodelc" for 282, the
    /// 555 one for every other value), loaded and cached under that bucket.
    std::shared_ptr<coreml::MLModel> vocoder(int64_t bucket);
    /// Drops the models and the tokenizer; the folder stays known.
    void unload();

    /// The compute units of the text encoder and decoder: the override, else
    /// cpuAndNeuralEngine for "ane" and cpuAndGPU otherwise.
    coreml::MLComputeUnits variantComputeUnits() const;
    /// The vocoders' compute units: the override, else cpuAndGPU.
    coreml::MLComputeUnits vocoderComputeUnits() const;
    const std::string& variant() const { return variant_; }
    std::optional<std::filesystem::path> repoDirectory() const;

private:
    std::shared_ptr<coreml::MLModel> loadModel(const std::filesystem::path& repoDir, const std::string& fileName,
                                               coreml::MLComputeUnits units) const;

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;
    const std::string variant_;

    std::mutex loadMutex_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<coreml::MLModel> textEncoderModel_;
    std::shared_ptr<coreml::MLModel> fmDecoderModel_;
    std::map<int64_t, std::shared_ptr<coreml::MLModel>> vocoderModels_;
    std::shared_ptr<const LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace ostrelline
