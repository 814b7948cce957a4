#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"

namespace ostrelline {

/// The streaming memory of a Sortformer diarizer: the speaker cache (a
/// fixed-length selection of past frame embeddings keeping every speaker
/// represented), the FIFO of the most recent frames, and the running mean
/// embedding of silent frames. Arrays are flat and frame-major (D values per
/// embedding frame, N per prediction frame). A plain value.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    /// Absent until the cache is first compressed, then spkcacheLength × N values.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    /// Latest predictions of the FIFO frames, once the first chunk was added.
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    /// Empty memories with their working capacity reserved and a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);

    /// Everything emptied, the silence mean included; build a new state before further use.
    void cleanup();
};

}  // namespace ostrelline
