#pragma once

#include <cstdint>
#include <vector>

namespace ostrelline {

/// The constants of the Canary 1B v2 model set and its recognizer.
struct CanaryConfig {
    CanaryConfig() = delete;

    /// Hz of the audio the recognizer takes.
    static constexpr int sampleRate = 16000;
    /// Samples of one recognition window (15 s); the preprocessor input always has this length.
    static constexpr int maxSamples = 240000;
    /// Overlap of consecutive windows of long audio.
    static constexpr double chunkOverlapSeconds = 3.0;
    /// The same overlap in samples: windows of long audio start every 192000 samples.
    static constexpr int chunkOverlapSamples = 48000;
    static constexpr int melDim = 128;
    static constexpr int melFrames = 1501;
    /// Width of one encoder frame and of one decoder hidden state.
    static constexpr int encoderHidden = 1024;
    static constexpr int encoderFrames = 188;
    /// The decoder's sequence length when the model declares none.
    static constexpr int maxDecoderSteps = 128;
    static constexpr int vocabSize = 16384;
    /// The end-of-sequence token, which ends greedy decoding.
    static constexpr int eosId = 3;
    static constexpr int padId = 2;
    static constexpr int bosId = 4;
    /// The default decoder prompt: English transcription with punctuation and capitalisation.
    static inline const std::vector<std::int32_t> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
};

}  // namespace ostrelline
