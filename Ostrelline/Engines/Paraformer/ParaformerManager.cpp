// The Paraformer recognizer: preprocessor, bucketed encoder, CIF weights, integrate-and-fire and the decoder.
#include "Ostrelline/Engines/Paraformer/ParaformerManager.hpp"

#include <algorithm>
#include <optional>

#include "Ostrelline/Engines/LogitsArgmax.hpp"
#include "Ostrelline/Engines/ModelArrays.hpp"
#include "Ostrelline/Engines/Paraformer/ParaformerCif.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Runs speech samples through a chain of models to text or timed segments. Features are padded to
// a bucket length and encoded, the encoder output is weighted, the weighted rows are merged into
// token embeddings, and the decoder scores all tokens in one call. Both public paths share that
// chain under one mutex and differ only in how they read the logits. Each model output is
// shape-checked before it is read, and a missing or misshapen one raises a processing error.
const AppLogger& logger() {
    static const AppLogger instance("ParaformerManager");
    return instance;
}

/// The first `count` weights of "alphas" ([1, >= count] or [>= count]), else none.
std::optional<std::vector<float>> firstWeights(const MLMultiArray& alphas, std::int64_t count) {
    const auto& shape = alphas.shape();
    // Dimensions after the second need at least one element, since the indexed read below uses
    // position 0 in each of them.
    const bool fits = (shape.size() == 1 && shape[0] >= count) ||
                      (shape.size() >= 2 && shape[0] >= 1 && shape[1] >= count &&
                       std::all_of(shape.begin() + 2, shape.end(), [](std::int64_t d) { return d >= 1; }));
    if (!fits) return std::nullopt;
    std::vector<float> weights(static_cast<std::size_t>(count));
    if (count > 0 && alphas.dataType() == MLMultiArrayDataType::float32 && alphas.isContiguous()) {
        std::copy_n(alphas.data<const float>(), count, weights.begin());
        return weights;
    }
    std::vector<std::int64_t> index(shape.size(), 0);
    for (std::int64_t j = 0; j < count; ++j) {
        // A rank-1 array counts weights along dimension 0; otherwise dimension 0 is the batch and
        // the weights run along dimension 1.
        index[shape.size() == 1 ? 0 : 1] = j;
        weights[static_cast<std::size_t>(j)] = static_cast<float>(alphas.value(index));
    }
    return weights;
}

/// The first `count` of `rows`, each cut to `width`, at the head of a zero-filled float32 [1, length, width] array.
std::shared_ptr<MLMultiArray> rowBlock(const std::vector<std::vector<float>>& rows, std::size_t count,
                                       std::int64_t length, std::int64_t width) {
    auto block = MLMultiArray::make({1, length, width}, MLMultiArrayDataType::float32);
    float* out = block->data<float>();
    for (std::size_t i = 0; i < count; ++i) {
        // A row shorter than width leaves zeros behind it. The caller must keep count within both
        // the number of rows and length, as neither is checked here.
        const std::size_t n = std::min(rows[i].size(), static_cast<std::size_t>(width));
        std::copy_n(rows[i].begin(), n, out + static_cast<std::int64_t>(i) * width);
    }
    return block;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::shared_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_shared<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    // The file is converted before the span overload takes the lock, so a long conversion does not
    // hold up another thread's transcription.
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    return transcribe(std::span<const float>(samples));
}

std::string ParaformerManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const Decoded decoded = runUnlocked(audio);
    // Missing logits mean that no token fired, for instance on silence, which gives empty text
    // rather than an error.
    if (!decoded.logits) return "";
    return decode(*decoded.logits, decoded.tokenCount, models_.vocabulary);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    return transcribeWithTimestamps(std::span<const float>(samples));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    const Decoded decoded = runUnlocked(audio);
    if (!decoded.logits) return {};
    // The audio passed on is still at its original scale, because the chain multiplies a copy of
    // the samples.
    return ParaformerTimestamps::decodeWithTimestamps(*decoded.logits, decoded.tokenCount, decoded.alphas, audio,
                                                      models_.vocabulary);
}

// Runs the whole chain once and does not lock, so the caller must hold mutex_. The result has
// either logits with their token count, or no logits when nothing fired; the weights are filled in
// both cases.
ParaformerManager::Decoded ParaformerManager::runUnlocked(std::span<const float> audio) {
    constexpr std::int64_t featureWidth = ParaformerConfig::featureDim;
    constexpr std::int64_t width = ParaformerConfig::encoderDim;

    // Preprocessor.
    auto waveform = MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    float* samples = waveform->data<float>();
    for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * ParaformerConfig::waveformScale;
    const auto preprocessed = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider{{"waveform", waveform}});
    const auto features = preprocessed->multiArrayValue("features");
    // Zero required rows lets a clip without frames through; it later fires no token, since the
    // tail weight of 0.45 alone stays below 1.0. The width must be exact because the encoder input
    // is laid out in rows of that size.
    if (!features || !ModelArrays::holds(*features, 0, featureWidth, true)) {
        throw ASRError::processingFailed("Paraformer preprocessor produced no `features`");
    }
    std::int64_t frames = features->shape()[1];
    // The decoder input has room for 512 frames, so later ones are dropped before encoding. This
    // also keeps every row block below within its array.
    if (frames > ParaformerConfig::decoderEncFrames) {
        logger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                         std::to_string(ParaformerConfig::decoderEncFrames));
        frames = ParaformerConfig::decoderEncFrames;
    }

    // Encoder at the bucket length.
    const int bucket = ParaformerConfig::pickEncoderBucket(frames);
    const coreml::MLDictionaryFeatureProvider encoderInputs{
        {"speech", ModelArrays::paddedFrames(*features, frames, bucket, featureWidth)},
        {"speech_lengths", ModelArrays::int32Scalar(frames)}};
    const auto encoded = models_.encoder->prediction(encoderInputs);
    const auto encOut = encoded->multiArrayValue("enc_out");
    // The output may have more rows than asked for, because the encoder ran on the padded length;
    // only the first frames rows are used from here on.
    if (!encOut || !ModelArrays::holds(*encOut, frames, width)) {
        throw ASRError::processingFailed("Paraformer encoder produced no `enc_out`");
    }

    // CIF weights over the encoder's own output.
    const auto weighed = models_.cifAlphas->prediction(coreml::MLDictionaryFeatureProvider{{"enc_out", encOut}});
    const auto alphasArray = weighed->multiArrayValue("alphas");
    std::optional<std::vector<float>> alphas;
    // Weights beyond the real frames belong to padding and are left out, so they cannot fire
    // tokens.
    if (alphasArray) alphas = firstWeights(*alphasArray, frames);
    if (!alphas) throw ASRError::processingFailed("Paraformer CifAlphas produced no `alphas`");

    // Integrate and fire.
    const auto rows = ModelArrays::rows(*encOut, frames, width);
    const ParaformerCif::Result fired = ParaformerCif::integrateAndFireWithFireFrames(rows, *alphas);
    // The decoder has 128 token positions; with 140 embeddings the last 12 are dropped and the
    // text ends early.
    const std::size_t tokenCount = std::min<std::size_t>(fired.embeds.size(), ParaformerConfig::decoderMaxTokens);
    if (fired.embeds.size() > tokenCount) {
        logger().warning("Integrate-and-fire gave " + std::to_string(fired.embeds.size()) +
                         " tokens; decoding the first " + std::to_string(tokenCount));
    }
    Decoded decoded;
    decoded.alphas = std::move(*alphas);
    // Without tokens the decoder is skipped, and the unset logits tell the callers so.
    if (tokenCount == 0) return decoded;

    // Decoder over every token position at once.
    const coreml::MLDictionaryFeatureProvider decoderInputs{
        {"enc", rowBlock(rows, rows.size(), ParaformerConfig::decoderEncFrames, width)},
        {"elen", ModelArrays::int32Scalar(frames)},
        {"ac", rowBlock(fired.embeds, tokenCount, ParaformerConfig::decoderMaxTokens, width)},
        {"tn", ModelArrays::int32Scalar(static_cast<std::int64_t>(tokenCount))}};
    // Both blocks are zero-padded to fixed sizes, so elen and tn carry the real frame and token
    // counts.
    const auto result = models_.decoder->prediction(decoderInputs);
    auto logits = result->multiArrayValue("logits");
    // One column is enough here because the arg-max takes the class count from the array itself;
    // one row per token is required.
    if (!logits || !ModelArrays::holds(*logits, static_cast<std::int64_t>(tokenCount), 1)) {
        throw ASRError::processingFailed("Paraformer decoder produced no `logits`");
    }
    decoded.logits = std::move(logits);
    decoded.tokenCount = static_cast<std::int64_t>(tokenCount);
    return decoded;
}

// Takes the best class of each token and joins the vocabulary pieces without separators. An id
// missing from the vocabulary adds nothing.
std::string ParaformerManager::decode(const MLMultiArray& logits, std::int64_t tokenCount,
                                      const std::unordered_map<int, std::string>& vocabulary) {
    std::string text;
    for (const int id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        if (id == ParaformerConfig::blankId || id == ParaformerConfig::sosId || id == ParaformerConfig::eosId) continue;
        const auto it = vocabulary.find(id);
        if (it != vocabulary.end()) text += it->second;
    }
    // U+2581 marks a word start inside a piece, so "▁good", "▁mor" and "ning" become " good
    // morning", and trimming then removes the leading space.
    return platform::text::trimmingWhitespace(platform::text::replacingOccurrences(text, "\u2581", " "));
}

}  // namespace ostrelline
