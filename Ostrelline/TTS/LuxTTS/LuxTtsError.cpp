// The error of the LuxTTS engine and its description texts.
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"

namespace ostrelline {

// Builds the LuxTTS errors and words them for people. Each factory moves its strings into the
// shared text_ and underlying_ slots, and description() later chooses a sentence by kind_ and
// reads back the slots that kind filled. A factory and its case in the switch therefore have to
// agree on which slot holds what.
LuxTtsError LuxTtsError::downloadFailed(std::string text) { return LuxTtsError(Kind::downloadFailed, std::move(text)); }
LuxTtsError LuxTtsError::modelFileNotFound(std::string name) {
    return LuxTtsError(Kind::modelFileNotFound, std::move(name));
}
LuxTtsError LuxTtsError::corruptedModel(std::string name, std::string underlying) {
    return LuxTtsError(Kind::corruptedModel, std::move(name), std::move(underlying));
}
LuxTtsError LuxTtsError::tokenizerFailed(std::string text) { return LuxTtsError(Kind::tokenizerFailed, std::move(text)); }
LuxTtsError LuxTtsError::invalidPromptAudio(std::string text) {
    return LuxTtsError(Kind::invalidPromptAudio, std::move(text));
}
LuxTtsError LuxTtsError::inputTooLong(std::string text) { return LuxTtsError(Kind::inputTooLong, std::move(text)); }
// The constructor takes no counts, so they are set on the finished object; both strings stay empty
// for this kind.
LuxTtsError LuxTtsError::degenerateDuration(int64_t featuresLength, int64_t tokensCount) {
    LuxTtsError error(Kind::degenerateDuration);
    error.featuresLength_ = featuresLength;
    error.tokensCount_ = tokensCount;
    return error;
}
LuxTtsError LuxTtsError::inferenceFailed(std::string stage, std::string underlying) {
    return LuxTtsError(Kind::inferenceFailed, std::move(stage), std::move(underlying));
}
LuxTtsError LuxTtsError::notInitialized() { return LuxTtsError(Kind::notInitialized); }

std::string LuxTtsError::description() const {
    // Without a default label, a compiler that warns about unhandled enumerators can point at a
    // kind added without a sentence.
    switch (kind_) {
        case Kind::downloadFailed: return "LuxTTS model download failed: " + text_;
        case Kind::modelFileNotFound: return "LuxTTS model file not found: " + text_;
        case Kind::corruptedModel: return "LuxTTS model " + text_ + " failed to load: " + underlying_;
        case Kind::tokenizerFailed: return "LuxTTS tokenizer failure: " + text_;
        case Kind::invalidPromptAudio: return "LuxTTS prompt audio invalid: " + text_;
        case Kind::inputTooLong: return "LuxTTS input exceeds the fixed CoreML shape bucket: " + text_;
        case Kind::degenerateDuration:
            // The comparison is fixed wording, not tested here, so the caller must have found it
            // true: lengths 40 and 50 read "features length 40 < token count 50".
            return "LuxTTS duration estimate is degenerate: features length " + std::to_string(featuresLength_) +
                   " < token count " + std::to_string(tokensCount_) +
                   " yields < 1 frame per token, which would collapse every frame onto the pad slot (prompt too short "
                   "or too many tokens)";
        case Kind::inferenceFailed: return "LuxTTS inference failed at " + text_ + ": " + underlying_;
        case Kind::notInitialized: return "LuxTTS is not initialized. Call initialize() first.";
    }
    // Reached only when kind_ holds none of the listed enumerators; the result is then an empty
    // string.
    return {};
}

}  // namespace ostrelline
