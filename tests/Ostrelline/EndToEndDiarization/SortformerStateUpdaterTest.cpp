// The Sortformer streaming update: FIFO and cache refresh, silence profile, cache compression, feature chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerFeatureLoader.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerStateUpdater.hpp"

using namespace ostrelline;

namespace {

constexpr std::int64_t N = 4;
constexpr std::int64_t D = 512;
const float inf = std::numeric_limits<float>::infinity();

/// Frames × D embeddings, frame i filled with first + i.
std::vector<float> embeddings(std::int64_t frames, float first) {
    std::vector<float> out(static_cast<std::size_t>(frames * D));
    for (std::int64_t i = 0; i < frames; ++i)
        std::fill_n(out.begin() + i * D, D, first + static_cast<float>(i));
    return out;
}

/// Probabilities where frame f has `active` for speaker (f mod 4) and 0 elsewhere.
std::vector<float> roundRobin(std::int64_t frames, float active) {
    std::vector<float> out(static_cast<std::size_t>(frames * N), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) out[static_cast<std::size_t>(f * N + f % N)] = active;
    return out;
}

/// One update as the diarizer makes it: predictions for cache, FIFO and the whole chunk.
StreamingUpdateResult feed(const SortformerStateUpdater& updater, SortformerStreamingState& state,
                           std::int64_t core, float firstEmbedding) {
    const SortformerConfig& c = updater.config();
    const std::int64_t chunkFrames = c.chunkLeftContext + core + c.chunkRightContext;
    const std::vector<float> chunk = embeddings(chunkFrames, firstEmbedding);
    const std::vector<float> preds = roundRobin(state.spkcacheLength + state.fifoLength + chunkFrames, 0.9f);
    return updater.streamingUpdate(state, chunk, preds, c.chunkLeftContext, c.chunkRightContext);
}

}  // namespace

TEST(SortformerStateUpdater, FastPresetMovesFramesAndCompressesPastTheCache) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    for (int i = 0; i < 6; ++i) {
        const StreamingUpdateResult r = feed(updater, state, 6, 100.0f * i);
        EXPECT_EQ(r.confirmedFrameCount(), 6);
        EXPECT_EQ(r.tentativeFrameCount(), 7);
    }
    EXPECT_EQ(state.fifoLength, 36);
    EXPECT_EQ(state.spkcacheLength, 0);
    feed(updater, state, 6, 600.0f);
    EXPECT_EQ(state.fifoLength, 11);
    EXPECT_EQ(state.spkcacheLength, 31);
    EXPECT_EQ(state.fifo.size(), 11u * D);
    EXPECT_EQ(state.spkcache.size(), 31u * D);
    ASSERT_TRUE(state.fifoPreds.has_value());
    EXPECT_EQ(state.fifoPreds->size(), 11u * N);
    EXPECT_FALSE(state.spkcachePreds.has_value());
    // The cache's first frame is the first core frame of the first chunk (embedding 0 + left context 1).
    EXPECT_EQ(state.spkcache[0], 1.0f);
    int updates = 7;
    while (!state.spkcachePreds) {
        feed(updater, state, 6, 100.0f * updates++);
        ASSERT_LE(state.spkcacheLength, 188);
        ASSERT_LE(state.fifoLength, 40);
    }
    EXPECT_EQ(state.spkcacheLength, 188);
    EXPECT_EQ(state.spkcachePreds->size(), 188u * N);
    EXPECT_EQ(state.spkcache.size(), 188u * D);
}

TEST(SortformerStateUpdater, HighContextCompressesFromThePopOutAlone) {
    const SortformerConfig config = SortformerConfig::highContextV2_1();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const StreamingUpdateResult r = feed(updater, state, 340, 0.0f);  // core frame f has embedding f + 1
    EXPECT_EQ(r.confirmedFrameCount(), 340);
    EXPECT_EQ(r.tentativeFrameCount(), 40);
    EXPECT_EQ(state.fifoLength, 0);
    ASSERT_TRUE(state.fifoPreds.has_value());
    EXPECT_TRUE(state.fifoPreds->empty());
    ASSERT_EQ(state.spkcacheLength, 188);
    ASSERT_TRUE(state.spkcachePreds.has_value());

    // Chunk frame 1 + f is core frame f, active for speaker (1 + f) mod 4. Every active score is equal; the
    // 38 frames per speaker from 188 on carry the recency bonus and take both boosts (33 strong, then 5 weak
    // with the next 28 oldest); the 24 slots left after 12 silence pads and 4 × 38 go to the weakly boosted
    // old frames by flattened index, so to speaker 0 alone.
    std::vector<std::vector<float>> groups(N);
    std::vector<int> silenceSlots(N, 0);
    std::int64_t slot = 0;
    for (std::int64_t s = 0; s < N; ++s) {
        std::vector<float> expected;
        for (std::int64_t f = 0; f < 340; ++f) {
            if ((1 + f) % N != s) continue;
            expected.push_back(static_cast<float>(f + 1));
        }
        std::vector<float> kept;
        for (; slot < 188; ++slot) {
            const float e = state.spkcache[static_cast<std::size_t>(slot * D)];
            const float* p = state.spkcachePreds->data() + slot * N;
            if (e == 0.0f) {
                EXPECT_EQ(p[0] + p[1] + p[2] + p[3], 0.0f);
                if (++silenceSlots[s] == 3) {
                    ++slot;
                    break;
                }
                continue;
            }
            EXPECT_EQ(p[s], 0.9f) << "slot " << slot;  // the pop-out frame's own predictions
            kept.push_back(e);
        }
        groups[s] = kept;
        EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    }
    EXPECT_EQ(slot, 188);
    EXPECT_EQ(groups[0].size(), 62u);
    EXPECT_EQ(groups[1].size(), 38u);
    EXPECT_EQ(groups[2].size(), 38u);
    EXPECT_EQ(groups[3].size(), 38u);
    // Speaker 0 (core frames 3, 7, ...): its 24 oldest, then its 38 from frame 188 on.
    EXPECT_EQ(groups[0][0], 4.0f);
    EXPECT_EQ(groups[0][23], 96.0f);
    EXPECT_EQ(groups[0][24], 192.0f);
    EXPECT_EQ(groups[1].front(), 189.0f);
}

TEST(SortformerStateUpdater, SilentSpeakerKeepsOnlySilenceSlots) {
    SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    struct Row {
        std::int64_t activeFrames;  // frames 0 ..< activeFrames alternate speakers 0 to 2; the rest are silent
        std::int64_t keptReal;
    };
    for (const Row row : {Row{200, 176}, Row{60, 60}}) {
        SortformerStreamingState state(config);
        const std::int64_t n = 200;
        state.spkcache = embeddings(n, 1.0f);
        state.spkcacheLength = n;
        std::vector<float> preds(static_cast<std::size_t>(n * N), 0.0f);
        for (std::int64_t f = 0; f < row.activeFrames; ++f) preds[static_cast<std::size_t>(f * N + f % 3)] = 0.8f;
        state.spkcachePreds = preds;
        std::fill(state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end(), -7.0f);
        updater.compressSpkcache(state);
        ASSERT_EQ(state.spkcacheLength, 188);
        std::int64_t real = 0;
        std::vector<int> perSpeaker(N, 0);
        for (std::int64_t j = 0; j < 188; ++j) {
            const float e = state.spkcache[static_cast<std::size_t>(j * D)];
            if (e == -7.0f) continue;
            ++real;
            const auto frame = static_cast<std::int64_t>(e) - 1;
            ++perSpeaker[static_cast<std::size_t>(frame % 3)];
            EXPECT_LT(frame, row.activeFrames);
        }
        EXPECT_EQ(real, row.keptReal);
        // Speakers 0 to 2 each end with 3 silence slots; speaker 3's group is its 3 silence slots alone,
        // and with too few finite candidates the slots of −∞ ones follow, as silence too.
        const std::int64_t firstSilentTail = row.keptReal + 9;
        EXPECT_NE(state.spkcache[static_cast<std::size_t>((row.keptReal + 5) * D)], -7.0f);
        for (std::int64_t j = firstSilentTail; j < 188; ++j)
            EXPECT_EQ(state.spkcache[static_cast<std::size_t>(j * D)], -7.0f) << j;
    }
}

TEST(SortformerStateUpdater, ScoresDisablingAndBoosts) {
    const SortformerStateUpdater updater(SortformerConfig::defaults());
    // ln max(p, .25) − ln(1 − min(p, .75)) + ln 2 + Σ ln(1 − min(p', .75)).
    const std::vector<float> preds = {0.9f, 0.0f, 0.0f, 0.0f, 0.6f, 0.6f, 0.0f, 0.3f};
    const std::vector<float> scores = updater.getLogPredScores(preds, 2);
    ASSERT_EQ(scores.size(), 8u);
    EXPECT_NEAR(scores[0], std::log(0.9) + std::log(2.0), 1e-5);
    EXPECT_NEAR(scores[1], std::log(0.25) + std::log(2.0) + std::log(0.25), 1e-5);
    const double sumB = 2 * std::log(0.4) + std::log(0.7);
    EXPECT_NEAR(scores[4], std::log(0.6) - std::log(0.4) + std::log(2.0) + sumB, 1e-5);
    EXPECT_NEAR(scores[7], std::log(0.3) - std::log(0.7) + std::log(2.0) + sumB, 1e-5);

    // Disabling: ≤ 0.5 always; non-positive only once a speaker has minPos positive frames.
    const std::vector<float> p = {0.9f, 0.5f, 0.7f, 0.6f, 0.9f, 0.2f, 0.7f, 0.6f};
    const std::vector<float> s = {1.0f, 2.0f, -1.0f, 0.0f, 1.0f, 2.0f, -1.0f, 3.0f};
    const std::vector<float> out = updater.disableLowScores(p, s, 2, 1);
    const std::vector<float> want = {1.0f, -inf, -1.0f, -inf, 1.0f, -inf, -1.0f, 3.0f};
    EXPECT_EQ(out, want);  // speaker 2 has no positive frame: its −1 stays; speaker 3 has one: its 0 goes

    // Boosts: equal scores prefer the earlier frame; −∞ is never boosted; fewer finite frames than k: all.
    std::vector<float> b = {1.0f, -inf, 0.0f, 0.0f,   // frame 0
                            2.0f, -inf, 0.0f, 0.0f,   // frame 1
                            1.0f, 5.0f, 0.0f, 0.0f};  // frame 2
    updater.boostTopKScores(b, 3, 2, 2.0f);
    const float big = 2.0f * 0.6931472f;
    EXPECT_EQ(b[0], 1.0f + big);   // frame 0 beats frame 2 on the tie
    EXPECT_EQ(b[4], 2.0f + big);
    EXPECT_EQ(b[8], 1.0f);
    EXPECT_EQ(b[9], 5.0f + big);   // the only finite frame of speaker 1
    EXPECT_EQ(b[1], -inf);
    EXPECT_EQ(b[2], big);
    EXPECT_EQ(b[6], big);
    EXPECT_EQ(b[10], 0.0f);
}

TEST(SortformerStateUpdater, TopKSelection) {
    SortformerConfig config = SortformerConfig::defaults();
    config.spkcacheSilFramesPerSpk = 1;
    const SortformerStateUpdater updater(config);
    // 3 frames (the last a silence pad), speakers 0 to 3.
    const std::vector<float> scores = {2.0f, 2.0f, -inf, 1.0f,    // frame 0
                                       3.0f, -inf, -inf, 2.0f,    // frame 1
                                       inf, inf, inf, inf};       // pad
    const auto top = updater.getTopKIndices(scores, 3, 10);
    // Selected by value, ties by speaker-major index: pads (2, 5, 8, 11), 3.0 (1), 2.0 (0, 3, 10), 1.0 (9);
    // one −∞ pair fills the tenth place. Sorted: 0 1 2 3 5 8 9 10 11, then the −∞ pair.
    const std::vector<std::int64_t> indices = {0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
    const std::vector<bool> disabled = {false, false, true, false, true, true, false, false, true, true};
    EXPECT_EQ(top.indices, indices);
    EXPECT_EQ(top.isDisabled, disabled);
    EXPECT_TRUE(updater.getTopKIndices(scores, 3, 0).indices.empty());
}

TEST(SortformerStateUpdater, SilenceProfileAndThreshold) {
    const SortformerConfig config = SortformerConfig::defaults();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<float> embs = embeddings(3, 2.0f);  // 2, 3, 4
    const std::vector<float> preds = {0.1f, 0.1f, 0.0f, 0.0f,   // exactly 0.2: not silent
                                      0.05f, 0.1f, 0.0f, 0.0f,  // silent
                                      0.0f, 0.0f, 0.0f, 0.0f};  // silent
    updater.updateSilenceProfile(state, embs, preds, 3);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 3.5f);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[511], 3.5f);
}

TEST(SortformerStateUpdater, LengthFailures) {
    const SortformerConfig config = SortformerConfig::fastV2_1();
    const SortformerStateUpdater updater(config);
    const std::vector<float> chunk = embeddings(14, 0.0f);  // 1 + 6 + 7
    struct Row {
        std::int64_t fifo;
        std::int64_t predsFrames;
        std::int64_t predsTrim;
        std::string text;
    };
    const std::vector<Row> rows = {
        {0, 7, 1, "Not enough predictions for chunk in streaming update: 28 > 27"},
        {0, 14, 1, "Not enough predictions for tentative predictions in streaming update: 56 > 55"},
        {3, 2, 0, "Not enough predictions for FIFO in streaming update: 12 > 8"},
    };
    for (const Row& row : rows) {
        SortformerStreamingState state(config);
        state.fifo = embeddings(row.fifo, 0.0f);
        state.fifoLength = row.fifo;
        const std::vector<float> preds(static_cast<std::size_t>(row.predsFrames * N - row.predsTrim), 0.5f);
        try {
            updater.streamingUpdate(state, chunk, preds, 1, 7);
            ADD_FAILURE() << row.text;
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::insufficientPredsLength);
            EXPECT_EQ(error.message(), row.text);
        }
        EXPECT_EQ(state.fifoLength, row.fifo);  // nothing appended
    }
    SortformerStreamingState state(config);
    try {
        updater.streamingUpdate(state, embeddings(5, 0.0f), std::vector<float>(100, 0.5f), 1, 7);
        ADD_FAILURE();
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::insufficientChunkLength);
        EXPECT_EQ(error.message(), "Not enough chunk embeddings for streaming update: 4096 > 2560");
    }
}

TEST(SortformerStateUpdater, SigmoidAndCleanup) {
    EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f}), std::vector<float>{0.5f});
    EXPECT_TRUE(SortformerStateUpdater::applySigmoid(std::vector<float>{}).empty());
    SortformerStreamingState state(SortformerConfig::defaults());
    EXPECT_EQ(state.meanSilenceEmbedding.size(), 512u);
    EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
    EXPECT_GE(state.fifo.capacity(), (40u + 6u) * 512u);
    state.fifoPreds.emplace();
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_FALSE(state.fifoPreds.has_value());
}

TEST(SortformerFeatureLoader, YieldsOnlyChunksWithTheirRightContext) {
    // 111 hops of centred frames: 112 valid mel frames.
    const std::vector<float> audio(111 * 160, 0.01f);
    SortformerFeatureLoader loader(SortformerConfig::fastV2_1(), audio);
    ASSERT_EQ(loader.featLength, 112);
    EXPECT_EQ(loader.numChunks, 1);
    const auto first = loader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->leftOffset, 0);
    EXPECT_EQ(first->chunkLength, 104);
    EXPECT_EQ(first->rightOffset, 56);
    EXPECT_EQ(first->chunkFeatures.size(), 104u * 128u);
    EXPECT_FALSE(loader.next().has_value());

    SortformerFeatureLoader longer(SortformerConfig::fastV2_1(), std::vector<float>(300 * 160, 0.01f));
    std::int64_t yielded = 0;
    while (auto chunk = longer.next()) {
        EXPECT_EQ(chunk->leftOffset, yielded == 0 ? 0 : 8);
        ++yielded;
    }
    EXPECT_EQ(yielded, longer.numChunks);
    SortformerFeatureLoader empty(SortformerConfig::fastV2_1(), std::vector<float>{});
    EXPECT_EQ(empty.numChunks, 0);
    EXPECT_FALSE(empty.next().has_value());
}
