#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/TDT/TdtHypothesis.hpp"
#include "Ostrelline/ASR/TDT/TdtModelInference.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/Foundation/ASRConfig.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Greedy token-and-duration transducer decoding of one window's encoder
/// output, with token timestamps, durations and confidences. Keeps no state
/// between calls: what must survive travels in the caller's decoder state.
/// Build one per decoding call (its prediction options are rewritten).
struct TdtDecoderV3 {
    AppLogger logger;
    ASRConfig config;
    TdtModelInference modelInference;

    /// The arguments of one decoding call besides the models and the state.
    struct Window {
        /// The encoder's `encoder` output, rank 3, Float32.
        std::shared_ptr<coreml::MLMultiArray> encoderOutput;
        /// Valid encoder frames.
        int encoderSequenceLength = 0;
        /// Frames that carry real audio; decoding stops at the smaller count.
        int actualAudioFrames = 0;
        /// Start frame when nothing else decides it; added to a carried time jump.
        int contextFrameAdjustment = 0;
        /// The final window: run the final flush and clear the time jump.
        bool isLastChunk = false;
        /// Added to every recorded frame index.
        int globalFrameOffset = 0;
        /// When present, the top-K outputs are requested and the script
        /// filters run.
        std::optional<Language> language;
        /// Token id to piece, for the filters (not owned).
        const TokenVocabulary* vocabulary = nullptr;
        /// Tokens at global frames below this are decoded but not recorded.
        std::optional<int> emitTokensAfterGlobalFrame;
        /// Start frame, taking precedence over everything else.
        std::optional<int> initialTimeIndexOverride;
    };

    TdtHypothesis decodeWithTimings(const Window& window, coreml::MLModel& decoderModel,
                                    coreml::MLModel& jointModel, TdtDecoderState& decoderState);

    /// The 44 v3 token ids of English pieces that French output must avoid.
    static const std::unordered_set<int>& englishBlocklistIds();

    /// Replaces a blocklisted label by the best Latin-script top-K candidate
    /// outside the list, with its softmax probability over the whole list.
    static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits,
                                      const TokenVocabulary& vocabulary, int blankId);

    /// Replaces a label whose piece is not written in the language's script
    /// by the best top-K candidate that is.
    static void tokenLanguageFilter(int& label, float& score,
                                    const std::optional<std::vector<int>>& topKIds,
                                    const std::optional<std::vector<float>>& topKLogits,
                                    std::optional<Language> language, const TokenVocabulary* vocabulary,
                                    int blankId);
};

}  // namespace ostrelline
