#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.hpp"

namespace platform::audio {

/// One buffer of an audio buffer list: its channels (interleaved within it),
/// the byte count of valid data and where the data is.
struct AudioBuffer {
    std::uint32_t numberChannels = 0;
    std::uint32_t dataByteSize = 0;
    void* data = nullptr;
};

/// The buffers of some audio: one per channel for non-interleaved formats,
/// one holding all channels for interleaved formats.
struct AudioBufferList {
    std::vector<AudioBuffer> buffers;
};

/// PCM audio in memory in one `AudioFormat`: room for `frameCapacity` frames,
/// of which the first `frameLength` are valid. Copies are deep; the storage is
/// zero-filled at creation.
class AudioPCMBuffer {
public:
    /// None when the storage cannot be allocated.
    static std::optional<AudioPCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    AudioPCMBuffer(const AudioPCMBuffer& other);
    AudioPCMBuffer& operator=(const AudioPCMBuffer& other);
    AudioPCMBuffer(AudioPCMBuffer&& other) noexcept = default;
    AudioPCMBuffer& operator=(AudioPCMBuffer&& other) noexcept = default;
    ~AudioPCMBuffer() = default;

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    /// Sets the number of valid frames (at most the capacity) and the byte
    /// sizes of the buffer list to match.
    void setFrameLength(std::uint32_t frames);

    /// Distance in samples between one frame and the next within a channel's
    /// data: the channel count when interleaved, else 1.
    std::uint32_t stride() const;

    /// Per-channel data pointers when the format has that sample type, else
    /// null. Sample i of channel c is `data[c][i * stride()]` in either
    /// layout (for interleaved formats all pointers point into one buffer).
    float* const* floatChannelData();
    const float* const* floatChannelData() const;
    double* const* float64ChannelData();
    const double* const* float64ChannelData() const;
    std::int16_t* const* int16ChannelData();
    const std::int16_t* const* int16ChannelData() const;
    std::int32_t* const* int32ChannelData();
    const std::int32_t* const* int32ChannelData() const;

    const AudioBufferList& audioBufferList() const { return list_; }
    AudioBufferList& mutableAudioBufferList() { return list_; }

private:
    struct StorageFree {
        void operator()(std::byte* p) const;
    };

    AudioPCMBuffer(const AudioFormat& format, std::uint32_t capacity);
    void bindPointers();

    AudioFormat format_;
    std::uint32_t frameCapacity_ = 0;
    std::uint32_t frameLength_ = 0;
    std::size_t bufferBytes_ = 0;  // capacity bytes of each buffer of the list
    std::unique_ptr<std::byte[], StorageFree> storage_;
    // Channel c's first sample; interleaved channels start one sample apart.
    // Only the vector of the format's sample type is filled.
    std::vector<float*> float32_;
    std::vector<double*> float64_;
    std::vector<std::int16_t*> int16_;
    std::vector<std::int32_t*> int32_;
    AudioBufferList list_;
};

}  // namespace platform::audio
