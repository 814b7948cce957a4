#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"

// Media sample buffers: the stand-in for the platform's sample buffer of
// captured audio (a format description, a sample count and the PCM bytes).
namespace platform::audio {

using OSStatus = std::int32_t;

/// Status codes of the sample-buffer operations, as the platform numbers them.
namespace status {
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus paramErr = -50;
inline constexpr OSStatus sampleBufferAllocationFailed = -12730;
inline constexpr OSStatus sampleBufferRequiredParameterMissing = -12731;
inline constexpr OSStatus sampleBufferSampleIndexOutOfRange = -12734;
inline constexpr OSStatus sampleBufferArrayTooSmall = -12737;
inline constexpr OSStatus sampleBufferInvalidSampleData = -12742;
inline constexpr OSStatus sampleBufferInvalidMediaFormat = -12743;
}  // namespace status

/// The format description of audio samples; the stream description is
/// absent for media that is not audio.
struct AudioFormatDescription {
    std::optional<AudioStreamDescription> streamDescription;
};

/// Audio samples as a capture device delivers them. The data is laid out as
/// the stream description says: interleaved frames one after another, or for
/// non-interleaved audio one plane of `numSamples` samples per channel.
class SampleBuffer {
public:
    SampleBuffer(std::optional<AudioFormatDescription> formatDescription, std::int64_t numSamples,
                 std::vector<std::byte> data);

    /// A sample buffer holding a copy of the valid frames of a PCM buffer.
    static SampleBuffer fromPCMBuffer(const AudioPCMBuffer& buffer);

    /// None when the buffer carries no format description.
    const AudioFormatDescription* formatDescription() const;
    /// The number of frames.
    std::int64_t numSamples() const { return numSamples_; }
    const std::vector<std::byte>& data() const { return data_; }

    /// Copies frames [frameOffset, frameOffset + numFrames) into `bufferList`,
    /// which must have the layout of the stream description with room for
    /// the frames in every buffer; sets each buffer's byte size to the bytes
    /// copied. Returns `status::noErr` or the failure's status; on failure
    /// nothing is written.
    OSStatus copyPCMDataIntoAudioBufferList(std::int64_t frameOffset, std::int64_t numFrames,
                                            AudioBufferList& bufferList) const;

private:
    std::optional<AudioFormatDescription> formatDescription_;
    std::int64_t numSamples_;
    std::vector<std::byte> data_;
};

}  // namespace platform::audio
