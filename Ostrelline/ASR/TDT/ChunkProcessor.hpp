#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"
#include "Ostrelline/ASR/TDT/ChunkWindowDecoder.hpp"
#include "Ostrelline/ASR/TDT/FrameToken.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

class AudioSampleSource;

/// Long-audio transcription over a sample source: plans overlapping chunks,
/// decodes them and joins their token streams. The merge operations below
/// are also used on their own by the engines that decode in windows.
struct ChunkProcessor {
    std::shared_ptr<const AudioSampleSource> sampleSource;
    int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    double overlapSeconds = 2.0;
    int melContextSamples = 1280;
    int noMelWarmupPrefixFrames = 0;

    using Vocabulary = TokenVocabulary;
    using Clock = std::chrono::steady_clock;
    /// Receives progress fractions in [0, 1]; may be called from worker threads
    /// (never two calls at once).
    using ProgressHandler = std::function<void(double)>;

    static constexpr int64_t kFrameSamples = 1280;
    static constexpr int64_t kMaxModelSamples = 240000;

    // MARK: Transcription

    /// Transcribes the whole source: plans overlapping chunks, decodes them on
    /// a pool of copies of `engine` (at most `parallelChunkConcurrency` at
    /// once, each chunk with a fresh decoder state), merges the chunk tokens
    /// in chunk order and repairs seam gaps. The first failure cancels and
    /// joins the running chunks and is rethrown unchanged.
    ASRResult process(ChunkWindowDecoder& engine, Clock::time_point startTime, const ProgressHandler& progressHandler,
                      std::optional<Language> language) const;

    // MARK: Chunk layout and chunk starts

    /// One planned chunk start: where its own audio begins and whether it is
    /// decoded with a warm-up prefix of earlier audio.
    struct ChunkStartDecision {
        int64_t start = 0;
        bool useWarmupPrefix = false;
        bool operator==(const ChunkStartDecision&) const = default;
    };

    struct ChunkLayout {
        int64_t chunkSamples = 0;         // a chunk's own audio, without left context
        int64_t strideSamples = 0;        // distance of nominal starts on the regular grid
        int64_t melContextSamples = 0;    // left context actually used
        int64_t warmupPrefixSamples = 0;  // 0 when no warm-up prefix is used
        bool operator==(const ChunkLayout&) const = default;
    };

    /// min(chunkSamples / 2, overlapSeconds × 16000), floored to whole frames.
    int64_t overlapSamples(int64_t chunkSamples) const;
    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    /// (0, false), then every multiple of the stride below `totalSamples`.
    std::vector<ChunkStartDecision> regularChunkStarts(int64_t strideSamples) const;
    /// Starts moved from the regular grid to the quietest frame boundary near
    /// each cut. Throws the sample source's read error.
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(int64_t chunkSamples, int64_t strideSamples,
                                                              bool canUseWarmupPrefix) const;
    /// The end of the last 1280-sample block (counted from the end) whose RMS
    /// reaches 0.0005; `totalSamples` for a recording without one.
    int64_t speechEndSamples() const;

    // MARK: Seam-gap repair

    /// The RMS above which an 80 ms frame counts as speech for this audio:
    /// 0.3 × the 75th percentile of the non-silent frames' RMS, in
    /// [0.0005, 0.008]; 0.008 for digital silence.
    float adaptiveSpeechRmsThreshold() const;
    /// Seconds of whole 1280-sample frames from `from` (ending by `to`) whose
    /// RMS is above the threshold.
    double speechLikeSeconds(int64_t from, int64_t to, float threshold) const;
    /// Re-decodes token-free stretches of at least `minGapSeconds` that hold
    /// speech, one model window each (at most 32, in at most 3 passes), and
    /// merges the recovered tokens in by timestamp.
    std::vector<FrameToken> repairSeamGaps(std::vector<FrameToken> tokens, ChunkWindowDecoder& engine, int decoderLayers,
                                           int64_t maxModelSamples, double minGapSeconds, float speechRmsThreshold,
                                           const std::optional<std::set<int>>& spliceSafeTokenIds,
                                           const Vocabulary& vocabulary, std::optional<Language> language) const;

    // MARK: Dual-decode arbitration

    enum class DualDecodeChoice { A, B, C };

    /// The measures of the dual-decode probe and the decision they give.
    struct DualDecodeProbe {
        int countA = 0, countB = 0, countC = 0;
        float confidenceA = 0, confidenceB = 0, confidenceC = 0;
        float ratioBA = 1, ratioCA = 1, agreementC = 1;
        DualDecodeChoice decision = DualDecodeChoice::A;
        /// "[dual-decode probe] A=(n=…, conf=…) B=(…) C=(…) B/A=… C/A=… C-agree=… -> X"
        std::string logLine() const;
    };

    /// Compares the probed chunks of the three ways of cutting (one token list
    /// per probed chunk each, in chunk order) and picks one.
    DualDecodeProbe arbitrateDualDecode(const std::vector<std::vector<FrameToken>>& probeA,
                                        const std::vector<std::vector<FrameToken>>& probeB,
                                        const std::vector<std::vector<FrameToken>>& probeC) const;

    /// Long-audio transcription in sequence on one engine, cutting the audio
    /// the way (silence-aligned, silence-aligned with warm-up, regular) that
    /// wins a probe of the first chunks.
    ASRResult processWithDualDecodeArbitration(ChunkWindowDecoder& engine, const std::vector<ChunkWindowDecoder*>& workers,
                                               int decoderLayers, int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               Clock::time_point startTime, const ProgressHandler& progressHandler,
                                               std::optional<Language> language) const;

    /// Decodes one chunk from `chunkStart` with an optional warm-up prefix,
    /// cut at the speech end when it is the last; global-frame tokens.
    std::vector<FrameToken> decodeOneChunk(int64_t chunkStart, int64_t chunkSamples, int64_t warmupSamples,
                                           int64_t speechEndSamples, ChunkWindowDecoder& engine, int decoderLayers,
                                           int64_t maxModelSamples, std::optional<Language> language) const;

    // MARK: Merging

    /// Ids at which a token list may be cut or joined without splitting a
    /// word: pieces starting with U+2581 or a space, or made only of
    /// punctuation and symbols. Absent for an empty vocabulary.
    static std::optional<std::set<int>> spliceSafeTokenIds(const Vocabulary& vocabulary);

    /// For ids whose pieces are equal ignoring case, the canonical id of the
    /// group (the already lower-case piece, else the smallest id). Absent
    /// for an empty vocabulary or when no such group exists.
    static std::optional<std::map<int, int>> caseVariantCanonicalIds(const Vocabulary& vocabulary);

    /// Joins the merged list so far with the next chunk's tokens across
    /// their overlap, keeping the words at the seam whole.
    std::vector<FrameToken> mergeChunks(const std::vector<FrameToken>& left, const std::vector<FrameToken>& right,
                                        const std::optional<std::set<int>>& spliceSafeTokenIds,
                                        const std::optional<std::map<int, int>>& caseVariantIds) const;

    /// Raises every timestamp that is below its predecessor's to that value.
    static std::vector<FrameToken> enforceMonotonicTimestamps(std::vector<FrameToken> tokens);

    /// Drops one of two neighbouring words that a seam repeated in another
    /// letter case ("the The"), keeping the lower-case form.
    std::vector<FrameToken> collapseSeamWordDuplicates(const std::vector<FrameToken>& tokens,
                                                       const Vocabulary& vocabulary) const;

private:
    /// `count` samples from `offset`, zero-filled past the end of the source.
    std::vector<float> readSamples(int64_t offset, int64_t count) const;
    float rms(int64_t offset, int64_t count) const;
    float meanSquare(int64_t from, int64_t to) const;
    bool shouldUseWarmupPrefix(int64_t cutPoint) const;
    float boundaryEnergyScore(int64_t center, int64_t halfWindowSamples) const;

    /// Everything of one inference pass besides the audio.
    struct WindowDecode {
        int64_t originalLength = 0;
        int actualAudioFrames = 0;
        int contextFrameAdjustment = 0;
        bool isLastChunk = false;
        int globalFrameOffset = 0;
        std::optional<int> emitTokensAfterGlobalFrame;
        std::optional<int> initialTimeIndexOverride;
    };
    /// Pads `samples` to the model window, runs one pass with a fresh decoder
    /// state and returns the tokens; none for an empty hypothesis or an
    /// encoder length of 0. Misaligned hypothesis arrays throw
    /// `ASRError.processingFailed` when `misalignedThrows`, else give none.
    static std::vector<FrameToken> decodeWindow(ChunkWindowDecoder& engine, std::vector<float> samples,
                                                int64_t maxModelSamples, int decoderLayers,
                                                const WindowDecode& window, std::optional<Language> language,
                                                bool misalignedThrows);

    /// Text, timings and confidence made on `engine` from the final tokens.
    ASRResult makeResult(const ChunkWindowDecoder& engine, const std::vector<FrameToken>& tokens,
                         Clock::time_point startTime) const;
};

}  // namespace ostrelline
