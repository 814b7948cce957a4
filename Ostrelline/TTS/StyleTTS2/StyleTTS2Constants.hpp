#pragma once

#include <array>

namespace ostrelline {

/// The fixed numbers of the StyleTTS2 engine.
struct StyleTTS2Constants {
    /// Hz of the synthesized audio.
    static constexpr int sampleRate = 24000;
    /// Samples between acoustic frames.
    static constexpr int hopSamples = 300;
    /// Samples dropped from the end of every synthesized chunk.
    static constexpr int tailTrimSamples = 50;
    /// Token axis of the base BERT and sampler models; token counts up to it use them.
    static constexpr int defaultBertTokens = 57;
    /// Token axes of the bucket models, ascending: the first that holds the tokens is used.
    static constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
    /// Longest phoneme chunk: one chunk and its leading pad fill the largest bucket.
    static constexpr int maxPhonemeChunkChars = bucketTokenSizes.back() - 1;

    // Reference mel front end.
    /// The rate the mel filterbank is laid out for (not the audio's 24 kHz).
    static constexpr int melFilterSampleRate = 16000;
    static constexpr int melNFFT = 2048;
    static constexpr int melWinLength = 1200;
    static constexpr int melHopLength = 300;
    static constexpr int melNMels = 80;
    static constexpr float melLogEpsilon = 1e-5f;
    static constexpr float melLogMean = -4.0f;
    static constexpr float melLogStd = 4.0f;

    // Diffusion schedule (the fused sampler runs it inside the model).
    static constexpr int diffusionSteps = 5;
    static constexpr double sigmaMin = 0.0001;
    static constexpr double sigmaMax = 3.0;
    static constexpr double rhoSchedule = 9.0;

    // Styles.
    static constexpr float defaultAlpha = 0.3f;
    static constexpr float defaultBeta = 0.7f;
    static constexpr int styleDim = 256;
    static constexpr int refSplit = 128;
    /// The aligned features move one frame later before the decoders.
    static constexpr bool applyHifiganAsrShift = true;
};

}  // namespace ostrelline
