// The chunked diarizer's segmentation: one chunk through the powerset model and the decoding of its frames.
#include "Ostrelline/Diarization/SegmentationProcessor.hpp"

#include <algorithm>
#include <string>

#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Taken from the size of the powerset table, so the shape check and both decoders follow the table
// if it changes.
constexpr std::int64_t kMaxClasses = static_cast<std::int64_t>(SegmentationProcessor::powerset.size());

/// The winning class of a row: the first of the largest scores (-1 for none).
std::int64_t argmax(const std::vector<float>& row) {
    std::int64_t best = -1;
    for (std::size_t k = 0; k < row.size(); ++k) {
        // The strict comparison keeps the first of equal scores: 0.1, 0.7, 0.7 gives class 1. An
        // empty row never enters the loop and yields -1, which the decoders treat as silence.
        if (best < 0 || row[k] > row[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(k);
    }
    return best;
}

}  // namespace

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 coreml::MLModel& segmentationModel,
                                                                 std::int64_t chunkSize) const {
    const auto input = memoryOptimizer->createAlignedArray({1, 1, chunkSize}, MLMultiArrayDataType::float32);
    // A negative chunk size is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned length. Audio longer than the chunk is cut at its end.
    const std::size_t copied = std::min(audioChunk.size(), static_cast<std::size_t>(std::max<std::int64_t>(chunkSize, 0)));
    memoryOptimizer->optimizedCopy(audioChunk.first(copied), *input, 0, true);

    const ZeroCopyDiarizerFeatureProvider provider({{"audio", coreml::MLFeatureValue(input)}});
    auto output = segmentationModel.prediction(provider);
    const auto segments = output ? output->multiArrayValue("segments") : nullptr;
    // A null prediction and a prediction without the named output end in the same error.
    if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");

    const auto& shape = segments->shape();
    // Everything below relies on this check: the sizes become vector lengths and the class index
    // selects a powerset entry. A shape of [1, 589, 7] passes, as does one with fewer classes. The
    // first dimension may exceed 1, but only its entry 0 is read.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1 || shape[2] < 1 || shape[2] > kMaxClasses) {
        throw DiarizerError::processingFailed("Unexpected segmentation output shape " + MLMultiArray::shapeText(shape) +
                                              " (expected [1, frames, 1...7])");
    }
    const std::int64_t frames = shape[1];
    const std::int64_t classes = shape[2];
    Scores scores(1, std::vector<std::vector<float>>(static_cast<std::size_t>(frames),
                                                     std::vector<float>(static_cast<std::size_t>(classes))));
    std::array<std::int64_t, 3> index = {0, 0, 0};
    for (std::int64_t f = 0; f < frames; ++f) {
        auto& row = scores[0][static_cast<std::size_t>(f)];
        index[1] = f;
        for (std::int64_t k = 0; k < classes; ++k) {
            index[2] = k;
            // Reads by logical index, so any padding between rows of the model's output does not
            // matter here.
            row[static_cast<std::size_t>(k)] = static_cast<float>(segments->value(index));
        }
    }
    // The scores are a separate copy, so decoding does not depend on the output, whose ownership
    // passes to the caller along with the segments.
    return {processSegmentsOptimized(scores), std::move(output)};
}

SegmentationProcessor::Segments SegmentationProcessor::processSegmentsOptimized(const Scores& scores) const {
    // The fallback runs only when the aligned array could not be allocated. For the single chunk
    // from getSegments both paths give the same values.
    if (auto decoded = powersetConversionOptimized(scores)) return std::move(*decoded);
    return powersetConversionFallback(scores);
}

std::optional<SegmentationProcessor::Segments> SegmentationProcessor::powersetConversionOptimized(
    const Scores& scores) const {
    const auto chunks = static_cast<std::int64_t>(scores.size());
    // The first chunk sets the frame count for all. In a shorter chunk the missing frames stay
    // silent, and in a longer one the surplus is ignored; the fallback keeps each chunk's own
    // length instead.
    const auto frames = static_cast<std::int64_t>(scores.empty() ? 0 : scores[0].size());
    constexpr auto speakers = static_cast<std::int64_t>(localSpeakers);
    std::shared_ptr<MLMultiArray> decoded;
    try {
        decoded = memoryOptimizer->createAlignedArray({chunks, frames, speakers}, MLMultiArrayDataType::float32);
    } catch (const DiarizerError&) {
        logger.warning("Aligned decoding array unavailable; decoding into nested arrays");
        return std::nullopt;
    }
    float* values = decoded->data<float>();
    const auto& strides = decoded->strides();
    for (std::int64_t c = 0; c < chunks; ++c) {
        const auto& chunk = scores[static_cast<std::size_t>(c)];
        for (std::int64_t f = 0; f < std::min<std::int64_t>(frames, static_cast<std::int64_t>(chunk.size())); ++f) {
            const std::int64_t winner = argmax(chunk[static_cast<std::size_t>(f)]);
            // Scores passed in directly have not been through the shape check, so a winner outside
            // the table is possible. Such a frame stays silent, as does one without scores.
            if (winner < 0 || winner >= kMaxClasses) continue;
            for (const int speaker : powerset[static_cast<std::size_t>(winner)]) {
                // Only active speakers are written, so the decoding depends on the new array
                // starting at zero. A class may switch on several speakers, and negative table
                // entries are skipped. Offsets use the strides because rows may be padded: with a
                // frame stride of 16 and a speaker stride of 1, speaker 1 of frame 2 lies at 33.
                if (speaker >= 0) values[c * strides[0] + f * strides[1] + speaker * strides[2]] = 1.0f;
            }
        }
    }
    Segments result(static_cast<std::size_t>(chunks),
                    std::vector<std::vector<float>>(static_cast<std::size_t>(frames), std::vector<float>(localSpeakers)));
    for (std::int64_t c = 0; c < chunks; ++c) {
        for (std::int64_t f = 0; f < frames; ++f) {
            // Applies the same strides as the writing loop, turning the possibly padded storage
            // into plain nested vectors that outlive the array.
            const float* row = values + c * strides[0] + f * strides[1];
            auto& target = result[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)];
            for (std::int64_t s = 0; s < speakers; ++s) target[static_cast<std::size_t>(s)] = row[s * strides[2]];
        }
    }
    return result;
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionFallback(const Scores& scores) {
    Segments result;
    result.reserve(scores.size());
    for (const auto& chunk : scores) {
        // Every frame starts with all speakers at 0, so skipped frames need no further work. The
        // reference stays valid because the vector does not grow again until the next chunk.
        auto& decoded = result.emplace_back(chunk.size(), std::vector<float>(localSpeakers, 0.0f));
        for (std::size_t f = 0; f < chunk.size(); ++f) {
            const std::int64_t winner = argmax(chunk[f]);
            if (winner < 0 || winner >= kMaxClasses) continue;
            for (const int speaker : powerset[static_cast<std::size_t>(winner)]) {
                // Must apply the same table rules as the aligned path, or results would depend on
                // whether an allocation succeeded.
                if (speaker >= 0) decoded[f][static_cast<std::size_t>(speaker)] = 1.0f;
            }
        }
    }
    return result;
}

}  // namespace ostrelline
