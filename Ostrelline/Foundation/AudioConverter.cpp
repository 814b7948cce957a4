// Audio of any kind into 16 kHz mono float samples.
#include "Ostrelline/Foundation/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Precondition.hpp"
#include "platform/os/Memory.hpp"

namespace ostrelline {

namespace audio = platform::audio;

// MARK: - AudioConverterError

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr underlying) {
    AudioConverterError e(Kind::conversionFailed);
    e.underlying_ = std::move(underlying);
    return e;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    AudioConverterError e(Kind::sampleBufferCopyFailed);
    e.status_ = status;
    return e;
}

AudioConverterError AudioConverterError::failedToCreateConverter() { return AudioConverterError(Kind::failedToCreateConverter); }
AudioConverterError AudioConverterError::failedToCreateBuffer() { return AudioConverterError(Kind::failedToCreateBuffer); }
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Kind::sampleBufferFormatMissing);
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Kind::failedToCreateSourceFormat);
}

std::string AudioConverterError::description() const {
    switch (kind_) {
    case Kind::conversionFailed:
        return "Audio conversion failed: " + (underlying_ ? platform::describe(underlying_) : std::string("Unknown error"));
    case Kind::sampleBufferCopyFailed:
        return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status_) + ")";
    case Kind::failedToCreateConverter: return "Failed to create audio converter";
    case Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
    case Kind::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
    case Kind::failedToCreateSourceFormat:
        return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return {};
}

// MARK: - Helpers

namespace {

audio::AudioFormat monoFormat(double sampleRate) {
    auto format = audio::AudioFormat::standard(sampleRate, 1);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    return *format;
}

audio::AudioPCMBuffer makeBuffer(const audio::AudioFormat& format, std::int64_t capacity) {
    if (capacity < 0 || capacity > std::numeric_limits<std::uint32_t>::max())
        throw AudioConverterError::failedToCreateBuffer();
    auto buffer = audio::AudioPCMBuffer::make(format, static_cast<std::uint32_t>(capacity));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    return std::move(*buffer);
}

std::unique_ptr<audio::AudioFormatConverter> makeConverter(const audio::AudioFormat& from, const audio::AudioFormat& to) {
    auto converter = audio::AudioFormatConverter::make(from, to);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    return converter;
}

std::exception_ptr errorPointer(const std::optional<platform::PlatformError>& error) {
    return error ? std::make_exception_ptr(*error) : std::exception_ptr();
}

// Appends channel 0 of the valid frames, as floats whatever the sample type.
void appendChannel0(const audio::AudioPCMBuffer& buffer, std::vector<float>& out) {
    const std::uint32_t n = buffer.frameLength();
    const std::size_t stride = buffer.stride();
    if (n == 0) return;
    if (auto* data = buffer.floatChannelData()) {
        const float* src = data[0];
        if (stride == 1) {
            out.insert(out.end(), src, src + n);
        } else {
            for (std::uint32_t i = 0; i < n; ++i) out.push_back(src[i * stride]);
        }
    } else if (auto* data64 = buffer.float64ChannelData()) {
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<float>(data64[0][i * stride]));
    } else if (auto* data16 = buffer.int16ChannelData()) {
        for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<float>(data16[0][i * stride]) * (1.0f / 32768.0f));
    } else if (auto* data32 = buffer.int32ChannelData()) {
        for (std::uint32_t i = 0; i < n; ++i)
            out.push_back(static_cast<float>(static_cast<double>(data32[0][i * stride]) * (1.0 / 2147483648.0)));
    }
}

// The one-shot input of a conversion: the whole buffer once, then the end.
audio::AudioFormatConverter::InputBlock oneShot(const audio::AudioPCMBuffer& buffer) {
    auto delivered = std::make_shared<bool>(false);
    return [&buffer, delivered](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::AudioPCMBuffer* {
        if (*delivered) {
            status = audio::ConverterInputStatus::endOfStream;
            return nullptr;
        }
        *delivered = true;
        status = audio::ConverterInputStatus::haveData;
        return &buffer;
    };
}

// The block as mono float at its own rate: the block itself when it is
// already mono float, else the platform converter's channel mix into `mono`.
const audio::AudioPCMBuffer& extractMonoFloat32(const audio::AudioPCMBuffer& block, audio::AudioFormatConverter* mixer,
                                                audio::AudioPCMBuffer& mono) {
    if (!mixer || block.frameLength() == 0) return block;
    mixer->reset();
    std::optional<platform::PlatformError> error;
    const auto status = mixer->convert(mono, error, oneShot(block));
    if (status == audio::ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(errorPointer(error));
    return mono;
}

// Room for `count` samples, at most an hour's at `rate` (a longer recording
// grows as it comes); only an optimisation, so a count that cannot be
// reserved is ignored.
void reserveSamples(std::vector<float>& samples, double count, double rate) {
    count = std::min(count, 3600 * rate);
    if (!(count > 0)) return;
    try {
        samples.reserve(static_cast<std::size_t>(count));
        platform::os::adviseHugePages(samples.data(), samples.capacity() * sizeof(float));
    } catch (const std::exception&) {
    }
}

// The most samples at the target rate one frame of a file becomes.
constexpr double maximumStretch = 16;

std::uint32_t blockSizeFor(double rate, std::uint32_t channels = 1) {
    // One second of audio for every rate above 4096 Hz, held to a million
    // samples over all channels (4 MB).
    const double frames = std::min(std::floor(rate), 1048576.0 / std::max(channels, 1u));
    return static_cast<std::uint32_t>(std::max(4096.0, frames));
}

// Pulls the whole mono float signal at `rate` that `input` delivers through
// the band-limited resampler, appending it as mono float samples at
// `targetRate` to `out`. `afterPull` runs after every pull, before its
// status is looked at.
template <class AfterPull>
void resampleMono(double rate, double targetRate, const audio::AudioFormatConverter::InputBlock& input,
                  std::vector<float>& out, AfterPull&& afterPull) {
    const audio::AudioFormat target = monoFormat(targetRate);
    auto resampler = makeConverter(monoFormat(rate), target);
    resampler->setSampleRateConverterAlgorithm(audio::SampleRateConverterAlgorithm::mastering);
    resampler->setSampleRateConverterQuality(audio::converterQuality::max);
    audio::AudioPCMBuffer output = makeBuffer(target, blockSizeFor(targetRate));
    for (;;) {
        std::optional<platform::PlatformError> error;
        const auto status = resampler->convert(output, error, input);
        afterPull();
        if (status == audio::ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(errorPointer(error));
        appendChannel0(output, out);
        if (status == audio::ConverterOutputStatus::endOfStream) break;
    }
}

}  // namespace

// MARK: - AudioConverter

AudioConverter::AudioConverter(std::optional<audio::AudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"), targetFormat_(targetFormat ? *targetFormat : defaultTargetFormat()), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"),
      targetFormat_([&] {
          VELMORA_PRECONDITION(std::isfinite(sampleRate) && sampleRate > 0,
                               "AudioConverter needs a positive, finite sample rate");
          return *audio::AudioFormat::standard(sampleRate, 1);
      }()),
      debug_(debug) {}

audio::AudioFormat AudioConverter::defaultTargetFormat() { return *audio::AudioFormat::standard(16000, 1); }

std::vector<float> AudioConverter::resampleAudioFilePath(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    audio::AudioFile file(url);  // the reader's errors reach the caller unchanged
    const audio::AudioFormat format = file.processingFormat();
    const double rate = format.sampleRate();
    const double targetRate = targetFormat_.sampleRate();
    // A rate far below the target's would stretch each frame into many
    // samples: a few kilobytes at 1 Hz are gigabytes at 16 kHz.
    if (rate * maximumStretch < targetRate)
        throw audio::AudioFile::readError(
            url, audio::AudioFile::unsupportedDataFormat,
            "its sample rate of " + std::to_string(static_cast<long long>(rate)) + " Hz is below the " +
                std::to_string(static_cast<long long>(std::ceil(targetRate / maximumStretch))) + " Hz it is converted from");
    // The length the header states, but no more than the file's size can
    // hold: it only reserves room (none when nothing bounds it), and the
    // file is read to its end whatever it states.
    const std::int64_t bound = file.lengthBound();
    const std::int64_t length = bound < 0 ? 0 : std::clamp<std::int64_t>(file.length(), 0, bound);
    const std::uint32_t blockFrames = blockSizeFor(rate, format.channelCount());

    audio::AudioPCMBuffer block = makeBuffer(format, blockFrames);
    const audio::AudioFormat mono = monoFormat(rate);
    audio::AudioPCMBuffer monoBlock = makeBuffer(mono, blockFrames);
    std::unique_ptr<audio::AudioFormatConverter> mixer;
    if (!(format == mono)) mixer = makeConverter(format, mono);

    // The next block as mono samples; null at the end. A read error ends
    // the audio, unless it is the first read: that one is thrown.
    std::int64_t framesRead = 0;
    auto readBlock = [&]() -> const audio::AudioPCMBuffer* {
        try {
            file.read(block);
        } catch (...) {
            if (framesRead == 0) throw;
            return nullptr;
        }
        if (block.frameLength() == 0) return nullptr;
        framesRead += block.frameLength();
        return &extractMonoFloat32(block, mixer.get(), monoBlock);
    };

    std::vector<float> result;
    if (rate == targetRate) {
        reserveSamples(result, static_cast<double>(length), targetRate);
        while (const audio::AudioPCMBuffer* next = readBlock()) appendChannel0(*next, result);
        return result;
    }

    // One conversion of the whole mono signal, fed block by block as the
    // file is read: the same output as converting the collected array at
    // once, without holding it.
    reserveSamples(result, std::ceil(targetRate / rate * static_cast<double>(length)), targetRate);
    std::exception_ptr readFailure;
    std::int64_t monoFrames = 0;
    auto feed = [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::AudioPCMBuffer* {
        const audio::AudioPCMBuffer* next = nullptr;
        try {
            next = readBlock();
        } catch (...) {
            readFailure = std::current_exception();
        }
        if (!next) {
            status = audio::ConverterInputStatus::endOfStream;
            return nullptr;
        }
        monoFrames += next->frameLength();
        status = audio::ConverterInputStatus::haveData;
        return next;
    };
    resampleMono(rate, targetRate, feed, result, [&] {
        if (readFailure) std::rethrow_exception(readFailure);
    });
    if (monoFrames > 0) logConversion(monoFrames, result.size());
    return result;
}

bool AudioConverter::isTargetFormat(const audio::AudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() && format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const audio::AudioPCMBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        std::vector<float> out;
        appendChannel0(buffer, out);
        return out;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const audio::SampleBuffer& sampleBuffer) const {
    return convertBuffer(extractAVAudioPCMBuffer(sampleBuffer), targetFormat_);
}

audio::AudioPCMBuffer AudioConverter::extractAVAudioPCMBuffer(const audio::SampleBuffer& sampleBuffer) const {
    const audio::AudioFormatDescription* description = sampleBuffer.formatDescription();
    if (!description || !description->streamDescription) throw AudioConverterError::sampleBufferFormatMissing();
    const auto format = audio::AudioFormat::fromStreamDescription(*description->streamDescription);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::int64_t frames = sampleBuffer.numSamples();
    audio::AudioPCMBuffer buffer = makeBuffer(*format, frames);
    buffer.setFrameLength(static_cast<std::uint32_t>(frames));
    if (frames > 0) {
        const audio::OSStatus status =
            sampleBuffer.copyPCMDataIntoAudioBufferList(0, frames, buffer.mutableAudioBufferList());
        if (status != audio::status::noErr) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) return {};
    if (sampleRate == targetFormat_.sampleRate()) return std::vector<float>(samples.begin(), samples.end());
    return resampleWithAVAudio(samples, sampleRate, targetFormat_.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double destinationRate) const {
    const audio::AudioFormat source = monoFormat(sourceRate);
    audio::AudioPCMBuffer buffer = makeBuffer(source, static_cast<std::int64_t>(samples.size()));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannelData()[0]);
    return convertBuffer(buffer, monoFormat(destinationRate));
}

std::vector<float> AudioConverter::convertBuffer(const audio::AudioPCMBuffer& buffer,
                                                 const audio::AudioFormat& format) const {
    // One road for every channel count and sample format, the file's: the
    // platform converter's down-mix to mono float at the buffer's own rate,
    // then the band-limited resampler. The result is mono whatever the
    // destination's channel count.
    const std::uint32_t frames = buffer.frameLength();
    if (frames == 0) return {};
    const double rate = buffer.format().sampleRate();
    const audio::AudioFormat mono = monoFormat(rate);
    std::unique_ptr<audio::AudioFormatConverter> mixer;
    std::optional<audio::AudioPCMBuffer> mixed;
    if (!(buffer.format() == mono)) {
        mixer = makeConverter(buffer.format(), mono);
        mixed.emplace(makeBuffer(mono, frames));
    }
    const audio::AudioPCMBuffer& source = mixer ? extractMonoFloat32(buffer, mixer.get(), *mixed) : buffer;

    std::vector<float> result;
    if (rate == format.sampleRate()) {
        appendChannel0(source, result);
    } else {
        reserveSamples(result, std::ceil(format.sampleRate() / rate * frames), format.sampleRate());
        resampleMono(rate, format.sampleRate(), oneShot(source), result, [] {});
    }
    logConversion(frames, result.size());
    return result;
}

void AudioConverter::logConversion(std::int64_t inputFrames, std::size_t outputCount) const {
    if (!debug_) return;
    logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples \xE2\x86\x92 " +
                  std::to_string(outputCount) + " samples, ratio: " +
                  platform::numbers::describe(static_cast<double>(outputCount) / static_cast<double>(inputFrames)));
}

}  // namespace ostrelline
