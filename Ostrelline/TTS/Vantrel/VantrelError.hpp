/*
 * Defines a single exception type that carries a kind together with the details belonging to it.
 * The static factories choose the kind and fill in the matching fields, so the two agree. Fields a
 * kind does not use stay empty or zero, so callers should look at kind() before reading the rest.
 * description() picks the message by kind and puts those details into it.
 */
#pragma once

#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The one error of the Vantrel engine.
class VantrelError : public platform::Error {
public:
    // A new kind also needs a factory below and a case in description().
    enum class Kind {
        downloadFailed,
        modelFileNotFound,
        corruptedModel,
        phonemizationFailed,
        inputProcessingFailed,
        durationOverflow,
        predictionFailed,
        notInitialized,
    };

    static VantrelError downloadFailed(std::string detail) { return {Kind::downloadFailed, std::move(detail)}; }
    static VantrelError modelFileNotFound(std::string name) { return {Kind::modelFileNotFound, std::move(name)}; }
    static VantrelError corruptedModel(std::string name, std::string underlying);
    static VantrelError phonemizationFailed(std::string detail) {
        return {Kind::phonemizationFailed, std::move(detail)};
    }
    static VantrelError inputProcessingFailed(std::string detail) {
        return {Kind::inputProcessingFailed, std::move(detail)};
    }
    static VantrelError durationOverflow(long long frames, long long maxFrames);
    static VantrelError predictionFailed(std::string detail) { return {Kind::predictionFailed, std::move(detail)}; }
    static VantrelError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const { return kind_; }
    /// The detail or file name.
    const std::string& text() const { return text_; }
    /// `underlying` of `corruptedModel`.
    const std::string& underlying() const { return underlying_; }
    // Both counts are zero unless the error came from durationOverflow().
    long long frames() const { return frames_; }
    long long maxFrames() const { return maxFrames_; }

    std::string description() const override;

private:
    // Must stay non-explicit: the inline factories return braced lists, which an explicit
    // constructor would not accept.
    VantrelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string underlying_;
    long long frames_ = 0;
    long long maxFrames_ = 0;
};

}  // namespace ostrelline
