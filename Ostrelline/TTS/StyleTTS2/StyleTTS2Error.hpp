#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The one error of the StyleTTS2 engine. Its description is the text the
/// callers show; other components' errors reach it only as text (downloads,
/// corrupted models, failed predictions).
class StyleTTS2Error : public platform::Error {
public:
    enum class Kind {
        modelFileNotFound,
        corruptedModel,
        downloadFailed,
        unsupportedReferenceAudio,
        textTooLong,
        noBucketAvailable,
        phonemizationFailed,
        inferenceFailed,
        invalidTensorShape,
        notInitialized,
    };

    static StyleTTS2Error modelFileNotFound(std::string name);
    static StyleTTS2Error corruptedModel(std::string name, std::string underlying);
    static StyleTTS2Error downloadFailed(std::string detail);
    static StyleTTS2Error unsupportedReferenceAudio(std::string detail);
    static StyleTTS2Error textTooLong(long long tokenCount, long long maxLength);
    static StyleTTS2Error noBucketAvailable(long long tokenCount);
    static StyleTTS2Error phonemizationFailed(std::string detail);
    static StyleTTS2Error inferenceFailed(std::string stage, std::string underlying);
    static StyleTTS2Error invalidTensorShape(std::string stage, std::string expected, std::string got);
    static StyleTTS2Error notInitialized();

    Kind kind() const { return kind_; }
    /// The file name, detail or stage.
    const std::string& text() const { return text_; }
    /// `underlying` of `corruptedModel` and `inferenceFailed`, `expected` of `invalidTensorShape`.
    const std::string& secondText() const { return second_; }
    /// `got` of `invalidTensorShape`.
    const std::string& thirdText() const { return third_; }
    /// `tokenCount` of `textTooLong` and `noBucketAvailable`.
    long long tokenCount() const { return tokenCount_; }
    /// `maxLength` of `textTooLong`.
    long long maxLength() const { return maxLength_; }

    std::string description() const override;

private:
    explicit StyleTTS2Error(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::string second_;
    std::string third_;
    long long tokenCount_ = 0;
    long long maxLength_ = 0;
};

}  // namespace ostrelline
