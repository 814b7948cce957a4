// Every tunable of whole-recording diarization, grouped by stage, and its validation.
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

using platform::numbers::describe;

// The static is built once, on the first call and thread-safely, from the member initialisers in
// the struct. Every caller shares that one const object and has to copy it to change a value; the
// other presets below work the same way.
const OfflineDiarizerConfig::Segmentation& OfflineDiarizerConfig::Segmentation::community() {
    static const Segmentation value{};
    return value;
}

const OfflineDiarizerConfig::Embedding& OfflineDiarizerConfig::Embedding::community() {
    static const Embedding value{};
    return value;
}

const OfflineDiarizerConfig::Clustering& OfflineDiarizerConfig::Clustering::community() {
    static const Clustering value{};
    return value;
}

const OfflineDiarizerConfig::VBx& OfflineDiarizerConfig::VBx::community() {
    static const VBx value{};
    return value;
}

const OfflineDiarizerConfig::PostProcessing& OfflineDiarizerConfig::PostProcessing::community() {
    static const PostProcessing value{};
    return value;
}

// Disabled simply means the struct's defaults: enabled is false, while minDurationSeconds keeps
// its 0.4.
const OfflineDiarizerConfig::ZeroVoteReembed& OfflineDiarizerConfig::ZeroVoteReembed::disabled() {
    static const ZeroVoteReembed value{};
    return value;
}

const OfflineDiarizerConfig::Export& OfflineDiarizerConfig::Export::none() {
    static const Export value{};
    return value;
}

// Parameters and members share names: outside the parentheses the name is the member, inside it is
// the parameter. Nothing is checked here, so a bad value surfaces only in validate() or in the
// sample-count methods.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                                             Export exportOptions, bool exposeChunkEmbeddings)
    : segmentation(std::move(segmentation)),
      embedding(std::move(embedding)),
      clustering(std::move(clustering)),
      vbx(std::move(vbx)),
      postProcessing(std::move(postProcessing)),
      zeroVoteReembed(std::move(zeroVoteReembed)),
      exportOptions(std::move(exportOptions)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// The nested groups are aggregates filled by position, so each brace list has to follow the
// declaration order of its struct. Swapping two neighbours of the same type, such as the minimum
// on and off durations, would still compile and silently exchange their meaning.
OfflineDiarizerConfig::OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                             std::int64_t sampleRate, double segmentationStepRatio,
                                             std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                             EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                             double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                                             float speechOffsetThreshold, double segmentationMinDurationOn,
                                             double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                                             double convergenceTolerance, std::optional<std::string> embeddingExportPath)
    : segmentation{windowDuration,         sampleRate,           segmentationMinDurationOn, segmentationMinDurationOff,
                   segmentationStepRatio,  speechOnsetThreshold, speechOffsetThreshold},
      embedding{embeddingBatchSize, embeddingExcludeOverlap, minSegmentDuration, embeddingSkipStrategy},
      clustering{clusteringThreshold, Fa, Fb, std::nullopt, std::nullopt, std::nullopt, true},
      vbx{maxVBxIterations, convergenceTolerance},
      postProcessing{minGapDuration, exclusiveSegments},
      zeroVoteReembed{false, 0.4},
      exportOptions{std::move(embeddingExportPath)},
      exposeChunkEmbeddings(false) {}

const OfflineDiarizerConfig& OfflineDiarizerConfig::defaults() {
    static const OfflineDiarizerConfig value{};
    return value;
}

namespace {

/// The product truncated toward zero; a product that is not finite or not
/// below 2^31 is refused (no model takes such a window), and so is one
/// below the 64-bit range.
std::int64_t truncatedSampleCount(double product, const char* name, const char* formula) {
    // Exactly representable as a double, so the strict comparison is precise: 2147483647.5 passes
    // and truncates to 2147483647, while 2147483648 is refused.
    constexpr double limit = 2147483648.0;         // 2^31
    // Also exact, and the smallest value the cast can hold, hence the inclusive comparison.
    // Negative products within range pass, so a caller that needs a positive count has to test for
    // it.
    constexpr double lowest = -9223372036854775808.0;  // -2^63
    // Negating the whole condition sends NaN into the throw, since its comparisons are false. The
    // test has to precede the cast, because converting an out-of-range double to an integer is
    // undefined behaviour.
    if (!(product < limit && product >= lowest)) {
        throw OfflineDiarizationError::invalidConfiguration(std::string(name) + " needs " + formula +
                                                            " finite and below 2^31, got " + describe(product));
    }
    return static_cast<std::int64_t>(product);
}

}  // namespace

// With the defaults, 10.0 s × 16000 gives 160000 samples.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncatedSampleCount(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate),
                                "samplesPerWindow", "segmentation.windowDurationSeconds * sampleRate");
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const double window = static_cast<double>(samplesPerWindow());
    // The ratio applies to the window already truncated to whole samples, and a refused window
    // throws before this point. The defaults give 0.2 × 160000 = 32000.
    const std::int64_t step = truncatedSampleCount(segmentation.stepRatio * window, "samplesPerStep",
                                                   "segmentation.stepRatio * samplesPerWindow");
    // A tiny ratio can truncate to nothing: 0.000001 × 160000 = 0.16 becomes 0. A hop of 0 would
    // never advance, so 1 is the floor.
    return step < 1 ? 1 : step;
}

// Rules run in a fixed order and the first failure throws, so a configuration with several bad
// fields reports one of them. The 2^31 limit on the window is enforced separately, when
// samplesPerWindow() is called.
void OfflineDiarizerConfig::validate() const {
    using Error = OfflineDiarizationError;
    // Every comparison is written so that NaN fails it.
    const double threshold = clustering.threshold;
    if (!(threshold > 0 && threshold <= 2)) {
        throw Error::invalidConfiguration("clustering.threshold must be within (0, 2], got " + describe(threshold));
    }
    // One test covers both factors, so the message prints both values to show which one failed.
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        throw Error::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                          describe(clustering.warmStartFa) + ", Fb=" +
                                          describe(clustering.warmStartFb) + ")");
    }
    if (!(segmentation.windowDurationSeconds > 0)) {
        throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                          describe(segmentation.windowDurationSeconds));
    }
    if (!(segmentation.sampleRate >= 1)) throw Error::invalidConfiguration("sampleRate must be positive");
    // A ratio of 1 places windows end to end. Above 1 the hop would exceed the window and leave
    // samples between windows uncovered.
    if (!(segmentation.stepRatio > 0 && segmentation.stepRatio <= 1)) {
        throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " +
                                          describe(segmentation.stepRatio));
    }
    // Batch-size failures use their own kind, so a handler can tell them from other configuration
    // errors.
    if (!(embedding.batchSize >= 1)) throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) {
        throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    }
    if (!(vbx.maxIterations >= 1)) {
        throw Error::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) throw Error::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) {
        throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    }
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw Error::invalidConfiguration("minGapDuration must be >= 0");
    // Checked even while re-embedding is disabled.
    if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
        throw Error::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                          describe(zeroVoteReembed.minDurationSeconds));
    }
    if (!(segmentation.minDurationOn >= 0)) throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(segmentation.minDurationOff >= 0)) {
        throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    }
    // Onset is checked first because it serves as the ceiling for offset, which thereby also stays
    // at or below 1. Equal values are fine, as in the default 0.5 and 0.5; onset 0.6 with offset
    // 0.7 is refused.
    const float onset = segmentation.speechOnsetThreshold;
    if (!(onset >= 0 && onset <= 1)) {
        throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + describe(onset));
    }
    const float offset = segmentation.speechOffsetThreshold;
    if (!(offset >= 0 && offset <= onset)) {
        throw Error::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                          describe(offset));
    }
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // An exact count overrides the bounds when present, so one left over from the original would
    // make the new bounds ineffective. Passing two absent bounds therefore removes every
    // speaker-count constraint.
    copy.clustering.numSpeakers.reset();
    return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    // Leaves the exact count as the sole constraint: a configuration bounded to 2 and 5 becomes
    // exactly 3 after withSpeakers(3), with no trace of the bounds.
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

}  // namespace ostrelline
