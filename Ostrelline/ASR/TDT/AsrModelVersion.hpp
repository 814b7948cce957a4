#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Precision of the Parakeet TDT v3 encoder file.
enum class ParakeetEncoderPrecision { int8, int4 };

namespace parakeet_encoder_precision {
std::string_view rawValue(ParakeetEncoderPrecision precision);
std::optional<ParakeetEncoderPrecision> parse(std::string_view raw);
}  // namespace parakeet_encoder_precision

/// The Parakeet TDT model families.
enum class AsrModelVersion { v2, v3, tdtCtc110m, tdtJa };

/// The constants and file names each family fixes.
namespace asr_model_version {

int blankId(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
/// True when the preprocessor already outputs encoder frames (no encoder model).
bool hasFusedEncoder(AsrModelVersion version);

/// A readable name ("v2", "v3", "tdtCtc110m", "tdtJa") for log lines.
std::string_view name(AsrModelVersion version);

/// Model bundle and vocabulary file names inside the version's folder.
std::string_view preprocessorFile(AsrModelVersion version);
/// None for the fused version; for v3 the precision picks the file.
std::optional<std::string_view> encoderFile(
    AsrModelVersion version, ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
std::string_view decoderFile(AsrModelVersion version);
std::string_view jointFile(AsrModelVersion version);
std::string_view vocabularyFile(AsrModelVersion version);

/// The optional auxiliary CTC head of the fused version.
inline constexpr std::string_view kCtcHeadFile = "CtcHead.mlmodelc";

}  // namespace asr_model_version

/// Errors of the model-set operations.
class AsrModelsError : public platform::Error {
public:
    enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    static AsrModelsError modelNotFound(std::string fileName, std::string locationPath);
    static AsrModelsError downloadFailed(std::string message);
    static AsrModelsError loadingFailed(std::string message);
    static AsrModelsError modelCompilationFailed(std::string message);

    Kind kind() const { return kind_; }
    /// The file name of `modelNotFound`, else the message.
    const std::string& message() const { return message_; }
    /// The location path of `modelNotFound`, else empty.
    const std::string& locationPath() const { return locationPath_; }
    std::string description() const override;

private:
    AsrModelsError(Kind kind, std::string message, std::string locationPath = {})
        : kind_(kind), message_(std::move(message)), locationPath_(std::move(locationPath)) {}

    Kind kind_;
    std::string message_;
    std::string locationPath_;
};

}  // namespace ostrelline
