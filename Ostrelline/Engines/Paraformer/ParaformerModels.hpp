#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "Ostrelline/Engines/Paraformer/ParaformerConfig.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// The Paraformer model set: preprocessor, encoder, CIF weight predictor,
/// decoder and the piece vocabulary. A plain value; copies share the models.
///
/// The folder is <models root>/paraformer-large-zh (the models root of
/// `ModelFolder`); it holds "ParaformerPreprocessor",
/// "ParaformerEncoder" and "ParaformerDecoder" (with "_int8" for int8),
/// "ParaformerCifAlphas" as compiled bundles (or packages, compiled at load)
/// and "vocab.json".
struct ParaformerModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> cifAlphas;
    std::shared_ptr<coreml::MLModel> decoder;
    std::unordered_map<int, std::string> vocabulary;

    /// "ParaformerEncoder" or "ParaformerEncoder_int8".
    static std::string encoderName(ParaformerPrecision precision);
    /// "ParaformerDecoder" or "ParaformerDecoder_int8".
    static std::string decoderName(ParaformerPrecision precision);
    /// The five entries of a precision: preprocessor, its encoder, CIF weights, its decoder and "vocab.json".
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);

    /// <models root>/paraformer-large-zh.
    static std::filesystem::path defaultDirectory();
    /// True when the precision's five entries are complete in `directory`.
    static bool modelsExist(const std::filesystem::path& directory, ParaformerPrecision precision);
    /// Makes sure the default folder holds the precision's set and returns
    /// it: the whole repository (both precisions) fetched through the hub when
    /// incomplete, or always with `force` (the folder is removed first; a
    /// failed removal is ignored).
    static std::filesystem::path download(ParaformerPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    /// Loads the preprocessor (CPU only), the encoder, the CIF weight
    /// predictor and the decoder (CPU and Neural Engine) and the vocabulary.
    /// A model missing as a bundle and as a package is
    /// `ASRError.processingFailed` "Paraformer model not found: <name>"; the
    /// vocabulary's errors are those of `loadPieceVocabulary`.
    static ParaformerModels load(const std::filesystem::path& directory, ParaformerPrecision precision);
    /// The hub road: downloads what is missing (unless offline), loads, and
    /// after a first failure that is not offline, cancelled or transient
    /// purges the folder, fetches it again and loads once more.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ostrelline
