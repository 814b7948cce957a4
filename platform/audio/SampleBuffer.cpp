// Media sample buffers of captured audio: format description, sample count and PCM bytes.
#include "platform/audio/SampleBuffer.hpp"

#include <cstring>

namespace platform::audio {

SampleBuffer::SampleBuffer(std::optional<AudioFormatDescription> formatDescription, std::int64_t numSamples,
                           std::vector<std::byte> data)
    : formatDescription_(std::move(formatDescription)), numSamples_(numSamples), data_(std::move(data)) {}

// Appends the buffers in list order, taking dataByteSize bytes from each. The alignment padding
// between channels is thereby dropped, and the planes lie back to back as
// copyPCMDataIntoAudioBufferList expects.
SampleBuffer SampleBuffer::fromPCMBuffer(const AudioPCMBuffer& buffer) {
    const AudioFormat& format = buffer.format();
    std::vector<std::byte> data;
    for (const AudioBuffer& b : buffer.audioBufferList().buffers) {
        const auto* bytes = static_cast<const std::byte*>(b.data);
        if (bytes) data.insert(data.end(), bytes, bytes + b.dataByteSize);
    }
    return SampleBuffer(AudioFormatDescription{format.streamDescription()}, buffer.frameLength(), std::move(data));
}

const AudioFormatDescription* SampleBuffer::formatDescription() const {
    return formatDescription_ ? &*formatDescription_ : nullptr;
}

// All checks run before the first write, which is what keeps the list untouched on failure.
OSStatus SampleBuffer::copyPCMDataIntoAudioBufferList(std::int64_t frameOffset, std::int64_t numFrames,
                                                      AudioBufferList& bufferList) const {
    if (!formatDescription_ || !formatDescription_->streamDescription) return status::sampleBufferInvalidMediaFormat;
    const AudioStreamDescription& d = *formatDescription_->streamDescription;
    if (d.formatID != AudioStreamDescription::formatLinearPCM || d.bytesPerFrame == 0 || d.channelsPerFrame == 0)
        return status::sampleBufferInvalidMediaFormat;
    // Subtracting avoids the overflow that frameOffset + numFrames could have. The offset is
    // checked first, so the difference is not negative. An offset equal to numSamples_ passes with
    // zero frames.
    if (frameOffset < 0 || numFrames < 0 || numSamples_ < 0 || frameOffset > numSamples_ ||
        numFrames > numSamples_ - frameOffset)
        return status::sampleBufferSampleIndexOutOfRange;

    const bool interleaved = (d.formatFlags & AudioStreamDescription::flagIsNonInterleaved) == 0;
    const std::size_t planes = interleaved ? 1 : d.channelsPerFrame;
    const std::uint32_t channelsPerPlane = interleaved ? d.channelsPerFrame : 1;
    if (bufferList.buffers.size() != planes) return status::paramErr;

    const auto frameBytes = static_cast<std::uint64_t>(d.bytesPerFrame);
    // In non-interleaved audio bytesPerFrame counts one channel only. For 480 stereo float32
    // frames that gives two planes of 480 × 4 = 1920 bytes; interleaved, it is one plane of 480 ×
    // 8 = 3840.
    const std::uint64_t planeBytes = static_cast<std::uint64_t>(numSamples_) * frameBytes;
    if (planeBytes * planes > data_.size()) return status::sampleBufferInvalidSampleData;
    const std::uint64_t copyBytes = static_cast<std::uint64_t>(numFrames) * frameBytes;
    for (const AudioBuffer& b : bufferList.buffers) {
        if (b.numberChannels != channelsPerPlane) return status::paramErr;
        // On entry dataByteSize is the room available, on success the bytes written. A list reused
        // for a longer copy needs its sizes set again first. A null pointer is accepted only when
        // nothing is to be copied.
        if (b.dataByteSize < copyBytes || (copyBytes > 0 && b.data == nullptr))
            return status::sampleBufferArrayTooSmall;
    }
    for (std::size_t p = 0; p < planes; ++p) {
        AudioBuffer& b = bufferList.buffers[p];
        // Skipped for zero bytes, since b.data may then be null, which memcpy does not allow.
        if (copyBytes > 0)
            std::memcpy(b.data, data_.data() + p * planeBytes + static_cast<std::uint64_t>(frameOffset) * frameBytes,
                        copyBytes);
        b.dataByteSize = static_cast<std::uint32_t>(copyBytes);
    }
    return status::noErr;
}

}  // namespace platform::audio
