// The StyleTTS2 model chain for one token sequence.
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

#include <string>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

namespace {

using C = StyleTTS2Constants;
namespace glue = StyleTTS2GlueOps;
namespace arrays = StyleTTS2MultiArray;

// Turns token ids and a reference mel into audio by passing flat float vectors from one model to
// the next. Each stage goes through predict, and its output is measured before it is reshaped for
// a later stage, because the vectors carry no shape of their own. Token-length data is used up to
// the alignment, which fixes the frame count for everything after it. The sampled and reference
// styles are blended once, and the two halves of the blend feed different models. The only members
// are the logger and the shared store; all working data is local to the call.
std::string count(std::size_t n) { return std::to_string(n) + " values"; }

/// `values.size()` / `divisor` when it divides evenly, else a shape error of `stage`.
int channelsOf(const std::vector<float>& values, int divisor, const std::string& stage) {
    // The divisor is the known axis, so the quotient is the channel count: 5120 values over 10
    // tokens give 512 channels, while 5125 values are refused. Callers pass a token count of at
    // least 1, which rules out a division by zero.
    if (values.size() % static_cast<std::size_t>(divisor) != 0) {
        throw StyleTTS2Error::invalidTensorShape(stage, "a multiple of " + std::to_string(divisor) + " values",
                                                 count(values.size()));
    }
    return static_cast<int>(values.size() / static_cast<std::size_t>(divisor));
}

// The style vectors are later passed on under fixed shapes, so a wrong length is caught here,
// where the stage that produced it can still be named.
void requireStyle(const std::vector<float>& style, const std::string& stage) {
    if (style.size() != static_cast<std::size_t>(C::styleDim)) {
        throw StyleTTS2Error::invalidTensorShape(stage, count(C::styleDim), count(style.size()));
    }
}

// Shapes are written as braced lists of 64-bit signed values, where an unsigned size would be a
// narrowing conversion and would not compile.
int64_t i64(std::size_t n) { return static_cast<int64_t>(n); }

}  // namespace

// synthesize dereferences the store without a check, so it must not be null.
StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store)
    : logger_("StyleTTS2Synthesizer"), store_(std::move(store)) {}

StyleTTS2Synthesizer::Outputs StyleTTS2Synthesizer::predict(coreml::MLModel& model, const Inputs& inputs,
                                                            const std::string& stage, std::size_t expected) const {
    std::vector<std::string> names;
    for (const auto& [name, description] : model.modelDescription().outputDescriptionsByName()) names.push_back(name);
    // Callers pick outputs by position in the name list, so with several outputs an extra or
    // absent one would shift the positions. With one expected output, extras are tolerated and the
    // first name is used.
    if (expected > 1 && names.size() != expected) {
        throw StyleTTS2Error::inferenceFailed(stage, "expected " + std::to_string(expected) + " outputs, got " +
                                                         std::to_string(names.size()));
    }
    // Guards names[0] below, since a model without outputs passes the previous test when one
    // output is expected.
    if (names.empty()) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    coreml::MLDictionaryFeatureProvider provider;
    for (const auto& [name, array] : inputs) provider.set(name, coreml::MLFeatureValue(array));
    std::shared_ptr<coreml::MLFeatureProvider> result;
    try {
        // Cancellation passes through unchanged; other standard exceptions become inferenceFailed
        // with the stage name, so the caller can tell which model stopped.
        result = model.prediction(provider);
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        throw StyleTTS2Error::inferenceFailed(stage, platform::describe(error));
    }
    Outputs outputs;
    for (std::size_t i = 0; i < expected; ++i) {
        // A null result and an output that is not a multi-array both end as a null array and are
        // refused, so callers can dereference each returned pointer.
        auto array = result ? result->multiArrayValue(names[i]) : nullptr;
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, expected > 1 ? "missing output value(s)" : "no output value");
        outputs.push_back(std::move(array));
    }
    return outputs;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(std::span<const int32_t> tokenIds,
                                                    std::span<const float> referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, std::uint64_t noiseSeed) const {
    const std::size_t n = tokenIds.size();
    if (n == 0) throw StyleTTS2Error::invalidTensorShape("input", "at least 1 token id", "0");
    // This test comes before the size calculation because a negative frame count would turn into a
    // huge unsigned number there.
    if (referenceMelFrames < 1) {
        throw StyleTTS2Error::invalidTensorShape("input", "at least 1 reference mel frame",
                                                 std::to_string(referenceMelFrames));
    }
    const std::size_t melValues = static_cast<std::size_t>(C::melNMels) * static_cast<std::size_t>(referenceMelFrames);
    if (referenceMel.size() != melValues) {
        throw StyleTTS2Error::invalidTensorShape("input", count(melValues) + " of reference mel",
                                                 count(referenceMel.size()));
    }
    if (n > static_cast<std::size_t>(C::bucketTokenSizes.back())) {
        throw StyleTTS2Error::noBucketAvailable(static_cast<long long>(n));  // before it could overflow an int
    }
    const int realN = static_cast<int>(n);
    // The padded length must be at least realN, because the copy loop below writes realN entries
    // into arrays of that length.
    const int paddedT = StyleTTS2ModelStore::paddedTokens(realN);
    // The models that take this mask get the token axis without padding, so one all-zero mask of n
    // entries serves both the text encoder and the duration predictor.
    const std::vector<float> zeroMask(n, 0.0f);

    // Text encoder.
    const std::vector<float> tEn = arrays::extractFloats(*predict(
        *store_->textEncoder(),
        {{"tokens", arrays::makeInt32(tokenIds, {1, i64(n)})},
         {"input_lengths", arrays::makeInt32(std::vector<int32_t>{realN}, {1})},
         {"text_mask", arrays::makeFloat32(zeroMask, {1, i64(n)})}},
        "text_encoder", 1)[0]);
    const int textChannels = channelsOf(tEn, realN, "text_encoder");

    // BERT on the padded axis.
    std::vector<int32_t> paddedTokens(static_cast<std::size_t>(paddedT), 0);
    std::vector<int32_t> attention(static_cast<std::size_t>(paddedT), 0);
    // Three tokens on an axis of 64 give attention 1, 1, 1 followed by 61 zeros, and the token
    // array keeps 0 in the same tail.
    for (std::size_t j = 0; j < n; ++j) {
        paddedTokens[j] = tokenIds[j];
        attention[j] = 1;
    }
    const auto bert = predict(*store_->bertModel(realN),
                              {{"tokens", arrays::makeInt32(paddedTokens, {1, paddedT})},
                               {"attention_mask", arrays::makeInt32(attention, {1, paddedT})}},
                              "bert", 2);
    const std::vector<float> bertDur = arrays::extractFloats(*bert[0]);
    // The divisor is paddedT and not realN, because this output still covers the padding. It goes
    // to the sampler in that padded form.
    const int bertChannels = channelsOf(bertDur, paddedT, "bert");
    const auto& second = *bert[1];
    // The crop below steps through the values in rows of paddedT, so the last axis must have
    // exactly that length for its indices to be right.
    if (second.rank() != 3 || second.shape()[2] != paddedT || second.shape()[0] < 1) {
        throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(paddedT) + "]",
                                                 coreml::MLMultiArray::shapeText(second.shape()));
    }
    const auto encodingChannels = static_cast<std::size_t>(second.shape()[1]);
    const std::vector<float> secondValues = arrays::extractFloats(second);
    // Drops the padding from each channel row. With 2 channels, paddedT 4 and n 3, source values
    // 0, 1, 2 and 4, 5, 6 are kept: row 1 starts at 4 in the source but at 3 in the result.
    std::vector<float> dEn(encodingChannels * n);
    for (std::size_t c = 0; c < encodingChannels; ++c) {
        for (std::size_t j = 0; j < n; ++j) dEn[c * n + j] = secondValues[c * static_cast<std::size_t>(paddedT) + j];
    }

    // Reference style.
    const std::vector<float> refS = arrays::extractFloats(*predict(
        *store_->refEncoder(), {{"mel", arrays::makeFloat32(referenceMel, {1, 1, C::melNMels, referenceMelFrames})}},
        "ref_encoder", 1)[0]);
    requireStyle(refS, "ref_encoder");

    // Sampled style from seeded noise.
    const auto sampler = store_->samplerModel(realN);
    StyleTTS2NoiseSource noise(noiseSeed);
    // Both arrays come from one generator, so the order of the two draws is part of what a seed
    // means; swapping them would change the audio for the same seed.
    const std::vector<float> noiseInit = noise.nextGaussianArray(C::styleDim);
    const std::vector<float> noisesAux = noise.nextGaussianArray(4 * C::styleDim);
    const std::vector<float> sPred = arrays::extractFloats(
        *predict(*sampler,
                 {{"noise_init", arrays::makeFloat32(noiseInit, {1, 1, C::styleDim})},
                  {"noises_aux", arrays::makeFloat32(noisesAux, {4, 1, 1, C::styleDim})},
                  {"embedding", arrays::makeFloat32(bertDur, {1, paddedT, bertChannels})},
                  {"features", arrays::makeFloat32(refS, {1, i64(refS.size())})}},
                 "fused_diffusion_sampler", 1)[0]);
    requireStyle(sPred, "fused_diffusion_sampler");
    // The s128 half goes to the duration predictor and the F0 model, the ref128 half to both
    // decoder models.
    const auto style = glue::blendStyle(sPred, refS, alpha, beta);

    // Durations.
    const auto duration = predict(*store_->durationPredictor(),
                                  {{"d_en", arrays::makeFloat32(dEn, {1, i64(encodingChannels), i64(n)})},
                                   {"s", arrays::makeFloat32(style.s128, {1, C::refSplit})},
                                   {"text_mask", arrays::makeFloat32(zeroMask, {1, i64(n)})}},
                                  "duration_predictor", 2);
    const std::vector<float> d = arrays::extractFloats(*duration[0]);
    const int durationChannels = channelsOf(d, realN, "duration_predictor");
    const std::vector<int> durations = glue::roundDurations(*duration[1]);
    // Each token needs exactly one duration, because the products below treat the alignment as
    // having realN rows.
    if (durations.size() != n) {
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                                 coreml::MLMultiArray::shapeText(duration[1]->shape()));
    }
    // Durations 2, 1 and 3 span 6 frames: the first token covers frames 0 and 1, the second frame
    // 2, the third frames 3 to 5.
    const auto alignment = glue::buildAlignmentMatrix(durations);
    const int frames = alignment.totalFrames;
    logger_.info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \xE2\x86\x92 " + std::to_string(frames) +
                 " frames");

    // Aligned, shifted features.
    const std::vector<float> dT = glue::transposeLast2D(d, realN, durationChannels);
    // A channels-by-tokens matrix times the tokens-by-frames alignment gives channels by frames.
    // The predictor's features arrive token by token, hence the transpose first.
    const std::vector<float> en = glue::hifiganShift(
        glue::matmulAligned(dT, durationChannels, realN, alignment.matrix, frames), durationChannels, frames);
    // The text encoder output is already laid out by channel, so it is multiplied without a
    // transpose. It uses the same alignment and shift as en, which keeps the two in step.
    const std::vector<float> asr = glue::hifiganShift(
        glue::matmulAligned(tEn, textChannels, realN, alignment.matrix, frames), textChannels, frames);

    // The three outputs are read by ascending name order as F0, noise and harmonic source;
    // renaming a model output could silently exchange them.
    const auto source = predict(*store_->fusedF0nHarSource(),
                                {{"en", arrays::makeFloat32(en, {1, durationChannels, frames})},
                                 {"s", arrays::makeFloat32(style.s128, {1, C::refSplit})}},
                                "fused_f0n_har_source", 3);
    const std::vector<float> f0 = arrays::extractFloats(*source[0]);
    const std::vector<float> noiseCurve = arrays::extractFloats(*source[1]);
    const std::vector<float> har = arrays::extractFloats(*source[2]);

    const std::vector<float> xPre = arrays::extractFloats(*predict(
        *store_->decoderPre(),
        {{"asr", arrays::makeFloat32(asr, {1, textChannels, frames})},
         {"f0_pred", arrays::makeFloat32(f0, {1, i64(f0.size())})},
         {"n_pred", arrays::makeFloat32(noiseCurve, {1, i64(noiseCurve.size())})},
         {"ref", arrays::makeFloat32(style.ref128, {1, C::refSplit})}},
        "decoder_pre", 1)[0]);
    // The next model takes 512 channels at two steps per frame, so 100 frames require 102400
    // values, passed on as 512 rows of 200.
    const std::size_t xPreValues = 512u * 2u * static_cast<std::size_t>(frames);
    if (xPre.size() != xPreValues) {
        throw StyleTTS2Error::invalidTensorShape("decoder_pre", count(xPreValues), count(xPre.size()));
    }

    std::vector<float> audio = arrays::extractFloats(*predict(
        *store_->decoderUpsample(),
        {{"x_pre", arrays::makeFloat32(xPre, {1, 512, 2 * static_cast<int64_t>(frames)})},
         {"ref", arrays::makeFloat32(style.ref128, {1, C::refSplit})},
         {"har_source", arrays::makeFloat32(har, {1, 1, i64(har.size())})}},
        "decoder_upsample", 1)[0]);
    const auto trim = static_cast<std::size_t>(C::tailTrimSamples);
    // The comparison keeps the unsigned subtraction from wrapping. With a trim of 50, 24000
    // samples become 23950, and an output of 50 or fewer becomes empty.
    audio.resize(audio.size() > trim ? audio.size() - trim : 0);
    return audio;
}

}  // namespace ostrelline
