#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Which live input a streaming session belongs to.
enum class AudioSource { microphone, system };

/// Mono float samples that can be read by range.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;
    /// Copies min(sampleCount − offset, count) samples from `offset` (a
    /// negative offset counts as 0) to the start of `into`; nothing when count
    /// < 1 or offset ≥ sampleCount. Never writes past `into`, and leaves the
    /// positions after the copied samples untouched.
    virtual void copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const = 0;
};

/// Samples held in memory. Copies share the samples.
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples);

    const std::vector<float>& samples() const { return *samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_->size()); }
    void copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const override;

private:
    std::shared_ptr<const std::vector<float>> samples_;
};

/// Samples in a headerless file of native 32-bit floats, mapped from disk
/// (read into memory where it cannot be mapped). Copies share the mapping
/// and the file; the owner calls `cleanup()` once, after the last use.
class DiskBackedAudioSampleSource final : public AudioSampleSource {
public:
    /// Maps the file; throws `platform::PlatformError` when it cannot be read.
    explicit DiskBackedAudioSampleSource(std::filesystem::path fileURL);

    static constexpr std::int64_t floatStride = 4;

    const std::filesystem::path& fileURL() const { return fileURL_; }
    /// The file's bytes.
    std::span<const std::byte> mappedData() const;
    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const override;

    /// Deletes the file; a failure (the file already gone) is ignored.
    void cleanup() const;

private:
    struct Mapping;
    std::shared_ptr<const Mapping> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
};

/// A failure of `AudioSourceFactory`.
class AudioSourceError : public platform::Error {
public:
    enum class Kind { processingFailed };

    static AudioSourceError processingFailed(std::string message);

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    /// "Processing failed: " followed by the message.
    std::string description() const override;

private:
    AudioSourceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

/// Converts audio files, block by block, into disk-backed sources: the
/// recording is never held in memory as one array.
class AudioSourceFactory {
public:
    struct DiskBackedSource {
        DiskBackedAudioSampleSource source;
        double loadDuration;  // seconds the whole call took
    };

    AudioSourceFactory();

    /// Converts the file to mono float at `targetSampleRate` into a new
    /// temporary file "ostrelline-streaming-<UUID>.raw" and returns the
    /// source over it. Every failure is `AudioSourceError::processingFailed`,
    /// and leaves no temporary file behind.
    DiskBackedSource makeDiskBackedSource(const std::filesystem::path& url, std::int64_t targetSampleRate) const;

private:
    AppLogger logger_;
};

}  // namespace ostrelline
