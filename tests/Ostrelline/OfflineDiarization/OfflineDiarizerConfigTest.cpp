/*
 * Checks what a diarizer configuration holds by default, which sample counts follow from it, which
 * values `validate()` refuses and in what order, and that its copies and flat accessors reach the
 * same nested fields. Rules and ranges are driven by tables: each case starts from a fresh default
 * configuration, changes a little and compares the error's kind and text, so no case affects the
 * next. `validationError` turns the exception into a value that the rule tests can compare. The
 * last test fixes the texts of the errors themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"

using namespace ostrelline;
using Kind = OfflineDiarizationError::Kind;

namespace {

// Comparisons such as `<= 0` are false for NaN, so a rule that merely refuses values below its
// limit would let NaN through; the NaN cases below demand that it is refused.
const double kNaNd = std::numeric_limits<double>::quiet_NaN();

/// The error `validate()` throws, or nullopt when it passes.
std::optional<OfflineDiarizationError> validationError(const OfflineDiarizerConfig& config) {
    // Only the diarizer's own error is turned into a value. Any other exception passes on and
    // fails the test that called this.
    try {
        config.validate();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace

TEST(OfflineDiarizerConfig, DefaultsPresetsAndWindowArithmetic) {
    const OfflineDiarizerConfig& d = OfflineDiarizerConfig::defaults();
    EXPECT_FALSE(validationError(d));
    // 10 s at 16000 samples per second are 160000 samples, and a fifth of that is the step of
    // 32000.
    EXPECT_EQ(d.samplesPerWindow(), 160000);
    EXPECT_EQ(d.samplesPerStep(), 32000);
    // `defaults()` and the plain constructor must not drift apart, since callers may start from
    // either.
    EXPECT_EQ(d, OfflineDiarizerConfig());
    // Each nested group is compared with its own preset first; the literal values below then fix
    // what those presets contain.
    EXPECT_EQ(d.segmentation, OfflineDiarizerConfig::Segmentation::community());
    EXPECT_EQ(d.embedding, OfflineDiarizerConfig::Embedding::community());
    EXPECT_EQ(d.clustering, OfflineDiarizerConfig::Clustering::community());
    EXPECT_EQ(d.vbx, OfflineDiarizerConfig::VBx::community());
    EXPECT_EQ(d.postProcessing, OfflineDiarizerConfig::PostProcessing::community());
    EXPECT_EQ(d.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
    EXPECT_EQ(d.exportOptions, OfflineDiarizerConfig::Export::none());
    EXPECT_FALSE(d.exposeChunkEmbeddings);

    EXPECT_EQ(d.segmentation.windowDurationSeconds, 10.0);
    EXPECT_EQ(d.segmentation.sampleRate, 16000);
    EXPECT_EQ(d.segmentation.stepRatio, 0.2);
    // Both sides are floats. A comparison with a double literal would fail for a value such as 0.6
    // that has no exact binary form.
    EXPECT_EQ(d.segmentation.speechOnsetThreshold, 0.5f);
    EXPECT_EQ(d.embedding.batchSize, 32);
    EXPECT_TRUE(d.embedding.excludeOverlap);
    EXPECT_EQ(d.embedding.minSegmentDurationSeconds, 1.0);
    EXPECT_EQ(d.embedding.skipStrategy, OfflineDiarizerConfig::EmbeddingSkipStrategy::none());
    EXPECT_EQ(d.clustering.threshold, 0.6);
    EXPECT_EQ(d.clustering.warmStartFa, 0.07);
    EXPECT_EQ(d.clustering.warmStartFb, 0.8);
    // All three speaker counts are unset by default, so the number of speakers is left to the
    // clustering.
    EXPECT_FALSE(d.clustering.minSpeakers || d.clustering.maxSpeakers || d.clustering.numSpeakers);
    EXPECT_TRUE(d.clustering.constrainedAssignment);
    EXPECT_EQ(d.vbx.maxIterations, 20);
    EXPECT_EQ(d.vbx.convergenceTolerance, 0.0001);
    EXPECT_EQ(d.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_TRUE(d.postProcessing.exclusiveSegments);
    EXPECT_FALSE(d.zeroVoteReembed.enabled);
    EXPECT_EQ(d.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(d.exportOptions.embeddingsPath);

    // One configuration and the two sample counts expected from it.
    struct Window {
        double seconds;
        std::int64_t rate;
        double stepRatio;
        std::int64_t window, step;
    };
    // For the first row, 0.99999 * 16000 = 15999.84 drops to 15999, and half of that, 7999.5,
    // drops to 7999. In the second the step comes to 0.16 samples, which would truncate to 0 and
    // never advance, so it is raised to 1. An empty window stays 0 while its step is still 1.
    const Window windows[] = {
        {0.99999, 16000, 0.5, 15999, 7999},  // truncation toward zero
        {10.0, 16000, 1e-6, 160000, 1},     // a step below 1 becomes 1
        {10.0, 16000, 1.0, 160000, 160000},
        {0.0, 16000, 0.2, 0, 1},
    };
    for (const Window& w : windows) {
        OfflineDiarizerConfig c;
        // On a configuration that is not const the flat accessors return references, so they can
        // be assigned to.
        c.windowDuration() = w.seconds;
        c.sampleRate() = w.rate;
        c.segmentationStepRatio() = w.stepRatio;
        EXPECT_EQ(c.samplesPerWindow(), w.window) << w.seconds;
        EXPECT_EQ(c.samplesPerStep(), w.step) << w.seconds;
    }
}

TEST(OfflineDiarizerConfig, WindowProductsOutOfRangeAreRefused) {
    // Inputs whose sample counts cannot be represented, with the name of the count that must be
    // blamed.
    struct Case {
        double seconds;
        std::int64_t rate;
        double stepRatio;
        const char* names;  // the count named in the detail
    };
    // In the first four rows the window itself is out of range; in the last two it is a sound
    // 160000 and only the ratio spoils the step.
    const Case cases[] = {
        {std::numeric_limits<double>::infinity(), 16000, 0.2, "samplesPerWindow"},
        {kNaNd, 16000, 0.2, "samplesPerWindow"},
        {2147483648.0, 1, 0.2, "samplesPerWindow"},  // 2^31
        {1e300, 16000, 0.2, "samplesPerWindow"},
        {10.0, 16000, kNaNd, "samplesPerStep"},
        {10.0, 16000, 1e300, "samplesPerStep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " " + std::to_string(c.stepRatio));
        OfflineDiarizerConfig config;
        config.windowDuration() = c.seconds;
        config.sampleRate() = c.rate;
        config.segmentationStepRatio() = c.stepRatio;
        // Asking for the step alone covers both kinds of case, because it needs the window first
        // and passes on that count's own error.
        try {
            (void)config.samplesPerStep();
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
            // `rfind` with position 0 can match only at the start, so this asks whether the detail
            // begins with the name.
            EXPECT_EQ(error.detail().rfind(c.names, 0), 0u) << error.detail();
        }
    }
    OfflineDiarizerConfig justBelow;
    // The largest count accepted, 2^31 - 1; one more is the refused case in the table above.
    justBelow.windowDuration() = 2147483647.0;
    justBelow.sampleRate() = 1;
    EXPECT_EQ(justBelow.samplesPerWindow(), 2147483647);
}

TEST(OfflineDiarizerConfig, ValidationRulesInOrder) {
    using Config = OfflineDiarizerConfig;
    // One change to a default configuration and the outcome expected of `validate()`. With no
    // `kind` the configuration must pass and `detail` is not looked at.
    struct Case {
        const char* label;
        std::function<void(Config&)> change;
        std::optional<Kind> kind;  // nullopt: passes
        const char* detail;
    };
    // The rows follow the order of the rules and try the edges: a threshold of 2.0 passes where
    // 0.0 does not, a step ratio of 1.0 passes where 0 does not, and batch sizes run from 1 to 32.
    // Details are compared whole, so number formatting counts too: 0 appears as "0.0" and the
    // float 0.6 as "0.6".
    const Case cases[] = {
        {"threshold 2.0 passes", [](Config& c) { c.clusteringThreshold() = 2.0; }, std::nullopt, ""},
        {"threshold 0.0", [](Config& c) { c.clusteringThreshold() = 0.0; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold 2.5", [](Config& c) { c.clusteringThreshold() = 2.5; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got 2.5"},
        {"threshold NaN", [](Config& c) { c.clusteringThreshold() = kNaNd; }, Kind::invalidConfiguration,
         "clustering.threshold must be within (0, 2], got nan"},
        {"Fa 0", [](Config& c) { c.Fa() = 0; }, Kind::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"Fb NaN", [](Config& c) { c.Fb() = kNaNd; }, Kind::invalidConfiguration,
         "clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=nan)"},
        {"window 0", [](Config& c) { c.windowDuration() = 0; }, Kind::invalidConfiguration,
         "segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"sample rate 0", [](Config& c) { c.sampleRate() = 0; }, Kind::invalidConfiguration, "sampleRate must be positive"},
        {"step ratio 1.0 passes", [](Config& c) { c.segmentationStepRatio() = 1.0; }, std::nullopt, ""},
        {"step ratio 1.5", [](Config& c) { c.segmentationStepRatio() = 1.5; }, Kind::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"step ratio 0", [](Config& c) { c.segmentationStepRatio() = 0; }, Kind::invalidConfiguration,
         "segmentation.stepRatio must be within (0, 1], got 0.0"},
        {"batch 0", [](Config& c) { c.embeddingBatchSize() = 0; }, Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
        {"batch 33", [](Config& c) { c.embeddingBatchSize() = 33; }, Kind::invalidBatchSize,
         "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"batch 1 passes", [](Config& c) { c.embeddingBatchSize() = 1; }, std::nullopt, ""},
        {"iterations 0", [](Config& c) { c.maxVBxIterations() = 0; }, Kind::invalidConfiguration,
         "maxVBxIterations must be > 0, got 0"},
        {"iterations -3", [](Config& c) { c.maxVBxIterations() = -3; }, Kind::invalidConfiguration,
         "maxVBxIterations must be > 0, got -3"},
        {"tolerance 0", [](Config& c) { c.convergenceTolerance() = 0; }, Kind::invalidConfiguration,
         "convergenceTolerance must be positive"},
        {"min segment -1", [](Config& c) { c.minSegmentDuration() = -1; }, Kind::invalidConfiguration,
         "embedding.minSegmentDuration must be >= 0"},
        {"min gap NaN", [](Config& c) { c.minGapDuration() = kNaNd; }, Kind::invalidConfiguration,
         "minGapDuration must be >= 0"},
        {"zero-vote duration", [](Config& c) { c.zeroVoteReembed.minDurationSeconds = -1e-05; },
         Kind::invalidConfiguration, "zeroVoteReembed.minDurationSeconds must be >= 0, got -1e-05"},
        {"min duration on", [](Config& c) { c.segmentationMinDurationOn() = -0.5; }, Kind::invalidConfiguration,
         "segmentation.minDurationOn must be >= 0"},
        {"min duration off", [](Config& c) { c.segmentationMinDurationOff() = kNaNd; }, Kind::invalidConfiguration,
         "segmentation.minDurationOff must be >= 0"},
        {"onset 1.5", [](Config& c) { c.speechOnsetThreshold() = 1.5f; }, Kind::invalidConfiguration,
         "speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset equal to onset passes",
         [](Config& c) {
             // Both thresholds go up together, because the offset is limited by the onset: 0.7
             // over the default onset of 0.5 would be refused. Being equal is allowed.
             c.speechOnsetThreshold() = 0.7f;
             c.speechOffsetThreshold() = 0.7f;
         },
         std::nullopt, ""},
        {"offset 0.6 over onset 0.5", [](Config& c) { c.speechOffsetThreshold() = 0.6f; }, Kind::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        {"offset below 0", [](Config& c) { c.speechOffsetThreshold() = -0.1f; }, Kind::invalidConfiguration,
         "speechOffsetThreshold must be within [0, speechOnsetThreshold], got -0.1"},
        {"rules 1 and 7 broken report rule 1",
         [](Config& c) {
             // Two rules are broken at once, and only the earlier one may be reported. A new rule
             // placed among the others must keep this order.
             c.clusteringThreshold() = 3.0;
             c.embeddingBatchSize() = 64;
         },
         Kind::invalidConfiguration, "clustering.threshold must be within (0, 2], got 3.0"},
        {"rules 6 and 16 broken report rule 6",
         [](Config& c) {
             // The two rules give different kinds of error, so the kind alone already shows which
             // one was met first.
             c.embeddingBatchSize() = 0;
             c.speechOffsetThreshold() = 0.9f;
         },
         Kind::invalidBatchSize, "embeddingBatchSize must be > 0"},
        {"unchecked fields",
         [](Config& c) {
             // A negative speaker count, a similarity above 1 and an empty path all pass:
             // `validate()` does not look at these fields, so code that uses them cannot count on
             // their being in range.
             c.clustering.numSpeakers = -4;
             c.embeddingSkipStrategy() = Config::EmbeddingSkipStrategy::maskSimilarity(7.0f);
             c.exposeChunkEmbeddings = true;
             c.embeddingExportPath() = "";
         },
         std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new configuration for each case, so that the change of one row does not reach the
        // next.
        Config config;
        c.change(config);
        const auto error = validationError(config);
        if (!c.kind) {
            // The streamed text is evaluated only when the check fails, and then `error` holds a
            // value, so the dereference is valid.
            EXPECT_FALSE(error) << error->description();
            continue;
        }
        // An assertion and not an expectation, because the lines below dereference the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), *c.kind);
        EXPECT_EQ(error->detail(), c.detail);
    }
    Config config;
    config.clusteringThreshold() = 2.5;
    // The description puts a prefix for the kind before the detail; the table above compares the
    // detail alone.
    EXPECT_EQ(validationError(config)->description(),
              "Invalid configuration: clustering.threshold must be within (0, 2], got 2.5");
    config = Config();
    config.embeddingBatchSize() = 33;
    // `what()` gives the same full text as the description, so code that catches a plain
    // `std::exception` loses nothing.
    EXPECT_STREQ(validationError(config)->what(),
                 "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits");
}

TEST(OfflineDiarizerConfig, SpeakerCountCopies) {
    OfflineDiarizerConfig config;
    // The exact count is set first to show that asking for bounds clears it; the two settings
    // after it must survive the copy.
    config.clustering.numSpeakers = 3;
    config.clustering.constrainedAssignment = false;
    config.clusteringThreshold() = 0.9;
    // The arguments are the minimum and the maximum, and nullopt leaves that bound open.
    const OfflineDiarizerConfig bounded = config.withSpeakers(2, std::nullopt);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_FALSE(bounded.clustering.maxSpeakers);
    EXPECT_FALSE(bounded.clustering.numSpeakers);
    EXPECT_FALSE(bounded.clustering.constrainedAssignment);
    EXPECT_EQ(bounded.clusteringThreshold(), 0.9);
    EXPECT_EQ(config.clustering.numSpeakers, 3);  // the original is unchanged

    // The chain starts from a minimum of 2 and passes through a maximum of 5; the exact count must
    // leave neither behind, or it could contradict them.
    const OfflineDiarizerConfig exact = bounded.withSpeakers(std::nullopt, 5).withSpeakers(4);
    EXPECT_EQ(exact.clustering.numSpeakers, 4);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    EXPECT_FALSE(exact.clustering.constrainedAssignment);
}

TEST(OfflineDiarizerConfig, FlatInitialiserAndAccessorsAddressTheNestedFields) {
    using Skip = OfflineDiarizerConfig::EmbeddingSkipStrategy;
    // The nineteen arguments go by position, and many neighbours share a type, so two swapped ones
    // would still compile. Spelling out the defaults shows that this way of building agrees with
    // the others.
    const OfflineDiarizerConfig flatDefaults(0.6, 0.07, 0.8, 10.0, 16000, 0.2, 32, true, Skip::none(), 1.0, 0.1, true,
                                             0.5f, 0.5f, 0.0, 0.0, 20, 0.0001, std::nullopt);
    EXPECT_EQ(flatDefaults, OfflineDiarizerConfig::defaults());

    // Distinct values show that every argument reaches its own field.
    const OfflineDiarizerConfig c(1.1, 1.2, 1.3, 1.4, 15, 0.16, 17, false, Skip::maskSimilarity(0.95f), 1.9, 2.0,
                                  false, 0.21f, 0.11f, 2.3, 2.4, 25, 2.6, std::string("/tmp/e.json"));
    EXPECT_EQ(c.clustering.threshold, 1.1);
    EXPECT_EQ(c.clustering.warmStartFa, 1.2);
    EXPECT_EQ(c.clustering.warmStartFb, 1.3);
    EXPECT_EQ(c.segmentation.windowDurationSeconds, 1.4);
    EXPECT_EQ(c.segmentation.sampleRate, 15);
    EXPECT_EQ(c.segmentation.stepRatio, 0.16);
    EXPECT_EQ(c.embedding.batchSize, 17);
    EXPECT_FALSE(c.embedding.excludeOverlap);
    EXPECT_EQ(c.embedding.skipStrategy, Skip::maskSimilarity(0.95f));
    EXPECT_EQ(c.embedding.minSegmentDurationSeconds, 1.9);
    EXPECT_EQ(c.postProcessing.minGapDurationSeconds, 2.0);
    EXPECT_FALSE(c.postProcessing.exclusiveSegments);
    // Onset and offset stand side by side as floats; with equal values, as in the defaults, an
    // exchange of the two would go unnoticed.
    EXPECT_EQ(c.segmentation.speechOnsetThreshold, 0.21f);
    EXPECT_EQ(c.segmentation.speechOffsetThreshold, 0.11f);
    EXPECT_EQ(c.segmentation.minDurationOn, 2.3);
    EXPECT_EQ(c.segmentation.minDurationOff, 2.4);
    EXPECT_EQ(c.vbx.maxIterations, 25);
    EXPECT_EQ(c.vbx.convergenceTolerance, 2.6);
    EXPECT_EQ(c.exportOptions.embeddingsPath, "/tmp/e.json");
    // The flat initialiser has no argument for these last settings, so they must keep their
    // defaults.
    EXPECT_EQ(c.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
    EXPECT_EQ(c.clustering.numSpeakers, std::nullopt);
    EXPECT_TRUE(c.clustering.constrainedAssignment);
    EXPECT_FALSE(c.exposeChunkEmbeddings);

    // The flat accessors read back what the nested fields hold.
    EXPECT_EQ(c.clusteringThreshold(), 1.1);
    // `c` is const, so these calls use the reading form of the accessors that the tests above
    // assign through.
    EXPECT_EQ(c.Fa(), 1.2);
    EXPECT_EQ(c.Fb(), 1.3);
    EXPECT_EQ(c.windowDuration(), 1.4);
    EXPECT_EQ(c.sampleRate(), 15);
    EXPECT_EQ(c.segmentationStepRatio(), 0.16);
    EXPECT_EQ(c.embeddingBatchSize(), 17);
    EXPECT_FALSE(c.embeddingExcludeOverlap());
    EXPECT_EQ(c.embeddingSkipStrategy(), Skip::maskSimilarity(0.95f));
    EXPECT_EQ(c.minSegmentDuration(), 1.9);
    EXPECT_EQ(c.minGapDuration(), 2.0);
    EXPECT_FALSE(c.exclusiveSegments());
    EXPECT_EQ(c.speechOnsetThreshold(), 0.21f);
    EXPECT_EQ(c.speechOffsetThreshold(), 0.11f);
    EXPECT_EQ(c.segmentationMinDurationOn(), 2.3);
    EXPECT_EQ(c.segmentationMinDurationOff(), 2.4);
    EXPECT_EQ(c.maxVBxIterations(), 25);
    EXPECT_EQ(c.convergenceTolerance(), 2.6);
    EXPECT_EQ(c.embeddingExportPath(), "/tmp/e.json");
}

TEST(OfflineDiarizationError, Descriptions) {
    using E = OfflineDiarizationError;
    // Each factory fixes the kind and its prefix and appends the detail it is given.
    // `noSpeechDetected` takes no detail, so its text is complete in itself and has no colon.
    const std::pair<E, const char*> cases[] = {
        {E::modelNotLoaded("Segmentation"), "Model not loaded: Segmentation"},
        {E::invalidConfiguration("x"), "Invalid configuration: x"},
        {E::invalidBatchSize("y"), "Invalid batch size: y"},
        {E::processingFailed("z"), "Processing failed: z"},
        {E::exportFailed("disk full"), "Failed to export data: disk full"},
        {E::noSpeechDetected(), "No speech detected in audio"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_EQ(error.errorDescription(), text);
        // Errors are copied when they are caught and returned by value, as `validationError` does,
        // so a copy must compare equal to its original.
        const E copy = error;
        EXPECT_EQ(copy, error);
    }
}
