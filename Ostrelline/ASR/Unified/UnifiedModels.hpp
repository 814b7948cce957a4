#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "Ostrelline/ModelHub/UnifiedEncoderPrecision.hpp"
#include "Ostrelline/ASR/Unified/UnifiedMelExtractor.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

class Tokenizer;
class UnifiedRnntDecoder;

// What the offline and streaming Unified recognizers share: the model set of
// a directory, the encoder call with its output checks, and token text.

/// The encoder configuration when the caller gives none: CPU and Neural
/// Engine, low-precision GPU accumulation allowed.
std::shared_ptr<const coreml::MLModelConfiguration> defaultUnifiedEncoderConfiguration();

/// What a Unified recognizer loads from one model directory: the models,
/// the vocabulary, the RNN-T decoder over them and the mel front end.
struct UnifiedModelSet {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> jointDecision;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::unique_ptr<UnifiedRnntDecoder> rnntDecoder;
    UnifiedMelExtractor mel;

    UnifiedModelSet();
    UnifiedModelSet(UnifiedModelSet&&) noexcept;
    UnifiedModelSet& operator=(UnifiedModelSet&&) noexcept;
    ~UnifiedModelSet();

    /// Loads `encoderFile` (with `encoderConfiguration`, or CPU and Neural
    /// Engine for an int8 encoder asked to use all units), the decoder and
    /// joint network (CPU only) and "vocab.json", and builds the decoder and
    /// a front end for windows of `melWindowSamples`. Errors are thrown
    /// unchanged; an int8 encoder failure is logged first.
    static UnifiedModelSet load(const std::filesystem::path& directory, const std::string& encoderFile,
                                UnifiedEncoderPrecision precision,
                                const std::shared_ptr<const coreml::MLModelConfiguration>& encoderConfiguration,
                                const UnifiedConfig& config, int melWindowSamples, const AppLogger& logger);
};

/// The model hub's road to a Unified model directory: makes sure
/// <directory>/<the Unified repository's folder> (default directory: the
/// runtime's models directory) holds `encoderFile`, the decoder, the joint
/// network and "vocab.json", downloading what is missing unless the hub is
/// offline, then runs `load` on that folder; when the first load fails for a
/// reason that may be the cache's, the folder is purged, downloaded again and
/// loaded once more. Errors are thrown unchanged.
void loadUnifiedModelsThroughHub(const std::optional<std::filesystem::path>& directory, const std::string& encoderFile,
                                 const std::optional<std::string>& variant,
                                 const DownloadProgressHandler& progressHandler,
                                 const std::function<void(const std::filesystem::path& modelDirectory)>& load);

/// The checked output of one encoder call.
struct UnifiedEncoderOutput {
    std::shared_ptr<coreml::MLMultiArray> encoded;  ///< [1, D, T], float32 or float16
    int validFrames = 0;                            ///< min(T, "encoder_length"), at least 0
};

/// Runs the encoder on one window's features. A missing output, an
/// "encoder" of rank below 3 or of a non-float type, or an empty
/// "encoder_length" is `processingFailed("Unified encoder failed to produce output")`.
UnifiedEncoderOutput runUnifiedEncoder(coreml::MLModel& encoder, const UnifiedMelExtractor::Features& features);

/// A vocabulary piece as text: every "▁" becomes a space.
std::string unifiedTokenText(std::string piece);

}  // namespace ostrelline
