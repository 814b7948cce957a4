#pragma once

namespace ostrelline {

/// The precision of the PocketTTS flow-LM step model.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace ostrelline
