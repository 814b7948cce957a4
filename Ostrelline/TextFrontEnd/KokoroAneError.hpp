#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The error of the Kokoro pipeline, also raised by the Mandarin front end.
/// Copyable: a failed prediction keeps its underlying error as an
/// `std::exception_ptr` together with that error's description.
class KokoroAneError : public platform::Error {
public:
    enum class Kind {
        modelNotLoaded,
        downloadFailed,
        vocabMissing,
        vocabParseFailed,
        voicePackMissing,
        invalidVoicePack,
        phonemeSequenceTooLong,
        inputProcessingFailed,
        acousticFramesExceedCap,
        predictionFailed,
        unexpectedOutputShape,
        nonFiniteModelOutput,
        audioConversionFailed,
    };

    static KokoroAneError modelNotLoaded(std::string name);
    static KokoroAneError downloadFailed(std::string detail);
    static KokoroAneError vocabMissing(const std::filesystem::path& location);
    static KokoroAneError vocabParseFailed(const std::filesystem::path& location, std::string detail);
    static KokoroAneError voicePackMissing(const std::filesystem::path& location);
    static KokoroAneError invalidVoicePack(std::string detail);
    static KokoroAneError phonemeSequenceTooLong(int64_t length);
    static KokoroAneError inputProcessingFailed(std::string detail);
    static KokoroAneError acousticFramesExceedCap(int64_t have, int64_t cap);
    /// Keeps `underlying` and its description.
    static KokoroAneError predictionFailed(std::string stage, std::exception_ptr underlying);
    static KokoroAneError unexpectedOutputShape(std::string stage, std::string expected, std::string got);
    static KokoroAneError nonFiniteModelOutput(std::string stage, std::string output);
    static KokoroAneError audioConversionFailed(std::string detail);

    Kind kind() const { return kind_; }
    /// The first text payload: model name, detail, location path or stage.
    const std::string& text() const { return text_; }
    /// The second text payload: detail of `vocabParseFailed`, `expected`, `output`.
    const std::string& secondText() const { return second_; }
    /// `got` of `unexpectedOutputShape`.
    const std::string& thirdText() const { return third_; }
    /// `length`, or `have` of `acousticFramesExceedCap`.
    int64_t number() const { return number_; }
    /// `cap` of `acousticFramesExceedCap`.
    int64_t secondNumber() const { return secondNumber_; }
    /// The error underneath `predictionFailed` (empty otherwise).
    const std::exception_ptr& underlying() const { return underlying_; }

    std::string errorDescription() const { return description(); }
    std::string description() const override;

private:
    KokoroAneError(Kind kind, std::string text, std::string second = {}, std::string third = {}, int64_t number = 0,
                   int64_t secondNumber = 0)
        : kind_(kind), text_(std::move(text)), second_(std::move(second)), third_(std::move(third)),
          number_(number), secondNumber_(secondNumber) {}

    Kind kind_;
    std::string text_;
    std::string second_;
    std::string third_;
    int64_t number_ = 0;
    int64_t secondNumber_ = 0;
    std::exception_ptr underlying_;
};

}  // namespace ostrelline
