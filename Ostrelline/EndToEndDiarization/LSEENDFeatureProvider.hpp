#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDInput.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"
#include "Ostrelline/EndToEndDiarization/LSEENDState.hpp"
#include "Ostrelline/EndToEndDiarization/StreamingChunkQueue.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/Foundation/AudioMelSpectrogram.hpp"

namespace ostrelline {

/// Turns a stream of samples into successive LS-EEND model inputs: audio at
/// the model's rate is queued, whole blocks become log-mel frames (base-10,
/// normalised by the running mean of every frame so far), and the frames go
/// out one model chunk at a time with their context and the decoder mask
/// window whose zeros mark the stream's warm-up frames. Its own mutex
/// guards every operation; the returned input is used after it is released,
/// and the caller must not emit, roll back or reset while a prediction on it
/// runs.
class LSEENDFeatureProvider {
public:
    /// A deep copy of the provider's stream: model state, queues, running mean, mask position.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;
    };

    /// The metadata is checked (`LSEENDMetadata::validate`); a snapshot, when
    /// given, supplies the stream and the state.
    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom = std::nullopt);
    LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
    LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

    /// Queues samples at `sampleRate` (absent: the model's rate; converted
    /// otherwise, an empty array queues nothing); `eagerPreprocessing` turns
    /// the queue into mel frames at once. Conversion errors change nothing.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    /// Reads a file (before taking the mutex) as mono at the model's rate,
    /// queues it and makes its mel frames; returns the samples read.
    std::int64_t enqueueAudioFile(const std::filesystem::path& url);
    /// End of stream: silence that lets every real frame leave the model,
    /// the last chunk completed with zeros; `flush` makes the mel frames now.
    void drainRightContextWithSilence(bool flush);
    /// The next chunk loaded into the one input object, or null when no
    /// complete mel chunk is queued. Valid until the next call.
    LSEENDInput* emitNextChunk();
    /// Complete mel chunks queued.
    std::int64_t readyChunks() const;

    Snapshot takeSnapshot() const;
    /// Restores the queues, mean and mask position; the model state too
    /// unless `keepingState`.
    void rollback(Snapshot snapshot, bool keepingState);
    /// A fresh stream: queues, mean and mask position back to the start, the
    /// state arrays zeroed in place.
    void reset();

    const LSEENDMetadata& metadata() const { return metadata_; }
    StreamingChunkQueue audioQueue() const;
    StreamingChunkQueue melQueue() const;
    std::vector<float> cmnMean() const;
    std::int64_t cmnCount() const;
    std::int64_t decoderMaskEnd() const;

    /// The float nearest 1 / ln 10.
    static constexpr float log10Scale = 0.43429446f;

private:
    void processAudioQueueLocked();

    const LSEENDMetadata metadata_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    mutable std::mutex lock_;
    /// `convDelay` zeros, then `chunkSize` ones.
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_ = 0;
};

}  // namespace ostrelline
