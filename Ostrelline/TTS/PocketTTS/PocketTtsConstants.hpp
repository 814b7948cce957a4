#pragma once

#include <string_view>

namespace ostrelline {

/// The fixed numbers of the PocketTTS model family.
struct PocketTtsConstants {
    /// Hz of every PocketTTS sample.
    static constexpr int audioSampleRate = 24000;
    /// Samples per generated frame (80 ms, 12.5 frames per second).
    static constexpr int samplesPerFrame = 1920;
    /// Width of a flow latent and of `bos_emb.bin`.
    static constexpr int latentDim = 32;
    /// Width of the flow-LM transformer output.
    static constexpr int transformerDim = 1024;
    static constexpr int vocabSize = 4001;
    /// Width of a text embedding row and of a voice-prompt frame.
    static constexpr int embeddingDim = 1024;
    /// LSD steps of the flow decoder (published only: the decoder is one fused call).
    static constexpr int numLsdSteps = 8;
    /// Most conditioning rows per conditioning-prefill call.
    static constexpr int condPrefillMaxTokens = 256;
    static constexpr float temperature = 0.7f;
    /// End of speech when the logit is greater than this.
    static constexpr float eosThreshold = -4.0f;
    static constexpr int shortTextPadFrames = 3;
    static constexpr int longTextExtraFrames = 1;
    static constexpr int extraFramesAfterDetection = 2;
    static constexpr int shortTextWordThreshold = 5;
    static constexpr int maxTokensPerChunk = 50;
    /// Rows of every key/value cache.
    static constexpr int kvCacheMaxLen = 512;
    /// The voice used when none is given: "alba", a voice every language pack
    /// publishes as constants_bin/alba.safetensors.
    static constexpr std::string_view defaultVoice = "alba";
    /// Most 1024-wide frames of a voice prompt (10 s of audio).
    static constexpr int voicePromptLength = 125;
    /// The models folder under the speech-synthesis cache root.
    static constexpr std::string_view defaultModelsSubdirectory = "Models";
};

}  // namespace ostrelline
