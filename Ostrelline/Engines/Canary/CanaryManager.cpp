// The Canary recognizer: windows, preprocessor and encoder, greedy decoding, seam merge and text.
#include "Ostrelline/Engines/Canary/CanaryManager.hpp"

#include <algorithm>
#include <array>

#include "Ostrelline/Engines/ModelArrays.hpp"
#include "Ostrelline/Engines/MultiArrayFloatReader.hpp"
#include "Ostrelline/Engines/TokenStreamMerge.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Turns 16 kHz mono samples into text in two stages. First, windowPlan cuts the samples into
// windows, and each one runs through preprocessor, encoder and a greedy decoder loop that yields
// token ids. Then the id lists are merged at their seams and detokenized once, as a whole. The
// sample overload of transcribe takes the mutex for the entire run, and the methods ending in
// Unlocked count on their caller holding it. Models and prompt are set at construction and only
// read afterwards.
constexpr int kHidden = CanaryConfig::encoderHidden;
constexpr int kFrames = CanaryConfig::encoderFrames;

using ModelArrays::int32Scalar;

/// Element 0 as an integer, or nothing for an empty array.
std::optional<std::int64_t> firstInteger(const std::shared_ptr<MLMultiArray>& array) {
    // A null array and an empty one give the same answer, so the caller picks the outcome: a
    // lacking preprocessor length is an error, a lacking encoder length means the full frame
    // count.
    if (!array || array->count() < 1) return std::nullopt;
    return static_cast<std::int64_t>(array->value(0));
}

using ModelArrays::holds;

}  // namespace

CanaryManager::CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt)
    : models_(std::move(models)), prompt_(std::move(prompt)) {}

std::shared_ptr<CanaryManager> CanaryManager::load(CanaryPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    return std::make_shared<CanaryManager>(CanaryModels::downloadAndLoad(precision, progressHandler));
}

std::vector<CanaryManager::Window> CanaryManager::windowPlan(std::size_t sampleCount) {
    constexpr std::size_t window = CanaryConfig::maxSamples;
    constexpr std::size_t step = CanaryConfig::maxSamples - CanaryConfig::chunkOverlapSamples;
    // Empty input also ends here as the window {0, 0}, so transcribe still runs the models once
    // for it.
    if (sampleCount <= window) return {Window{0, sampleCount}};
    std::vector<Window> windows;
    // For 500000 samples the windows are [0, 240000), [192000, 432000) and [384000, 500000). A
    // window after the first always holds more than the 48000 overlap samples, because the loop
    // goes on only while the previous one stopped short of the end.
    for (std::size_t start = 0;; start += step) {
        windows.push_back(Window{start, std::min(sampleCount, start + window)});
        // Stops as soon as a window touches the end: 432000 samples give two windows, not a third
        // made up of overlap alone.
        if (start + window >= sampleCount) break;
    }
    return windows;
}

std::vector<int> CanaryManager::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                  int windowTokens, int minMatch) {
    // The qualifier is needed: the bare name would find this member, which would then call itself
    // without end.
    return ostrelline::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

int CanaryManager::decoderSequenceLength(const coreml::MLModel& decoder) {
    const auto inputs = decoder.modelDescription().inputDescriptionsByName();
    const auto it = inputs.find("input_ids");
    if (it == inputs.end() || !it->second.multiArrayConstraint) return CanaryConfig::maxDecoderSteps;
    const auto& shape = it->second.multiArrayConstraint->shape;
    // The upper bound of 1048576 keeps the cast to int in range and limits the arrays
    // greedyDecodeUnlocked sizes from this value.
    if (shape.empty() || shape.back() < 1 || shape.back() > (1 << 20)) return CanaryConfig::maxDecoderSteps;
    return static_cast<int>(shape.back());
}

std::string CanaryManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    // Takes no lock here, since the overload it calls locks the same non-recursive mutex.
    return transcribe(std::span<const float>(samples));
}

std::string CanaryManager::transcribe(std::span<const float> audio) {
    std::lock_guard lock(mutex_);
    std::vector<int> merged;
    for (const Window& window : windowPlan(audio.size())) {
        const std::vector<int> tokens =
            transcribeWindowUnlocked(audio.subspan(window.start, window.end - window.start));
        // The overlap is decoded twice, once per neighbouring window, so the lists are merged
        // instead of appended. The first pass merges into an empty list.
        merged = ostrelline::mergeTokenStreams(merged, tokens, 32, 4);
    }
    return detokenize(merged);
}

std::vector<int> CanaryManager::transcribeWindowUnlocked(std::span<const float> audio) {
    // Preprocessor: the window zero-padded to 240000 samples.
    auto signal = MLMultiArray::make({1, CanaryConfig::maxSamples}, MLMultiArrayDataType::float32);
    // The copy relies on windowPlan never giving more than maxSamples; a longer span would write
    // past the array.
    std::copy(audio.begin(), audio.end(), signal->data<float>());
    const coreml::MLDictionaryFeatureProvider preprocessorInputs{
        {"audio_signal", signal}, {"audio_length", int32Scalar(static_cast<std::int64_t>(audio.size()))}};
    const auto preprocessed = models_.preprocessor->prediction(preprocessorInputs);
    const auto processed = preprocessed->multiArrayValue("processed");
    const std::optional<std::int64_t> processedLength = firstInteger(preprocessed->multiArrayValue("processed_length"));
    if (!processed || !processedLength) throw ASRError::processingFailed("Canary preprocessor produced no `processed`");

    // Encoder.
    const coreml::MLDictionaryFeatureProvider encoderInputs{{"features", processed},
                                                            {"features_length", int32Scalar(*processedLength)}};
    const auto encoded = models_.encoder->prediction(encoderInputs);
    const auto encoder = encoded->multiArrayValue("encoder");
    // Checked before the loops below, which index the full kHidden by kFrames range.
    if (!encoder || !holds(*encoder, kHidden, kFrames)) {
        throw ASRError::processingFailed("Canary encoder produced no `encoder`");
    }
    const std::int64_t frameCount = firstInteger(encoded->multiArrayValue("encoder_length")).value_or(kFrames);

    // Decoder context: frames moved to frame-major order, and the valid-frame mask.
    auto embeddings = MLMultiArray::make({1, kFrames, kHidden}, MLMultiArrayDataType::float32);
    const MultiArrayFloatReader reader(*encoder);
    float* out = embeddings->data<float>();
    std::array<std::int64_t, 3> index{0, 0, 0};
    for (int t = 0; t < kFrames; ++t) {
        index[2] = t;
        for (int h = 0; h < kHidden; ++h) {
            index[1] = h;
            // The encoder is read as [0][h][t] and written as [0][t][h]: hidden value 5 of frame 2
            // lands at 2 * kHidden + 5.
            out[static_cast<std::size_t>(t) * kHidden + h] = reader.at(index);
        }
    }
    auto encoderMask = MLMultiArray::make({1, kFrames}, MLMultiArrayDataType::float32);
    // A reported length of 0 still leaves one frame open, and one above kFrames cannot make the
    // fill run past the mask.
    const std::int64_t valid = std::max<std::int64_t>(1, std::min<std::int64_t>(frameCount, kFrames));
    std::fill(encoderMask->data<float>(), encoderMask->data<float>() + valid, 1.0f);

    return greedyDecodeUnlocked(embeddings, encoderMask);
}

std::vector<int> CanaryManager::greedyDecodeUnlocked(const std::shared_ptr<MLMultiArray>& embeddings,
                                                     const std::shared_ptr<MLMultiArray>& encoderMask) {
    const int length = decoderSequenceLength(*models_.decoder);
    // No filled position to read a hidden state from, or none left to fill.
    if (prompt_.empty() || prompt_.size() >= static_cast<std::size_t>(length)) return {};

    auto inputIds = MLMultiArray::make({1, length}, MLMultiArrayDataType::int32);
    auto decoderMask = MLMultiArray::make({1, length}, MLMultiArrayDataType::float32);
    std::int32_t* ids = inputIds->data<std::int32_t>();
    float* mask = decoderMask->data<float>();
    std::copy(prompt_.begin(), prompt_.end(), ids);
    std::fill(mask, mask + prompt_.size(), 1.0f);

    auto hidden = MLMultiArray::make({1, kHidden}, MLMultiArrayDataType::float32);
    // The providers are built once. The loop below changes ids, mask and hidden values in place,
    // and counts on each prediction reading those same arrays.
    const coreml::MLDictionaryFeatureProvider decoderInputs{{"input_ids", inputIds},
                                                            {"decoder_mask", decoderMask},
                                                            {"encoder_embeddings", embeddings},
                                                            {"encoder_mask", encoderMask}};
    const coreml::MLDictionaryFeatureProvider projectionInputs{{"hidden", hidden}};

    std::vector<int> tokens;
    std::size_t position = prompt_.size();
    while (true) {
        const auto decoded = models_.decoder->prediction(decoderInputs);
        const auto states = decoded->multiArrayValue("decoder");
        if (!states || !holds(*states, length, kHidden)) {
            throw ASRError::processingFailed("Canary decoder produced no `decoder`");
        }
        const MultiArrayFloatReader stateReader(*states);
        // The last filled position predicts the next one: with a 10-token prompt the first pass
        // reads the state at 9 and writes its token at 10. The early return for an empty prompt
        // keeps position - 1 from wrapping around.
        std::array<std::int64_t, 3> index{0, static_cast<std::int64_t>(position - 1), 0};
        float* hiddenValues = hidden->data<float>();
        for (int h = 0; h < kHidden; ++h) {
            index[2] = h;
            hiddenValues[h] = stateReader.at(index);
        }

        const auto projected = models_.projection->prediction(projectionInputs);
        const auto logits = projected->multiArrayValue("logits");
        if (!logits) throw ASRError::processingFailed("Canary projection produced no `logits`");
        const int token = static_cast<int>(MultiArrayFloatReader(*logits).argmax());
        // Leaves before the push, so the end token is not part of the result.
        if (token == CanaryConfig::eosId) break;
        tokens.push_back(token);
        ids[position] = token;
        mask[position] = 1.0f;
        ++position;
        // With the sequence full there is no slot for another token; the one just written is still
        // returned.
        if (position >= static_cast<std::size_t>(length)) break;
    }
    return tokens;
}

std::string CanaryManager::detokenize(const std::vector<int>& tokens) const {
    // Removes markers of the form <|...|> from the decoded text, and the trim then drops the space
    // they leave at the ends: "<|en|> Hello" becomes "Hello".
    static const platform::Regex specialToken("<\\|[^|]*\\|>");
    const std::string text = specialToken.replacingMatches(models_.tokenizer->decode(tokens), "");
    return platform::text::trimmingWhitespace(text);
}

}  // namespace ostrelline
