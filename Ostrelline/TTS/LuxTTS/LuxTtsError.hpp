/*
 * Defines one error type that tells its failures apart by a kind instead of by subclasses. Code
 * such as the G2P constructors throws what a static factory returns, and a handler can branch on
 * kind() or show description(). The payload fields are shared, so their meaning depends on the
 * kind.
 */
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of every LuxTTS part, the English grapheme-to-phoneme converter included.
class LuxTtsError : public platform::Error {
public:
    // A new kind also needs a factory and its own case in description().
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        tokenizerFailed,
        invalidPromptAudio,
        inputTooLong,
        degenerateDuration,
        inferenceFailed,
        notInitialized,
    };

    static LuxTtsError downloadFailed(std::string text);
    static LuxTtsError modelFileNotFound(std::string name);
    static LuxTtsError corruptedModel(std::string name, std::string underlying);
    static LuxTtsError tokenizerFailed(std::string text);
    static LuxTtsError invalidPromptAudio(std::string text);
    static LuxTtsError inputTooLong(std::string text);
    static LuxTtsError degenerateDuration(int64_t featuresLength, int64_t tokensCount);
    static LuxTtsError inferenceFailed(std::string stage, std::string underlying);
    static LuxTtsError notInitialized();

    Kind kind() const { return kind_; }
    /// The text, file name, model name or stage.
    const std::string& text() const { return text_; }
    /// `underlying` of `corruptedModel` and `inferenceFailed`.
    const std::string& underlying() const { return underlying_; }
    int64_t featuresLength() const { return featuresLength_; }
    int64_t tokensCount() const { return tokensCount_; }

    std::string description() const override;

private:
    // Private, so outside code has to go through the factories, which pair each kind with its
    // payload.
    explicit LuxTtsError(Kind kind, std::string text = {}, std::string underlying = {})
        : kind_(kind), text_(std::move(text)), underlying_(std::move(underlying)) {}

    Kind kind_;
    std::string text_;
    std::string underlying_;
    // Both counts stay 0 for every kind except degenerateDuration, so check kind() before reading
    // them.
    int64_t featuresLength_ = 0;
    int64_t tokensCount_ = 0;
};

}  // namespace ostrelline
