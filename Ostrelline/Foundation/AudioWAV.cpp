// Mono float samples encoded as a 16-bit PCM WAV file in memory.
#include "Ostrelline/Foundation/AudioWAV.hpp"

#include <cmath>

#include "platform/foundation/Numbers.hpp"

namespace ostrelline {
namespace {

/// Writes little-endian fields into a buffer sized in advance.
struct Writer {
    // Each write moves this cursor on and checks no bound, so the writes in data() must add up to
    // the 44 header bytes plus two per sample.
    std::uint8_t* at;
    void u32(std::uint32_t value) {
        // Lowest byte first: 44100 (0xAC44) is stored as 44 AC 00 00.
        for (int shift = 0; shift < 32; shift += 8) *at++ = static_cast<std::uint8_t>(value >> shift);
    }
    void u16(std::uint16_t value) {
        *at++ = static_cast<std::uint8_t>(value);
        *at++ = static_cast<std::uint8_t>(value >> 8);
    }
    void tag(const char (&text)[5]) {
        for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(text[i]);
    }
};

// Converting a double outside this range to a 32-bit unsigned integer is undefined in C++, so
// data() tests here before it casts.
bool fitsUInt32(double value) { return std::isfinite(value) && value >= 0 && value < 4294967296.0; }

std::int16_t quantize(float sample) {
    // s < 1 scales (clamped at −1); s ≥ 1 and NaN saturate at full scale.
    float v = sample < 1.0f ? std::fmax(sample, -1.0f) * 32767.0f : 32767.0f;
    // The cast drops the fraction: 0.5 scales to 16383.5 and is stored as 16383. The lowest result
    // is −32767; −32768 is not produced.
    return static_cast<std::int16_t>(v);
}

}  // namespace

std::vector<std::uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate, bool normalize) {
    if (!fitsUInt32(sampleRate) || !fitsUInt32(sampleRate * 2.0)) {
        throw EncodingError(EncodingError::Kind::invalidSampleRate,
                            "Invalid WAV sample rate: " + platform::numbers::describe(sampleRate));
    }
    // The RIFF size field holds the data size plus 36, and this limit keeps that sum within 32
    // bits.
    constexpr std::uint64_t maxDataBytes = 4294967296ull - 36;
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(samples.size()) * 2;
    if (dataBytes >= maxDataBytes) {
        throw EncodingError(EncodingError::Kind::dataTooLarge,
                            "Too many samples for a WAV file: " + std::to_string(samples.size()));
    }

    float scale = 1.0f;
    if (normalize && !samples.empty()) {
        float peak = std::fabs(samples[0]);
        for (float s : samples) {
            if (std::fabs(s) > peak) peak = std::fabs(s);
        }
        // Silence keeps the scale at 1. Dividing by a zero peak would give NaN, which quantize()
        // turns into 32767.
        if (peak > 0) scale = peak;
    }

    std::vector<std::uint8_t> out(44 + dataBytes);
    Writer w{out.data()};
    w.tag("RIFF");
    // The RIFF size leaves out its own tag and size field: 44 − 8 = 36 header bytes, then the
    // data.
    w.u32(static_cast<std::uint32_t>(dataBytes + 36));
    w.tag("WAVE");
    w.tag("fmt ");
    w.u32(16);
    w.u16(1);  // integer PCM
    w.u16(1);  // mono
    w.u32(static_cast<std::uint32_t>(sampleRate));
    w.u32(static_cast<std::uint32_t>(sampleRate * 2.0));
    w.u16(2);   // block alignment
    w.u16(16);  // bits per sample
    w.tag("data");
    w.u32(static_cast<std::uint32_t>(dataBytes));
    for (float s : samples) w.u16(static_cast<std::uint16_t>(quantize(s / scale)));
    return out;
}

}  // namespace ostrelline
