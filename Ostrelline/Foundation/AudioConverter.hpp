#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// A failure of `AudioConverter`.
class AudioConverterError : public platform::Error {
public:
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    /// `underlying` may be empty ("Unknown error").
    static AudioConverterError conversionFailed(std::exception_ptr underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Kind kind() const { return kind_; }
    const std::exception_ptr& underlying() const { return underlying_; }  // conversionFailed
    std::int32_t status() const { return status_; }                      // sampleBufferCopyFailed

    std::string description() const override;

private:
    explicit AudioConverterError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::exception_ptr underlying_;
    std::int32_t status_ = 0;
};

/// Turns audio of any kind the platform decodes (files, PCM buffers, media
/// sample buffers, sample arrays) into the one format every speech model
/// consumes: 32-bit float, one channel, non-interleaved, at the target rate
/// (16000 Hz unless another format is named). Holds no mutable state: one
/// converter may serve several threads at once.
class AudioConverter {
public:
    /// No format selects mono float at 16000 Hz.
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);
    /// Mono float at `sampleRate` (positive and finite).
    AudioConverter(double sampleRate, bool debug);

    /// The mono float format at 16000 Hz.
    static platform::audio::AudioFormat defaultTargetFormat();

    /// Reads the whole file and returns its audio as mono float samples at
    /// the target rate. Opening the file and reading its first block fail
    /// with the reader's `platform::PlatformError`, unchanged; a read error
    /// after that ends the audio there.
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    std::vector<float> resampleAudioFilePath(const std::string& path) const;

    /// The buffer's audio as mono float samples at the target rate.
    std::vector<float> resampleBuffer(const platform::audio::AudioPCMBuffer& buffer) const;
    /// The sample buffer's audio as mono float samples at the target rate.
    std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
    /// A new PCM buffer in the sample buffer's own format holding a copy of its audio.
    platform::audio::AudioPCMBuffer extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
    /// Mono samples at `sampleRate` resampled to the target rate.
    std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

private:
    bool isTargetFormat(const platform::audio::AudioFormat& format) const;
    std::vector<float> convertBuffer(const platform::audio::AudioPCMBuffer& buffer,
                                     const platform::audio::AudioFormat& format) const;
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                           double destinationRate) const;
    void logConversion(std::int64_t inputFrames, std::size_t outputCount) const;

    AppLogger logger_;
    platform::audio::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace ostrelline
