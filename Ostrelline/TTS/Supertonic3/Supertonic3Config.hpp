#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrelline {

/// The model set's "tts.json": the audio group ("ae") and the latent group ("ttl").
struct Supertonic3Config {
    struct AEConfig {
        int64_t sampleRate;
        int64_t baseChunkSize;
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int64_t chunkCompressFactor;
        int64_t latentDim;
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    /// 44100, 512, 6, 24.
    static const Supertonic3Config& defaults();

    /// Decodes "tts.json"; a missing key, a wrong type, malformed JSON, or a
    /// value below 1 or beyond 32 bits (which no model set can use) throws
    /// `platform::json::JsonError`.
    static Supertonic3Config decode(std::string_view json);
    /// The same keys and nesting.
    std::string encode() const;

    int64_t sampleRate() const { return ae.sampleRate; }
    int64_t baseChunkSize() const { return ae.baseChunkSize; }
    int64_t chunkCompressFactor() const { return ttl.chunkCompressFactor; }
    int64_t latentDim() const { return ttl.latentDim; }

    bool operator==(const Supertonic3Config&) const = default;
};

}  // namespace ostrelline
