// The seven-stage Kokoro chain: inputs, stage wiring by feature name, durations, timings and cancellation.
#include "Ostrelline/TTS/Kokoro/KokoroAneSynthesizer.hpp"

#include <chrono>
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <memory>
#include <string>

#include "Ostrelline/TTS/Kokoro/KokoroAneArrays.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneStage.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

namespace {

using coreml::MLMultiArray;
using Array = KokoroAneArrays::Array;
using Inputs = std::vector<std::pair<std::string, Array>>;
using Outputs = std::shared_ptr<coreml::MLFeatureProvider>;

// Carries token ids and two style vectors through seven models, each fed by name with arrays taken
// from earlier outputs. synthesize first checks the vectors and prepares the inputs, then
// alternates between predict and reading the outputs. The variable holding the outputs is reused,
// so what a later stage needs must be taken out before the next prediction. The durations from
// postAlbert are turned into whole frames on the CPU side and capped before alignment sees them.
constexpr std::size_t styleLength = 128;

std::string stageName(KokoroAneStage stage) { return std::string(KokoroAneStages::rawValue(stage)); }

/// One timed prediction; a cancellation stays a cancellation, any other
/// failure becomes `predictionFailed` of the stage.
Outputs predict(KokoroAneStage stage, coreml::MLModel& model, const Inputs& inputs, double& timing) {
    coreml::MLDictionaryFeatureProvider provider;
    // The inputs are matched by feature name, so their order in the list is free but the spelling
    // must agree with the model. Filling the provider happens before the clock starts and is not
    // part of the timing.
    for (const auto& [name, array] : inputs) provider.set(name, array);
    const auto start = std::chrono::steady_clock::now();
    Outputs outputs;
    try {
        outputs = model.prediction(provider);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (...) {
        // A stage may fail with some other exception once the task is cancelled. Asking here
        // reports such a failure as a cancellation instead of blaming the stage.
        if (platform::isCancelled()) throw platform::CancellationError();
        throw KokoroAneError::predictionFailed(stageName(stage), std::current_exception());
    }
    // Reached only after success; a failed prediction leaves the caller's timing unchanged.
    timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return outputs;
}

// Turns an absent output into an error naming the stage and key, so callers can dereference the
// result without a test of their own.
std::shared_ptr<MLMultiArray> outputArray(const coreml::MLFeatureProvider& outputs, const std::string& key,
                                          KokoroAneStage stage) {
    auto array = outputs.multiArrayValue(key);
    if (!array) throw KokoroAneError::unexpectedOutputShape(stageName(stage), "MLMultiArray for '" + key + "'", "nil");
    return array;
}

// Keeps the shape the model produced and gives the values as half precision for a later stage;
// rebuild32 does the same in single precision.
Array rebuild16(const coreml::MLFeatureProvider& outputs, const std::string& key, KokoroAneStage stage) {
    const auto array = outputArray(outputs, key, stage);
    return KokoroAneArrays::float16Array(array->shape(), *array);
}

Array rebuild32(const coreml::MLFeatureProvider& outputs, const std::string& key, KokoroAneStage stage) {
    const auto array = outputArray(outputs, key, stage);
    return KokoroAneArrays::float32Array(array->shape(), *array);
}

}  // namespace

std::vector<int32_t> KokoroAneSynthesizer::predictedDurations(std::span<const float> predictions) {
    // Must come before the conversion: casting NaN to an integer is undefined, and the minimum
    // with the cap would not remove it.
    for (float value : predictions) {
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    }
    std::vector<int32_t> durations;
    durations.reserve(predictions.size());
    constexpr double cap = static_cast<double>(KokoroAneConstants::maxAcousticFrames);
    for (float value : predictions) {
        const double rounded = std::round(static_cast<double>(value));  // halves away from zero
        // The lower bound also catches zero and negative values. For example, 0.2 and -3 become 1,
        // 2.5 becomes 3 and 5000 becomes 2000, so the cast stays in range.
        durations.push_back(rounded <= 1 ? 1 : static_cast<int32_t>(std::min(rounded, cap)));
    }
    return durations;
}

KokoroAneSynthesisResult KokoroAneSynthesizer::synthesize(std::span<const int32_t> inputIds,
                                                          std::span<const float> styleS,
                                                          std::span<const float> styleTimbre, float speed,
                                                          const KokoroAneModelStore& store) {
    if (styleS.size() != styleLength) {
        throw KokoroAneError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    }
    if (styleTimbre.size() != styleLength) {
        throw KokoroAneError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    }
    platform::checkCancellation();

    const auto n = static_cast<int64_t>(inputIds.size());
    const Array ids = KokoroAneArrays::int32Array({1, n}, inputIds);
    // Every token is real input with no padding, so the attention mask is all ones and as long as
    // the ids.
    const std::vector<int32_t> ones(inputIds.size(), 1);
    const Array mask = KokoroAneArrays::int32Array({1, n}, ones);
    const Array styleS16 = KokoroAneArrays::float16Array({1, 128}, styleS);
    // The timbre vector is needed in two precisions: single for the noise stage and half for the
    // vocoder.
    const Array timbre32 = KokoroAneArrays::float32Array({1, 128}, styleTimbre);
    const Array timbre16 = KokoroAneArrays::float16Array({1, 128}, styleTimbre);
    const Array speed16 = KokoroAneArrays::float16Array({1}, std::span<const float>(&speed, 1));

    KokoroAneStageTimings timings;
    using S = KokoroAneStage;

    auto outputs = predict(S::albert, *store.model(S::albert), {{"input_ids", ids}, {"attention_mask", mask}},
                           timings.albert);
    const Array bertDur = rebuild16(*outputs, "bert_dur", S::albert);
    platform::checkCancellation();

    outputs = predict(S::postAlbert, *store.model(S::postAlbert),
                      {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", styleS16}, {"speed", speed16},
                       {"attention_mask", mask}},
                      timings.postAlbert);
    std::vector<int32_t> durations =
        predictedDurations(KokoroAneArrays::readFloats(*outputArray(*outputs, "duration", S::postAlbert)));
    // Each duration is at most 2000, so the sum cannot overflow.
    const int64_t frames = std::accumulate(durations.begin(), durations.end(), int64_t{0});
    // The cap on a single duration does not bound the sum. Durations of 1500 and 600 pass one by
    // one but give 2100 frames and stop here; exactly 2000 is accepted.
    if (frames > KokoroAneConstants::maxAcousticFrames) {
        throw KokoroAneError::acousticFramesExceedCap(frames, KokoroAneConstants::maxAcousticFrames);
    }
    const Array predDur = KokoroAneArrays::int32Array({1, static_cast<int64_t>(durations.size())}, durations);
    const Array d = rebuild16(*outputs, "d", S::postAlbert);
    const Array tEn = rebuild16(*outputs, "t_en", S::postAlbert);
    platform::checkCancellation();

    outputs = predict(S::alignment, *store.model(S::alignment), {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}},
                      timings.alignment);
    const Array en = rebuild16(*outputs, "en", S::alignment);
    const Array asr = rebuild16(*outputs, "asr", S::alignment);
    platform::checkCancellation();

    outputs = predict(S::prosody, *store.model(S::prosody), {{"en", en}, {"style_s", styleS16}}, timings.prosody);
    // These two are kept as shared pointers because they outlive the prosody outputs, which are
    // replaced by the noise stage's below. Both are read again for the vocoder.
    const auto f0 = outputArray(*outputs, "F0", S::prosody);
    const auto noiseCurve = outputArray(*outputs, "N", S::prosody);
    platform::checkCancellation();
    const Array f0Curve32 = KokoroAneArrays::float32Array(f0->shape(), *f0);

    outputs = predict(S::noise, *store.model(S::noise), {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}},
                      timings.noise);
    platform::checkCancellation();
    // The same F0 curve goes to the noise stage in single precision and to the vocoder in half
    // precision, so it is converted twice from the prosody output.
    const Array f0Curve16 = KokoroAneArrays::float16Array(f0->shape(), *f0);
    const Array nPred = KokoroAneArrays::float16Array(noiseCurve->shape(), *noiseCurve);
    const Array source0 = rebuild16(*outputs, "x_source_0", S::noise);
    const Array source1 = rebuild16(*outputs, "x_source_1", S::noise);

    outputs = predict(S::vocoder, *store.model(S::vocoder),
                      {{"asr", asr}, {"F0_curve", f0Curve16}, {"N_pred", nPred}, {"x_source_0", source0},
                       {"x_source_1", source1}, {"style_timbre", timbre16}},
                      timings.vocoder);
    platform::checkCancellation();
    const Array xPre = rebuild32(*outputs, "x_pre", S::vocoder);

    outputs = predict(S::tail, *store.model(S::tail), {{"x_pre", xPre}}, timings.tail);
    std::vector<float> samples = KokoroAneArrays::readFloats(*outputArray(*outputs, "audio", S::tail));

    KokoroAneSynthesisResult result;
    result.samples = std::move(samples);
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = n;
    result.acousticFrames = frames;
    result.timings = timings;
    // Copied, because the span only borrows the caller's ids while the result may live longer.
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    // Moved last, after the alignment input and the frame total have been made from it.
    result.predictedDurations = std::move(durations);
    return result;
}

}  // namespace ostrelline
