// Planning long audio into overlapping chunks: layout, regular and
// silence-aligned chunk starts, and the end of speech.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrelline/ASR/TDT/ChunkProcessor.hpp"
#include "Ostrelline/Foundation/AudioSampleSource.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

namespace {

// Works out where a long recording is cut into chunks, using its length and its signal energy.
// `chunkLayout` fixes the chunk and stride lengths first; `process` then hands them to either
// `regularChunkStarts` or `silenceAlignedChunkStarts`. The aligned variant keeps the regular grid
// as its guide and compares the energy around frame boundaries near each grid position.
// `speechEndSamples` is a separate backward scan that lets the caller drop trailing silence.
// Samples are read through `readSamples` on each measurement; nothing is cached between calls.
constexpr int64_t F = ChunkProcessor::kFrameSamples;
constexpr int64_t kWindowMargin = 160;
// A cut lies at least this far before the end of the previous chunk's audio.
constexpr int64_t kMinimumTailSamples = 7680;
constexpr float kSpeechEndRms = 0.0005f;
constexpr float kWarmupSignalRms = 0.003f;

// Rounds toward zero to whole frames: 2000 samples become 1280.
int64_t frameFloored(int64_t samples) { return samples / F * F; }

/// The median of `values` as the planner takes it: element count / 2 of the
/// sorted list (the upper median for even counts).
float upperMedian(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    // `values` must not be empty; the callers test their energies first. For {1, 2, 3, 4} index 2
    // gives 3.
    return values[values.size() / 2];
}

}  // namespace

std::vector<float> ChunkProcessor::readSamples(int64_t offset, int64_t count) const {
    std::vector<float> buffer(static_cast<std::size_t>(std::max<int64_t>(count, 0)), 0.0f);
    if (count > 0) sampleSource->copySamples(buffer, offset, count);
    return buffer;
}

// `count` must be positive, since it is the divisor.
float ChunkProcessor::rms(int64_t offset, int64_t count) const {
    const std::vector<float> block = readSamples(offset, count);
    float sum = 0;
    for (float s : block) sum += s * s;
    return std::sqrt(sum / static_cast<float>(count));
}

// Clamps the range to the recording and divides by the clamped length, so a window cut off at
// either edge is not diluted by padding. An empty range scores 0.
float ChunkProcessor::meanSquare(int64_t from, int64_t to) const {
    from = std::max<int64_t>(from, 0);
    to = std::min(to, totalSamples);
    if (to <= from) return 0;
    const std::vector<float> block = readSamples(from, to - from);
    float sum = 0;
    for (float s : block) sum += s * s;
    return sum / static_cast<float>(to - from);
}

int64_t ChunkProcessor::overlapSamples(int64_t chunkSamples) const {
    const double wanted = overlapSeconds * 16000.0;
    // Checked before the cast below, because converting a non-finite or too large double to
    // int64_t is undefined.
    VELMORA_PRECONDITION(std::isfinite(wanted) && std::abs(wanted) < 9.2e18, "chunk overlap out of range");
    return frameFloored(std::min(chunkSamples / 2, static_cast<int64_t>(wanted)));
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(bool melChunkContext,
                                                        std::optional<AsrModelVersion> modelVersion) const {
    ChunkLayout layout;
    layout.melContextSamples = melChunkContext ? melContextSamples : 0;
    // With the 1280-sample context, 240000 - 1280 - 160 = 238560 floors to 186 frames (238080);
    // without it the chunk has 187 frames (239360).
    layout.chunkSamples = frameFloored(std::max(kMaxModelSamples - layout.melContextSamples - kWindowMargin, F));
    const int64_t overlap = overlapSamples(layout.chunkSamples);
    // At least one frame, so the loops over the grid advance. A 239360-sample chunk with 2 s
    // overlap (32000) gives 207360, or 162 frames.
    layout.strideSamples = frameFloored(std::max(layout.chunkSamples - overlap, F));
    layout.warmupPrefixSamples =
        !melChunkContext && modelVersion == AsrModelVersion::v3 ? int64_t{noMelWarmupPrefixFrames} * F : 0;
    return layout;
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::regularChunkStarts(int64_t strideSamples) const {
    VELMORA_PRECONDITION(strideSamples > 0, "chunk stride must be positive");
    // Start 0 is present even for an empty recording, so callers may take the first element.
    std::vector<ChunkStartDecision> starts{{0, false}};
    for (int64_t start = strideSamples; start < totalSamples; start += strideSamples) starts.push_back({start, false});
    return starts;
}

int64_t ChunkProcessor::speechEndSamples() const {
    if (totalSamples < 1) return totalSamples;
    int64_t end = totalSamples;
    while (true) {
        // The block nearest the start may be shorter than a frame: 3000 samples are scanned as
        // 1720-3000, 440-1720 and 0-440.
        const int64_t blockStart = std::max(end, F) - F;
        if (rms(blockStart, end - blockStart) >= kSpeechEndRms) return end;
        // A recording that is quiet throughout keeps its full length instead of being trimmed to
        // nothing.
        if (blockStart == 0) return totalSamples;
        end = blockStart;
    }
}

float ChunkProcessor::boundaryEnergyScore(int64_t center, int64_t halfWindowSamples) const {
    return meanSquare(center - halfWindowSamples, center + halfWindowSamples);
}

// Returns false only after ten full 320-sample blocks in a row stay below the level; a NaN level
// counts as signal.
bool ChunkProcessor::shouldUseWarmupPrefix(int64_t cutPoint) const {
    constexpr int64_t kStep = 320, kScanLimit = 3200, kTailLimit = 8000;
    int64_t scanned = 0;
    while (true) {
        const int64_t at = cutPoint + scanned;
        if (at >= totalSamples) return true;  // the end of the recording counts as signal
        const int64_t remaining = totalSamples - at;
        const int64_t n = remaining >= kStep ? kStep : std::min(kTailLimit - scanned, remaining);
        if (n < 1) return true;
        const float level = rms(at, n);
        if (level >= kWarmupSignalRms || std::isnan(level)) return true;
        scanned += n;
        if (scanned >= kScanLimit) return false;
    }
}

std::vector<ChunkProcessor::ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    int64_t chunkSamples, int64_t strideSamples, bool canUseWarmupPrefix) const {
    VELMORA_PRECONDITION(strideSamples > 0, "chunk stride must be positive");
    std::vector<ChunkStartDecision> starts{{0, false}};
    int64_t previous = 0;
    const int64_t lastFrame = (totalSamples - 1) / F;

    for (int64_t nominal = strideSamples; nominal < totalSamples; nominal += strideSamples) {
        // Measured from the actual previous cut, not from the grid. With previous 0 and a
        // 239360-sample chunk, the latest cut is 231680, frame 181, so a search around frame 162
        // stops there and not at 212.
        const int64_t latest = previous + chunkSamples - kMinimumTailSamples;
        const int64_t earliest = previous + F;
        const int64_t frame = nominal / F;
        // If the two bounds cross, `latest` wins, and the result may then be at or before
        // `previous`; the check at the end of the loop handles that.
        const int64_t fallback = std::min(latest, std::max(earliest, frame * F));

        // The quietest eligible frame boundary within `radius` frames of the
        // grid position (the first one on a tie), and every eligible energy.
        struct Search {
            int64_t best;
            float bestEnergy = std::numeric_limits<float>::max();
            std::vector<float> energies;
        };
        auto search = [&](int64_t radius) {
            Search result{fallback, std::numeric_limits<float>::max(), {}};
            for (int64_t k = std::max<int64_t>(frame - radius, 1); k <= std::min(frame + radius, lastFrame); ++k) {
                const int64_t p = k * F;
                if (p <= previous || p > latest) continue;
                const float energy = meanSquare(p - F, p + F);
                result.energies.push_back(energy);
                // Strictly less keeps the first boundary on a tie, and a NaN energy is never
                // chosen.
                if (energy < result.bestEnergy) {
                    result.bestEnergy = energy;
                    result.best = p;
                }
            }
            return result;
        };
        auto quietEnough = [](const Search& s, float median, float factor) {
            // The threshold is relative to the surroundings: with a median of 0.0004, factor 0.05
            // accepts up to 0.00002. A zero median gives no scale, so only zero energy passes.
            return median > 0 ? s.bestEnergy <= factor * median : s.bestEnergy <= 0;
        };

        ChunkStartDecision decision{fallback, false};
        // The far search (50 frames each way) demands a deep dip at 5% of the median; the near one
        // below (6 frames) accepts 35%, as it hardly shifts the cut.
        const Search wide = search(50);
        const float wideMedian = wide.energies.empty() ? 0.0f : upperMedian(wide.energies);
        if (!wide.energies.empty() && quietEnough(wide, wideMedian, 0.05f)) {
            decision = {wide.best, false};
            if (canUseWarmupPrefix) {
                const bool wants = shouldUseWarmupPrefix(wide.best);
                decision.useWarmupPrefix = wants;
                // The same formula as `latest` in the next round, so this is the furthest the
                // following cut could lie.
                const int64_t chunkEnd = wide.best + chunkSamples - kMinimumTailSamples;
                if (wideMedian > 0 && wants && wide.best < fallback && chunkEnd < totalSamples) {
                    // Both the grid position and the end the moved cut would
                    // give are loud: keep the grid position, no prefix.
                    const float atFallback = boundaryEnergyScore(fallback, F);
                    const float atEnd = boundaryEnergyScore(chunkEnd, F);
                    if (atFallback > 0.8f * wideMedian && atEnd > 0.8f * wideMedian) decision = {fallback, false};
                }
            }
        } else {
            const Search narrow = search(6);
            if (!narrow.energies.empty() && quietEnough(narrow, upperMedian(narrow.energies), 0.35f)) {
                decision = {narrow.best, false};
            }
        }
        // Needed when `chunkSamples` is 7680 or less: `latest` is then not past `previous` and no
        // boundary is eligible. A start capped at `totalSamples` ends the planning loop in
        // `process`.
        if (decision.start <= previous) decision.start = std::min(totalSamples, previous + strideSamples);
        starts.push_back(decision);
        previous = decision.start;
    }
    return starts;
}

}  // namespace ostrelline
