// The Unified model geometry: its presets and derived sizes.
#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"

#include <cstdint>
#include <limits>

#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

namespace {
// Supplies the English preset and derives sample counts and latency from its frame counts. Sums
// and products are done in 64 bits and narrowed at the end, so a result that does not fit an int
// fails the precondition instead of being cut off silently.
int checkedInt(std::int64_t value) {
    VELMORA_PRECONDITION(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max(),
                         "UnifiedConfig arithmetic overflow");
    return static_cast<int>(value);
}

std::int64_t framesToSamples(std::int64_t frames, int frameSamples) {
    return frames * static_cast<std::int64_t>(frameSamples);
}
}  // namespace

UnifiedConfig UnifiedConfig::english(int chunkFrames, int rightFrames) {
    return UnifiedConfig{.leftFrames = 70,
                         .chunkFrames = chunkFrames,
                         .rightFrames = rightFrames,
                         .sampleRate = 16000,
                         .frameSamples = 1280,
                         .melFeatures = 128,
                         .decoderLayers = 2,
                         .decoderHidden = 640,
                         .blankIdx = 1024,
                         .maxSymbolsPerFrame = 10};
}

// The offline window plan reads only the sample rate and frame size, so these chunk and look-ahead
// values do not affect it.
UnifiedConfig UnifiedConfig::englishOffline() { return english(13, 13); }

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

int UnifiedConfig::windowSamples() const {
    // Widening the first operand makes the whole sum 64-bit; 70 + 13 + 13 frames give 96 × 1280 =
    // 122,880 samples.
    const std::int64_t frames = std::int64_t{leftFrames} + chunkFrames + rightFrames;
    return checkedInt(framesToSamples(frames, frameSamples));
}

int UnifiedConfig::latencyMs() const {
    VELMORA_PRECONDITION(sampleRate != 0, "UnifiedConfig latency with a sample rate of 0");
    const std::int64_t samples = framesToSamples(std::int64_t{chunkFrames} + rightFrames, frameSamples);
    // Multiplying before dividing keeps the milliseconds: 7 + 1 frames are 10,240 samples, which
    // gives 640 ms, whereas dividing first would give 0.
    return checkedInt(samples * 1000 / sampleRate);
}

int UnifiedConfig::chunkSamples() const { return checkedInt(framesToSamples(chunkFrames, frameSamples)); }

int UnifiedConfig::rightSamples() const { return checkedInt(framesToSamples(rightFrames, frameSamples)); }

}  // namespace ostrelline
