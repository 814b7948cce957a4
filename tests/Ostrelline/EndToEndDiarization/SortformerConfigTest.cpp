// The Sortformer configuration: presets, normalisation, compatibility, error texts and the updater's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/SortformerConfig.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerError.hpp"
#include "Ostrelline/EndToEndDiarization/SortformerStateUpdater.hpp"

using namespace ostrelline;
using V = ModelNames::Sortformer::Variant;

// Every preset is compared with literal numbers, and its mel length follows from them: (left +
// chunk + right) x 8, so (1 + 6 + 7) x 8 = 112 and (1 + 340 + 40) x 8 = 3048. Lookup by variant,
// normalisation and the updater's checks must all agree with the preset, so a changed preset
// number has to satisfy all three.
TEST(SortformerConfig, PresetsMatchTheirVariants) {
    struct Row {
        SortformerConfig config;
        V variant;
        std::int64_t chunk, left, right, fifo, cache, period, melFrames;
    };
    const std::vector<Row> rows = {
        {SortformerConfig::fastV2(), V::fastV2, 6, 1, 7, 40, 188, 31, 112},
        {SortformerConfig::fastV2_1(), V::fastV2_1, 6, 1, 7, 40, 188, 31, 112},
        {SortformerConfig::balancedV2(), V::balancedV2, 6, 1, 7, 188, 188, 144, 112},
        {SortformerConfig::balancedV2_1(), V::balancedV2_1, 6, 1, 7, 188, 188, 144, 112},
        {SortformerConfig::highContextV2(), V::highContextV2, 340, 1, 40, 40, 188, 340, 3048},
        {SortformerConfig::highContextV2_1(), V::highContextV2_1, 340, 1, 40, 40, 188, 340, 3048},
        {SortformerConfig::efficientV2_1(), V::efficientV2_1, 25, 1, 7, 40, 188, 31, 264},
    };
    for (const Row& row : rows) {
        const SortformerConfig& c = row.config;
        // All rows share the same assertion lines, so the trace is what tells which variant a
        // failure belongs to.
        SCOPED_TRACE(std::string(ModelNames::Sortformer::name(row.variant)));
        EXPECT_EQ(c.modelVariant, row.variant);
        EXPECT_EQ(c.precision, ModelNames::Sortformer::ModelPrecision::fp16);
        EXPECT_EQ(c.chunkLen, row.chunk);
        EXPECT_EQ(c.chunkLeftContext, row.left);
        EXPECT_EQ(c.chunkRightContext, row.right);
        EXPECT_EQ(c.fifoLen, row.fifo);
        EXPECT_EQ(c.spkcacheLen, row.cache);
        EXPECT_EQ(c.spkcacheUpdatePeriod, row.period);
        EXPECT_EQ(c.chunkMelFrames(), row.melFrames);
        EXPECT_EQ(c.coreFrames(), row.chunk * 8);
        // One output frame spans 8 mel frames of 160 samples at 16 kHz: 1280 / 16000 = 0.08 s.
        EXPECT_FLOAT_EQ(c.frameDurationSeconds(), 0.08f);
        EXPECT_EQ(ModelNames::Sortformer::defaultConfiguration(row.variant), c);
        EXPECT_EQ(SortformerConfig::normalized(c), c);  // the presets satisfy the normalisation
        EXPECT_NO_THROW(SortformerStateUpdater{c});
    }
    EXPECT_EQ(SortformerConfig::defaults(), SortformerConfig::fastV2_1());
    // The core excludes both contexts: 340 x 8 = 2720, and the remaining 328 of the 3048 frames
    // are 8 of left and 320 of right context.
    const SortformerConfig high = ModelNames::Sortformer::defaultConfiguration(V::highContextV2);
    EXPECT_EQ(high.chunkMelFrames(), 3048);
    EXPECT_EQ(high.coreFrames(), 2720);
}

// Normalisation repairs lengths instead of refusing them. The period ends up between the chunk
// length and FIFO + chunk: with chunk 6 and FIFO 40, 100 becomes 46, 2 becomes 6 and 31 stays. The
// cache is only raised to its minimum, so with no silence frames a cache of 2 becomes (0 + 1) x 4
// = 4 while 188 is left alone.
TEST(SortformerConfig, Normalisation) {
    struct Row {
        std::int64_t chunk, fifo, cache, sil, period;
        std::int64_t wantChunk, wantCache, wantPeriod;
    };
    const std::vector<Row> rows = {
        {0, 40, 188, 3, 31, 1, 188, 31},      // chunk 0 stores 1
        {-5, 40, 188, 3, 31, 1, 188, 31},
        {6, 40, 10, 3, 31, 6, 16, 31},        // cache holds (3 + 1) x 4 at least
        {6, 40, 188, 0, 31, 6, 188, 31},
        {6, 40, 2, 0, 31, 6, 4, 31},
        {6, 40, 188, 3, 100, 6, 188, 46},     // at most FIFO + chunk
        {6, 40, 188, 3, 2, 6, 188, 6},        // at least one chunk
    };
    for (const Row& row : rows) {
        SortformerConfig given;
        given.chunkLen = row.chunk;
        given.fifoLen = row.fifo;
        given.spkcacheLen = row.cache;
        given.spkcacheSilFramesPerSpk = row.sil;
        given.spkcacheUpdatePeriod = row.period;
        // A right context that none of the rows vary, set to show that normalisation leaves it
        // alone.
        given.chunkRightContext = 3;
        const SortformerConfig c = SortformerConfig::normalized(given);
        EXPECT_EQ(c.chunkLen, row.wantChunk);
        EXPECT_EQ(c.spkcacheLen, row.wantCache);
        EXPECT_EQ(c.spkcacheUpdatePeriod, row.wantPeriod);
        EXPECT_EQ(c.chunkRightContext, 3);  // stored as given
        // Hand-set lengths come out without a variant, so they are not labelled as a preset.
        EXPECT_FALSE(c.modelVariant.has_value());
    }
}

// Two configurations are compatible when a model built for one accepts the tensors of the other:
// the total mel length, the FIFO and the cache must agree. How the chunk divides into context and
// core does not count, nor do variant and precision.
TEST(SortformerConfig, Compatibility) {
    SortformerConfig split = SortformerConfig::fastV2();
    // Moving one frame from the core to the left context keeps the sum: (2 + 5 + 7) x 8 = 112, as
    // for 1 + 6 + 7. Variant and precision are changed too, so the match can rest on lengths
    // alone.
    split.chunkLen = 5;
    split.chunkLeftContext = 2;
    split.modelVariant.reset();
    split.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    struct Row {
        SortformerConfig a, b;
        bool compatible;
    };
    const std::vector<Row> rows = {
        {SortformerConfig::fastV2(), SortformerConfig::fastV2_1(), true},
        {SortformerConfig::fastV2(), SortformerConfig::balancedV2(), false},  // FIFO 40 against 188
        {SortformerConfig::fastV2(), split, true},                           // 5/2/7 has the same mel frames
        {SortformerConfig::efficientV2_1(), SortformerConfig::fastV2_1(), false},
        {SortformerConfig::efficientV2_1(), SortformerConfig::highContextV2_1(), false},
    };
    for (const Row& row : rows) EXPECT_EQ(row.a.isCompatible(row.b), row.compatible);
    // The overloads taking a variant follow the same rule: fastV2 shares the FIFO of 40 with the
    // split configuration, balancedV2_1 has 188.
    EXPECT_TRUE(ModelNames::Sortformer::isCompatible(V::fastV2, split));
    EXPECT_FALSE(ModelNames::Sortformer::isCompatible(V::balancedV2_1, split));
}

// The texts are compared whole, since callers may show them. An empty detail keeps the prefix with
// its trailing space, and the two errors without a detail have fixed sentences.
TEST(SortformerConfig, ErrorTexts) {
    const std::vector<std::pair<SortformerError, std::string>> rows = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x"},
        {SortformerError::invalidState(""), "Invalid state: "},
        {SortformerError::invalidState("a b"), "Invalid state: a b"},
        {SortformerError::configurationError("x"), "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(error.errorDescription(), text);
        // Code that catches only std::exception must read the same text.
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// The updater does not normalise: a chunk length of -1 is refused here, although normalized()
// would turn a negative one into 1. Each row breaks one field of otherwise valid defaults, so the
// error can be pinned to that field.
TEST(SortformerConfig, UpdaterRefusesUnusableConfigurations) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        // A plain function pointer, so the lambdas cannot capture; NaN and infinity are therefore
        // passed in as the two float arguments.
        void (*change)(SortformerConfig&, float, float);
        std::string field;
    };
    const std::vector<Row> rows = {
        {[](SortformerConfig& c, float, float) { c.chunkLen = -1; }, "chunkLen"},
        {[](SortformerConfig& c, float, float) { c.chunkLeftContext = -1; }, "chunkLeftContext"},
        {[](SortformerConfig& c, float, float) { c.chunkRightContext = -2; }, "chunkRightContext"},
        {[](SortformerConfig& c, float, float) { c.fifoLen = -1; }, "fifoLen"},
        {[](SortformerConfig& c, float, float) { c.spkcacheUpdatePeriod = -1; }, "spkcacheUpdatePeriod"},
        {[](SortformerConfig& c, float, float) { c.spkcacheSilFramesPerSpk = -1; }, "spkcacheSilFramesPerSpk"},
        {[](SortformerConfig& c, float, float) { c.spkcacheLen = 15; }, "spkcacheLen"},
        {[](SortformerConfig& c, float, float) { c.predScoreThreshold = 1.5f; }, "predScoreThreshold"},
        {[](SortformerConfig& c, float n, float) { c.predScoreThreshold = n; }, "predScoreThreshold"},
        {[](SortformerConfig& c, float n, float) { c.silenceThreshold = n; }, "silenceThreshold"},
        {[](SortformerConfig& c, float, float i) { c.scoresBoostLatest = i; }, "scoresBoostLatest"},
        {[](SortformerConfig& c, float, float i) { c.strongBoostRate = i; }, "strongBoostRate"},
        {[](SortformerConfig& c, float n, float) { c.weakBoostRate = n; }, "weakBoostRate"},
        {[](SortformerConfig& c, float, float i) { c.minPosScoresRate = -i; }, "minPosScoresRate"},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row keeps one row's bad value out of the next.
        SortformerConfig config = SortformerConfig::defaults();
        row.change(config, nan, inf);
        try {
            SortformerStateUpdater updater(config);
            // Reached only if the constructor did not throw. An exception of another type passes
            // the handler below and fails the test as well.
            ADD_FAILURE() << row.field << " accepted";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::configurationError);
            // The message has to name the offending field; its remaining wording is left free.
            EXPECT_NE(error.description().find(row.field), std::string::npos) << error.description();
        }
    }
    // Both limits are inclusive: 16 passes where 15 was refused, and a threshold of 1.0 passes
    // where 1.5 was refused.
    SortformerConfig edge = SortformerConfig::defaults();
    edge.spkcacheLen = 16;  // exactly (3 + 1) x 4
    edge.predScoreThreshold = 1.0f;
    EXPECT_NO_THROW(SortformerStateUpdater{edge});
}
