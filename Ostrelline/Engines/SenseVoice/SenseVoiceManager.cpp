// The SenseVoice recognizer: preprocessor, bucketed encoder pass and greedy CTC decoding.
#include "Ostrelline/Engines/SenseVoice/SenseVoiceManager.hpp"

#include <algorithm>

#include "Ostrelline/Engines/LogitsArgmax.hpp"
#include "Ostrelline/Engines/ModelArrays.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "Ostrelline/Vocabulary/CtcDecoder.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Turns audio into text in one pass under a lock: scaled samples go through the preprocessor, the
// feature frames are padded to a bucket for the encoder, and the logits are decoded greedily. The
// encoder step also returns how many logit frames are real, and decoding depends on that count to
// stay out of the padding. The language and text norm given at construction go into every encoder
// run. Decoding itself needs only its arguments.
const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

}  // namespace

SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)), language_(language), textNorm_(textNorm) {}

std::shared_ptr<SenseVoiceManager> SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
    return std::make_shared<SenseVoiceManager>(SenseVoiceModels::downloadAndLoad(precision, progressHandler),
                                               SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    const std::vector<float> samples = converter.resampleAudioFile(audioURL);
    // The explicit span selects the sample overload, which takes the lock. Reading and converting
    // the file therefore happen outside it, and `samples` outlives the call.
    return transcribe(std::span<const float>(samples));
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) {
    // Held until the text is ready. The `Unlocked` helpers take no lock themselves and count on
    // this one.
    std::lock_guard lock(mutex_);
    const auto features = runPreprocessorUnlocked(audio);
    const auto [logits, validFrames] = runEncoderUnlocked(*features);
    return decode(*logits, validFrames, models_.vocabulary);
}

std::shared_ptr<MLMultiArray> SenseVoiceManager::runPreprocessorUnlocked(std::span<const float> audio) {
    auto waveform = MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    float* out = waveform->data<float>();
    // Brings samples in -1 ... 1 to the 16-bit range: 0.5 becomes 16384.
    for (std::size_t i = 0; i < audio.size(); ++i) out[i] = audio[i] * SenseVoiceConfig::waveformScale;
    const auto result = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider{{"waveform", waveform}});
    auto features = result->multiArrayValue("features");
    // The encoder copies whole 560-wide frames of batch 0.
    if (!features || !ModelArrays::holds(*features, 0, SenseVoiceConfig::featureDim, true)) {
        throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
    }
    return features;
}

std::pair<std::shared_ptr<MLMultiArray>, std::int64_t> SenseVoiceManager::runEncoderUnlocked(
    const MLMultiArray& features) {
    std::int64_t frames = features.shape()[1];
    // Frames past the limit are lost, so the text of a long recording covers only its beginning.
    if (frames > SenseVoiceConfig::maxFrames) {
        logger().warning("Audio exceeds max length; truncating " + std::to_string(frames) + " \u2192 " +
                         std::to_string(SenseVoiceConfig::maxFrames) + " frames");
        frames = SenseVoiceConfig::maxFrames;
    }
    // After the cut the frames fit one of the buckets: 300 frames go into 512. The true count
    // travels separately as "speech_lengths", so that the model can tell frames from padding.
    const int bucket = SenseVoiceConfig::pickBucket(frames);
    const auto speech = ModelArrays::paddedFrames(features, frames, bucket, SenseVoiceConfig::featureDim);
    const coreml::MLDictionaryFeatureProvider inputs{{"speech", speech},
                                                     {"speech_lengths", ModelArrays::int32Scalar(frames)},
                                                     {"language", ModelArrays::int32Scalar(language_)},
                                                     {"textnorm", ModelArrays::int32Scalar(textNorm_)}};
    const auto result = models_.encoder->prediction(inputs);
    auto logits = result->multiArrayValue("ctc_logits");
    if (!logits || logits->rank() < 3 || logits->shape()[0] < 1) {  // the arg-max reads batch 0
        throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
    }
    // The query tokens add logit frames, so 300 input frames give 304 to decode.
    return {logits, frames + SenseVoiceConfig::numQueryTokens};
}

std::vector<int> SenseVoiceManager::collapse(const std::vector<int>& ids) {
    std::vector<int> kept;
    int previous = -1;
    for (const int id : ids) {
        if (id != SenseVoiceConfig::blankId && id != previous) kept.push_back(id);
        // Updated on blanks too, so a blank separates real repeats: 0, 7, 7, 0, 7 gives 7, 7,
        // while 7, 7 alone gives one 7.
        previous = id;
    }
    return kept;
}

std::string SenseVoiceManager::decode(const MLMultiArray& logits, std::int64_t validFrames,
                                      const std::unordered_map<int, std::string>& vocabulary) {
    const std::int64_t available = logits.rank() >= 2 ? logits.shape()[1] : 0;
    // Bounded by what the array holds, and never negative. Logits with fewer than two dimensions
    // count as no frames.
    const std::int64_t frames = std::max<std::int64_t>(0, std::min(available, validFrames));
    const std::vector<int> ids = LogitsArgmax::argmaxPerFrame(logits, frames);
    static const platform::Regex specialToken("<\\|[^|]*\\|>");
    // Ids are collapsed before they become text, and the tags are removed from the joined string:
    // "<|en|>hello" leaves "hello". Trimming comes last because a removed tag can leave a space at
    // either end.
    const std::string text = specialToken.replacingMatches(decodeCtcTokenIds(collapse(ids), vocabulary), "");
    return platform::text::trimmingWhitespace(text);
}

}  // namespace ostrelline
