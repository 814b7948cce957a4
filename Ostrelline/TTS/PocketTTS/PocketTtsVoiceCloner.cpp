// Voice cloning through the Mimi encoder, the speaker re-projection, and cloned-voice files.
#include "Ostrelline/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/VectorOps.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using coreml::MLMultiArrayDataType;

namespace {

// Values per frame. The encoder's last dimension, the rows of a prompt and the rows of a voice
// file all have to agree with it.
constexpr int width = 1024;
// Checked against both matrices before use, because the multiplications get bare pointers and no
// lengths.
constexpr std::size_t projectionValues = 1024 * 32;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

std::vector<float> loadAudio(const fs::path& url) {
    const auto format = platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFormatFloat32,
                                                           PocketTtsVoiceCloner::sampleRate, 1, false);
    if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
    // Whatever standard exception the converter raises leaves here as a PocketTTSError, so callers
    // have one kind of failure to handle for an unreadable file.
    try {
        const AudioConverter converter(*format, false);
        std::vector<float> samples = converter.resampleAudioFile(url);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " + platform::describe(error));
    }
}

}  // namespace

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& url, coreml::MLModel& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    // The other overload only borrows the samples through a span, so this vector has to live until
    // the call returns.
    const std::vector<float> samples = loadAudio(url);
    return cloneVoice(samples, encoder, projection);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples, coreml::MLModel& encoder,
                                                    const std::optional<SpeakerProjection>& projection) {
    const double duration = static_cast<double>(samples.size()) / 24000.0;
    const std::string seconds = platform::numbers::fixed(duration, 1);
    // The length is tested before any cutting or padding, so padding cannot make a short recording
    // pass.
    if (duration < 1.0)
        throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + seconds +
                                               "s (minimum 1.0s required)");
    // A projection of the wrong size is refused before the encoder runs, not after the costly
    // step.
    if (projection && (projection->encoderRecoverPinv.size() != projectionValues || projection->targetProj.size() != projectionValues))
        throw PocketTTSError::processingFailed("Speaker projection needs 32768 values per matrix, got " +
                                               std::to_string(projection->encoderRecoverPinv.size()) + " and " +
                                               std::to_string(projection->targetProj.size()));
    // At most 240000 samples, or 10 s, are used. The real count is kept because the number of
    // valid frames is derived from it below.
    const std::size_t n = std::min<std::size_t>(samples.size(), encoderInputSamples);
    logger().info("Encoding " + std::to_string(n) + " samples (" + seconds + "s) padded/truncated to " +
                  std::to_string(encoderInputSamples));
    coreml::MLDictionaryFeatureProvider inputs;
    inputs.set("audio", pockettts::floatArray({1, 1, encoderInputSamples}, samples.first(n)));
    const auto output = encoder.prediction(inputs);
    const auto conditioningArray = output->multiArrayValue("conditioning");
    if (!conditioningArray) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& array = *conditioningArray;
    const std::string shape = coreml::MLMultiArray::shapeText(array.shape());
    // The rank has to be known before shape()[1] and shape()[2] are read.
    if (array.rank() < 3)
        throw PocketTTSError::processingFailed("Encoder conditioning has shape " + shape + ", expected [1, F, 1024]");
    // extractConditioning reads anything that is not Float16 as Float32, so other element types
    // must be stopped here.
    if (array.dataType() != MLMultiArrayDataType::float32 && array.dataType() != MLMultiArrayDataType::float16)
        throw PocketTTSError::processingFailed("Encoder conditioning holds " + coreml::dataTypeName(array.dataType()) +
                                               " values, expected Float16 or Float32");
    const std::int64_t encodedFrames = array.shape()[1];
    const std::int64_t d = array.shape()[2];
    if (d != width)
        throw PocketTTSError::processingFailed("Encoder conditioning has shape " + shape + ", expected [1, F, 1024]");
    // Division rounding up, with 1920 samples to a frame: 24000 samples are 12.5 frames and give
    // 13, while 240000 give exactly 125. Frames beyond this come from padding alone and are left
    // out.
    const std::int64_t validFrames = (static_cast<std::int64_t>(n) + 1919) / 1920;
    // The encoder may return fewer frames than the samples call for, and no row past its output
    // may be requested.
    const int frames = static_cast<int>(std::min(validFrames, encodedFrames));
    logger().info("Encoded to " + std::to_string(encodedFrames) + " frames, using " + std::to_string(frames));
    std::vector<float> conditioning = extractConditioning(array, frames, static_cast<int>(d));
    // extractConditioning reports a request it cannot meet by returning an empty vector, which
    // shows up here as a size mismatch.
    if (conditioning.size() != static_cast<std::size_t>(frames) * static_cast<std::size_t>(d))
        throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                               std::to_string(conditioning.size()) + ", expected " +
                                               std::to_string(static_cast<std::int64_t>(frames) * d));
    if (projection) conditioning = reproject(conditioning, frames, *projection);
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(conditioning);
    voice.promptLength = frames;
    return voice;
}

std::vector<float> PocketTtsVoiceCloner::extractConditioning(const coreml::MLMultiArray& array, int frames, int embDim) {
    if (frames <= 0 || embDim <= 0) return {};
    const auto& strides = array.strides();
    // With fewer than three dimensions the values are taken as packed, one frame right after
    // another.
    const std::int64_t frameStride = strides.size() >= 3 ? strides[1] : embDim;
    const std::int64_t valueStride = strides.size() >= 3 ? strides[2] : 1;
    const std::size_t total = static_cast<std::size_t>(frames) * static_cast<std::size_t>(embDim);
    // Nothing is read beyond the array: the rows and values asked for must exist.
    if (array.rank() >= 3 && (array.shape()[1] < frames || array.shape()[2] < embDim)) return {};
    if (array.rank() < 3 && array.count() < static_cast<std::int64_t>(total)) return {};
    std::vector<float> values(total);
    // A block copy is right only if values and rows follow each other without gaps. A row stride
    // of 1088 for 1024 values, for example, leaves padding between rows and needs the loop below.
    const bool dense = valueStride == 1 && frameStride == embDim && array.storageExtent() >= static_cast<std::int64_t>(total);
    const bool half = array.dataType() == MLMultiArrayDataType::float16;
    if (dense && half) {
        platform::dsp::halfToFloat(array.data<std::uint16_t>(), values.data(), total);
    } else if (dense && array.dataType() == MLMultiArrayDataType::float32) {
        std::memcpy(values.data(), array.dataPointer(), total * sizeof(float));
    } else {
        for (int f = 0; f < frames; ++f) {
            for (int d = 0; d < embDim; ++d) {
                // The source position follows the strides while the target is packed. With strides
                // 1088 and 1, value 3 of frame 2 is read at 2179 and written at 2051 for an embDim
                // of 1024.
                const std::int64_t offset = f * frameStride + d * valueStride;
                values[static_cast<std::size_t>(f) * static_cast<std::size_t>(embDim) + static_cast<std::size_t>(d)] =
                    half ? platform::dsp::halfToFloat(array.data<std::uint16_t>()[offset]) : array.data<float>()[offset];
            }
        }
    }
    return values;
}

std::vector<float> PocketTtsVoiceCloner::reproject(std::span<const float> conditioning, int frames,
                                                   const SpeakerProjection& projection) {
    if (frames <= 0) return {};
    // Each frame passes through 32 values on its way back to 1024. For 13 frames the shapes run
    // from 13 × 1024 to 13 × 32 and back to 13 × 1024.
    std::vector<float> latent(static_cast<std::size_t>(frames) * 32);
    std::vector<float> result(static_cast<std::size_t>(frames) * width);
    const auto rows = static_cast<std::size_t>(frames);
    // No sizes are checked here: the caller must supply frames × 1024 conditioning values and two
    // full matrices, as cloneVoice has verified before its call.
    platform::dsp::matrixMultiply(conditioning.data(), projection.encoderRecoverPinv.data(), latent.data(), rows, 32,
                                  width);
    platform::dsp::matrixMultiplyTransposed(latent.data(), projection.targetProj.data(), result.data(), rows, width,
                                            32);
    return result;
}

void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice, const fs::path& url) {
    // An existing file of that name is overwritten. Only the values are written, so loadVoice has
    // to work out the frame count from the file size.
    std::ofstream out(url, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(voice.audioPrompt.data()),
              static_cast<std::streamsize>(voice.audioPrompt.size() * sizeof(float)));
    // Closing flushes what is still buffered and sets the stream's fail state if that goes wrong.
    // Testing afterwards therefore covers opening, writing and flushing in one check.
    out.close();
    if (!out) throw platform::PlatformError::posix(EIO, url.string());
    const std::size_t bytes = voice.audioPrompt.size() * sizeof(float);
    logger().info("Saved voice to " + pockettts::lastPathComponent(url) + " (" + std::to_string(bytes / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const fs::path& url) {
    const std::string bytes = platform::files::readContents(url);
    const std::size_t b = bytes.size(), v = b / 4;
    // The first test is needed for an empty file, whose 0 values would pass the division test. One
    // frame takes 1024 floats, or 4096 bytes.
    if (b < 4 || v % width != 0)
        throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(b) +
                                               " bytes (not divisible by embedding dim 1024)");
    const std::size_t frames = v / width;
    // 128000 values are 125 frames of 1024, the most cloneVoice produces from its 10 s of input.
    if (v > 128000)
        throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max 125)");
    PocketTtsVoiceData voice;
    voice.audioPrompt.resize(v);
    // The bytes are copied instead of being read through a float pointer, since a string's buffer
    // need not be aligned for floats. The vector must already have its full size.
    std::memcpy(voice.audioPrompt.data(), bytes.data(), v * sizeof(float));
    voice.promptLength = static_cast<int>(frames);
    logger().info("Loaded voice from " + pockettts::lastPathComponent(url) + ": " + std::to_string(frames) + " frames (" +
                  std::to_string(b / 1024) + " KB)");
    return voice;
}

}  // namespace ostrelline
