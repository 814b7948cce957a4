// The StyleTTS2 engine's error cases and their texts.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace ostrelline {

// Builds the engine's errors and turns them into readable text. Each factory sets the kind through
// the private constructor and fills just the fields that kind uses; the others stay empty or 0.
// The description switches on the kind and reads those same fields, so a factory and its case must
// agree on which field holds what.
StyleTTS2Error StyleTTS2Error::modelFileNotFound(std::string name) {
    StyleTTS2Error error(Kind::modelFileNotFound);
    error.text_ = std::move(name);
    return error;
}

StyleTTS2Error StyleTTS2Error::corruptedModel(std::string name, std::string underlying) {
    StyleTTS2Error error(Kind::corruptedModel);
    error.text_ = std::move(name);
    error.second_ = std::move(underlying);
    return error;
}

StyleTTS2Error StyleTTS2Error::downloadFailed(std::string detail) {
    StyleTTS2Error error(Kind::downloadFailed);
    error.text_ = std::move(detail);
    return error;
}

StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(std::string detail) {
    StyleTTS2Error error(Kind::unsupportedReferenceAudio);
    error.text_ = std::move(detail);
    return error;
}

StyleTTS2Error StyleTTS2Error::textTooLong(long long tokenCount, long long maxLength) {
    StyleTTS2Error error(Kind::textTooLong);
    error.tokenCount_ = tokenCount;
    error.maxLength_ = maxLength;
    return error;
}

StyleTTS2Error StyleTTS2Error::noBucketAvailable(long long tokenCount) {
    StyleTTS2Error error(Kind::noBucketAvailable);
    error.tokenCount_ = tokenCount;
    return error;
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(std::string detail) {
    StyleTTS2Error error(Kind::phonemizationFailed);
    error.text_ = std::move(detail);
    return error;
}

// The stage is placed mid-sentence by the description: "duration_predictor" reads "StyleTTS2
// duration_predictor inference failed: ...", so it should be a short name, not a sentence.
StyleTTS2Error StyleTTS2Error::inferenceFailed(std::string stage, std::string underlying) {
    StyleTTS2Error error(Kind::inferenceFailed);
    error.text_ = std::move(stage);
    error.second_ = std::move(underlying);
    return error;
}

// Uses all three text fields; their order matters, as the description prints the second as
// expected and the third as got.
StyleTTS2Error StyleTTS2Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    StyleTTS2Error error(Kind::invalidTensorShape);
    error.text_ = std::move(stage);
    error.second_ = std::move(expected);
    error.third_ = std::move(got);
    return error;
}

StyleTTS2Error StyleTTS2Error::notInitialized() { return StyleTTS2Error(Kind::notInitialized); }

std::string StyleTTS2Error::description() const {
    switch (kind_) {
        case Kind::modelFileNotFound: return "StyleTTS2 model file not found: " + text_;
        case Kind::corruptedModel: return "StyleTTS2 model appears corrupted: " + text_ + " (" + second_ + ")";
        case Kind::downloadFailed: return "StyleTTS2 download failed: " + text_;
        case Kind::unsupportedReferenceAudio: return "StyleTTS2 reference audio could not be loaded: " + text_;
        // The limit printed here is the one the thrower passed in, not a constant.
        case Kind::textTooLong:
            return "Text produced " + std::to_string(tokenCount_) + " tokens; StyleTTS2 max bucket holds " +
                   std::to_string(maxLength_) + ".";
        // This kind stores no limit, so the largest bucket is read from the constants: a count of
        // 300 gives "fits 300 tokens (max bucket = 256)".
        case Kind::noBucketAvailable:
            return "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount_) +
                   " tokens (max bucket = " + std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ").";
        case Kind::phonemizationFailed: return "StyleTTS2 phonemization failed: " + text_;
        case Kind::inferenceFailed: return "StyleTTS2 " + text_ + " inference failed: " + second_;
        case Kind::invalidTensorShape:
            return "StyleTTS2 " + text_ + " tensor shape mismatch: expected " + second_ + ", got " + third_;
        case Kind::notInitialized: return "StyleTTS2 manager has not been initialized. Call initialize() first.";
    }
    // Reached only if the kind holds a value outside the enumeration, as all ten cases return
    // above. Without a default label, compilers can warn when a new kind has no case.
    return {};
}

}  // namespace ostrelline
