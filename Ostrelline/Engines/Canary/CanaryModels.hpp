#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ModelHub/CanaryPrecision.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The Canary 1B v2 model set: preprocessor, encoder, decoder, projection
/// and the token vocabulary. A plain value; copies share the models.
///
/// The folder is <models root>/canary-1b-v2 (the models root of
/// `ModelFolder`); for one precision it holds "Preprocessor",
/// "Encoder"/"Decoder" with the precision's suffix ("Int4", none for fp16,
/// "Int8") and "Projection" as compiled bundles (or packages, compiled at
/// load), and "vocab.json".
struct CanaryModels {
    std::shared_ptr<coreml::MLModel> preprocessor;
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> projection;
    std::shared_ptr<const Tokenizer> tokenizer;

    /// "EncoderInt4", "Encoder", "EncoderInt8" (without extension).
    static std::string encoderName(CanaryPrecision precision);
    /// "DecoderInt4", "Decoder", "DecoderInt8".
    static std::string decoderName(CanaryPrecision precision);
    /// The compute units of encoder and decoder: CPU only for int8, else CPU and Neural Engine.
    static coreml::MLComputeUnits computeUnits(CanaryPrecision precision);

    /// <models root>/canary-1b-v2.
    static std::filesystem::path defaultDirectory();
    /// True when the five entries of the precision are complete in `directory`
    /// (a compiled bundle holding a partial download is not).
    static bool modelsExist(const std::filesystem::path& directory, CanaryPrecision precision);
    /// Makes sure the default folder holds the precision's set and returns
    /// it: fetched through the hub when incomplete, or always with `force`
    /// (the folder is removed first; a failed removal is ignored).
    static std::filesystem::path download(CanaryPrecision precision, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {});
    /// Loads the four models (preprocessor on the CPU only, encoder and
    /// decoder by precision, projection on CPU and Neural Engine) and the
    /// vocabulary from `directory`. A model missing both as a compiled bundle
    /// and as a package is `ASRError.processingFailed` "Canary model not
    /// found: <name>"; the vocabulary's errors are the tokenizer's.
    static CanaryModels load(const std::filesystem::path& directory, CanaryPrecision precision);
    /// The hub road: downloads what is missing (unless offline), loads, and
    /// after a first failure that is not offline, cancelled or transient
    /// purges the folder, fetches it again and loads once more.
    static CanaryModels downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ostrelline
