#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDInput.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// One compiled LS-EEND model with the configuration read from its own
/// metadata (the creator-defined entry "config", JSON). Predictions run one
/// at a time under the model's mutex; the outputs, the next recurrent state
/// included, are written straight into the input's bound arrays.
class LSEENDModel {
public:
    /// Loads the compiled model at `modelURL` with only the compute units
    /// set, then reads its configuration (see the other constructor).
    LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits);
    /// Wraps a loaded model. No usable "config" entry: `LSEENDError`
    /// initializationFailed "No `config` found in model metadata"; malformed
    /// JSON or a missing key: the decoder's `platform::json::JsonError`;
    /// values no model can run with: initializationFailed naming the field.
    explicit LSEENDModel(std::shared_ptr<coreml::MLModel> model);

    /// The model of a variant and step from the cache below `cacheDirectory`
    /// (default: Application Support/Ostrelline/Models), downloaded when it is
    /// not there. The progress handler is not called.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const std::shared_ptr<coreml::MLModel>& model() const { return model_; }

    /// Runs one chunk and returns its valid probabilities, frame-major
    /// (`maxSpeakers` a frame, `chunkSize − warmupFrames` frames). Prediction
    /// errors unchanged; a "probs" layout whose innermost stride is not 1 is
    /// `LSEENDError` inferenceFailed.
    std::vector<float> predict(LSEENDInput& input) const;

    /// Category "LS-EEND Model".
    static const AppLogger& logger();

private:
    std::shared_ptr<coreml::MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace ostrelline
