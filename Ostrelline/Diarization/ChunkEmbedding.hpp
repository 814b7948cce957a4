#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelline {

/// The embedding of one local speaker of one analysis chunk, with its PLDA
/// features.
struct ChunkEmbedding {
    /// The global speaker the chunk speaker was assigned to.
    std::string speakerId{};
    std::int64_t chunkIndex = 0;
    /// Local speaker slot within the chunk.
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256{};
    std::vector<double> rho128{};

    /// Every key written (floats as their shortest float text); every key
    /// required when decoding. A non-finite value cannot be encoded
    /// (platform::json::JsonError).
    std::string toJSON() const;
    static ChunkEmbedding fromJSON(std::string_view text);
};

}  // namespace ostrelline
