#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Encodes mono float samples as a complete 16-bit PCM mono WAV file in memory.
struct AudioWAV {
    AudioWAV() = delete;

    /// An input the 44-byte header cannot describe.
    class EncodingError : public platform::Error {
    public:
        enum class Kind { invalidSampleRate, dataTooLarge };
        EncodingError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
        Kind kind() const { return kind_; }
        std::string description() const override { return message_; }

    private:
        Kind kind_;
        std::string message_;
    };

    /// The WAV bytes: a canonical RIFF header, then one little-endian int16 per
    /// sample (full scale ±32767; values at or beyond ±1 saturate, NaN gives
    /// 32767). With `normalize`, samples are first divided by their peak
    /// magnitude when it is above 0. Throws `EncodingError` when the sample
    /// rate (or twice it) is not a finite value in [0, 2^32) or the data would
    /// not fit the 32-bit chunk size.
    static std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate, bool normalize);
};

}  // namespace ostrelline
