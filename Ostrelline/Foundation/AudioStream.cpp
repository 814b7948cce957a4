// The buffer that cuts audio written in blocks into timed chunks.
#include "Ostrelline/Foundation/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

std::string AudioStreamError::description() const {
    return "The operation couldn\xE2\x80\x99t be completed. (Ostrelline.AudioStreamError error " +
           std::to_string(static_cast<int>(kind_)) + ".)";
}

namespace {

// Rounds to the nearest integer, halves away from zero.
std::int64_t rounded(double value) { return static_cast<std::int64_t>(std::llround(value)); }

std::int64_t validatedSize(double seconds, double rate) { return rounded(seconds * rate); }

// Sample positions on the stream's clock are kept within ±2^62, so that the
// gap between two of them, plus a block length, never overflows; a time
// beyond that (about 9 million years at 16 kHz) saturates.
constexpr double positionLimit = 4611686018427387904.0;  // 2^62

// Clamped before rounding because the result of llround is unspecified for values outside the
// integer range. Times before zero are valid: -0.2 s at 16000 Hz is -3200.
std::int64_t samplePosition(double seconds, double rate) {
    return rounded(std::clamp(seconds * rate, -positionLimit, positionLimit));
}

}  // namespace

// With a 2 s chunk, a 1 s skip and 16000 Hz, chunkSize_ is 32000, skipSize_ 16000 and the default
// capacity 48000. Members are initialised in declaration order, so converter_, the last, can check
// sizes that are already set.
AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(validatedSize(chunkDuration, sampleRate)),
      skipSize_(validatedSize(chunkSkip_, sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_([&] {
          // Checked before the converter is made, in the documented order.
          if (!(chunkSize_ >= 1)) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
          if (!(skipSize_ >= 1)) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
          if (chunkSize_ < skipSize_) throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
          const std::int64_t capacity =
              rounded(bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration) * sampleRate);
          // A chunk must fit in the buffer, or the write index could never reach its size.
          if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
          return AudioConverter(sampleRate, false);
      }()) {
    buffer_.assign(static_cast<std::size_t>(rounded(bufferCapacitySeconds.value_or(chunkSkip_ + chunkDuration) * sampleRate)),
                   0.0f);
    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        // The zeros already in the buffer count as written audio. With a 2 s chunk and a 1 s skip
        // at 16000 Hz, 16000 zeros precede the stream, the buffer starts 1 s early, and the first
        // 16000 real samples complete a chunk.
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        writeIndex_ = 0;
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        writeIndex_ = 0;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

void AudioStream::bind(Callback callback) {
    std::unique_lock lock(mutex_);
    callback_ = std::move(callback);
}

void AudioStream::bind(platform::TaskPriority priority, AsyncCallback consumer) {
    bind(Callback([priority, consumer = std::move(consumer)](const std::vector<float>& chunk, double start) {
        // The chunk is captured by copy because the reference is to a local of deliverChunks(),
        // which is gone soon after the callback returns.
        platform::detachTask(priority, [consumer, chunk, start] { consumer(chunk, start); });
    }));
}

void AudioStream::unbind() {
    std::unique_lock lock(mutex_);
    callback_ = nullptr;
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(mutex_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) { writeSamples(samples, atTime); }

void AudioStream::write(const platform::audio::AudioPCMBuffer& buffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    writeSamples(samples, atTime);
}

void AudioStream::write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
    writeSamples(samples, atTime);
}

// With 16000 samples held from time 0 at 16000 Hz, a block of 8000 stamped 2.0 s must end at
// sample 32000, so 8000 zeros go in first. Stamped 1.25 s it ends at 20000: the gap is -4000, the
// index steps back to 12000 and the block replaces the last 4000 samples.
void AudioStream::writeSamples(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    if (atTime && !std::isfinite(*atTime)) throw AudioStreamError(AudioStreamError::Kind::invalidTime);
    const auto n = static_cast<std::int64_t>(samples.size());
    {
        std::unique_lock lock(mutex_);
        const auto capacity = static_cast<std::int64_t>(buffer_.size());
        if (atTime) {
            // The block ends at sample T of the stream; fill a gap with
            // silence, or move back over audio the block replaces.
            const std::int64_t end = samplePosition(*atTime, sampleRate_);
            const std::int64_t current =
                platform::saturatingAdd(samplePosition(bufferStartTime_, sampleRate_), writeIndex_);
            const std::int64_t gap = std::clamp(platform::saturatingSubtract(end, platform::saturatingAdd(current, n)),
                                                -static_cast<std::int64_t>(positionLimit),
                                                static_cast<std::int64_t>(positionLimit));
            if (gap >= 1) {
                // Cap and target are lowered by n so that the silence leaves room for the block
                // that follows, and old audio is dropped for both at once.
                appendUnlocked(nullptr, gap, capacity - n, shiftTargetUnlocked() - n);
            } else if (gap < 0) {
                writeIndex_ += gap;
                if (writeIndex_ < 0) {
                    // The block starts before the buffer does. An index of 1000 and a gap of -4000
                    // give -3000, so the start time moves back 0.1875 s at 16000 Hz before the
                    // index is reset to 0.
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        appendUnlocked(samples.data(), n, capacity, shiftTargetUnlocked());
    }
    deliverChunks();
}

// One write can complete several chunks, so this loops until none is left. A callback that throws
// ends the loop after its own chunk has been taken; later chunks stay buffered.
void AudioStream::deliverChunks() {
    Callback callback;
    {
        std::shared_lock lock(mutex_);
        callback = callback_;
    }
    while (callback) {
        std::optional<Chunk> chunk;
        {
            std::unique_lock lock(mutex_);
            chunk = takeChunkUnlocked();
        }
        if (!chunk) return;
        callback(chunk->chunk, chunk->chunkStartTime);  // outside the lock; its failure ends the write
        // Read again so that a bind or unbind made during the callback applies to the next chunk.
        std::shared_lock lock(mutex_);
        callback = callback_;
    }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    std::unique_lock lock(mutex_);
    return takeChunkUnlocked();
}

// On overflow useMostRecent keeps just one chunk's worth, while useFixedSkip keeps the buffer full
// to preserve as much unread audio as fits.
std::int64_t AudioStream::shiftTargetUnlocked() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                            : static_cast<std::int64_t>(buffer_.size());
}

// Adds `count` samples (zeros for null), keeping the write index at most
// `cap`: on overflow the oldest audio goes so that the index ends at `target`.
void AudioStream::appendUnlocked(const float* samples, std::int64_t count, std::int64_t cap, std::int64_t target) {
    std::int64_t end = writeIndex_ + count;
    if (end > cap) {
        forgetOldestUnlocked(end - target);
        end = target;
    }
    if (end < 1) {
        writeIndex_ = end;  // all of it falls before the buffer start
        return;
    }
    std::int64_t added = count;
    if (writeIndex_ < 0) {
        // Reached when a block exceeds the space: for 60000 samples into an empty buffer of 48000
        // under useFixedSkip, forgetting 12000 sets the index to -12000, so 48000 are added,
        // copied from sample 12000 on.
        added = count + writeIndex_;  // the first −writeIndex samples are discarded
        writeIndex_ = 0;
    }
    float* destination = buffer_.data() + writeIndex_;
    if (samples) {
        std::memcpy(destination, samples + (count - added), static_cast<std::size_t>(added) * sizeof(float));
    } else {
        std::fill(destination, destination + added, 0.0f);
    }
    writeIndex_ += added;
}

// Nothing is moved when count reaches or passes the index. A negative index then records how many
// incoming samples to discard, while the start time still advances by the full count.
void AudioStream::forgetOldestUnlocked(std::int64_t count) {
    if (count < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkUnlocked() {
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    const std::int64_t size = temporaryChunkSize_;
    const std::int64_t start = chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? 0 : writeIndex_ - size;
    Chunk chunk{std::vector<float>(buffer_.begin() + start, buffer_.begin() + start + size),
                bufferStartTime_ + static_cast<double>(start) / sampleRate_};
    // A full chunk leaves the overlap, chunkSize_ - skipSize_, at the front for the next one. With
    // sizes 32000 and 16000, useFixedSkip drops 16000 samples; useMostRecent with 40000 held
    // returns samples 8000 to 39999 and drops 24000.
    if (size == chunkSize_) {
        forgetOldestUnlocked(chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip
                                 ? skipSize_
                                 : writeIndex_ - (chunkSize_ - skipSize_));
    } else {
        // Ramp-up drops nothing here, so with useFixedSkip the next chunk starts at the same
        // sample and is longer: 16000 samples, then 32000.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return chunk;
}

}  // namespace ostrelline
