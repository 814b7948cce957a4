// Dual-decode arbitration: three ways of cutting long audio compete on a
// probe of the first chunks; the winner decodes the rest, in sequence.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

// Decodes a short probe of the audio under three chunk plans, A, B and C, and lets token counts,
// mean confidence and agreement pick one. The first chunk is decoded once and shared; the winner's
// probe chunks are kept and the decode resumes behind them. One decoder runs the chunks in turn,
// and the token lists are then merged from left to right into the final result. A is the fallback
// when neither rival meets its conditions.
constexpr int64_t F = ChunkProcessor::kFrameSamples;
constexpr int64_t kWindowSamples = 239360;   // 187 frames
constexpr int64_t kWarmupSamples = 8960;     // 7 frames, 0.56 s
// Counts the chunks after the shared first one.
constexpr std::size_t kProbeSize = 3;
// C must yield at least 15 percent more tokens than A.
constexpr float kRatioFloorC = 1.15f;
// Share of A's tokens that C must reproduce, so that its extra tokens add to A's text rather than
// replace it.
constexpr float kAgreementFloorC = 0.75f;
// Allowed distance between the mean confidences of C and A, in either direction.
constexpr float kConfidenceBandC = 0.03f;
// B is considered only when its token count lies between 0.6 and 0.9 of A's, both ends included.
constexpr float kRatioLowB = 0.6f;
constexpr float kRatioHighB = 0.9f;
constexpr float kConfidenceMarginB = 0.001f;

using Chunks = std::vector<std::vector<FrameToken>>;

// Sums over tokens, not chunks, so a chunk with many tokens weighs more in the mean.
struct Tally {
    int count = 0;
    float confidenceSum = 0;
    explicit Tally(const Chunks& chunks) {
        for (const auto& chunk : chunks) {
            for (const FrameToken& token : chunk) {
                ++count;
                confidenceSum += token.confidence;
            }
        }
    }
    float mean() const {
        // Negative infinity keeps an empty probe from winning on confidence and avoids a division
        // by zero.
        return count > 0 ? confidenceSum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
    }
};

// Stability matters because tokens can share a frame, and their order within it is the order of
// the text.
void stableSortByTimestamp(std::vector<FrameToken>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const FrameToken& a, const FrameToken& b) { return a.timestamp < b.timestamp; });
}

}  // namespace

std::string ChunkProcessor::DualDecodeProbe::logLine() const {
    using platform::numbers::describe;
    const char* choice = decision == DualDecodeChoice::A ? "A" : decision == DualDecodeChoice::B ? "B" : "C";
    return "[dual-decode probe] A=(n=" + std::to_string(countA) + ", conf=" + describe(confidenceA) +
           ") B=(n=" + std::to_string(countB) + ", conf=" + describe(confidenceB) + ") C=(n=" +
           std::to_string(countC) + ", conf=" + describe(confidenceC) + ") B/A=" + describe(ratioBA) +
           " C/A=" + describe(ratioCA) + " C-agree=" + describe(agreementC) + " -> " + choice;
}

// Measures B and C against A and tests C first, so C wins when both would qualify. The probes are
// compared chunk by chunk, which needs entry i of each list to stand for the same step of its
// plan.
ChunkProcessor::DualDecodeProbe ChunkProcessor::arbitrateDualDecode(const Chunks& probeA, const Chunks& probeB,
                                                                    const Chunks& probeC) const {
    const Tally a(probeA), b(probeB), c(probeC);
    DualDecodeProbe probe;
    probe.countA = a.count;
    probe.countB = b.count;
    probe.countC = c.count;
    probe.confidenceA = a.mean();
    probe.confidenceB = b.mean();
    probe.confidenceC = c.mean();
    if (a.count > 0) {
        probe.ratioBA = static_cast<float>(b.count) / static_cast<float>(a.count);
        probe.ratioCA = static_cast<float>(c.count) / static_cast<float>(a.count);
        // Half the overlap in frames, with both divisions rounding down: 2 s gives 25 frames and a
        // tolerance of 12.
        const int tolerance = static_cast<int>(overlapSeconds / 0.08) / 2;
        int matched = 0;
        for (std::size_t i = 0; i < probeA.size(); ++i) {
            const std::vector<FrameToken> none;
            const auto& cList = i < probeC.size() ? probeC[i] : none;
            for (const FrameToken& token : probeA[i]) {
                // A match doesn't use up the C token, so one C token can confirm several A tokens
                // close to it.
                const bool confirmed = std::any_of(cList.begin(), cList.end(), [&](const FrameToken& other) {
                    return other.token == token.token && std::abs(other.timestamp - token.timestamp) <= tolerance;
                });
                if (confirmed) ++matched;
            }
        }
        probe.agreementC = static_cast<float>(matched) / static_cast<float>(a.count);
    }

    // Comparisons with a NaN are false, as they should be.
    const float confA = probe.confidenceA;
    // With 40 tokens at 0.90 in A and 48 at 0.88 in C, of which 32 of A's are confirmed, the ratio
    // is 1.2, the agreement 0.8 and the confidence inside 0.87 to 0.93, so C is chosen.
    if (a.count > 0 && probe.ratioCA >= kRatioFloorC && probe.agreementC >= kAgreementFloorC &&
        confA - kConfidenceBandC <= probe.confidenceC && probe.confidenceC <= confA + kConfidenceBandC) {
        probe.decision = DualDecodeChoice::C;
    } else if (probe.ratioBA >= kRatioLowB && probe.ratioBA <= kRatioHighB &&
               probe.confidenceB > confA + kConfidenceMarginB) {
        // For example 32 tokens against A's 40, a ratio of 0.8, with a mean of 0.91 against 0.90.
        probe.decision = DualDecodeChoice::B;
    } else {
        probe.decision = DualDecodeChoice::A;
    }
    return probe;
}

// Works out which samples one window reads and from which frame its tokens count, then runs the
// decode. Warm-up audio before chunkStart shares the window with the new audio, so callers must
// keep warmupSamples within chunkStart.
std::vector<FrameToken> ChunkProcessor::decodeOneChunk(int64_t chunkStart, int64_t chunkSamples, int64_t warmupSamples,
                                                       int64_t speechEndSamples, ChunkWindowDecoder& engine, int decoderLayers,
                                                       int64_t maxModelSamples, std::optional<Language> language) const {
    const int64_t s = chunkStart, N = chunkSamples, T = totalSamples;
    int64_t w = warmupSamples;
    const int64_t remainingSpeech = std::min(T, speechEndSamples) - s;
    if (s + std::max(N - w, F) >= T && s > 0 && remainingSpeech > 0) {
        // Near the end of the audio the window has space to spare, which is filled with earlier
        // audio in whole frames. With N = 239360 and 100000 samples of speech left, 139360 are
        // free, rounded down to 108 frames or 138240 samples; the chunk's own start limits it
        // further.
        const int64_t room = (N - remainingSpeech) / F * F;
        if (room >= 1) w = std::max(w, std::min(room, s / F * F));
    }
    // Computed after the warm-up is settled, as a longer warm-up leaves less space for new audio.
    // At least one frame is taken.
    const int64_t end = s + std::max(N - w, F);
    const bool isLast = end >= T;
    if (s >= T) return {};
    // The last chunk stops where speech ends, leaving trailing silence out.
    const int64_t decodeEnd = isLast ? std::min(T, speechEndSamples) : end;
    if (s >= decodeEnd) return {};

    const int64_t readStart = s - w;
    const int64_t count = decodeEnd - readStart;
    WindowDecode window;
    window.originalLength = count;
    // Rounds up, so a partly filled frame counts: 3000 samples at 1280 per frame make 3.
    window.actualAudioFrames = static_cast<int>((count + F - 1) / F);
    window.isLastChunk = isLast;
    // Taken from the start of the read, not of the chunk, because the window's frame 0 is the
    // first warm-up frame.
    window.globalFrameOffset = static_cast<int>(readStart / F);
    if (w > 0) {
        // The chunk's own first frame is the threshold for emitting tokens; what lies before it is
        // context.
        window.emitTokensAfterGlobalFrame = static_cast<int>(s / F);
        window.initialTimeIndexOverride = 0;
    }
    return decodeWindow(engine, readSamples(readStart, count), maxModelSamples, decoderLayers, window, language,
                        /*misalignedThrows=*/true);
}

// Runs the probe, the choice, the remaining chunks and the merge in that order. The plans must
// contain at least one chunk in A, whose first start is read without a check.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(ChunkWindowDecoder& engine, const std::vector<ChunkWindowDecoder*>& workers,
                                                           int decoderLayers, int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion>, Clock::time_point startTime,
                                                           const ProgressHandler& progressHandler,
                                                           std::optional<Language> language) const {
    const int64_t overlap = overlapSamples(kWindowSamples);
    // Rounded down to whole frames and never below one, so chunk starts advance. An overlap of 25
    // frames leaves 187 - 25 = 162 frames, or 207360 samples.
    const int64_t stride = std::max(kWindowSamples - overlap, F) / F * F;
    const int64_t speechEnd = speechEndSamples();
    const auto startsA = silenceAlignedChunkStarts(kWindowSamples, stride, false);
    const auto startsB = silenceAlignedChunkStarts(kWindowSamples, stride, true);
    const auto startsC = regularChunkStarts(stride);
    ChunkWindowDecoder& decoder = workers.empty() ? engine : *workers.front();
    auto decode = [&](int64_t start, int64_t warmup) {
        return decodeOneChunk(start, kWindowSamples, warmup, speechEnd, decoder, decoderLayers, maxModelSamples,
                              language);
    };
    // Progress is measured against plan A because the winner isn't known yet; the cap at 1.0
    // covers a winner with more chunks.
    const std::size_t chunkCount = startsA.size();
    auto report = [&](std::size_t done) {
        if (progressHandler) {
            progressHandler(std::min(static_cast<double>(done) / static_cast<double>(chunkCount), 1.0));
        }
    };

    Chunks results{decode(startsA.front().start, 0)};
    report(1);

    // Ten chunks give a probe of 3, three chunks a probe of 2, and a single chunk none.
    const std::size_t probed = chunkCount == 1 ? 0 : std::min(chunkCount - 1, kProbeSize);
    Chunks probeA, probeB, probeC;
    for (std::size_t i = 1; i <= probed; ++i) {
        platform::checkCancellation();
        const int64_t startA = startsA[i].start;
        probeA.push_back(decode(startA, 0));
        if (i < startsB.size()) {
            const int64_t s = startsB[i].start;
            // Limited to the chunk's start, so the read can't begin before sample 0.
            const int64_t w = startsB[i].useWarmupPrefix ? std::min(s, kWarmupSamples) : 0;
            // Same start and no warm-up means the same decode, so A's tokens are reused instead of
            // running the model again.
            probeB.push_back(w == 0 && s == startA ? probeA.back() : decode(s, w));
        } else {
            // A plan that has run out of chunks borrows A's, which keeps the three probe lists
            // equally long.
            probeB.push_back(probeA.back());
        }
        probeC.push_back(i < startsC.size() && startsC[i].start != startA ? decode(startsC[i].start, 0)
                                                                          : probeA.back());
    }

    // With a single chunk the probes are empty; B's mean is then no higher than A's, and the
    // choice falls to A.
    const DualDecodeProbe probe = arbitrateDualDecode(probeA, probeB, probeC);
    logger.debug(probe.logLine());

    const Chunks& chosenProbe = probe.decision == DualDecodeChoice::C   ? probeC
                                : probe.decision == DualDecodeChoice::B ? probeB
                                                                        : probeA;
    results.insert(results.end(), chosenProbe.begin(), chosenProbe.end());
    if (chunkCount > 1) report(probed + 1);

    const auto& chosen = probe.decision == DualDecodeChoice::C   ? startsC
                         : probe.decision == DualDecodeChoice::B ? startsB
                                                                 : startsA;
    // Continues in the winner's own list, whose length may differ from chunkCount.
    for (std::size_t i = probed + 1; i < chosen.size(); ++i) {
        platform::checkCancellation();
        const bool warm = probe.decision == DualDecodeChoice::B && chosen[i].useWarmupPrefix;
        results.push_back(decode(chosen[i].start, warm ? std::min(chosen[i].start, kWarmupSamples) : 0));
        report(i + 1);
    }

    std::vector<FrameToken> tokens;
    if (results.size() == 1) {
        tokens = std::move(results.front());
        stableSortByTimestamp(tokens);
    } else {
        // Fetched once and reused, since the call returns the vocabulary by value.
        const Vocabulary vocabulary = engine.vocabulary();
        const auto spliceSafe = spliceSafeTokenIds(vocabulary);
        const auto caseVariants = caseVariantCanonicalIds(vocabulary);
        tokens = std::move(results.front());
        for (std::size_t i = 1; i < results.size(); ++i) {
            // The text so far is the left side each time, so the results must be in chunk order.
            tokens = mergeChunks(tokens, results[i], spliceSafe, caseVariants);
        }
        // Must come before the duplicate pass, which compares neighbouring words and the gap
        // between their start frames.
        stableSortByTimestamp(tokens);
        tokens = collapseSeamWordDuplicates(tokens, vocabulary);
    }
    return makeResult(engine, tokens, startTime);
}

}  // namespace ostrelline
