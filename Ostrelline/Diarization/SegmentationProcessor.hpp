#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// The frame geometry of a segmentation: frame f begins at start + f × step
/// and lasts `duration` seconds.
struct SlidingWindow {
    double start = 0;
    double duration = 0.0619375;
    double step = 0.016875;

    double time(std::int64_t frame) const { return start + static_cast<double>(frame) * step; }
};

/// Runs the powerset segmentation model ("audio" [1, 1, chunkSize] in,
/// "segments" [1, frames, classes] out) on one chunk and decodes every frame
/// into on/off activity of three local speakers.
struct SegmentationProcessor {
    /// [chunk][frame][local speaker] values, 0 or 1.
    using Segments = std::vector<std::vector<std::vector<float>>>;
    /// [chunk][frame][class] scores.
    using Scores = std::vector<std::vector<std::vector<float>>>;

    struct Result {
        Segments segments;
        std::shared_ptr<coreml::MLFeatureProvider> featureProvider;
    };

    static constexpr std::size_t localSpeakers = 3;
    /// Class k: these local speakers talk (class 0 is silence).
    static constexpr std::array<std::array<int, 2>, 7> powerset = {
        {{-1, -1}, {0, -1}, {1, -1}, {2, -1}, {0, 1}, {0, 2}, {1, 2}}};

    AppLogger logger{"Segmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer = std::make_shared<ANEMemoryOptimizer>();

    /// The first min(samples, chunkSize) samples, padded with zeros to
    /// chunkSize, through the model. Allocation errors (`memoryAllocationFailed`)
    /// and prediction errors pass unchanged; a missing "segments" output is
    /// `processingFailed` "Missing segments output from segmentation model",
    /// and one that is not of rank 3 with at least one chunk and frame and 1
    /// to 7 classes is `processingFailed` naming its shape. The output is read
    /// through its strides and element type.
    Result getSegments(std::span<const float> audioChunk, coreml::MLModel& segmentationModel,
                       std::int64_t chunkSize) const;

    /// The decoding: the fast form, falling back to nested arrays when its
    /// aligned array cannot be had.
    Segments processSegmentsOptimized(const Scores& scores) const;
    /// Per frame the class of the largest score (the lowest of equal ones) in
    /// an aligned array; none when the array cannot be allocated.
    std::optional<Segments> powersetConversionOptimized(const Scores& scores) const;
    /// The same decoding in nested arrays; a frame without scores stays silent.
    static Segments powersetConversionFallback(const Scores& scores);
};

}  // namespace ostrelline
