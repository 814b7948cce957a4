// The model-running half of the keyword spotter: audio to per-frame CTC
// log-probabilities.
#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"

namespace ostrelline {

namespace {

// Runs audio through the mel front end and the encoder and turns the encoder's output into rows of
// log-probabilities. computeWithStagedModels handles one window: it pads the samples, chains the
// two models, normalises the scores and cuts the rows that cover only padding. For longer audio,
// computeLogProbsChunked takes its windows from windowPlan, runs that same method on each in order
// and lets joinWindow blend the rows of overlapping stretches. The temperature and blank bias held
// by the spotter apply to every window alike.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
constexpr float kLn2 = 0.6931472f;

// Wraps a length in a one-element array, the form in which both models receive their length input.
std::shared_ptr<coreml::MLMultiArray> int32Scalar(std::int64_t value) {
    auto array = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
    array->setValue(0, static_cast<double>(value));
    return array;
}

/// A model output read as a whole number; nothing for NaN or values outside 64 bits.
std::optional<std::int64_t> wholeNumber(double value) {
    // The bounds lie just inside the 64-bit range of about 9.22e18, because casting a double
    // outside it is undefined. The cast drops any fraction.
    if (!std::isfinite(value) || value <= -9.2e18 || value >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

/// Log of the mean of two probabilities given as logs.
float logMeanExp(float a, float b) {
    const float m = std::max(a, b);
    // Two impossible inputs would otherwise give NaN from minus infinity minus itself.
    if (m == kMinusInfinity) return kMinusInfinity;
    // For the logs of 0.2 and 0.4, `m` is log 0.4, the exponentials add up to 1.5, and the result
    // is log(0.4 * 1.5 / 2) = log 0.3.
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - kLn2;
}

}  // namespace

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> row, float temperature) {
    // An empty row has no maximum to read, so it must leave before max_element.
    if (row.empty()) return {};
    std::vector<float> values(row.begin(), row.end());
    if (temperature != 1.0f) {
        for (float& value : values) value /= temperature;
    }
    // With the maximum subtracted, the largest exponential is 1, so large scores can't overflow
    // the sum. The row {2, 2} gives a sum of 2 and the value -0.693 in both places.
    const float m = *std::max_element(values.begin(), values.end());
    float sum = 0.0f;
    for (const float value : values) sum += std::exp(value - m);
    const float logSum = std::log(sum);
    for (float& value : values) value = value - m - logSum;
    return values;
}

std::vector<std::vector<float>> CtcKeywordSpotter::applyLogSoftmax(const std::vector<std::vector<float>>& rawLogits,
                                                                   int blankId, float temperature, float blankBias) {
    std::vector<std::vector<float>> result;
    result.reserve(rawLogits.size());
    for (const std::vector<float>& row : rawLogits) {
        std::vector<float> values = logSoftmax(row, temperature);
        // The bias comes after the normalisation, so it shifts the blank alone; a biased row no
        // longer sums to probability 1.
        if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < values.size()) {
            values[static_cast<std::size_t>(blankId)] -= blankBias;
        }
        result.push_back(std::move(values));
    }
    return result;
}

std::shared_ptr<coreml::MLMultiArray> CtcKeywordSpotter::prepareAudioArray(std::span<const float> samples) const {
    const coreml::MLFeatureDescription* audio = models_.melSpectrogram->modelDescription().input("audio");
    // These defaults, a flat float32 array, stay when the model describes no array constraint for
    // its audio input.
    std::size_t rank = 1;
    coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::float32;
    if (audio != nullptr && audio->multiArrayConstraint) {
        rank = audio->multiArrayConstraint->shape.size();
        if (audio->multiArrayConstraint->dataType == coreml::MLMultiArrayDataType::float16) {
            dataType = coreml::MLMultiArrayDataType::float16;
        }
    }
    std::vector<std::int64_t> shape{maxModelSamples};
    // A rank of 2 adds a leading batch dimension of 1; other ranks get the flat shape.
    if (rank == 2) shape = {1, maxModelSamples};
    // The model input has a fixed length, so short audio is followed by zeros, and samples beyond
    // the window are left out.
    std::vector<float> values(maxModelSamples, 0.0f);
    const std::size_t n = std::min<std::size_t>(maxModelSamples, samples.size());
    std::copy_n(samples.begin(), n, values.begin());
    return coreml::MLMultiArray::fromValues(std::move(shape), dataType, values);
}

std::vector<std::vector<float>> CtcKeywordSpotter::makeLogProbs(const coreml::MLMultiArray& output, bool postSoftmax,
                                                                float temperature, float blankBias) const {
    const std::vector<std::int64_t>& shape = output.shape();
    const std::vector<std::int64_t>& strides = output.strides();
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::int64_t frameStride = 0;
    std::int64_t classStride = 0;
    bool holdsData = false;
    // The two layouts put classes and frames on different axes. Taking sizes and strides here lets
    // one loop below read both.
    if (shape.size() == 4) {  // [1, V, 1, T]
        classes = shape[1];
        frames = shape[3];
        classStride = strides[1];
        frameStride = strides[3];
        holdsData = shape[0] >= 1 && shape[2] >= 1;
    } else if (shape.size() == 3) {  // [1, T, V]
        frames = shape[1];
        classes = shape[2];
        frameStride = strides[1];
        classStride = strides[2];
        holdsData = shape[0] >= 1;
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + coreml::MLMultiArray::shapeText(shape));
    }
    // Tested before `holdsData`, so an output without frames or classes gives no rows instead of
    // an error, even if its batch is empty too.
    if (frames < 1 || classes < 1) return {};
    if (!holdsData) {
        throw ASRError::processingFailed("CTC output of shape " + coreml::MLMultiArray::shapeText(shape) +
                                         " holds no scores");
    }

    const bool float32 = output.dataType() == coreml::MLMultiArrayDataType::float32;
    const float* data = output.data<float>();
    // Only the frame and class entries change in the loop; the others stay 0 and so select the
    // first batch item.
    std::vector<std::int64_t> index(shape.size(), 0);
    const std::size_t frameAxis = shape.size() == 4 ? 3 : 1;
    const std::size_t classAxis = shape.size() == 4 ? 1 : 2;

    std::vector<std::vector<float>> rows;
    rows.reserve(static_cast<std::size_t>(frames));
    std::vector<float> scores(static_cast<std::size_t>(classes));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t v = 0; v < classes; ++v) {
            if (float32) {
                // Float32 data is read straight from the buffer through the strides, so padding
                // between rows or classes does no harm. Other data types go through the converting
                // accessor.
                scores[static_cast<std::size_t>(v)] = data[t * frameStride + v * classStride];
            } else {
                index[frameAxis] = t;
                index[classAxis] = v;
                scores[static_cast<std::size_t>(v)] = static_cast<float>(output.value(index));
            }
        }
        std::vector<float> row;
        if (postSoftmax) {
            // Already probabilities: their logarithm is the log-probability.
            row.resize(scores.size());
            // Zero has no finite logarithm and a negative value would give NaN, so both become
            // impossible.
            std::transform(scores.begin(), scores.end(), row.begin(),
                           [](float p) { return p > 0.0f ? std::log(p) : kMinusInfinity; });
            // A temperature on probabilities works on their logs and needs a new normalisation:
            // with 2, the values 0.64 and 0.36 become 0.8 and 0.6, then about 0.571 and 0.429.
            if (temperature != 1.0f) row = logSoftmax(row, temperature);
        } else {
            row = logSoftmax(scores, temperature);
        }
        if (blankBias != 0.0f && blankId_ >= 0 && blankId_ < classes) row[static_cast<std::size_t>(blankId_)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::vector<float>> CtcKeywordSpotter::trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                                std::size_t audioSampleCount) {
    const std::size_t frames = logProbs.size();
    if (frames == 0 || audioSampleCount >= static_cast<std::size_t>(maxModelSamples)) return logProbs;
    // The rows span the whole padded window, so this is the audio each one stands for. With 150
    // rows it is 1600 samples: 8000 samples keep 5 rows, and 8001 keep 6, because a partly filled
    // row counts.
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
    const auto valid = static_cast<std::size_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
    // At least one row survives, however short the audio.
    logProbs.resize(std::max<std::size_t>(1, std::min(frames, valid)));
    return logProbs;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
    // The count of real samples, without padding; it is sent as `audio_length` and later governs
    // the trim and the frame duration.
    const std::size_t n = std::min<std::size_t>(maxModelSamples, audioSamples.size());

    coreml::MLDictionaryFeatureProvider frontEndInputs{
        {"audio", prepareAudioArray(audioSamples)},
        {"audio_length", int32Scalar(static_cast<std::int64_t>(n))},
    };
    const auto frontEnd = models_.melSpectrogram->prediction(frontEndInputs, coreml::MLPredictionOptions{});
    const std::shared_ptr<coreml::MLMultiArray> mel = frontEnd->multiArrayValue("melspectrogram_features");
    if (!mel) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

    const std::vector<std::int64_t>& melShape = mel->shape();
    // The length comes from the front end's own `mel_length` if given, otherwise from the last mel
    // dimension. A mel of rank 4 overrides both with its third dimension, and a reported length
    // that is not a usable number falls back to the last dimension.
    std::optional<std::int64_t> melLength;
    if (const auto lengthArray = frontEnd->multiArrayValue("mel_length"); lengthArray && lengthArray->count() >= 1) {
        melLength = wholeNumber(lengthArray->value(0));
    } else if (!melShape.empty()) {
        melLength = melShape.back();
    }
    if (melShape.size() == 4) melLength = melShape[2];
    const std::int64_t length = melLength.value_or(melShape.empty() ? 0 : melShape.back());
    if (length < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");

    coreml::MLDictionaryFeatureProvider encoderInputs{
        {"melspectrogram_features", mel},
        {"mel_length", int32Scalar(length)},
    };
    try {
        auto one = coreml::MLMultiArray::make({1, 1, 1, 1}, coreml::MLMultiArrayDataType::float16);
        one->setValue(0, 1.0);
        encoderInputs.set("input_1", one);
    } catch (const coreml::MLModelError&) {
        // The constant input is optional.
    }
    const auto encoded = models_.encoder->prediction(encoderInputs, coreml::MLPredictionOptions{});

    std::vector<std::vector<float>> rows;
    // The raw scores are preferred and get a softmax; the other output already holds
    // probabilities, so it only needs logarithms. The flag must match the output, or the rows
    // would be normalised wrongly.
    if (const auto raw = encoded->multiArrayValue("ctc_head_raw_output")) {
        rows = makeLogProbs(*raw, /*postSoftmax=*/false, temperature_, blankBias_);
    } else if (const auto probabilities = encoded->multiArrayValue("ctc_head_output")) {
        rows = makeLogProbs(*probabilities, /*postSoftmax=*/true, temperature_, blankBias_);
    } else {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }

    // Trimming must come before the frame duration, which divides the real samples by the rows
    // that are kept: 8000 samples over 5 rows at 16 kHz give 0.1 s. No rows give 0, which the
    // chunked computation takes as a sign of an empty window.
    rows = trimLogProbs(std::move(rows), n);
    CtcLogProbResult result;
    result.totalFrames = static_cast<int>(rows.size());
    result.frameDuration =
        rows.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(rows.size()) / static_cast<double>(sampleRate);
    result.audioSamplesUsed = static_cast<int>(n);
    result.logProbs = std::move(rows);
    if (debugMode_) {
        logger_.debug("CTC window: " + std::to_string(n) + " samples, mel " +
                      coreml::MLMultiArray::shapeText(melShape) + ", " + std::to_string(result.totalFrames) +
                      " frames");
    }
    return result;
}

std::vector<CtcKeywordSpotter::Window> CtcKeywordSpotter::windowPlan(std::size_t sampleCount) {
    constexpr std::size_t window = maxModelSamples;
    constexpr std::size_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<Window> plan;
    for (std::size_t start = 0; start < sampleCount; start += stride) {
        plan.push_back({start, std::min(sampleCount, start + window)});
        // Ends the plan once a window reaches the end. Without it, 240000 samples would get a
        // second window [208000, 240000) lying wholly inside the first. For 300000 samples the
        // plan is [0, 240000) and [208000, 300000).
        if (start + window >= sampleCount) break;
    }
    return plan;
}

void CtcKeywordSpotter::joinWindow(std::vector<std::vector<float>>& joined, const std::vector<std::vector<float>>& rows,
                                   std::size_t overlapFrames) {
    if (rows.empty()) return;
    if (joined.empty()) {
        joined = rows;
        return;
    }
    const std::size_t overlap = std::min(joined.size(), overlapFrames);
    // The overlap can't exceed what either side holds. With 150 rows on each side and an overlap
    // of 20, rows 130 to 149 are averaged with the new rows 0 to 19, and the other 130 are
    // appended, 280 in all.
    const std::size_t k = std::min(rows.size(), overlap);
    for (std::size_t j = 0; j < k; ++j) {
        std::vector<float>& old = joined[joined.size() - k + j];
        const std::vector<float>& fresh = rows[j];
        if (old.empty() || fresh.empty()) continue;
        const std::size_t width = std::min(old.size(), fresh.size());
        std::vector<float> averaged(width);
        for (std::size_t v = 0; v < width; ++v) averaged[v] = logMeanExp(old[v], fresh[v]);
        old = std::move(averaged);
    }
    joined.insert(joined.end(), rows.begin() + static_cast<std::ptrdiff_t>(k), rows.end());
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
    // Windows run one after another; each is joined as soon as it is done. The
    // first window's frame duration governs the join; when it yields no frames
    // the result is empty, but every window still runs, so that an error of any
    // window ends the whole computation.
    CtcLogProbResult result;
    // Being optional, it separates "no window has run yet" from "the first window gave no frames",
    // which is stored as 0.
    std::optional<double> firstFrameDuration;
    std::size_t overlapFrames = 0;
    for (const Window& window : windowPlan(audioSamples.size())) {
        if (debugMode_) {
            logger_.debug("CTC chunk [" + std::to_string(window.start) + ", " + std::to_string(window.end) + ")");
        }
        CtcLogProbResult computed = computeWithStagedModels(
            audioSamples.subspan(window.start, window.end - window.start));
        if (!firstFrameDuration) {
            firstFrameDuration = computed.frameDuration;
            if (computed.frameDuration > 0.0) {
                // Converts the 2 s overlap to whole frames, dropping a fraction: 0.08 s per frame
                // gives 25.
                const double overlap =
                    std::trunc(static_cast<double>(chunkOverlapSamples) / sampleRate / computed.frameDuration);
                // The cap keeps the cast in range when a tiny frame duration makes the quotient
                // huge; joinWindow then limits the value to the rows it has.
                overlapFrames = static_cast<std::size_t>(std::min(overlap, 1e9));
            }
        }
        if (*firstFrameDuration > 0.0) joinWindow(result.logProbs, computed.logProbs, overlapFrames);
    }
    // The first test covers audio without samples, for which the plan has no windows.
    if (!firstFrameDuration || !(*firstFrameDuration > 0.0)) return CtcLogProbResult{};
    const double frameDuration = *firstFrameDuration;
    result.frameDuration = frameDuration;
    // Counted after the joins, so overlapping frames count once.
    result.totalFrames = static_cast<int>(result.logProbs.size());
    result.audioSamplesUsed = static_cast<int>(audioSamples.size());
    return result;
}

}  // namespace ostrelline
