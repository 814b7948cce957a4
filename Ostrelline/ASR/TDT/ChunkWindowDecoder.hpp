#pragma once

// What the long-audio chunk processor needs of a recognizer: the settings that shape the chunking, one
// inference pass over one window, copies for parallel chunks and the token operations of the final result.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/TDT/TdtHypothesis.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"

namespace ostrelline {

/// A window decoder: the recognizer as the chunk processor sees it. The
/// chunk processor drives it and never reaches the rest of the engine.
class ChunkWindowDecoder {
public:
    /// The read-only views that choose the chunk road and the merge steps.
    struct ChunkSettings {
        int64_t parallelChunkConcurrency = 1;
        /// Absent when no model set is installed.
        std::optional<AsrModelVersion> modelVersion;
        int decoderLayerCount = 2;
        bool melChunkContext = false;
        bool dualDecodeArbitration = false;
        bool seamGapRepair = false;
        double seamGapRepairMinGapSeconds = 0;
        int64_t sampleRate = 16000;
    };

    /// The arguments of one inference pass besides the audio and the state.
    struct InferenceOptions {
        std::optional<int64_t> originalLength;
        std::optional<int> actualAudioFrames;
        int contextFrameAdjustment = 0;
        bool isLastChunk = false;
        int globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<int> emitTokensAfterGlobalFrame;
        std::optional<int> initialTimeIndexOverride;
    };

    virtual ~ChunkWindowDecoder() = default;

    virtual ChunkSettings chunkSettings() const = 0;
    virtual TokenVocabulary vocabulary() const = 0;

    /// A second decoder over the same loaded models, for decoding chunks in
    /// parallel; none when there is nothing to copy (no model set).
    virtual std::unique_ptr<ChunkWindowDecoder> makeWindowDecoderCopy() const = 0;

    /// One inference pass over one window (already padded by the caller)
    /// with the caller's decoder state. Returns the hypothesis and the
    /// encoder sequence length.
    virtual std::pair<TdtHypothesis, int> executeMLInferenceWithTimings(const std::vector<float>& audio,
                                                                        TdtDecoderState& decoderState,
                                                                        const InferenceOptions& options) = 0;

    // Token operations over the decoder's vocabulary.
    virtual std::string convertTokensToText(const std::vector<int>& ids) const = 0;
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const = 0;
    virtual float calculateConfidence(int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const = 0;
};

}  // namespace ostrelline
