// PCM audio formats and their stream descriptions.
#include "platform/audio/AudioFormat.hpp"

#include <cmath>
#include <cstdio>

namespace platform::audio {

// Builds PCM formats, checks them, and turns them into stream descriptions and back. A format
// comes from make, which the standard and description routes also go through, so its checks on
// rate, channels and sample type apply to all three. Byte sizes in both directions rest on the
// sample size given here, so a new sample type has to be added to this switch, to the name table
// and to the bit-depth tests in fromStreamDescription together.
std::uint32_t bytesPerSample(CommonFormat format) {
    switch (format) {
    case CommonFormat::pcmFormatFloat32: return 4;
    case CommonFormat::pcmFormatFloat64: return 8;
    case CommonFormat::pcmFormatInt16: return 2;
    case CommonFormat::pcmFormatInt32: return 4;
    case CommonFormat::otherFormat: break;
    }
    return 0;
}

std::string commonFormatName(CommonFormat format) {
    switch (format) {
    case CommonFormat::pcmFormatFloat32: return "Float32";
    case CommonFormat::pcmFormatFloat64: return "Float64";
    case CommonFormat::pcmFormatInt16: return "Int16";
    case CommonFormat::pcmFormatInt32: return "Int32";
    case CommonFormat::otherFormat: break;
    }
    return "Other";
}

// Does no checking of its own. Interleaved stereo Int16 gives 2 * 2 = 4 bytes a frame, the
// non-interleaved form 2, and both give 16 bits a channel.
AudioStreamDescription AudioStreamDescription::linearPCM(CommonFormat format, double sampleRate,
                                                         std::uint32_t channels, bool interleaved) {
    AudioStreamDescription d;
    d.sampleRate = sampleRate;
    d.formatID = formatLinearPCM;
    const bool isFloat = format == CommonFormat::pcmFormatFloat32 || format == CommonFormat::pcmFormatFloat64;
    d.formatFlags = (isFloat ? flagIsFloat : flagIsSignedInteger) | flagIsPacked |
                    (interleaved ? 0u : flagIsNonInterleaved);
    const std::uint32_t sampleBytes = bytesPerSample(format);
    d.bytesPerFrame = interleaved ? sampleBytes * channels : sampleBytes;
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
    d.channelsPerFrame = channels;
    d.bitsPerChannel = sampleBytes * 8;
    return d;
}

std::optional<AudioFormat> AudioFormat::make(CommonFormat format, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
    if (format == CommonFormat::otherFormat) return std::nullopt;
    // NaN compares false with everything, so the test against zero alone would let it through;
    // isfinite stops it and infinity.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channels == 0 || channels > maximumChannelCount) return std::nullopt;
    // One channel has no interleaving: such formats compare equal either way.
    return AudioFormat(format, sampleRate, channels, channels > 1 && interleaved);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const AudioStreamDescription& d) {
    if (d.formatID != AudioStreamDescription::formatLinearPCM) return std::nullopt;
    if (d.formatFlags & AudioStreamDescription::flagIsBigEndian) return std::nullopt;
    const bool isFloat = (d.formatFlags & AudioStreamDescription::flagIsFloat) != 0;
    const bool isSigned = (d.formatFlags & AudioStreamDescription::flagIsSignedInteger) != 0;
    CommonFormat format = CommonFormat::otherFormat;
    if (isFloat && d.bitsPerChannel == 32) format = CommonFormat::pcmFormatFloat32;
    else if (isFloat && d.bitsPerChannel == 64) format = CommonFormat::pcmFormatFloat64;
    else if (!isFloat && isSigned && d.bitsPerChannel == 16) format = CommonFormat::pcmFormatInt16;
    else if (!isFloat && isSigned && d.bitsPerChannel == 32) format = CommonFormat::pcmFormatInt32;
    // Reached by depths and kinds with no common format, such as 24-bit integers or unsigned
    // 16-bit samples.
    if (format == CommonFormat::otherFormat) return std::nullopt;
    const bool interleaved = (d.formatFlags & AudioStreamDescription::flagIsNonInterleaved) == 0;
    // make drops the interleaved flag for one channel, but the local flag can still be used for
    // the size check below, as one sample times one channel gives the same frame size either way.
    auto result = make(format, d.sampleRate, d.channelsPerFrame, interleaved);
    if (!result) return std::nullopt;
    // The sizes must describe packed samples of that format.
    const std::uint64_t sampleBytes = bytesPerSample(format);
    const std::uint64_t frameBytes = interleaved ? sampleBytes * d.channelsPerFrame : sampleBytes;
    // Padded samples are caught here by their size, not by the packed flag: stereo Float32 must
    // state 8 bytes a frame when interleaved and 4 when not.
    if (d.bytesPerFrame != frameBytes) return std::nullopt;
    if (d.framesPerPacket != 1 || d.bytesPerPacket != d.bytesPerFrame) return std::nullopt;
    return result;
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channels) {
    return make(CommonFormat::pcmFormatFloat32, sampleRate, channels, false);
}

bool AudioFormat::isStandard() const {
    return format_ == CommonFormat::pcmFormatFloat32 && !interleaved_;
}

// A mono format is described as non-interleaved even if it was made from an interleaved
// description, because make normalised it.
AudioStreamDescription AudioFormat::streamDescription() const {
    return AudioStreamDescription::linearPCM(format_, sampleRate_, channels_, interleaved_);
}

std::string AudioFormat::description() const {
    char rate[64];
    // Ten significant digits without trailing zeros: 48000 prints as 48000 and 22050.5 keeps its
    // fraction.
    std::snprintf(rate, sizeof rate, "%.10g", sampleRate_);
    return "<AudioFormat: " + std::to_string(channels_) + " ch, " + rate + " Hz, " + commonFormatName(format_) +
           (interleaved_ ? ", interleaved>" : ", deinterleaved>");
}

}  // namespace platform::audio
