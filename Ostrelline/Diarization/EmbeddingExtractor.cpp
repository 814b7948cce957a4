// The chunked diarizer's embeddings: one WeSpeaker run per sufficiently active local speaker.
#include "Ostrelline/Diarization/EmbeddingExtractor.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "Ostrelline/Foundation/DiarizerError.hpp"
#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

/// Repeats the first `filled` values of `run` until it holds `total`,
/// copying doubling runs.
void repeatToFill(float* run, std::int64_t filled, std::int64_t total) {
    // The zero guard is needed for termination: with nothing to repeat, the loop would copy zero
    // values for ever. Empty input therefore leaves the run as it was.
    if (filled <= 0) return;
    while (filled < total) {
        // The count never exceeds what is already filled, so source and destination cannot
        // overlap, as memcpy requires. With 3 values and a total of 10, the fill grows from 3 to 6
        // and then, by a copy of 4, to 10.
        const std::int64_t count = std::min(total - filled, filled);
        std::memcpy(run + filled, run, static_cast<std::size_t>(count) * sizeof(float));
        filled += count;
    }
}

}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)) {
    logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, MLMultiArray& buffer) {
    // The bound is all three rows, 480,000 samples. Audio longer than one window runs on into the
    // later rows, and anything past the third is dropped.
    const auto capacity = static_cast<std::size_t>(batchRows * windowSamples);
    const std::size_t count = std::min(audio.size(), capacity);
    float* values = buffer.data<float>();
    std::copy_n(audio.data(), count, values);
    // Only audio shorter than one window is repeated: 64,000 samples grow to 128,000 and then to
    // 160,000.
    if (count > 0 && count < static_cast<std::size_t>(windowSamples)) {
        repeatToFill(values, static_cast<std::int64_t>(count), windowSamples);
    }
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) const {
    if (masks.empty()) return {};
    const auto frames = static_cast<std::int64_t>(masks.front().size());
    // One mask array, sized from the first mask, serves every speaker, so all masks must agree in
    // length before anything is copied.
    for (const auto& mask : masks) {
        if (static_cast<std::int64_t>(mask.size()) != frames) {
            throw DiarizerError::processingFailed("Speaker masks of different lengths (" + std::to_string(frames) +
                                                  " and " + std::to_string(mask.size()) + " frames)");
        }
    }
    const auto waveform = memoryOptimizer_->createAlignedArray({batchRows, windowSamples}, MLMultiArrayDataType::float32);
    const auto maskArray = memoryOptimizer_->createAlignedArray({batchRows, frames}, MLMultiArrayDataType::float32);
    fillWaveformBuffer(audio, *waveform);

    // The mask frames that cover the real audio, to the nearest frame.
    const auto samples = static_cast<std::int64_t>(std::min(audio.size(), static_cast<std::size_t>(windowSamples)));
    // Adding half a window before the division rounds to the nearest frame. With 589 frames and
    // 80,000 samples, the exact 294.5 becomes 295. Empty audio gives 0.
    const std::int64_t validFrames = std::min(frames, (frames * samples + windowSamples / 2) / windowSamples);

    // Built once for all speakers: the waveform stays fixed while the loop rewrites the mask array
    // in place before each prediction. This is why calls must not overlap.
    const ZeroCopyDiarizerFeatureProvider provider(
        {{"waveform", coreml::MLFeatureValue(waveform)}, {"mask", coreml::MLFeatureValue(maskArray)}});
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(masks.size());
    for (const auto& mask : masks) {
        float sum = 0;
        for (const float v : mask) sum += v;
        // The sum covers the whole mask, including frames beyond the real audio. A sum equal to
        // the threshold still runs the model. The zeros keep result i paired with mask i.
        if (minActivityThreshold > sum) {
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        float* row = maskArray->data<float>();
        // Clears the full storage, so nothing of the previous speaker's mask survives and the rows
        // after the first stay silent.
        std::fill_n(row, maskArray->storageExtent(), 0.0f);
        std::copy_n(mask.data(), validFrames, row);
        repeatToFill(row, validFrames, frames);

        const auto output = wespeakerModel_->prediction(provider);
        const auto embedding = output ? output->multiArrayValue("embedding") : nullptr;
        if (!embedding) {
            logger_.warning("Embedding model produced no embedding output");
            embeddings.emplace_back(embeddingSize, 0.0f);
            continue;
        }
        if (embedding->count() < static_cast<std::int64_t>(embeddingSize)) {
            throw DiarizerError::processingFailed("Embedding output " + MLMultiArray::shapeText(embedding->shape()) +
                                                  " holds fewer than 256 values");
        }
        std::vector<float> values(embeddingSize);
        // The values are copied out, so each result is independent of the model's output array.
        for (std::size_t i = 0; i < embeddingSize; ++i) values[i] = embedding->floatValue(static_cast<std::int64_t>(i));
        embeddings.push_back(std::move(values));
    }
    return embeddings;
}

}  // namespace ostrelline
