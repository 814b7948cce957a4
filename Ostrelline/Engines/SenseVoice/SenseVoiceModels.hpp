#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "Ostrelline/Engines/SenseVoice/SenseVoiceConfig.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// The SenseVoice small model set: preprocessor, encoder and the piece
/// vocabulary. A plain value; copies share the models.
///
/// The folder is <models root>/sensevoice-small (the models root of
/// `ModelFolder`); for one precision it holds
/// "SenseVoicePreprocessor", the precision's encoder ("SenseVoiceSmall",
/// "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32") as compiled bundles (or
/// packages, compiled at load) and "vocab.json".
struct SenseVoiceModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::unordered_map<int, std::string> vocabulary;

    /// The encoder's model name of a precision (without extension).
    static std::string encoderName(SenseVoiceEncoderPrecision precision);
    /// All units for fp32, else CPU and Neural Engine.
    static coreml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision);
    /// The preprocessor and encoder bundles and "vocab.json".
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);

    /// <models root>/sensevoice-small.
    static std::filesystem::path defaultDirectory();
    /// True when the precision's three entries are complete in `directory`.
    static bool modelsExist(const std::filesystem::path& directory, SenseVoiceEncoderPrecision precision);
    /// Makes sure the default folder holds the precision's set and returns
    /// it: fetched through the hub when incomplete, or always with `force`
    /// (the folder is removed first; a failed removal is ignored).
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    /// Loads the preprocessor (CPU only), the encoder (by precision) and the
    /// vocabulary from `directory`. A model missing as a bundle and as a
    /// package is `ASRError.processingFailed` "SenseVoice model not found:
    /// <name>"; the vocabulary's errors are those of `loadPieceVocabulary`.
    static SenseVoiceModels load(const std::filesystem::path& directory, SenseVoiceEncoderPrecision precision);
    /// The hub road: downloads what is missing (unless offline), loads, and
    /// after a first failure that is not offline, cancelled or transient
    /// purges the folder, fetches it again and loads once more.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ostrelline
