#pragma once

#include <cstdint>
#include <optional>
#include <string>

// PCM audio formats: the stand-ins for the platform's audio format and its
// stream basic description.
namespace platform::audio {

/// The sample formats a PCM buffer can hold.
enum class CommonFormat {
    otherFormat = 0,
    pcmFormatFloat32 = 1,
    pcmFormatFloat64 = 2,
    pcmFormatInt16 = 3,
    pcmFormatInt32 = 4,
};

/// Bytes of one sample of one channel (0 for `otherFormat`).
std::uint32_t bytesPerSample(CommonFormat format);
/// "Float32", "Float64", "Int16", "Int32" or "Other".
std::string commonFormatName(CommonFormat format);

/// The layout of linear PCM as a plain record (sample rate, format
/// identifier, flags, packet and frame sizes, channels, bits per channel).
/// For non-interleaved audio, `bytesPerFrame` counts one channel's sample.
struct AudioStreamDescription {
    static constexpr std::uint32_t formatLinearPCM = 0x6C70636D;  // 'lpcm'

    static constexpr std::uint32_t flagIsFloat = 1u << 0;
    static constexpr std::uint32_t flagIsBigEndian = 1u << 1;
    static constexpr std::uint32_t flagIsSignedInteger = 1u << 2;
    static constexpr std::uint32_t flagIsPacked = 1u << 3;
    static constexpr std::uint32_t flagIsAlignedHigh = 1u << 4;
    static constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;

    double sampleRate = 0;
    std::uint32_t formatID = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    /// The native-endian, packed linear PCM description of a common format.
    static AudioStreamDescription linearPCM(CommonFormat format, double sampleRate,
                                            std::uint32_t channels, bool interleaved);

    bool operator==(const AudioStreamDescription&) const = default;
};

/// A PCM format: common sample format, rate, channel count and interleaving.
/// Only valid formats exist: a positive finite rate, at least one channel and
/// a sample format other than `otherFormat`.
class AudioFormat {
public:
    /// The largest channel count a format may have (a file read by
    /// `AudioFile` holds at most `AudioFile::maximumFileChannelCount`).
    static constexpr std::uint32_t maximumChannelCount = 1024;

    /// None for a rate that is not positive and finite, zero (or too many)
    /// channels or `otherFormat`.
    static std::optional<AudioFormat> make(CommonFormat format, double sampleRate,
                                           std::uint32_t channels, bool interleaved);
    /// From a stream description of native-endian packed linear PCM in one of
    /// the common formats; none for anything else.
    static std::optional<AudioFormat> fromStreamDescription(const AudioStreamDescription& description);
    /// 32-bit float, non-interleaved: the platform's standard processing format.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channels);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    CommonFormat commonFormat() const { return format_; }
    bool isInterleaved() const { return interleaved_; }
    /// 32-bit float and non-interleaved.
    bool isStandard() const;
    AudioStreamDescription streamDescription() const;

    /// The platform's text for the format, e.g.
    /// "<AudioFormat: 2 ch, 48000 Hz, Float32, deinterleaved>".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat format, double sampleRate, std::uint32_t channels, bool interleaved)
        : format_(format), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved) {}

    CommonFormat format_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
};

}  // namespace platform::audio
