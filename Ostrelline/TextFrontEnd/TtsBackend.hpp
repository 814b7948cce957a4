#pragma once

namespace ostrelline {

/// The speech synthesis engines of the runtime.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3, luxtts, neuTts, vantrel };

}  // namespace ostrelline
