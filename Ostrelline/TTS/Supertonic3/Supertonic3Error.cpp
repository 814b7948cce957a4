// The error of the Supertonic3 engine and its description texts.
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

// The named constructors hand their texts to the private constructor by position, and
// description() reads them back by the same position. modelFileNotFound("a.bin") fills only text_,
// so its description ends in "not found: a.bin".
Supertonic3Error Supertonic3Error::modelFileNotFound(std::string name) {
    return Supertonic3Error(Kind::modelFileNotFound, std::move(name));
}
// The model name goes first and the cause second; swapping them would still compile, since both
// are strings, but would put the cause where description() prints the name.
Supertonic3Error Supertonic3Error::corruptedModel(std::string name, std::string underlying) {
    return Supertonic3Error(Kind::corruptedModel, std::move(name), std::move(underlying));
}
Supertonic3Error Supertonic3Error::downloadFailed(std::string text) {
    return Supertonic3Error(Kind::downloadFailed, std::move(text));
}
Supertonic3Error Supertonic3Error::unsupportedLanguage(std::string code) {
    return Supertonic3Error(Kind::unsupportedLanguage, std::move(code));
}
Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(std::string path, std::string underlying) {
    return Supertonic3Error(Kind::voiceStyleLoadFailed, std::move(path), std::move(underlying));
}
// The component name travels through the constructor, but the two shapes have no constructor
// parameter, so they are moved in after construction. They stay numeric vectors, which lets a
// caller compare dimensions without parsing the message.
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                           std::vector<int64_t> got) {
    Supertonic3Error error(Kind::voiceStyleShapeMismatch, std::move(component));
    error.expectedDims_ = std::move(expected);
    error.gotDims_ = std::move(got);
    return error;
}
Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(std::string text) {
    return Supertonic3Error(Kind::unicodeIndexerLoadFailed, std::move(text));
}
Supertonic3Error Supertonic3Error::configLoadFailed(std::string text) {
    return Supertonic3Error(Kind::configLoadFailed, std::move(text));
}
// The numbers are kept as integers and text_ stays empty; description() turns them into words.
// With 130 and 128 it reads "input chunk has 130 chars; max chunk length is 128."
Supertonic3Error Supertonic3Error::textTooLong(int64_t charCount, int64_t maxLength) {
    Supertonic3Error error(Kind::textTooLong);
    error.charCount_ = charCount;
    error.maxLength_ = maxLength;
    return error;
}
Supertonic3Error Supertonic3Error::inferenceFailed(std::string stage, std::string underlying) {
    return Supertonic3Error(Kind::inferenceFailed, std::move(stage), std::move(underlying));
}
// The one kind that fills all three texts: stage, expected shape, then actual shape. The shapes
// arrive already formatted, unlike those of voiceStyleShapeMismatch.
Supertonic3Error Supertonic3Error::invalidTensorShape(std::string stage, std::string expected, std::string got) {
    return Supertonic3Error(Kind::invalidTensorShape, std::move(stage), std::move(expected), std::move(got));
}
Supertonic3Error Supertonic3Error::notInitialized() { return Supertonic3Error(Kind::notInitialized); }
Supertonic3Error Supertonic3Error::emptyText() { return Supertonic3Error(Kind::emptyText); }

// The message is built from the stored fields on each call, so a kind must read just the fields
// its named constructor fills. Any other field is empty or 0 and would leave a gap in the
// sentence.
std::string Supertonic3Error::description() const {
    switch (kind_) {
        case Kind::modelFileNotFound: return "Supertonic3 model file not found: " + text_;
        case Kind::corruptedModel: return "Supertonic3 model appears corrupted: " + text_ + " (" + second_ + ")";
        case Kind::downloadFailed: return "Supertonic3 download failed: " + text_;
        case Kind::unsupportedLanguage: {
            std::string list;
            for (std::string_view code : Supertonic3Constants::availableLanguages) {
                // The separator goes in front of every code but the first, which finds the list
                // still empty. The text therefore starts "en, ko, ja" and has no trailing comma.
                if (!list.empty()) list += ", ";
                list += code;
            }
            return "Supertonic3 unsupported language '" + text_ + "'. Available: " + list;
        }
        case Kind::voiceStyleLoadFailed: return "Supertonic3 voice style load failed at " + text_ + ": " + second_;
        case Kind::voiceStyleShapeMismatch:
            return "Supertonic3 voice style " + text_ + " shape mismatch: expected " +
                   coreml::MLMultiArray::shapeText(expectedDims_) + ", got " + coreml::MLMultiArray::shapeText(gotDims_);
        case Kind::unicodeIndexerLoadFailed: return "Supertonic3 unicode_indexer.json load failed: " + text_;
        case Kind::configLoadFailed: return "Supertonic3 tts.json load failed: " + text_;
        case Kind::textTooLong:
            return "Supertonic3 input chunk has " + std::to_string(charCount_) + " chars; max chunk length is " +
                   std::to_string(maxLength_) + ".";
        case Kind::inferenceFailed: return "Supertonic3 " + text_ + " inference failed: " + second_;
        case Kind::invalidTensorShape:
            return "Supertonic3 " + text_ + " tensor shape mismatch: expected " + second_ + ", got " + third_;
        case Kind::notInitialized: return "Supertonic3 manager has not been initialized. Call initialize() first.";
        case Kind::emptyText: return "Supertonic3 received empty text after normalization.";
    }
    // Each enumerator returns from its own case, so this is reached only by a value outside the
    // enum. Leaving out a default case lets a compiler warn when a new kind has no text.
    return {};
}

}  // namespace ostrelline
