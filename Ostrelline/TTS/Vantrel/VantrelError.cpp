// The Vantrel engine's error cases and their texts.
#include "Ostrelline/TTS/Vantrel/VantrelError.hpp"

namespace ostrelline {

// The constructor takes a single string, so the model name goes in there and the cause is set
// afterwards.
VantrelError VantrelError::corruptedModel(std::string name, std::string underlying) {
    VantrelError error(Kind::corruptedModel, std::move(name));
    error.underlying_ = std::move(underlying);
    return error;
}

// The counts are kept as numbers for callers to read, and text_ stays empty; the sentence is built
// only in description(). Frames 2100 with a limit of 2048 reads "Predicted duration 2100 frames
// exceeds the largest bucket (2048)".
VantrelError VantrelError::durationOverflow(long long frames, long long maxFrames) {
    VantrelError error(Kind::durationOverflow, {});
    error.frames_ = frames;
    error.maxFrames_ = maxFrames;
    return error;
}

std::string VantrelError::description() const {
    switch (kind_) {
        case Kind::downloadFailed: return "Vantrel model download failed: " + text_;
        case Kind::modelFileNotFound: return "Vantrel model file not found: " + text_;
        case Kind::corruptedModel: return "Vantrel model " + text_ + " failed to load: " + underlying_;
        case Kind::phonemizationFailed: return "Vantrel phonemization failed: " + text_;
        case Kind::inputProcessingFailed: return "Vantrel input processing failed: " + text_;
        case Kind::durationOverflow:
            return "Predicted duration " + std::to_string(frames_) + " frames exceeds the largest bucket (" +
                   std::to_string(maxFrames_) + "); shorten the input chunk.";
        case Kind::predictionFailed: return "Vantrel CoreML prediction failed: " + text_;
        case Kind::notInitialized: return "Vantrel backend is not initialized; call initialize() first.";
    }
    // Reached only if kind_ holds no listed value. The switch has no default label, which lets
    // compilers warn when a new kind lacks a text.
    return {};
}

}  // namespace ostrelline
