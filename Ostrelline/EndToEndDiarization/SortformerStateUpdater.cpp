// The Sortformer streaming update: FIFO, speaker-cache refresh, silence profile and cache compression.
#include "Ostrelline/EndToEndDiarization/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"

namespace ostrelline {

namespace {

// Folds the result of one inference into the streaming state. The predictions are laid out by
// frame as speaker cache, FIFO, left context, core and right context, with one value per speaker.
// streamingUpdate cuts out these ranges, appends the core to the FIFO and, when that overflows,
// moves its oldest frames to the speaker cache. A cache grown past its limit is compressed by
// scoring every frame for each speaker and keeping the best, with averaged silence between
// speakers. All history lives in the caller's state; the updater itself holds just its checked
// configuration and a logger.
constexpr float ln2 = 0.6931472f;
// Marks a score as disabled. Adding a finite boost leaves it unchanged, so a disabled entry can
// never be boosted back into the selection.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

std::int64_t count(std::span<const float> values) { return static_cast<std::int64_t>(values.size()); }

/// A float count truncated toward zero, saturating at the 64-bit range (NaN gives 0).
std::int64_t truncated(float value) {
    // Converting NaN or an out-of-range float to an integer is undefined behaviour, so these cases
    // are settled before the cast. The limit 9.2e18 lies just below 2^63, about 9.22e18.
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18f) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

void requireNotNegative(std::int64_t value, const char* field) {
    if (value < 0)
        throw SortformerError::configurationError(std::string(field) + " must not be negative (" +
                                                  std::to_string(value) + ")");
}

void requireFinite(float value, const char* field) {
    if (!std::isfinite(value))
        throw SortformerError::configurationError(std::string(field) + " must be a finite number");
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(std::move(config)) {
    // The argument has been moved from by now, so the checks read config_.
    requireNotNegative(config_.chunkLen, "chunkLen");
    requireNotNegative(config_.chunkLeftContext, "chunkLeftContext");
    requireNotNegative(config_.chunkRightContext, "chunkRightContext");
    requireNotNegative(config_.fifoLen, "fifoLen");
    requireNotNegative(config_.spkcacheLen, "spkcacheLen");
    requireNotNegative(config_.spkcacheUpdatePeriod, "spkcacheUpdatePeriod");
    requireNotNegative(config_.spkcacheSilFramesPerSpk, "spkcacheSilFramesPerSpk");
    const std::int64_t sil = config_.spkcacheSilFramesPerSpk;
    // The first test keeps (sil + 1) * numSpeakers from overflowing in the second. With 3 silence
    // frames and 4 speakers the cache must hold at least 16 frames, which leaves each speaker at
    // least one real frame during compression.
    if (sil >= std::numeric_limits<std::int64_t>::max() / SortformerConfig::numSpeakers - 1 ||
        config_.spkcacheLen < (sil + 1) * SortformerConfig::numSpeakers)
        throw SortformerError::configurationError("spkcacheLen (" + std::to_string(config_.spkcacheLen) +
                                                  ") must hold (spkcacheSilFramesPerSpk + 1) x 4 frames");
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(config_.predScoreThreshold >= 0.0f && config_.predScoreThreshold <= 1.0f))
        throw SortformerError::configurationError("predScoreThreshold must lie within 0 ... 1");
    requireFinite(config_.silenceThreshold, "silenceThreshold");
    requireFinite(config_.scoresBoostLatest, "scoresBoostLatest");
    requireFinite(config_.strongBoostRate, "strongBoostRate");
    requireFinite(config_.weakBoostRate, "weakBoostRate");
    requireFinite(config_.minPosScoresRate, "minPosScoresRate");
}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    // Maps 0 to 0.5. For a strongly negative input such as -100 the exponential overflows to
    // infinity and the result is 0, not NaN.
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    // Both lengths are taken before the state changes, because the predictions were made for the
    // cache and FIFO as they stood then.
    const std::int64_t S0 = state.spkcacheLength;
    const std::int64_t F0 = state.fifoLength;
    const std::int64_t P = count(preds);

    // 1. The FIFO's predictions from this inference.
    if (F0 > 0) {
        if (P < N * (S0 + F0))
            throw SortformerError::insufficientPredsLength("Not enough predictions for FIFO in streaming update: " +
                                                           std::to_string(N * (S0 + F0)) + " > " + std::to_string(P));
        // The model scores the waiting FIFO frames again on each step, so the older predictions
        // are replaced, not extended.
        state.fifoPreds.emplace(preds.begin() + N * S0, preds.begin() + N * (S0 + F0));
    }

    // 2. The core embeddings of the chunk.
    const std::int64_t frames = count(chunk) / D;
    leftContext = std::max<std::int64_t>(leftContext, 0);
    rightContext = std::max<std::int64_t>(rightContext, 0);
    if (frames < leftContext + rightContext)
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       std::to_string((leftContext + rightContext) * D) + " > " +
                                                       std::to_string(count(chunk)));
    // The core may be empty; the step then appends nothing and returns no confirmed values.
    const std::int64_t core = frames - leftContext - rightContext;
    const auto coreEmbs = chunk.subspan(static_cast<std::size_t>(leftContext * D), static_cast<std::size_t>(core * D));

    // 3. Confirmed and tentative predictions of the chunk.
    const std::int64_t base = S0 + F0 + leftContext;
    // With 188 cache frames, 40 FIFO frames, a left context of 1, a core of 6 and a right context
    // of 7, this needs 4 * 242 = 968 values. The two messages tell whether only the right context
    // is short or the core as well. This is the last check, so up to here the state's embeddings
    // and lengths are untouched.
    if (P < N * (base + core + rightContext)) {
        if (P >= N * (base + core))
            throw SortformerError::insufficientPredsLength(
                "Not enough predictions for tentative predictions in streaming update: " +
                std::to_string(N * (base + core + rightContext)) + " > " + std::to_string(P));
        throw SortformerError::insufficientPredsLength("Not enough predictions for chunk in streaming update: " +
                                                       std::to_string(N * (base + core)) + " > " + std::to_string(P));
    }
    std::vector<float> confirmed(preds.begin() + N * base, preds.begin() + N * (base + core));
    // Right-context frames are returned but not stored, since they are still provisional; only the
    // core enters the FIFO.
    std::vector<float> tentative(preds.begin() + N * (base + core), preds.begin() + N * (base + core + rightContext));

    // 4. Append the core to the FIFO.
    state.fifo.insert(state.fifo.end(), coreEmbs.begin(), coreEmbs.end());
    state.fifoLength += core;
    // The optional can still be empty when the FIFO held no frames, as on a first step.
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), confirmed.begin(), confirmed.end());

    // 5. On overflow, the oldest frames move to the speaker cache.
    if (state.fifoLength > config_.fifoLen) {
        // Removes at least the overflow and at least one update period, but never more than there
        // is. With fifoLen 40, a length of 46 and a period of 31, max(31, 6) = 31 frames go and 15
        // stay. Popping in larger batches makes cache updates rarer.
        const std::int64_t popLen = std::min(
            state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        // Copied out because the erase below destroys the originals, while the frames are still
        // needed for the cache.
        const std::vector<float> popEmbs(state.fifo.begin(), state.fifo.begin() + popLen * D);
        const std::int64_t popPredCount = std::min<std::int64_t>(popLen * N, std::ssize(*state.fifoPreds));
        const std::vector<float> popPreds(state.fifoPreds->begin(), state.fifoPreds->begin() + popPredCount);

        // Must come before compressSpkcache, which fills its silence slots from the mean updated
        // here.
        updateSilenceProfile(state, popEmbs, popPreds, popLen);

        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popLen * D);
        state.fifoLength -= popLen;
        state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popPredCount);

        state.spkcache.insert(state.spkcache.end(), popEmbs.begin(), popEmbs.end());
        state.spkcacheLength += popLen;
        // While the cache has never been compressed it has no stored predictions, and none need to
        // be kept yet.
        if (state.spkcachePreds) state.spkcachePreds->insert(state.spkcachePreds->end(), popPreds.begin(), popPreds.end());

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // On the first overflow the old cache frames take their predictions from the start
                // of this inference, followed by the popped ones, matching the order of the
                // embeddings. Later steps extend the stored values instead of using the model's
                // new ones for the cache.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + N * S0);
                cachePreds.insert(cachePreds.end(), popPreds.begin(), popPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpkcache(state);
        }
    }
    return StreamingUpdateResult(std::move(confirmed), std::move(tentative), N);
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                                                  std::span<const float> preds, std::int64_t frameCount) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t meanCount = std::ssize(state.meanSilenceEmbedding);
    for (std::int64_t i = 0; i < frameCount; ++i) {
        float sum = 0.0f;
        for (std::int64_t s = 0; s < N && i * N + s < count(preds); ++s) sum += preds[static_cast<std::size_t>(i * N + s)];
        // A frame is silent when its speaker probabilities add up to less than the threshold. A
        // NaN sum fails the comparison and is kept out of the mean.
        if (!(sum < config_.silenceThreshold)) continue;
        const float m = static_cast<float>(state.silenceFrameCount);
        for (std::int64_t k = 0; k < std::min(D, meanCount); ++k) {
            if (i * D + k >= count(embs)) break;
            float& mean = state.meanSilenceEmbedding[static_cast<std::size_t>(k)];
            // Running mean without stored frames: a mean of 2 over 3 frames and a new value of 6
            // give (2 * 3 + 6) / 4 = 3.
            mean = (mean * m + embs[static_cast<std::size_t>(i * D + k)]) / (m + 1.0f);
        }
        // Raised only after all dimensions are done, so they share the same weight.
        state.silenceFrameCount += 1;
    }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(std::span<const float> preds,
                                                            std::int64_t frameCount) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    const float t = config_.predScoreThreshold;
    const std::int64_t values = std::min(count(preds), frameCount * N);
    std::vector<float> scores(static_cast<std::size_t>(values));
    std::vector<float> b(static_cast<std::size_t>(values));
    for (std::int64_t i = 0; i < values; ++i) {
        const float x = preds[static_cast<std::size_t>(i)];
        // The lower bound t keeps a probability near 0 from giving a hugely negative logarithm.
        const float a = std::log(std::clamp(x, t, std::numeric_limits<float>::max()));
        // Capping at 1 - t does the same for log(1 - x) when a probability is close to 1.
        const float q = std::clamp(x, 0.0f, 1.0f - t);
        b[static_cast<std::size_t>(i)] = std::log1p(-q);
        // First half of the score: log p - log(1 - p) + ln 2. The second loop adds log(1 - p)
        // summed over all speakers, which cancels this speaker's own term and leaves the penalty
        // for the others being active.
        scores[static_cast<std::size_t>(i)] = a - b[static_cast<std::size_t>(i)] + ln2;
    }
    for (std::int64_t f = 0; f * N < values; ++f) {
        float sum = 0.0f;
        for (std::int64_t s = 0; s < N && f * N + s < values; ++s) sum += b[static_cast<std::size_t>(f * N + s)];
        // With t = 0.25, one speaker at 0.9 and the rest at 0 scores -0.105 + 0.693 = 0.588. If a
        // second speaker is also at 0.9, its -1.386 lowers the score to about -0.80, so clear
        // single-speaker frames rank higher.
        for (std::int64_t s = 0; s < N && f * N + s < values; ++s) scores[static_cast<std::size_t>(f * N + s)] += sum;
    }
    return scores;
}

std::vector<float> SortformerStateUpdater::disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                                            std::int64_t frameCount,
                                                            std::int64_t minPosScores) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    const std::int64_t values = std::min({count(preds), std::ssize(scores), frameCount * N});
    std::int64_t posCount[N] = {};
    // The totals per speaker must be complete before any score is disabled, hence the separate
    // pass.
    for (std::int64_t i = 0; i < values; ++i)
        if (preds[static_cast<std::size_t>(i)] > 0.5f && scores[static_cast<std::size_t>(i)] > 0.0f) ++posCount[i % N];
    for (std::int64_t i = 0; i < values; ++i) {
        float& score = scores[static_cast<std::size_t>(i)];
        // Non-speech, including NaN, is always disabled. Speech with a score of 0 or less goes
        // only if the speaker has enough positive scores: with minPosScores 8, a speaker with 10
        // loses such frames, while one with 5 keeps them as candidates.
        if (!(preds[static_cast<std::size_t>(i)] > 0.5f)) score = negativeInfinity;
        else if (score <= 0.0f && posCount[i % N] >= minPosScores) score = negativeInfinity;
    }
    return scores;
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    if (k < 1) return;
    // A scale of 2 adds about 1.386 and a scale of 1 about 0.693.
    const float boost = scaleFactor * ln2;
    std::vector<std::int64_t> frames;
    for (std::int64_t s = 0; s < N; ++s) {
        frames.clear();
        for (std::int64_t f = 0; f < frameCount && f * N + s < std::ssize(scores); ++f) {
            const float v = scores[static_cast<std::size_t>(f * N + s)];
            // Disabled entries must not use up one of the k places, and NaN would break the
            // ordering that the sort relies on.
            if (v != negativeInfinity && !std::isnan(v)) frames.push_back(f);
        }
        const auto take = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, std::ssize(frames)));
        // Equal scores go to the earlier frame, which keeps the choice deterministic.
        std::partial_sort(frames.begin(), frames.begin() + take, frames.end(), [&](std::int64_t x, std::int64_t y) {
            const float vx = scores[static_cast<std::size_t>(x * N + s)];
            const float vy = scores[static_cast<std::size_t>(y * N + s)];
            return vx > vy || (vx == vy && x < y);
        });
        for (std::ptrdiff_t r = 0; r < take; ++r) scores[static_cast<std::size_t>(frames[r] * N + s)] += boost;
    }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(std::span<const float> scores,
                                                                    std::int64_t frameCount, std::int64_t k) const {
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    if (k < 1) return {};
    // The last spkcacheSilFramesPerSpk rows are silence pads added by compressSpkcache, not real
    // frames.
    const std::int64_t nFramesNoSil = frameCount - config_.spkcacheSilFramesPerSpk;
    const std::int64_t candidates = std::max<std::int64_t>(frameCount, 0) * N;
    auto value = [&](std::int64_t flat) {
        // The flat index runs through all frames of speaker 0, then speaker 1 and so on, while
        // scores are stored frame by frame. With 200 frames and 4 speakers, flat 405 is frame 5 of
        // speaker 2, stored at 5 * 4 + 2 = 22. For a frameCount of 0 there are no candidates, so
        // the division is never reached.
        const std::int64_t index = (flat % frameCount) * N + flat / frameCount;
        const float v = index < count(scores) ? scores[static_cast<std::size_t>(index)] : negativeInfinity;
        return std::isnan(v) ? negativeInfinity : v;  // NaN ranks with the frames that have no score
    };
    std::vector<std::int64_t> order(static_cast<std::size_t>(candidates));
    for (std::int64_t i = 0; i < candidates; ++i) order[static_cast<std::size_t>(i)] = i;
    const std::int64_t K = std::min(candidates, k);
    std::partial_sort(order.begin(), order.begin() + K, order.end(), [&](std::int64_t x, std::int64_t y) {
        const float vx = value(x), vy = value(y);
        return vx > vy || (vx == vy && x < y);
    });

    // A slot without a real frame carries a flag and sorts after every real index.
    struct Entry {
        bool noFrame;
        std::int64_t index;
    };
    // Exactly k slots come back. Those beyond the candidates, or whose score is disabled, stay
    // marked as having no frame.
    std::vector<Entry> entries(static_cast<std::size_t>(k), Entry{true, 0});
    for (std::int64_t r = 0; r < K; ++r) {
        const std::int64_t flat = order[static_cast<std::size_t>(r)];
        if (value(flat) != negativeInfinity) entries[static_cast<std::size_t>(r)] = Entry{false, flat};
    }
    // Back from score order to flat order, which groups the slots by speaker and keeps time order
    // within each group. As pads have the highest frame numbers, they end up behind the real
    // frames of their speaker.
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return x.noFrame != y.noFrame ? !x.noFrame : x.index < y.index;
    });

    TopK result;
    result.indices.resize(static_cast<std::size_t>(k), 0);
    result.isDisabled.resize(static_cast<std::size_t>(k), true);
    for (std::size_t r = 0; r < entries.size(); ++r) {
        if (entries[r].noFrame) continue;
        // The speaker is dropped here, so a frame selected for two speakers appears twice in the
        // result.
        const std::int64_t frame = entries[r].index % frameCount;
        if (frame >= nFramesNoSil) continue;  // a silence pad
        result.indices[r] = frame;
        result.isDisabled[r] = false;
    }
    return result;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
    if (!state.spkcachePreds) return;
    constexpr std::int64_t N = SortformerConfig::numSpeakers;
    constexpr std::int64_t D = SortformerConfig::preEncoderDims;
    const std::int64_t L = config_.spkcacheLen;
    const std::int64_t sil = config_.spkcacheSilFramesPerSpk;
    const std::int64_t n = state.spkcacheLength;
    // Refers to the state's own vector, so the state must not be overwritten until the copying
    // below is finished.
    const std::vector<float>& p = *state.spkcachePreds;

    // Real frames available per speaker: a cache of 188 with 3 silence frames gives 188 / 4 - 3 =
    // 44. A strong rate of 0.75 would then boost 33 frames. The constructor's check keeps this at
    // 1 or more.
    const float f = static_cast<float>(L / N - sil);
    const std::int64_t strongK = truncated(config_.strongBoostRate * f);
    const std::int64_t weakK = truncated(config_.weakBoostRate * f);
    const std::int64_t minPos = truncated(config_.minPosScoresRate * f);

    std::vector<float> scores = disableLowScores(p, getLogPredScores(p, n), n, minPos);
    // Frames without a prediction get a disabled score rather than a neutral one.
    scores.resize(static_cast<std::size_t>(n * N), negativeInfinity);
    // Frames past the cache limit are the newest. With a limit of 188 and 219 frames, 188 to 218
    // get this extra amount, which shifts their chances against the older ones.
    for (std::int64_t i = L * N; i < n * N; ++i) scores[static_cast<std::size_t>(i)] += config_.scoresBoostLatest;
    if (n >= 1) {
        // The weak pass ranks the scores already raised by the strong one, so a frame chosen in
        // both gains 3 * ln 2, about 2.08.
        if (strongK >= 1) boostTopKScores(scores, n, std::min(strongK, n), 2.0f);
        if (weakK >= 1) boostTopKScores(scores, n, std::min(weakK, n), 1.0f);
    }
    // Infinite scores guarantee that the pads are selected, giving each speaker its share of
    // silence slots. They are added after the boosts, which work on real frames only.
    scores.resize(static_cast<std::size_t>((n + sil) * N), std::numeric_limits<float>::infinity());

    const TopK top = getTopKIndices(scores, n + sil, L);
    // Built in new buffers because selected frames are read from the old cache in an order that
    // could overwrite sources still needed.
    std::vector<float> cache(static_cast<std::size_t>(L * D), 0.0f);
    std::vector<float> cachePreds(static_cast<std::size_t>(L * N), 0.0f);
    for (std::int64_t j = 0; j < L; ++j) {
        float* slot = cache.data() + j * D;
        if (top.isDisabled[static_cast<std::size_t>(j)]) {
            const std::int64_t m = std::min<std::int64_t>(D, std::ssize(state.meanSilenceEmbedding));
            // A slot without a real frame takes the average silence embedding, and its predictions
            // stay 0 for every speaker.
            std::copy_n(state.meanSilenceEmbedding.begin(), m, slot);
            continue;
        }
        const std::int64_t fr = top.indices[static_cast<std::size_t>(j)];
        if (fr >= n) continue;
        const std::int64_t from = fr * D;
        // Limits the copy to what the cache holds; the rest of the slot stays zero.
        const std::int64_t available = std::clamp<std::int64_t>(std::ssize(state.spkcache) - from, 0, D);
        std::copy_n(state.spkcache.begin() + from, available, slot);
        const std::int64_t predsAvailable = std::clamp<std::int64_t>(std::ssize(p) - fr * N, 0, N);
        std::copy_n(p.begin() + fr * N, predsAvailable, cachePreds.begin() + j * N);
    }
    state.spkcache = std::move(cache);
    // The cache now has exactly L slots, even if some hold only silence.
    state.spkcacheLength = L;
    state.spkcachePreds = std::move(cachePreds);
}

}  // namespace ostrelline
