#pragma once

#include <string>

namespace ostrelline {

/// The geometry of the Parakeet Unified models, shared by the offline and
/// streaming recognizers. Every configuration the system builds uses
/// (70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10).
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

    UnifiedConfig(int leftFrames, int chunkFrames, int rightFrames, int sampleRate, int frameSamples, int melFeatures,
                  int decoderLayers, int decoderHidden, int blankIdx, int maxSymbolsPerFrame)
        : leftFrames(leftFrames),
          chunkFrames(chunkFrames),
          rightFrames(rightFrames),
          sampleRate(sampleRate),
          frameSamples(frameSamples),
          melFeatures(melFeatures),
          decoderLayers(decoderLayers),
          decoderHidden(decoderHidden),
          blankIdx(blankIdx),
          maxSymbolsPerFrame(maxSymbolsPerFrame) {}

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
