#pragma once

#include <string>

namespace ostrelline {

/// The geometry of the Parakeet Unified models, shared by the offline and
/// streaming recognizers. A plain aggregate: build it from a preset, or with
/// every member named.
struct UnifiedConfig {
    int leftFrames;          ///< encoder frames of left context in a streaming window
    int chunkFrames;         ///< encoder frames decoded per streaming step
    int rightFrames;         ///< encoder frames of look-ahead in a streaming window
    int sampleRate;          ///< audio sample rate in Hz
    int frameSamples;        ///< audio samples per encoder frame
    int melFeatures;         ///< mel bands of the front end
    int decoderLayers;       ///< LSTM layers of the prediction network
    int decoderHidden;       ///< LSTM state width
    int blankIdx;            ///< token id of the blank symbol
    int maxSymbolsPerFrame;  ///< most non-blank tokens emitted on one encoder frame

    /// The English Parakeet Unified model: 70 frames of left context, 80 ms
    /// frames at 16 kHz, 128 mel bands, a two-layer 640-wide prediction
    /// network, blank 1024, at most 10 symbols a frame; `chunkFrames` and
    /// `rightFrames` pick the streaming encoder (13/13, 7/7, 2/2 or 7/1).
    static UnifiedConfig english(int chunkFrames, int rightFrames);
    /// `english(13, 13)`: the geometry of the offline recognizer.
    static UnifiedConfig englishOffline();

    bool operator==(const UnifiedConfig&) const = default;

    /// "<left>_<chunk>_<right>", for example "70_13_13" (names the streaming encoder).
    std::string contextSuffix() const;
    /// (left + chunk + right) × frameSamples.
    int windowSamples() const;
    /// (chunk + right) × frameSamples × 1000 / sampleRate, integer division.
    int latencyMs() const;
    /// chunkFrames × frameSamples.
    int chunkSamples() const;
    /// rightFrames × frameSamples.
    int rightSamples() const;
};

}  // namespace ostrelline
