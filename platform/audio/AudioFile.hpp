#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/foundation/Error.hpp"

namespace platform::audio {

/// An audio file opened for reading, decoded to the processing format:
/// non-interleaved 32-bit float at the file's own rate and channel count.
///
/// Only local regular files are opened, in any container and codec FFmpeg
/// decodes. Nothing else is followed: no URL protocols, and no formats that
/// refer to other files or network resources (playlists, concatenation
/// lists, session descriptions, scripts), nor formats that make their audio
/// from instructions (tracker modules, game music, tone schedules) instead
/// of holding a recording. Every failure is a
/// `platform::PlatformError` of `errorDomain` whose description names the
/// file and the reason.
class AudioFile {
public:
    static constexpr const char* errorDomain = "com.apple.coreaudio.avfaudio";
    /// Error codes, as the platform numbers them.
    enum Code : long {
        unspecifiedError = 2003334207,     // 'wht?'
        unsupportedFileType = 1954115647,  // 'typ?'
        unsupportedDataFormat = 1718449215,  // 'fmt?'
        invalidFile = 1685348671,          // 'dta?'
        permissionsError = 1886547263,     // 'prm?'
        fileNotFound = -43,
        parameterError = -50,
    };

    /// The highest rate and the most channels of the audio a file may hold:
    /// no audio interface samples above 768 kHz, and the platform's
    /// converter mixes no more channels (libswresample's limit). A file
    /// stating more is refused when it is opened, before any of its audio is
    /// decoded or converted.
    static constexpr int maximumSampleRate = 768000;
    /// Fewer than the channels any PCM format may have
    /// (`AudioFormat::maximumChannelCount`, 1024).
    static constexpr int maximumFileChannelCount = 64;

    /// The error of a file whose audio cannot be read, as this reader
    /// throws it: "The audio file “<path>” could not be read: <reason>.",
    /// with the path as its `NSFilePath`. For a caller that refuses a
    /// file's audio for a reason of its own.
    static PlatformError readError(const std::filesystem::path& path, long code, const std::string& reason);

    /// Opens the file for reading; throws `PlatformError`.
    explicit AudioFile(const std::filesystem::path& url);
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    const std::filesystem::path& url() const;
    const AudioFormat& processingFormat() const;
    /// Length in frames: what the container states, exact for PCM and for
    /// formats that record it, else an estimate (0 when unknown). Reading to
    /// the end may deliver more or fewer frames.
    std::int64_t length() const;
    /// The most frames the file's size can hold at its codec's best
    /// compression, whatever its header states: exact for PCM (every codec
    /// of a fixed number of bits a sample), from the smallest frame the
    /// codec writes for MPEG audio and FLAC, from the most frames one packet
    /// decodes to for AAC, Vorbis and Opus; -1 for other codecs.
    std::int64_t lengthBound() const;
    /// Frames delivered so far.
    std::int64_t framePosition() const;

    /// Reads up to the buffer's capacity (or `frames`, when smaller) into a
    /// buffer in the processing format and sets its frame length; 0 frames
    /// means the end of the file. A failure after some frames of this call
    /// were read returns them and is thrown by the next call.
    void read(AudioPCMBuffer& buffer);
    void read(AudioPCMBuffer& buffer, std::uint32_t frames);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
