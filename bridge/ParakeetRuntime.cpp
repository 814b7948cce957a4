// The bridge's speech runtime: one engine per process, loaded once, and transcription of files and PCM.
#include "bridge/ParakeetRuntime.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VelmoraCore/Audio/TranscriptionAudioPadding.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora::bridge {

namespace {

// The status, prepare and transcribe calls take one mutex and hand over to the Unlocked methods,
// which must not lock again because std::mutex is not recursive. File input is resampled and PCM
// input is decoded; both then meet in transcribeSamplesUnlocked, which checks the samples, loads
// the engine if needed, pads, runs it and trims the text. A load failure is remembered for status
// but does not block a later attempt.
constexpr int bridgeSampleRate = 16000;

// The debug transcript, read from the environment at every use.
std::optional<std::string> debugTranscript() {
    const char* value = std::getenv("VELMORA_DEBUG_TRANSCRIPT");
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// Shifts assemble each value independently of the host's byte order: 00 00 80 3F becomes
// 0x3F800000, which is 1.0. The division drops a trailing partial sample, so the caller rejects
// such sizes first.
std::vector<float> samplesFromLittleEndianBytes(const std::vector<std::uint8_t>& bytes) {
    std::vector<float> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint8_t* p = bytes.data() + 4 * i;
        const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                   (static_cast<std::uint32_t>(p[2]) << 16) |
                                   (static_cast<std::uint32_t>(p[3]) << 24);
        // Copies the bit pattern; a plain assignment would convert the integer's numeric value
        // instead.
        std::memcpy(&samples[i], &bits, sizeof bits);
    }
    return samples;
}

}  // namespace

ParakeetRuntime::ParakeetRuntime() {
    const std::string requested = requestedVariantName();
    if (auto parsed = parseParakeetVariant(requested)) {
        variant_ = *parsed;
    } else {
        // An unknown name does not fail construction. The kept error makes status report failed
        // and prepareUnlocked throw, while debug output still carries the unified identifier.
        variant_ = ParakeetVariant::unified;
        variantError_ = "Unknown Parakeet variant '" + requested + "'; use unified, v2, or v3.";
    }
    locator_.variant = variant_;
}

ParakeetRuntime::ParakeetRuntime(std::unique_ptr<ParakeetEngine> loadedEngine) : ParakeetRuntime() {
    engine_ = std::move(loadedEngine);
}

ModelStatus ParakeetRuntime::modelStatus() {
    std::lock_guard lock(mutex_);
    return modelStatusUnlocked();
}

ModelStatus ParakeetRuntime::modelStatusUnlocked() const {
    ModelStatus status = locator_.status();
    // A recorded load failure describes the directory as it was loaded; once
    // it is incomplete or being prepared again, that is what status reports
    // (as a missing directory is never a load failure).
    if (variantError_ || (loadFailure_ && status.state == ModelState::ready)) {
        status.state = ModelState::failed;
        status.detail = variantError_ ? *variantError_ : *loadFailure_;
    }
    return status;
}

void ParakeetRuntime::prepare() {
    std::lock_guard lock(mutex_);
    prepareUnlocked();
}

void ParakeetRuntime::prepareUnlocked() {
    // Checked before the engine, so an unknown variant fails even when an engine was passed to the
    // constructor.
    if (variantError_) throw BridgeFailure("modelLoadFailure", *variantError_);
    if (engine_) return;
    // With a debug transcript set, preparing succeeds without model files and leaves engine_ null.
    if (debugTranscript()) return;
    const auto directory = locator_.resolvedDirectory();
    if (!directory) throw BridgeFailure("modelMissing", locator_.status().detail);
    try {
        engine_ = loadParakeetEngine(variant_, *directory);
        loadFailure_.reset();
    } catch (const std::exception& error) {
        engine_.reset();
        // engine_ stays null here, so the next call tries the load again; a success clears this
        // message.
        loadFailure_ = platform::describe(error);
        throw BridgeFailure("modelLoadFailure", *loadFailure_);
    }
}

TranscriptionOutput ParakeetRuntime::debugOutput(const std::string& text) const {
    TranscriptionOutput output;
    output.text = text;
    output.modelID = modelIdentifier(variant_);
    return output;
}

TranscriptionOutput ParakeetRuntime::transcribe(const std::string& audioPath) {
    std::lock_guard lock(mutex_);
    // Answered before the path is touched, so the file need not exist.
    if (auto debug = debugTranscript()) return debugOutput(*debug);
    std::vector<float> samples;
    try {
        // A relative path is taken against the working directory.
        std::error_code ec;
        std::filesystem::path path = std::filesystem::absolute(audioPath, ec);
        samples = audioConverter_.resampleAudioFile(ec ? std::filesystem::path(audioPath) : path);
    } catch (const std::exception& error) {
        throw BridgeFailure("unsupportedAudio", platform::describe(error));
    }
    return transcribeSamplesUnlocked(samples);
}

TranscriptionOutput ParakeetRuntime::transcribe(const std::vector<std::uint8_t>& pcmData, long long sampleRate) {
    std::lock_guard lock(mutex_);
    // This runs ahead of the debug transcript, unlike in the file overload. Empty data passes,
    // since 0 % 4 is 0, and is refused later as recordingTooShort.
    if (sampleRate != bridgeSampleRate || pcmData.size() % 4 != 0) {
        throw BridgeFailure("unsupportedAudio", "Expected mono Float32 little-endian PCM at 16 kHz.");
    }
    if (auto debug = debugTranscript()) return debugOutput(*debug);
    return transcribeSamplesUnlocked(samplesFromLittleEndianBytes(pcmData));
}

TranscriptionOutput ParakeetRuntime::transcribeSamplesUnlocked(const std::vector<float>& samples) {
    if (samples.empty()) throw BridgeFailure("recordingTooShort", "The audio did not contain any samples.");
    // Scanning before prepareUnlocked means bad input is refused without the cost of a model load.
    for (float sample : samples) {
        if (!std::isfinite(sample)) {
            throw BridgeFailure("unsupportedAudio", "PCM input contains non-finite samples.");
        }
    }
    prepareUnlocked();

    const std::vector<float> padded = TranscriptionAudioPadding::appendingTrailingSilence(
        samples, bridgeSampleRate, TranscriptionAudioPadding::defaultTrailingSilence);

    // prepareUnlocked can return without an engine when the debug transcript is set, and that
    // variable is read afresh each time.
    if (!engine_) throw BridgeFailure("modelLoadFailure", "Parakeet is not initialized.");
    std::string transcript;
    try {
        transcript = engine_->transcribe(padded);
    } catch (const BridgeFailure&) {
        throw;
    } catch (const std::exception& error) {
        throw BridgeFailure("transcriptionFailure", platform::describe(error));
    }

    const std::string text = platform::text::trimmingWhitespaceAndNewlines(transcript);
    if (text.empty()) throw BridgeFailure("recordingTooShort", "The audio did not produce a transcript.");

    TranscriptionOutput output;
    output.text = text;
    output.modelID = modelIdentifier(variant_);
    // Counts the samples before padding, while the processed duration includes the added silence.
    // The cast keeps fractions: 24000 samples give 1.5 seconds.
    output.inputDurationSeconds = static_cast<double>(samples.size()) / bridgeSampleRate;
    output.processedDurationSeconds = static_cast<double>(padded.size()) / bridgeSampleRate;
    return output;
}

}  // namespace velmora::bridge
