// The error of the Kokoro pipeline, also raised by the Mandarin front end.
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"

namespace ostrelline {

// Creates the pipeline's errors and words their messages. Each factory packs its values into the
// same general text and number slots, and description() reads them back according to the kind. A
// factory and its case in description() must therefore agree on which slot holds what.
KokoroAneError KokoroAneError::modelNotLoaded(std::string name) { return {Kind::modelNotLoaded, std::move(name)}; }
KokoroAneError KokoroAneError::downloadFailed(std::string detail) { return {Kind::downloadFailed, std::move(detail)}; }
// The path is kept as a string, so the message needs no path object later.
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& location) {
    return {Kind::vocabMissing, location.string()};
}
KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& location, std::string detail) {
    return {Kind::vocabParseFailed, location.string(), std::move(detail)};
}
KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& location) {
    return {Kind::voicePackMissing, location.string()};
}
KokoroAneError KokoroAneError::invalidVoicePack(std::string detail) { return {Kind::invalidVoicePack, std::move(detail)}; }
// The empty braces fill the three text slots so that length lands in number_; a length of 600
// reads "has 600 characters (max 510)".
KokoroAneError KokoroAneError::phonemeSequenceTooLong(int64_t length) {
    return {Kind::phonemeSequenceTooLong, {}, {}, {}, length};
}
KokoroAneError KokoroAneError::inputProcessingFailed(std::string detail) {
    return {Kind::inputProcessingFailed, std::move(detail)};
}
// have goes to number_ and cap to secondNumber_. Both are int64_t, so the compiler would not
// notice a swap.
KokoroAneError KokoroAneError::acousticFramesExceedCap(int64_t have, int64_t cap) {
    return {Kind::acousticFramesExceedCap, {}, {}, {}, have, cap};
}
KokoroAneError KokoroAneError::predictionFailed(std::string stage, std::exception_ptr underlying) {
    // The description is taken before the pointer is moved from in the next statement, and it goes
    // into second_.
    KokoroAneError error(Kind::predictionFailed, std::move(stage), platform::describe(underlying));
    // Set after construction because the private constructor has no parameter for it; the other
    // factories leave it null.
    error.underlying_ = std::move(underlying);
    return error;
}
// Fills all three text slots in the order stage, expected, got, which is the order the message
// reads them.
KokoroAneError KokoroAneError::unexpectedOutputShape(std::string stage, std::string expected, std::string got) {
    return {Kind::unexpectedOutputShape, std::move(stage), std::move(expected), std::move(got)};
}
KokoroAneError KokoroAneError::nonFiniteModelOutput(std::string stage, std::string output) {
    return {Kind::nonFiniteModelOutput, std::move(stage), std::move(output)};
}
KokoroAneError KokoroAneError::audioConversionFailed(std::string detail) {
    return {Kind::audioConversionFailed, std::move(detail)};
}

// The switch has no default, so compilers that check enum switches can point out a new Kind that
// lacks a message.
std::string KokoroAneError::description() const {
    switch (kind_) {
        case Kind::modelNotLoaded: return "KokoroAne model '" + text_ + "' not loaded. Call initialize() first.";
        case Kind::downloadFailed: return "KokoroAne download failed: " + text_;
        case Kind::vocabMissing: return "KokoroAne vocab.json not found at " + text_ + ".";
        case Kind::vocabParseFailed: return "KokoroAne vocab.json at " + text_ + " is malformed: " + second_;
        case Kind::voicePackMissing: return "KokoroAne voice pack not found at " + text_ + ".";
        case Kind::invalidVoicePack: return "KokoroAne voice pack is invalid: " + text_;
        case Kind::phonemeSequenceTooLong:
            // 510 is the Kokoro limit on phoneme characters, fixed in the text.
            return "KokoroAne phoneme sequence has " + std::to_string(number_) + " characters (max 510).";
        case Kind::inputProcessingFailed: return "KokoroAne input processing failed: " + text_;
        case Kind::acousticFramesExceedCap:
            // Only formats the two numbers and does not compare them: 2100 and 2000 give "T_a=2100
            // frames > MAX_FRAMES=2000".
            return "KokoroAne PostAlbert produced T_a=" + std::to_string(number_) +
                   " frames > MAX_FRAMES=" + std::to_string(secondNumber_) + ". Chunk the input.";
        case Kind::predictionFailed: return "KokoroAne stage '" + text_ + "' failed: " + second_;
        case Kind::unexpectedOutputShape:
            return "KokoroAne stage '" + text_ + "' returned unexpected shape (expected " + second_ + ", got " +
                   third_ + ").";
        case Kind::nonFiniteModelOutput:
            return "KokoroAne stage '" + text_ + "' returned non-finite values in '" + second_ +
                   "'. The CoreML runtime mis-executed the model on this OS (seen on iOS 27 betas).";
        case Kind::audioConversionFailed: return "KokoroAne audio conversion failed: " + text_;
    }
    // Reached only when kind_ holds no listed value; it still returns a message, with the wording
    // of inputProcessingFailed.
    return "KokoroAne input processing failed: " + text_;
}

}  // namespace ostrelline
