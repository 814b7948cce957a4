// Text into CTC token ids through the model folder's tokenizer.json.
#include "Ostrelline/Vocabulary/CtcTokenizer.hpp"

#include <system_error>

#include "platform/foundation/Paths.hpp"

namespace ostrelline {

// Loads the tokenizer of a CTC model folder, encodes text with it and builds the errors this can
// raise. The encoding is done by BpeTokenizer; this class fixes its flags and turns its exceptions
// into initializationFailed. A missing tokenizer.json is reported separately, before BpeTokenizer
// is called.
CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(std::filesystem::path directory) {
    Error error(Kind::tokenizerNotFound);
    error.directory_ = std::move(directory);
    return error;
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, std::filesystem::path directory) {
    Error error(Kind::missingFile);
    error.fileName_ = std::move(name);
    error.directory_ = std::move(directory);
    return error;
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::string underlyingDescription) {
    Error error(Kind::initializationFailed);
    error.underlying_ = std::move(underlyingDescription);
    return error;
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Kind::applicationSupportNotFound);
}

std::string CtcTokenizer::Error::description() const {
    switch (kind_) {
        case Kind::tokenizerNotFound:
            return "tokenizer.json not found at " + directory_.string();
        case Kind::missingFile:
            return "Missing required file '" + fileName_ + "' in " + directory_.string();
        case Kind::initializationFailed:
            return "Failed to initialize HuggingFace tokenizer: " + underlying_;
        case Kind::applicationSupportNotFound:
            return "Application Support directory not found";
    }
    // Reached only if kind_ holds a value outside the enum. The switch has no default, which lets
    // a compiler warn about a kind without a message.
    return {};
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& directory) {
    std::error_code ignored;
    if (!std::filesystem::exists(directory / "tokenizer.json", ignored)) {
        // Thrown outside the try block, so it reaches the caller as tokenizerNotFound and is not
        // wrapped as initializationFailed.
        throw Error::tokenizerNotFound(directory);
    }
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(directory));
    } catch (const platform::Error& error) {
        // This handler stands before the one for std::exception so that the text comes from
        // description().
        throw Error::initializationFailed(error.description());
    } catch (const std::exception& error) {
        throw Error::initializationFailed(error.what());
    }
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    const auto support = platform::paths::applicationSupportDirectory();
    if (support.empty()) throw Error::applicationSupportNotFound();
    // The folder is fixed to the 110M model. For another variant, pass its folder to
    // load(directory).
    return support / "Ostrelline" / "Models" / "parakeet-ctc-110m-coreml";
}

std::vector<int> CtcTokenizer::encode(const std::string& text) const {
    // The last argument asks for the word-boundary marker; encodeWithoutBoundary differs only
    // there.
    return bpeTokenizer_->encode(text, false, true);
}

std::vector<int> CtcTokenizer::encodeWithoutBoundary(const std::string& text) const {
    return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(const std::string& text) const {
    auto withBoundary = encode(text);
    auto withoutBoundary = encodeWithoutBoundary(text);
    // The result holds one or two lists, never none, and the boundary encoding is always first.
    if (withBoundary == withoutBoundary) return {std::move(withBoundary)};
    return {std::move(withBoundary), std::move(withoutBoundary)};
}

}  // namespace ostrelline
