#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelline {

/// The configuration an LS-EEND model carries in its metadata: chunking,
/// audio front end and the sizes of its recurrent state. Every field is
/// required. A plain value.
struct LSEENDMetadata {
    std::int64_t chunkSize = 0;         ///< output frames of one model call
    float frameDurationSeconds = 0;     ///< seconds per output frame
    std::int64_t maxSpeakers = 0;       ///< speaker slots per output frame
    std::int64_t sampleRate = 0;        ///< audio rate the model expects, Hz
    std::int64_t maxNspks = 0;          ///< speaker streams of the decoder state
    std::int64_t hopLength = 0;         ///< mel hop, samples
    std::int64_t winLength = 0;         ///< mel window, samples
    std::int64_t nMels = 0;             ///< mel bands
    std::int64_t contextSize = 0;       ///< mel frames of left context before every chunk
    std::int64_t subsampling = 0;       ///< mel frames per output frame
    std::int64_t convDelay = 0;         ///< output frames the output lags the input
    std::int64_t nUnits = 0;            ///< model width
    std::int64_t nHeads = 0;            ///< attention heads
    std::int64_t encNLayers = 0;
    std::int64_t decNLayers = 0;
    std::int64_t convKernelSize = 0;

    /// The smallest power of two not below `winLength` (0 for 0).
    std::int64_t nFFT() const;
    /// Mel frames one model call consumes: (chunkSize − 1) × subsampling + 2 × contextSize + 1.
    std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
    std::int64_t headDim() const { return nHeads == 0 ? 0 : nUnits / nHeads; }

    /// Decodes the model's configuration text. Keys are the field names in
    /// snake case, or the field names themselves. Malformed text, a missing
    /// key or a value of the wrong type is `platform::json::JsonError`; values
    /// no model can run with are refused by `validate()`.
    static LSEENDMetadata decode(std::string_view text);
    /// The field names as keys, in declaration order.
    std::string encode() const;

    /// Throws `LSEENDError` initializationFailed naming the field for: counts
    /// below 1 (`contextSize` and `convDelay` below 0), more heads than units,
    /// a frame duration that is not a positive finite number, a sample rate
    /// outside 1 ... 384000, a hop longer than the FFT, a context too short for
    /// the subsampling, and any model array of 2^31 elements or more.
    void validate() const;

    bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace ostrelline
