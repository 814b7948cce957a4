#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ostrelline {

/// The window geometries of the Parakeet EOU streaming engine, at 16 kHz.
/// `StreamingChunkSize::ms320` names a case; a value converts to its `Case`
/// for `switch`.
class StreamingChunkSize {
public:
    enum Case : std::uint8_t { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Case value) : value_(value) {}  // NOLINT: implicit like a Swift case
    constexpr operator Case() const { return value_; }           // NOLINT: switch over cases

    /// Samples in one window handed to the chunk step: 2560, 10080, 20480.
    int chunkSamples() const;
    /// Window length in milliseconds: 160, 630, 1280.
    int durationMs() const;
    /// Samples by which consecutive windows advance: 1280, 5120, 20480.
    int shiftSamples() const;
    /// Mel frames of one window: 17, 64, 129.
    int melFrames() const;
    /// Encoder frames decoded per window: 2, 4, 16.
    int validOutputLen() const;
    /// Mel frames of the encoder's pre-cache: 16, 9, 16.
    int preCacheSize() const;
    /// "160ms", "320ms", "1280ms".
    std::string modelSubdirectory() const;

    friend constexpr bool operator==(StreamingChunkSize a, StreamingChunkSize b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(StreamingChunkSize a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

}  // namespace ostrelline

template <>
struct std::hash<ostrelline::StreamingChunkSize> {
    std::size_t operator()(ostrelline::StreamingChunkSize size) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<ostrelline::StreamingChunkSize::Case>(size)));
    }
};
