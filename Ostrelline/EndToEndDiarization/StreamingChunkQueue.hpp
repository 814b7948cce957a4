#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ostrelline {

/// A queue of frames of `stride` floats that hands out chunks with context:
/// a chunk is the `paddedChunkFloats` floats from the read position, and
/// taking it advances by `chunkFloats` only, so consecutive chunks overlap by
/// their context. A new or reset queue starts with `leftContextFloats` zeros.
/// The right context may be negative as long as the whole context is not.
/// Consumed floats are removed only when an append would otherwise grow the
/// buffer. A plain value.
struct StreamingChunkQueue {
    std::int64_t stride = 1;
    std::int64_t contextFloats = 0;
    std::int64_t chunkFloats = 0;
    std::int64_t paddedChunkFloats = 0;
    std::int64_t leftContextFloats = 0;
    std::int64_t head = 0;
    std::vector<float> buffer;

    /// Lengths in frames; room for two padded chunks is reserved.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    /// `count` copies of `value`.
    void append(std::int64_t count, float value);
    /// The next chunk with its context; nothing (and no change) when fewer
    /// floats than a padded chunk are unread. Valid until the next change.
    std::optional<std::span<const float>> popNextChunk();
    /// Every complete chunk at once, with the context of the last one.
    std::optional<std::span<const float>> popAllChunks();

    std::int64_t readyChunks() const;
    std::int64_t unreadFloats() const { return static_cast<std::int64_t>(buffer.size()) - head; }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats; }
    bool isEmpty() const { return buffer.empty(); }
    /// Back to the new state, keeping the capacity.
    void reset();

private:
    void makeRoom(std::size_t more);
};

}  // namespace ostrelline
