// Sample sources read by range: in memory, or in a mapped temporary file.
#include "Ostrelline/Foundation/AudioSampleSource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFormatConverter.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Paths.hpp"
#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

namespace audio = platform::audio;

namespace {

// Copies the part of the request that exists and fits, and returns without an error when nothing
// does. With total 10, offset 8, count 5 and room for 4, it copies min(2, 5, 4) = 2 samples. A
// negative offset becomes 0 without shortening count, so offset -3 with count 5 still asks for
// five samples from the start.
void copyRange(const float* samples, std::int64_t total, std::span<float> into, std::int64_t offset,
               std::int64_t count) {
    if (count < 1 || total == 0) return;
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= total) return;
    const std::int64_t n = std::min({total - offset, count, static_cast<std::int64_t>(into.size())});
    if (n > 0) std::memmove(into.data(), samples + offset, static_cast<std::size_t>(n) * sizeof(float));
}

}  // namespace

// MARK: - ArrayAudioSampleSource

ArrayAudioSampleSource::ArrayAudioSampleSource(std::vector<float> samples)
    : samples_(std::make_shared<const std::vector<float>>(std::move(samples))) {}

void ArrayAudioSampleSource::copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const {
    copyRange(samples_->data(), sampleCount(), into, offset, count);
}

// MARK: - DiskBackedAudioSampleSource

struct DiskBackedAudioSampleSource::Mapping {
    // Null means that the bytes are in `copy`, or that the file was empty. The destructor uses the
    // same test to decide whether there is anything to unmap.
    void* address = nullptr;  // the mapping, when mapped
    std::size_t size = 0;
    std::vector<std::byte> copy;  // the bytes, when read instead

    const std::byte* bytes() const { return address ? static_cast<const std::byte*>(address) : copy.data(); }
    ~Mapping() {
        if (address) ::munmap(address, size);
    }
};

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {
    const int fd = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw platform::PlatformError::posix(errno, fileURL_.string());
    auto mapping = std::make_shared<Mapping>();
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        throw platform::PlatformError::posix(e, fileURL_.string());
    }
    mapping->size = static_cast<std::size_t>(info.st_size);
    // mmap rejects a length of zero, so an empty file skips this block and gives a source with no
    // bytes and no samples.
    if (mapping->size > 0) {
        // The mapping outlives the descriptor, so the descriptor can be closed below while the
        // pages stay readable until munmap.
        void* address = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address != MAP_FAILED) {
            mapping->address = address;
        } else {
            // Not mappable: read it.
            mapping->copy.resize(mapping->size);
            std::size_t done = 0;
            while (done < mapping->size) {
                const ssize_t n = ::pread(fd, mapping->copy.data() + done, mapping->size - done, static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // A return of 0 means that the file ended before the size fstat gave. errno is
                    // not set in that case, so EIO is reported.
                    const int e = n < 0 ? errno : EIO;
                    ::close(fd);
                    throw platform::PlatformError::posix(e, fileURL_.string());
                }
                done += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    // Whole floats count and a trailing remainder is ignored: 10 bytes give 10 / 4 = 2 samples,
    // while mappedData() still spans all 10 bytes.
    sampleCount_ = static_cast<std::int64_t>(mapping->size) / floatStride;
    mappedData_ = std::move(mapping);
}

std::span<const std::byte> DiskBackedAudioSampleSource::mappedData() const {
    return {mappedData_->bytes(), mappedData_->size};
}

void DiskBackedAudioSampleSource::copySamples(std::span<float> into, std::int64_t offset, std::int64_t count) const {
    if (sampleCount_ == 0) return;
    // The mapping is page-aligned and a read copy comes from the allocator,
    // so the bytes are suitably aligned for floats.
    copyRange(reinterpret_cast<const float*>(mappedData_->bytes()), sampleCount_, into, offset, count);
}

// Removes the name only. On POSIX systems an existing mapping keeps the file's contents readable,
// but the path can no longer be opened.
void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

// MARK: - AudioSourceError

AudioSourceError AudioSourceError::processingFailed(std::string message) {
    return AudioSourceError(Kind::processingFailed, std::move(message));
}

std::string AudioSourceError::description() const { return "Processing failed: " + message_; }

// MARK: - AudioSourceFactory

namespace {

constexpr std::uint32_t blockFrames = 16384;

// Removes the temporary file unless the call succeeded, and closes the handle.
struct TemporaryFile {
    std::filesystem::path path;
    int fd = -1;
    bool keep = false;

    // Reports a failed close, unlike the destructor. The descriptor is cleared before the throw,
    // so the destructor does not close the same number a second time.
    void close() {
        if (fd >= 0) {
            const int result = ::close(fd);
            fd = -1;
            if (result != 0) throw platform::PlatformError::posix(errno, path.string());
        }
    }
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);  // a failure to close is ignored here
        if (!keep) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

// write may accept just part of the data, so the loop continues from where it stopped: if 40000 of
// 65536 bytes are accepted, the next call gets the remaining 25536. An interrupted call is
// repeated with nothing advanced.
void writeAll(int fd, const void* data, std::size_t bytes, const std::filesystem::path& path) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw platform::PlatformError::posix(errno, path.string());
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
}

// Converts the whole file into `fd`, 16384 input frames at a time; returns
// the number of samples written.
std::int64_t streamConvert(audio::AudioFile& file, audio::AudioFormatConverter& converter, int fd,
                           const std::filesystem::path& path) {
    const auto& inputFormat = converter.inputFormat();
    const auto& outputFormat = converter.outputFormat();
    auto input = audio::AudioPCMBuffer::make(inputFormat, blockFrames);
    if (!input)
        throw AudioSourceError::processingFailed("Failed to allocate input buffer (" + std::to_string(blockFrames) +
                                                 " frames)");
    // Output frames that one input block yields at the new rate, rounded up: 44100 Hz to 16000 Hz
    // gives 16384 × 16000 / 44100, or 5945. The clamp below raises small results, such as 683 for
    // 192000 Hz to 8000 Hz, to 1024.
    const auto capacity = static_cast<std::int64_t>(
        std::ceil(outputFormat.sampleRate() * blockFrames / inputFormat.sampleRate()));
    auto output = audio::AudioPCMBuffer::make(
        outputFormat, static_cast<std::uint32_t>(std::clamp<std::int64_t>(capacity, 1024, 1 << 24)));
    if (!output)
        throw AudioSourceError::processingFailed("Failed to allocate output buffer (" + std::to_string(capacity) +
                                                 " frames)");

    // The converter calls the input block on this thread, within `convert`:
    // the end-of-file flag and the read error need no lock.
    bool endOfFile = false;
    std::exception_ptr readError;
    // Hands the converter one block per call through the single `input` buffer, which the next
    // read overwrites. A read failure is stored and shown to the converter as the end of the
    // stream, so that it surfaces after `convert` returns instead of being thrown through the
    // converter.
    auto feed = [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::AudioPCMBuffer* {
        if (endOfFile) {
            status = audio::ConverterInputStatus::endOfStream;
            return nullptr;
        }
        try {
            file.read(*input);
        } catch (...) {
            if (!readError) readError = std::current_exception();
            input->setFrameLength(0);
        }
        if (input->frameLength() > 0) {
            status = audio::ConverterInputStatus::haveData;
            return &*input;
        }
        endOfFile = true;
        status = audio::ConverterInputStatus::endOfStream;
        return nullptr;
    };

    std::int64_t total = 0;
    for (;;) {
        std::optional<platform::PlatformError> error;
        const auto status = converter.convert(*output, error, feed);
        if (error) throw AudioSourceError::processingFailed("Audio conversion failed: " + error->description());
        // Without this check, a file that failed halfway would look like a shorter one that ended
        // normally.
        if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + platform::describe(readError));
        if (output->frameLength() > 0) {
            const float* const* data = output->floatChannelData();
            if (!data) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            // Channel 0 holds the whole signal because the caller makes the output format with one
            // channel.
            writeAll(fd, data[0], output->frameLength() * sizeof(float), path);
            total += output->frameLength();
        }
        // Tested after the write, because the call that reports the end may also have delivered
        // the last frames. An empty output without that status just continues the loop.
        if (status == audio::ConverterOutputStatus::endOfStream) return total;
    }
}

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

// Converts into a temporary file, flushes and closes it, then maps it for reading. Until `keep` is
// set, leaving by an exception removes the file as `temporary` is destroyed, before the handlers
// at the end run.
AudioSourceFactory::DiskBackedSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& url,
                                                                              std::int64_t targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    try {
        audio::AudioFile file(url);
        const audio::AudioFormat inputFormat = file.processingFormat();
        const auto outputFormat = audio::AudioFormat::standard(static_cast<double>(targetSampleRate), 1);
        if (!outputFormat)
            throw AudioSourceError::processingFailed("Unsupported target sample rate " + std::to_string(targetSampleRate));

        TemporaryFile temporary;
        temporary.path = platform::paths::temporaryDirectory() /
                         ("ostrelline-streaming-" + platform::UUID::random().uuidString() + ".raw");
        // O_EXCL makes open fail if the path already exists, so an existing file is not
        // overwritten, and 0600 limits access to the owner.
        temporary.fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (temporary.fd < 0) {
            temporary.keep = true;  // not ours
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + temporary.path.string());
        }

        auto converter = audio::AudioFormatConverter::make(inputFormat, *outputFormat);
        if (!converter)
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");
        logger_.debug("Streaming conversion " + platform::numbers::describe(inputFormat.sampleRate()) + "Hz\xC3\x97" +
                      std::to_string(inputFormat.channelCount()) + "ch \xE2\x86\x92 " +
                      platform::numbers::describe(outputFormat->sampleRate()) + "Hz\xC3\x97" +
                      std::to_string(outputFormat->channelCount()) + "ch");

        std::int64_t total = 0;
        try {
            total = streamConvert(file, *converter, temporary.fd, temporary.path);
        } catch (const std::exception& e) {
            // Logged here because the AudioSourceError handler below rethrows without logging. The
            // bare throw keeps the exception's type, so that handler can still recognise it.
            logger_.error("Streaming conversion failed before file mapping: " + platform::describe(e));
            throw;
        }
        if (::fsync(temporary.fd) != 0) throw platform::PlatformError::posix(errno, temporary.path.string());
        // Closed explicitly so that a failure is thrown and no source is returned; the destructor
        // would ignore it.
        temporary.close();

        std::error_code sizeError;
        const auto size = std::filesystem::file_size(temporary.path, sizeError);
        if (!sizeError) logger_.debug("Streaming audio temp file size=" + std::to_string(size) + " bytes");
        logger_.debug("Streaming audio total samples=" + std::to_string(total));

        // Mapping can throw, and `keep` is still false here, so a failed mapping deletes the file
        // too.
        DiskBackedAudioSampleSource source(temporary.path);
        if (source.sampleCount() != total)
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(total) + "); continuing");
        // From here the file outlives this call, and whoever holds the source must call cleanup()
        // to delete it.
        temporary.keep = true;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return DiskBackedSource{std::move(source), elapsed};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& e) {
        // Other exceptions derived from std::exception are logged and turned into
        // processingFailed, which carries the original text in its message.
        const std::string message = "Streaming audio source creation failed: " + platform::describe(e);
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace ostrelline
