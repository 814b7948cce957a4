// The offline embedding models: interface discovery, input preparation, FBANK and embedding runs, span embeddings.
#include "Ostrelline/OfflineDiarization/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Ostrelline/Foundation/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArrayDataType;

// Weight frame count used when the weights constraint has no positive size in its last two
// dimensions.
constexpr std::int64_t fallbackWeightFrames = 589;

// Logs before throwing, so the reason is recorded even if a caller swallows the exception. It
// never returns, which lets the constructor read a constraint straight after the check for it.
[[noreturn]] void refuseModel(const AppLogger& logger, const std::string& line) {
    logger.error(line);
    throw OfflineDiarizationError::modelNotLoaded(line);
}

// A null feature means the model description has no such name, so absence and a wrong type give
// the same answer.
bool isArrayFeature(const coreml::MLFeatureDescription* feature) {
    return feature && feature->type == coreml::MLFeatureType::multiArray;
}

// With a comma as separator, {1, 1, 589} becomes "1,1,589"; an empty list gives an empty string.
std::string joined(const std::vector<std::int64_t>& values, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? separator : "") + std::to_string(values[i]);
    return text;
}

/// `rank − 1` ones followed by `last`.
std::vector<std::int64_t> onesThen(std::int64_t rank, std::int64_t last) {
    // A rank below 1 is raised to 1, so back() always has an element to write. Rank 3 with last
    // 160000 gives {1, 1, 160000}.
    std::vector<std::int64_t> shape(static_cast<std::size_t>(std::max<std::int64_t>(rank, 1)), 1);
    shape.back() = last;
    return shape;
}

// Positions past the end repeat the last fallback entry: with {1, 589}, position 1 and position 4
// both give 589. The result is at least 1 even when the fallback is empty or holds zero or
// negative sizes.
std::int64_t fallbackAt(const std::vector<std::int64_t>& fallback, std::size_t position) {
    if (fallback.empty()) return 1;
    return std::max<std::int64_t>(1, position < fallback.size() ? fallback[position] : fallback.back());
}

// Turns zero and negative sizes into 1, so {0, -1, 589} becomes {1, 1, 589}.
std::vector<std::int64_t> raised(std::vector<std::int64_t> shape) {
    for (auto& d : shape) d = std::max<std::int64_t>(d, 1);
    return shape;
}

/// Writes the first `count` logical elements of a float array from `values`.
void writeLeading(coreml::MLMultiArray& array, const float* values, std::int64_t count) {
    // A negative count would turn into a huge size in the cast for memcpy below, so it has to stop
    // here. Callers keep the count within the array's own element count; it is not checked again.
    if (count <= 0) return;
    if (array.isContiguous()) {
        std::memcpy(array.data<float>(), values, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    // With padded strides, neighbouring elements need not be neighbours in memory, so each value
    // goes through its logical index.
    for (std::int64_t i = 0; i < count; ++i) array.setValue(i, values[i]);
}

// emitProfileLog is static and has no instance logger to use, so it shares this one, built on the
// first call.
const AppLogger& profilingLogger() {
    static const AppLogger logger("OfflineEmbedding");
    return logger;
}

}  // namespace

// Checks both models and fixes the input shapes and counts that the later runs rely on. The
// parameters have the same names as the members and are already moved from when the body runs, so
// the body must reach the models and config through `this->` or a member function.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                                                     std::shared_ptr<coreml::MLModel> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel(std::move(fbankModel)),
      embeddingModel(std::move(embeddingModel)),
      pldaTransform(std::move(pldaTransform)),
      config(std::move(config)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    const std::int64_t windowSamples = windowSampleCount();
    const auto& fbank = this->fbankModel->modelDescription();
    const auto& embedding = this->embeddingModel->modelDescription();

    const auto* audio = fbank.input(fbankInputName);
    if (!audio || !audio->multiArrayConstraint) {
        refuseModel(logger, "FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    // The count is capped at one window, so a model that accepts more still gets a single window,
    // and it is at least 1.
    audioSampleCount = std::max<std::int64_t>(
        1, std::min(resolveElementCount(audio->multiArrayConstraint, windowSamples), windowSamples));
    // The hint sets the fallback's rank, with a minimum of 3. If the constraint gives no sizes at
    // all, the shape becomes {1, 1, audioSampleCount}.
    fbankInputShape = sanitizedShape(audio->multiArrayConstraint,
                                     onesThen(std::max<std::int64_t>(dimensionHint(audio->multiArrayConstraint), 3),
                                              audioSampleCount));

    if (!isArrayFeature(fbank.output("fbank_features"))) {
        refuseModel(logger, "FBANK model missing `fbank_features` multiarray output");
    }
    if (!isArrayFeature(embedding.input("fbank_features"))) {
        refuseModel(logger, "Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = embedding.input(weightInputName);
    if (!weights || !weights->multiArrayConstraint) {
        refuseModel(logger, "Embedding model missing `weights` multiarray input");
    }
    weightFrameCount =
        std::max<std::int64_t>(1, resolveElementCount(weights->multiArrayConstraint, fallbackWeightFrames));
    // Same scheme with a minimum rank of 2: a constraint without any sizes gives {1, 589}.
    weightInputShape = sanitizedShape(
        weights->multiArrayConstraint,
        onesThen(std::max<std::int64_t>(dimensionHint(weights->multiArrayConstraint), 2), weightFrameCount));
    // A configured batch size of 0 becomes 1 and 64 becomes 32.
    modelBatchLimit = std::max<std::int64_t>(1, std::min<std::int64_t>(this->config.embedding.batchSize, 32));
    if (!embedding.output("embedding")) refuseModel(logger, "Embedding model missing `embedding` multiarray output");

    logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
                 joined(fbankInputShape, "\u00d7") + "] \u2192 " + fbankOutputName + "; embedding consumes " +
                 fbankFeatureName + " + " + weightInputName + "[" + joined(weightInputShape, "\u00d7") +
                 "] (frames=" + std::to_string(weightFrameCount) + "), maxBatch=" + std::to_string(modelBatchLimit) +
                 ", output=" + embeddingOutputName);
}

std::int64_t OfflineEmbeddingExtractor::windowSampleCount() const { return config.samplesPerWindow(); }

// Takes the last dimension if it is positive, then the one before it, then the fallback. {1, 589}
// gives 589, {1, 589, -1} also gives 589, and {1, 0, -1} gives the fallback. Only the plain shape
// is read here, not enumerated shapes or ranges.
std::int64_t OfflineEmbeddingExtractor::resolveElementCount(
    const std::optional<coreml::MLMultiArrayConstraint>& constraint, std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

// Looks at enumerated shapes, plain shape and ranges in the same order as sanitizedShape. A
// fallback built to at least this rank therefore has an entry for each dimension that may need
// filling. Without a constraint the result is 0, and callers apply their own minimum.
std::int64_t OfflineEmbeddingExtractor::dimensionHint(const std::optional<coreml::MLMultiArrayConstraint>& constraint) {
    if (!constraint) return 0;
    const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
    if (!constraint->shape.empty()) return static_cast<std::int64_t>(constraint->shape.size());
    return static_cast<std::int64_t>(constraint->shapeConstraint.sizeRangeForDimension.size());
}

// Keeps positive sizes and fills the others by position: {1, -1, 0} with fallback {1, 1, 160000}
// becomes {1, 1, 160000}. The rank follows `shape`, not the fallback, unless `shape` is empty.
std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<std::int64_t>& shape,
                                                                    const std::vector<std::int64_t>& fallback) {
    if (shape.empty()) return raised(fallback);
    std::vector<std::int64_t> result(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) result[i] = shape[i] >= 1 ? shape[i] : fallbackAt(fallback, i);
    return result;
}

std::vector<std::int64_t> OfflineEmbeddingExtractor::sanitizedShape(
    const std::optional<coreml::MLMultiArrayConstraint>& constraint, const std::vector<std::int64_t>& fallback) {
    if (!constraint) return raised(fallback);
    const auto& enumerated = constraint->shapeConstraint.enumeratedShapes;
    // The first enumerated shape wins over the plain shape.
    if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
    if (!constraint->shape.empty()) return sanitizedShape(constraint->shape, fallback);
    const auto& ranges = constraint->shapeConstraint.sizeRangeForDimension;
    if (ranges.empty()) return raised(fallback);
    std::vector<std::int64_t> result(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // A flexible dimension takes its smallest allowed size; a lower bound of 0 gives no usable
        // size and goes to the fallback.
        result[i] = ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackAt(fallback, i);
    }
    return result;
}

std::shared_ptr<coreml::MLMultiArray> OfflineEmbeddingExtractor::prepareFbankInput(const float* chunkPointer,
                                                                                   std::int64_t length) const {
    auto array = memoryOptimizer->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    // The array's own count is part of the limit because its shape may come from an enumerated
    // shape, while audioSampleCount comes from the plain shape; the two can differ.
    writeLeading(*array, chunkPointer, std::min({audioSampleCount, length, array->count()}));
    return array;
}

std::vector<std::shared_ptr<coreml::MLMultiArray>> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<std::shared_ptr<coreml::MLMultiArray>>& audioArrays) const {
    // An empty batch returns at once, without calling the model.
    if (audioArrays.empty()) return {};
    std::vector<std::shared_ptr<coreml::MLFeatureProvider>> batch;
    batch.reserve(audioArrays.size());
    for (const auto& array : audioArrays) {
        batch.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            std::map<std::string, coreml::MLFeatureValue>{{fbankInputName, coreml::MLFeatureValue(array)}}));
    }
    const auto outputs = fbankModel->predictions(batch);
    // Outputs are matched to inputs by index, so a different count would attach features to the
    // wrong window.
    if (outputs.size() != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(outputs.size()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) +
                                                        " inputs");
    }
    std::vector<std::shared_ptr<coreml::MLMultiArray>> features;
    features.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // A null output and an output without the named array both end in the error below, which
        // reports the batch index.
        auto array = outputs[i] ? outputs[i]->multiArrayValue(fbankOutputName) : nullptr;
        if (!array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        }
        features.push_back(std::move(array));
    }
    return features;
}

std::shared_ptr<coreml::MLMultiArray> OfflineEmbeddingExtractor::runFbankModel(
    const std::shared_ptr<coreml::MLMultiArray>& audioArray) const {
    // A single window runs as a batch of one, so it gets the same checks and errors as a larger
    // batch.
    auto features = runFbankBatch({audioArray});
    // runFbankBatch has already matched the output count to its one input; this keeps front()
    // valid should that rule change.
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

std::shared_ptr<coreml::MLMultiArray> OfflineEmbeddingExtractor::prepareWeightsInput(
    const std::vector<float>& weights) const {
    auto array = memoryOptimizer->createAlignedArray(weightInputShape, MLMultiArrayDataType::float32);
    // Surplus weights are dropped, and with too few weights the remaining frames are not written
    // here.
    writeLeading(*array, weights.data(),
                 std::min({weightFrameCount, static_cast<std::int64_t>(weights.size()), array->count()}));
    return array;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(
    const std::shared_ptr<coreml::MLMultiArray>& fbankFeatures,
    const std::shared_ptr<coreml::MLMultiArray>& weightsArray) const {
    const ZeroCopyDiarizerFeatureProvider provider({{fbankFeatureName, coreml::MLFeatureValue(fbankFeatures)},
                                                    {weightInputName, coreml::MLFeatureValue(weightsArray)}});
    const auto output = embeddingModel->prediction(provider, coreml::MLPredictionOptions{});
    const auto embedding = output ? output->multiArrayValue(embeddingOutputName) : nullptr;
    if (!embedding) {
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName + " output");
    }
    // Copies the values into a vector of its own, so the result does not depend on the lifetime of
    // the model's output.
    return embedding->toFloats();
}

// Uses the same input shapes and run methods as real extraction, so a model that cannot run with
// them fails here. The weights are all zero and the embedding is discarded.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    const auto audio = memoryOptimizer->createAlignedArray(fbankInputShape, MLMultiArrayDataType::float32);
    const auto features = runFbankModel(audio);
    (void)runEmbeddingModel(features,
                            prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount), 0.0f)));
}

// The span is cut to the recording and to one window, placed at the start of a zeroed buffer, and
// the weights mark the frames it covers. At 16000 samples per second with a 160000-sample window,
// 2.0 s to 5.0 s gives first 32000, last 80000 and length 48000.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
    const std::int64_t windowSamples = windowSampleCount();
    const double rate = static_cast<double>(config.segmentation.sampleRate);
    // A negative start is moved to sample 0, and the saturating cast keeps very large times within
    // the integer range.
    const std::int64_t first = std::max<std::int64_t>(0, platform::saturatingCast<std::int64_t>(std::round(startSeconds * rate)));
    const std::int64_t last =
        std::min(audioSource.sampleCount(), platform::saturatingCast<std::int64_t>(std::round(endSeconds * rate)));
    const std::int64_t length = std::min(platform::saturatingSubtract(last, first), windowSamples);
    // Catches a reversed span, one that starts past the end of the audio, and one that rounds to
    // no samples. It must come before the copy and also ensures that windowSamples is at least 1
    // for the division below.
    if (length < 1) {
        throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" +
                                                        platform::numbers::describe(startSeconds) + "s, " +
                                                        platform::numbers::describe(endSeconds) + "s)");
    }
    std::vector<float> buffer(static_cast<std::size_t>(windowSamples), 0.0f);
    audioSource.copySamples(buffer, first, length);
    const auto features = runFbankModel(prepareFbankInput(buffer.data(), length));
    const std::int64_t n = weightFrameCount;
    // The span's part of the window, scaled to frames: 48000 of 160000 samples with 589 frames is
    // 176.7, so 177 frames are active.
    const double share = static_cast<double>(length) / static_cast<double>(windowSamples) * static_cast<double>(n);
    // A very short span still gets one frame: 100 of 160000 samples is about 0.37 of a frame,
    // which rounds to 0 and is raised to 1.
    const std::int64_t active = std::max<std::int64_t>(1, std::min<std::int64_t>(n, std::llround(share)));
    std::vector<float> weights(static_cast<std::size_t>(n), 0.0f);
    // The active frames come first because the audio was copied to the start of the buffer; moving
    // one without the other would weight the silence.
    std::fill_n(weights.begin(), active, 1.0f);
    return runEmbeddingModel(features, prepareWeightsInput(weights));
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
    profiling::emitProfileLog(message, profilingLogger());
}

}  // namespace ostrelline
