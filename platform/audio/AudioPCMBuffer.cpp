// PCM buffers of every sample format, interleaved or not, and their buffer lists.
#include "platform/audio/AudioPCMBuffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/foundation/Precondition.hpp"

namespace platform::audio {

namespace {
// Every channel starts at a multiple of this many bytes from the storage.
constexpr std::size_t storageAlignment = 64;
}

// The constructor takes the storage from std::calloc, so it has to go back through std::free; the
// default delete[] would not match.
void AudioPCMBuffer::StorageFree::operator()(std::byte* p) const { std::free(p); }

// The constructor reports failure by throwing: std::length_error for a size out of range,
// std::bad_alloc when memory runs out. Both become an empty optional here, and other exceptions
// pass through.
std::optional<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    try {
        return AudioPCMBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::uint32_t capacity)
    : format_(format), frameCapacity_(capacity) {
    const std::size_t channels = format.channelCount();
    const std::size_t sampleBytes = bytesPerSample(format.commonFormat());
    const std::size_t buffers = format.isInterleaved() ? 1 : channels;
    const std::size_t perFrame = format.isInterleaved() ? channels * sampleBytes : sampleBytes;
    // Each buffer is padded to the alignment so that every channel starts aligned.
    const std::size_t maxBytes = std::numeric_limits<std::uint32_t>::max();
    // The buffer list holds byte sizes in 32 bits, so one buffer's full capacity must fit there.
    // Interleaved stereo float32 takes 8 bytes a frame, which allows at most 4294967295 / 8 =
    // 536870911 frames. Dividing keeps the test itself from overflowing.
    if (capacity > maxBytes / perFrame) throw std::length_error("audio buffer too large");
    const std::size_t bytes = capacity * perFrame;
    bufferBytes_ = bytes;
    // Rounds up to a multiple of 64: 100 mono float32 frames are 400 bytes, padded to 448. The
    // copy constructor and bindPointers repeat this formula, so the three must change together.
    const std::size_t padded = (bytes + storageAlignment - 1) / storageAlignment * storageAlignment;
    if (buffers != 0 && padded > std::numeric_limits<std::size_t>::max() / buffers)
        throw std::length_error("audio buffer too large");
    // Never empty, so that a buffer of capacity 0 still has channel data.
    const std::size_t total = std::max(padded * buffers, storageAlignment);
    // calloc: large zeroed blocks come straight from the system, untouched.
    storage_.reset(static_cast<std::byte*>(std::calloc(total, 1)));
    if (!storage_) throw std::bad_alloc();
    list_.buffers.resize(buffers);
    for (std::size_t b = 0; b < buffers; ++b) {
        list_.buffers[b].numberChannels = format.isInterleaved() ? static_cast<std::uint32_t>(channels) : 1;
        list_.buffers[b].dataByteSize = 0;
    }
    // Comes last because it reads bufferBytes_, storage_ and the size of the buffer list.
    bindPointers();
}

// Delegates to the allocating constructor, so the copy's pointers already refer to its own
// storage. The whole padded capacity is copied, not just the valid frames. Failure to allocate
// throws here, unlike in make.
AudioPCMBuffer::AudioPCMBuffer(const AudioPCMBuffer& other)
    : AudioPCMBuffer(other.format_, other.frameCapacity_) {
    const std::size_t padded = (bufferBytes_ + storageAlignment - 1) / storageAlignment * storageAlignment;
    if (other.storage_) std::memcpy(storage_.get(), other.storage_.get(), padded * list_.buffers.size());
    setFrameLength(other.frameLength_);
    // Repeated after setFrameLength, because a caller may have set other byte sizes through
    // mutableAudioBufferList, and the copy keeps those.
    for (std::size_t b = 0; b < list_.buffers.size(); ++b)
        list_.buffers[b].dataByteSize = other.list_.buffers[b].dataByteSize;
}

AudioPCMBuffer& AudioPCMBuffer::operator=(const AudioPCMBuffer& other) {
    // The full copy is made before anything is replaced, so a failed allocation leaves this buffer
    // as it was. Moving the temporary in keeps its channel pointers valid, since the heap block
    // changes owner but not address.
    if (this != &other) *this = AudioPCMBuffer(other);
    return *this;
}

// Derives every pointer from storage_. For 100 stereo int16 frames, channel 1 starts 2 bytes in
// when interleaved; otherwise it starts 256 bytes in, its 200-byte plane being padded to 256.
void AudioPCMBuffer::bindPointers() {
    const std::size_t channels = format_.channelCount();
    const std::size_t sampleBytes = bytesPerSample(format_.commonFormat());
    const std::size_t padded = (bufferBytes_ + storageAlignment - 1) / storageAlignment * storageAlignment;
    std::vector<std::byte*> starts(channels, nullptr);
    for (std::size_t b = 0; b < list_.buffers.size(); ++b) list_.buffers[b].data = storage_.get() + b * padded;
    for (std::size_t c = 0; c < channels; ++c) {
        starts[c] = format_.isInterleaved() ? storage_.get() + c * sampleBytes : storage_.get() + c * padded;
    }
    auto fill = [&](auto& pointers) {
        using Pointer = typename std::remove_reference_t<decltype(pointers)>::value_type;
        pointers.clear();
        for (std::byte* start : starts) pointers.push_back(reinterpret_cast<Pointer>(start));
    };
    float32_.clear();
    float64_.clear();
    int16_.clear();
    int32_.clear();
    // With otherFormat all four vectors stay empty, so each typed accessor returns null.
    switch (format_.commonFormat()) {
    case CommonFormat::pcmFormatFloat32: fill(float32_); break;
    case CommonFormat::pcmFormatFloat64: fill(float64_); break;
    case CommonFormat::pcmFormatInt16: fill(int16_); break;
    case CommonFormat::pcmFormatInt32: fill(int32_); break;
    case CommonFormat::otherFormat: break;
    }
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frames) {
    VELMORA_PRECONDITION(frames <= frameCapacity_, "frame length exceeds the buffer's capacity");
    frameLength_ = frames;
    const std::size_t sampleBytes = bytesPerSample(format_.commonFormat());
    const std::size_t perFrame = format_.isInterleaved() ? format_.channelCount() * sampleBytes : sampleBytes;
    // The cast loses nothing: frames is at most the capacity, whose byte count the constructor
    // limited to 32 bits. Sizes set through mutableAudioBufferList are overwritten.
    for (auto& buffer : list_.buffers) buffer.dataByteSize = static_cast<std::uint32_t>(frames * perFrame);
}

std::uint32_t AudioPCMBuffer::stride() const {
    return format_.isInterleaved() ? format_.channelCount() : 1;
}

namespace {
template <typename T>
T* const* dataOrNull(const std::vector<T*>& pointers) {
    // Tested explicitly because data() of an empty vector need not be null, while callers use null
    // to tell that the format has another sample type.
    return pointers.empty() ? nullptr : pointers.data();
}
}  // namespace

float* const* AudioPCMBuffer::floatChannelData() { return dataOrNull(float32_); }
const float* const* AudioPCMBuffer::floatChannelData() const { return dataOrNull(float32_); }
double* const* AudioPCMBuffer::float64ChannelData() { return dataOrNull(float64_); }
const double* const* AudioPCMBuffer::float64ChannelData() const { return dataOrNull(float64_); }
std::int16_t* const* AudioPCMBuffer::int16ChannelData() { return dataOrNull(int16_); }
const std::int16_t* const* AudioPCMBuffer::int16ChannelData() const { return dataOrNull(int16_); }
std::int32_t* const* AudioPCMBuffer::int32ChannelData() { return dataOrNull(int32_); }
const std::int32_t* const* AudioPCMBuffer::int32ChannelData() const { return dataOrNull(int32_); }

}  // namespace platform::audio
