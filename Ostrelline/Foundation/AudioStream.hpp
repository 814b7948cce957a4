#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Task.hpp"

namespace ostrelline {

enum class AudioStreamChunkingStrategy {
    useFixedSkip,   // chunks from the front of the buffer, one every skip
    useMostRecent,  // each chunk is the most recent audio; older unread audio is dropped
};

enum class AudioStreamStartupStrategy {
    startSilent,       // as if one overlap of silence preceded the stream
    rampUpChunkSize,   // chunks of one skip, two skips, ... up to the full size
    waitForFullChunk,  // nothing until a full chunk has been written
};

/// Invalid stream parameters, or a write stamped with a time that is not a
/// finite number (no texts of their own).
class AudioStreamError : public platform::Error {
public:
    enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration, invalidTime };

    explicit AudioStreamError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    /// The platform's generic text: "The operation couldn’t be completed.
    /// (Ostrelline.AudioStreamError error N.)", N the case's position.
    std::string description() const override;

private:
    Kind kind_;
};

/// A thread-safe buffer that turns audio written in blocks of any size
/// (optionally stamped with their time) into chunks of `chunkDuration`
/// seconds starting every `chunkSkip` seconds, each with the time of its
/// first sample. Chunks are pulled with `readChunkIfAvailable()` or pushed
/// to a bound callback on the writing thread, after the stream's lock is
/// released (so a callback may call back into the stream).
class AudioStream {
public:
    using Callback = std::function<void(const std::vector<float>& chunk, double chunkStartTime)>;
    using AsyncCallback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };

    /// chunkSkip defaults to chunkDuration; the buffer capacity to
    /// chunkSkip + chunkDuration. Throws `AudioStreamError`.
    explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                         double streamStartTime = 0.0,
                         AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                         AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                         double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);

    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    /// Binds a consumer of every completed chunk (it may throw: the write
    /// that called it fails with that error).
    void bind(Callback callback);
    /// The same for a consumer taking another collection of floats.
    template <typename Collection>
    void bind(std::function<void(Collection, double)> consumer) {
        bind(Callback([consumer = std::move(consumer)](const std::vector<float>& chunk, double start) {
            consumer(Collection(chunk.begin(), chunk.end()), start);
        }));
    }
    /// Each chunk goes to a new detached task at `priority`; writes do not wait.
    void bind(platform::TaskPriority priority, AsyncCallback consumer);
    template <typename Collection>
    void bind(platform::TaskPriority priority, std::function<void(Collection, double)> consumer) {
        bind(priority, AsyncCallback([consumer = std::move(consumer)](std::vector<float> chunk, double start) {
                 consumer(Collection(chunk.begin(), chunk.end()), start);
             }));
    }
    void unbind();

    /// Mono samples at `sampleRate`; `atTime` is when the block ends, in
    /// seconds on the stream's clock. An empty block does nothing; a NaN or
    /// infinite `atTime` fails with `AudioStreamError::Kind::invalidTime`
    /// and leaves the stream unchanged.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    /// Converted to mono at `sampleRate` first; a conversion failure
    /// (`AudioConverterError`) leaves the stream unchanged.
    void write(const platform::audio::AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::audio::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    /// The next chunk, if one is complete (tested and taken in one step).
    std::optional<Chunk> readChunkIfAvailable();
    /// The body's result for the next chunk as the collection the body takes.
    template <typename Collection, typename Body>
    auto withChunkIfAvailable(Body body) -> std::optional<decltype(body(std::declval<Collection>(), 0.0))> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return body(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime);
    }

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

private:
    void writeSamples(std::span<const float> samples, std::optional<double> atTime);
    void deliverChunks();
    // The bodies below run with the lock held.
    void appendUnlocked(const float* samples, std::int64_t count, std::int64_t cap, std::int64_t target);
    void forgetOldestUnlocked(std::int64_t count);
    std::int64_t shiftTargetUnlocked() const;
    std::optional<Chunk> takeChunkUnlocked();

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex mutex_;  // readers: tests and callback reads; writers: every change
    std::int64_t writeIndex_ = 0;      // valid samples; −k: the next k incoming samples are discarded
    Callback callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;
    AudioConverter converter_;
};

}  // namespace ostrelline
