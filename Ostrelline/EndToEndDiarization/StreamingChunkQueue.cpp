// The float queue that cuts chunks with overlapping context.
#include "Ostrelline/EndToEndDiarization/StreamingChunkQueue.hpp"

#include <algorithm>

namespace ostrelline {

// Cuts a stream of floats into overlapping chunks, using one flat buffer and a read offset, head.
// Appends add at the end; pops return views into the buffer and move head past the chunk part
// only, so the context floats are read again by the next pop. Consumed floats stay in front of
// head until an append needs their space.
StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride(stride),
      contextFloats((leftContextLength + rightContextLength) * stride),
      chunkFloats(chunkLength * stride),
      paddedChunkFloats(chunkLength * stride + (leftContextLength + rightContextLength) * stride),
      leftContextFloats(leftContextLength * stride) {
    buffer.reserve(static_cast<std::size_t>(std::max<std::int64_t>(2 * paddedChunkFloats, leftContextFloats)));
    buffer.assign(static_cast<std::size_t>(leftContextFloats), 0.0f);
}

// Compaction waits until the insert would exceed the capacity, so most of the time nothing is
// moved. If the freed space is still too small, the insert that follows reallocates.
void StreamingChunkQueue::makeRoom(std::size_t more) {
    if (buffer.capacity() >= buffer.size() + more || head == 0) return;
    buffer.erase(buffer.begin(), buffer.begin() + head);
    head = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer.insert(buffer.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(std::int64_t count, float value) {
    // A negative count would turn into a huge size in the cast below.
    if (count <= 0) return;
    makeRoom(static_cast<std::size_t>(count));
    buffer.insert(buffer.end(), static_cast<std::size_t>(count), value);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (chunkFloats < 1 || unreadFloats() < paddedChunkFloats) return std::nullopt;
    const std::span<const float> chunk(buffer.data() + head, static_cast<std::size_t>(paddedChunkFloats));
    // With a chunk of 4 floats and 1 float of context on each side, 6 floats are returned but head
    // moves by 4, leaving 2 to be read again.
    head += chunkFloats;
    return chunk;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (paddedChunkFloats < 1 || chunkFloats < 1 || unreadFloats() < paddedChunkFloats) return std::nullopt;
    // The check above makes n at least 1. With chunks of 4 and a context of 2, 14 unread floats
    // give (14 - 2) / 4 = 3 chunks in one view of 14.
    const std::int64_t n = (unreadFloats() - contextFloats) / chunkFloats;
    const std::span<const float> chunks(buffer.data() + head, static_cast<std::size_t>(n * chunkFloats + contextFloats));
    head += n * chunkFloats;
    return chunks;
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats < 1) return 0;
    // Fewer unread floats than the context would give a negative quotient, hence the floor at 0.
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats) / chunkFloats);
}

void StreamingChunkQueue::reset() {
    head = 0;
    buffer.clear();
    buffer.insert(buffer.end(), static_cast<std::size_t>(leftContextFloats), 0.0f);
}

}  // namespace ostrelline
