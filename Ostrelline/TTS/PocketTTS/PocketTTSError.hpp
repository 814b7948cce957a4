#pragma once

#include "Ostrelline/TextFrontEnd/TTSError.hpp"

namespace ostrelline {

/// The public error of the PocketTTS engine: the speech-synthesis error,
/// whose four cases and texts it shares ("Download failed: ", "Model <x> is
/// corrupted", "Model <x> not found", "Processing failed: ").
using PocketTTSError = TTSError;

}  // namespace ostrelline
