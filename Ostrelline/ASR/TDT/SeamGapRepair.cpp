// Seam-gap repair: stretches of the merged token timeline without tokens
// whose audio holds speech are decoded again and filled in.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

// Finds long token-free stretches between neighbouring tokens, checks that their audio is loud
// enough to be speech, and decodes that audio again. repairSeamGaps drives the work in passes: it
// measures each gap, asks speechLikeSeconds whether it is worth an attempt, and lets the recover
// lambda decode a window and trim what comes back. Recovered tokens are merged in time order after
// each pass, so the next pass sees the smaller gaps that remain. Positions are in samples for
// audio and in frames for tokens, with F converting between them.
constexpr int64_t F = ChunkProcessor::kFrameSamples;
constexpr double kFrameSeconds = 0.08;
constexpr int kMaxAttempts = 32;
constexpr int kMaxPasses = 3;
constexpr int kAnchorRepeatFrames = 6;
constexpr double kMinimumSpeechSeconds = 0.5;

const std::string* pieceOf(const ChunkProcessor::Vocabulary& vocabulary, int id) {
    const auto found = vocabulary.find(id);
    return found == vocabulary.end() ? nullptr : &found->second;
}

// An id without a piece, or with an empty one, counts as not punctuation, which stops the anchor
// walks in recover at that token.
bool isPunctuationOnly(const ChunkProcessor::Vocabulary& vocabulary, int id) {
    const std::string* piece = pieceOf(vocabulary, id);
    if (!piece || piece->empty()) return false;
    const std::u32string scalars = platform::text::toUTF32(*piece);
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t c) {
        return platform::text::isPunctuation(c) || platform::text::isSymbol(c);
    });
}

/// A candidate repeating an anchor: same id, or equal pieces ignoring case,
/// at most 6 frames apart.
bool repeats(const ChunkProcessor::Vocabulary& vocabulary, const FrameToken& candidate, const FrameToken& anchor) {
    if (std::abs(candidate.timestamp - anchor.timestamp) > kAnchorRepeatFrames) return false;
    if (candidate.token == anchor.token) return true;
    const std::string* a = pieceOf(vocabulary, candidate.token);
    const std::string* b = pieceOf(vocabulary, anchor.token);
    return a && b && platform::text::lowercased(*a) == platform::text::lowercased(*b);
}

/// max(minGapSeconds / 0.08 truncated, 2) frames, saturated at the largest
/// int for gaps no recording can hold.
int minimumGapFrames(double minGapSeconds) {
    const double frames = minGapSeconds / kFrameSeconds;
    // NaN must be caught before the cast below, where converting it to int would be undefined. A
    // setting of 1.0 second gives 12.5 and so 12 frames.
    if (std::isnan(frames) || frames < 2) return 2;
    if (frames >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(frames);
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fs", value);
    return text;
}

}  // namespace

// Derives the speech level from the recording itself: the RMS of each whole frame is collected and
// sorted, and 0.3 times the level three quarters of the way up becomes the threshold. An
// incomplete last frame is not measured.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
    std::vector<float> levels;
    for (int64_t start = 0; start + F <= totalSamples; start += F) {
        const std::vector<float> frame = readSamples(start, F);
        float sum = 0;
        for (float s : frame) sum += s * s;
        // Frames of pure digital silence are left out, since many of them would pull the chosen
        // level down.
        if (sum == 0) continue;
        levels.push_back(std::sqrt(sum / static_cast<float>(F)));
    }
    if (levels.empty()) return 0.008f;
    std::sort(levels.begin(), levels.end());
    const std::size_t at = std::min(levels.size() - 1, static_cast<std::size_t>(static_cast<double>(levels.size()) * 0.75));
    // With 100 levels the one at index 75 is used: 0.02 gives 0.006, while 0.05 gives 0.015 and is
    // cut to 0.008.
    return std::clamp(levels[at] * 0.3f, 0.0005f, 0.008f);
}

double ChunkProcessor::speechLikeSeconds(int64_t from, int64_t to, float threshold) const {
    int frames = 0;
    for (int64_t start = from; start + F <= to; start += F) {
        if (rms(start, F) > threshold) ++frames;
    }
    return frames * kFrameSeconds;
}

std::vector<FrameToken> ChunkProcessor::repairSeamGaps(std::vector<FrameToken> tokens, ChunkWindowDecoder& engine,
                                                       int decoderLayers, int64_t maxModelSamples,
                                                       double minGapSeconds, float speechRmsThreshold,
                                                       const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                       const Vocabulary& vocabulary,
                                                       std::optional<Language> language) const {
    // Gaps are looked for between pairs of tokens, so audio before the first token or after the
    // last one is not examined.
    if (tokens.size() < 2) return tokens;
    const int minGapFrames = minimumGapFrames(minGapSeconds);
    // The window is cut to whole frames so that its end falls on the frame grid, and it is at
    // least one frame long.
    const int64_t window = std::max((maxModelSamples - 160) / F * F, F);
    // Holds the start frame of each gap already decoded, so later passes do not spend attempts on
    // it again.
    std::set<int> attempted;
    int attempts = 0;

    // Dereferences the optional set, so call it only after checking that spliceSafeTokenIds has a
    // value.
    auto isSafe = [&](int id) { return spliceSafeTokenIds->count(id) > 0; };

    // Decodes a window over the gap (P, E) of the pass list at pair j and
    // returns the trimmed tokens it recovers there.
    auto recover = [&](const std::vector<FrameToken>& list, std::size_t j, int P, int E, int64_t a, int64_t b) {
        // The first window starts at the gap; the second, centred on the gap, is tried only if the
        // first yields nothing.
        for (const int64_t candidateStart : {a, (a + b) / 2 - window / 2}) {
            // Pulls the window back from the end of the recording and rounds down to a frame
            // boundary, which keeps globalFrameOffset exact. With 1000 frames of audio and a
            // 180-frame window, a gap at frame 900 is decoded from frame 820; a recording shorter
            // than the window starts at 0.
            const int64_t K = std::max<int64_t>(std::min(candidateStart, totalSamples - window), 0) / F * F;
            const int64_t windowEnd = std::min(totalSamples, K + window);
            if (K >= windowEnd) continue;

            std::vector<float> samples = readSamples(K, windowEnd - K);
            const auto count = static_cast<int64_t>(samples.size());
            WindowDecode decode;
            decode.originalLength = count;
            decode.actualAudioFrames = static_cast<int>((count + F - 1) / F);
            decode.isLastChunk = K + window >= totalSamples;
            decode.globalFrameOffset = static_cast<int>(K / F);
            const std::vector<FrameToken> decoded = decodeWindow(engine, std::move(samples), maxModelSamples,
                                                                 decoderLayers, decode, language,
                                                                 /*misalignedThrows=*/false);
            std::vector<FrameToken> candidates;
            for (const FrameToken& token : decoded) {
                // For a gap from P = 100 to E = 130 this keeps timestamps 101 to 128, clear of
                // both neighbours.
                if (token.timestamp > P && token.timestamp < E - 1) candidates.push_back(token);
            }

            // The anchors are the nearest tokens on either side that are not mere punctuation,
            // because a comma beside the gap would hide a repeated word behind it.
            std::size_t left = j, right = j + 1;
            while (left > 0 && isPunctuationOnly(vocabulary, list[left].token)) --left;
            while (right + 1 < list.size() && isPunctuationOnly(vocabulary, list[right].token)) ++right;

            auto first = candidates.begin(), last = candidates.end();
            if (spliceSafeTokenIds) {
                while (first != last && !isSafe(first->token)) ++first;
            }
            while (first != last && repeats(vocabulary, *first, list[left])) ++first;
            while (first != last && repeats(vocabulary, *(last - 1), list[right])) --last;
            // Removing repeats can expose a new first token, so the start is checked again, this
            // time also refusing punctuation.
            if (spliceSafeTokenIds) {
                while (first != last) {
                    const std::string* piece = pieceOf(vocabulary, first->token);
                    if (!piece || piece->empty()) break;
                    if (isSafe(first->token) && !isPunctuationOnly(vocabulary, first->token)) break;
                    ++first;
                }
            }
            if (first != last) {
                std::vector<FrameToken> recovered(first, last);
                logger.info("Seam-gap repair: recovered " + std::to_string(recovered.size()) + " tokens in " +
                            seconds(P * kFrameSeconds) + "\xE2\x80\x93" + seconds(E * kFrameSeconds) + " gap");
                return recovered;
            }
        }
        return std::vector<FrameToken>{};
    };

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        // Indexes and gaps refer to this snapshot; tokens itself changes only after the inner
        // loop.
        const std::vector<FrameToken> list = tokens;
        std::vector<FrameToken> recoveredInPass;
        for (std::size_t j = 0; j + 1 < list.size(); ++j) {
            // The limit covers all passes together, and one attempt may decode two windows.
            if (attempts > kMaxAttempts - 1) break;
            // A token with duration 0 still occupies one frame. Timestamp 40 with duration 3 gives
            // P = 43, so a next token at 60 leaves a gap of 17 frames.
            const int P = list[j].timestamp + std::max(list[j].duration, 1);
            const int E = list[j + 1].timestamp;
            if (E - P < minGapFrames || attempted.count(P) > 0) continue;
            const int64_t a = int64_t{P} * F;
            const int64_t b = std::min(totalSamples, int64_t{E} * F);
            // Quiet gaps are skipped before they are counted as attempts. Seven loud frames (0.56
            // s) pass the 0.5 s minimum; six (0.48 s) do not.
            if (!(a < b) || speechLikeSeconds(a, b, speechRmsThreshold) < kMinimumSpeechSeconds) continue;
            attempted.insert(P);
            const std::vector<FrameToken> recovered = recover(list, j, P, E, a, b);
            ++attempts;
            recoveredInPass.insert(recoveredInPass.end(), recovered.begin(), recovered.end());
        }
        if (recoveredInPass.empty()) break;
        tokens.insert(tokens.end(), recoveredInPass.begin(), recoveredInPass.end());
        // Pairing neighbours in the next pass needs time order. Stability keeps an existing token
        // ahead of a recovered one with the same timestamp.
        std::stable_sort(tokens.begin(), tokens.end(),
                         [](const FrameToken& x, const FrameToken& y) { return x.timestamp < y.timestamp; });
    }
    return tokens;
}

}  // namespace ostrelline
