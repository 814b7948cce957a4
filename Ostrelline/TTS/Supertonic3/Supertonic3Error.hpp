/*
 * Carries every failure of the engine as one exception type: a kind plus the details that belong
 * to it. Errors are made through the static functions, one per kind, which fill the fields that
 * kind uses. A handler branches on kind() first and then reads the matching accessors, or calls
 * description() for a finished sentence. The text fields are shared between kinds, so their
 * meaning depends on the kind.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of the whole Supertonic3 engine.
class Supertonic3Error : public platform::Error {
public:
    // A new kind needs a static function that fills its fields and a case in description();
    // without the case its description is an empty string.
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedLanguage,
        voiceStyleLoadFailed,
        voiceStyleShapeMismatch,
        unicodeIndexerLoadFailed,
        configLoadFailed,
        textTooLong,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
        emptyText,
    };

    static Supertonic3Error modelFileNotFound(std::string name);
    static Supertonic3Error corruptedModel(std::string name, std::string underlying);
    static Supertonic3Error downloadFailed(std::string text);
    static Supertonic3Error unsupportedLanguage(std::string code);
    static Supertonic3Error voiceStyleLoadFailed(std::string path, std::string underlying);
    static Supertonic3Error voiceStyleShapeMismatch(std::string component, std::vector<int64_t> expected,
                                                    std::vector<int64_t> got);
    static Supertonic3Error unicodeIndexerLoadFailed(std::string text);
    static Supertonic3Error configLoadFailed(std::string text);
    static Supertonic3Error textTooLong(int64_t charCount, int64_t maxLength);
    static Supertonic3Error inferenceFailed(std::string stage, std::string underlying);
    static Supertonic3Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static Supertonic3Error notInitialized();
    static Supertonic3Error emptyText();

    Kind kind() const { return kind_; }
    /// File name, text, language code, path, component or stage.
    const std::string& text() const { return text_; }
    /// `underlying`, or `expected` of `invalidTensorShape`.
    const std::string& secondText() const { return second_; }
    /// `got` of `invalidTensorShape`.
    const std::string& thirdText() const { return third_; }
    /// `expected` and `got` of `voiceStyleShapeMismatch`.
    const std::vector<int64_t>& expectedDims() const { return expectedDims_; }
    const std::vector<int64_t>& gotDims() const { return gotDims_; }
    /// `charCount` and `maxLength` of `textTooLong`.
    int64_t charCount() const { return charCount_; }
    int64_t maxLength() const { return maxLength_; }

    std::string description() const override;

private:
    // Private, so outside code goes through the static functions and cannot pair a kind with the
    // wrong fields. Texts left out become empty strings.
    explicit Supertonic3Error(Kind kind, std::string text = {}, std::string second = {}, std::string third = {})
        : kind_(kind), text_(std::move(text)), second_(std::move(second)), third_(std::move(third)) {}

    Kind kind_;
    std::string text_;
    std::string second_;
    std::string third_;
    // Both shapes are empty for kinds other than voiceStyleShapeMismatch.
    std::vector<int64_t> expectedDims_;
    std::vector<int64_t> gotDims_;
    // The zeros also stand for "not applicable", so check for textTooLong before trusting either
    // number.
    int64_t charCount_ = 0;
    int64_t maxLength_ = 0;
};

}  // namespace ostrelline
