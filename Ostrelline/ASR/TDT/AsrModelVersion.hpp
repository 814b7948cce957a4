#pragma once

#include <string_view>

#include "Ostrelline/Foundation/AsrModelsError.hpp"

namespace ostrelline {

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

}  // namespace asr_model_version

}  // namespace ostrelline
