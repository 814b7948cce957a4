/*
 * Represents a recognizer failure as a kind plus the details that kind needs. Static factories
 * pass those details to a private constructor, which keeps kind and details consistent. Callers
 * then branch on kind() or show description(), which combines the stored parts into one text.
 */
#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of the speech recognizers.
class ASRError : public platform::Error {
public:
    // Decides which of the stored parts carry meaning; description() switches over these values,
    // so a new one needs a case there.
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path file, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const { return kind_; }
    /// The message of the cases that carry one, else "".
    const std::string& message() const { return message_; }
    /// The underlying error of streamingConversionFailed and fileAccessFailed.
    const std::exception_ptr& underlying() const { return underlying_; }
    /// The file of fileAccessFailed.
    const std::filesystem::path& file() const { return file_; }

    std::string description() const override;
    // Forwards to the virtual description(), so both give the same text.
    std::string errorDescription() const { return description(); }

private:
    // The defaults let a factory pass only the leading arguments it needs; notInitialized() passes
    // the kind alone.
    explicit ASRError(Kind kind, std::string message = {}, std::exception_ptr underlying = nullptr,
                      std::filesystem::path file = {});

    // Set once by the constructor with the parts below; the class offers no setters, so kind and
    // details change only when a whole error is assigned.
    Kind kind_;
    std::string message_;
    std::exception_ptr underlying_;
    std::filesystem::path file_;
};

}  // namespace ostrelline
