/*
 * Pins the numeric steps between the speech models: seeded noise and the diffusion schedule, the
 * rounding of durations, the spreading of token features over frames, style blending, and
 * conversion to and from model arrays. Expected values are small enough to work out by hand, or
 * are fixed numbers that a change in the generator would break. Bad input is split into two kinds:
 * the noise and schedule functions end the process, while the array helpers throw an error that
 * names the stage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"
#include "platform/dsp/Float16.hpp"

using namespace ostrelline;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// Returns the error so that a test can look at its parts. If nothing is thrown, the test is marked
// as failed and a placeholder is returned, so the caller's checks still run.
template <typename Body>
StyleTTS2Error shapeError(Body body) {
    try {
        body();
    } catch (const StyleTTS2Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    return StyleTTS2Error::notInitialized();
}

// The inverse of the sigmoid: a logit built from p adds p to a token's duration. Valid for p
// strictly between 0 and 1.
float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }

}  // namespace

TEST(StyleTTS2Noise, SeededValues) {
    struct Row {
        std::uint64_t seed;
        float first[3];
    };
    // Seed 0 is replaced by the constant in the third row, so both rows give the same values.
    const Row rows[] = {
        {1, {-0.0282497f, -0.2279195f, 0.1030909f}},
        {0, {-0.5383828f, 0.8715724f, -0.1787605f}},
        {0xdeadbeefcafebabeULL, {-0.5383828f, 0.8715724f, -0.1787605f}},
    };
    for (const Row& row : rows) {
        StyleTTS2NoiseSource source(row.seed);
        for (float expected : row.first) EXPECT_NEAR(source.nextGaussian(), expected, 5e-7f) << row.seed;
    }

    StyleTTS2NoiseSource single(42);
    StyleTTS2NoiseSource batch(42);
    const std::vector<float> five = batch.nextGaussianArray(5);
    // Exact equality: a batch must draw the same sequence as single calls, in the same order.
    for (float value : five) EXPECT_EQ(value, single.nextGaussian());
    EXPECT_TRUE(StyleTTS2NoiseSource(7).nextGaussianArray(0).empty());

    StyleTTS2NoiseSource advanced(0);
    (void)advanced.nextGaussianArray(256);
    // Each value moves the state by two steps, so 256 values take 512. The sum wraps around in 64
    // bits, as unsigned arithmetic does.
    EXPECT_EQ(advanced.state(), 0xdeadbeefcafebabeULL + 512 * 0x9e3779b97f4a7c15ULL);
}

TEST(StyleTTS2Noise, KarrasSchedule) {
    // The ninth roots of the sigmas are evenly spaced, and a final 0 is added, so 5 steps give 6
    // values. For the second one, the ninth roots of 3 and 0.0001 are 1.1298 and 0.3594; a quarter
    // of the way down is 0.9372, whose ninth power is 0.5579.
    const auto five = StyleTTS2DiffusionSchedule::karrasSigmas(
        StyleTTS2Constants::diffusionSteps, StyleTTS2Constants::sigmaMin, StyleTTS2Constants::sigmaMax,
        StyleTTS2Constants::rhoSchedule);
    const double expected[] = {3, 0.5579, 0.07036, 0.004758, 0.0001, 0};
    ASSERT_EQ(five.size(), 6u);
    // The tolerance is relative, since the values span several orders of magnitude; the small
    // constant gives the final 0 a bound of its own.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(five[i], expected[i], expected[i] * 1e-3 + 1e-12) << i;
    const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.0001, 3, 9);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 3, 1e-12);
    EXPECT_NEAR(two[1], 0.0001, 1e-15);
    EXPECT_EQ(two[2], 0);
    // One below the largest bucket of 256, which leaves room for the pad id.
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
}

// These two end the process instead of throwing, so each runs in a child process and its output is
// matched. Evenly spacing the schedule from first to last needs at least two points.
TEST(StyleTTS2NoiseDeathTest, ContractViolations) {
    EXPECT_DEATH(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3, 9), "at least 2 steps");
    EXPECT_DEATH(StyleTTS2NoiseSource(1).nextGaussianArray(-1), "cannot be negative");
}

// A duration is the sum of the sigmoids of a token's channels, rounded, and at least 1 so that no
// token vanishes. A logit of 0 adds 0.5.
TEST(StyleTTS2Glue, RoundDurations) {
    struct Row {
        std::vector<float> logits;  // one token
        int expected;
    };
    const Row rows[] = {
        {{0, 0}, 1},
        {{0, 0, 0, 0, 0}, 3},                // 2.5 rounds away from zero
        {{0, 0, 0, 0, logit(0.49)}, 2},      // 2.49
        {{logit(0.2)}, 1},                   // 0.2 rounds to 0, at least 1
        {{}, 1},
    };
    for (const Row& row : rows) {
        const auto k = static_cast<int64_t>(row.logits.size());
        auto array = MLMultiArray::fromValues({1, 1, k}, MLMultiArrayDataType::float32, row.logits);
        EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*array), std::vector<int>{row.expected}) << row.logits.size();
    }
    auto zeros = MLMultiArray::make({1, 3, 2}, MLMultiArrayDataType::float32);
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*zeros), (std::vector<int>{1, 1, 1}));

    // Read through the strides: the [1, 2, 2] view of a [2, 2] buffer stored column-major.
    std::vector<float> storage = {9, 0, 9, 0};  // token 0 holds (9, 9), token 1 holds (0, 0)
    // Token t, channel c lies at t + 2 * c. Token 0 thus sums to about 2.0 and token 1 to 1.0.
    // Reading the buffer in plain order would give both tokens (9, 0), about 1.4999, and so the
    // result 1, 1.
    auto strided = MLMultiArray::make(storage.data(), {1, 2, 2}, MLMultiArrayDataType::float32, {4, 1, 2});
    EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*strided), (std::vector<int>{2, 1}));

    // A logit the predictor could not compute is no duration: refused as the stage's failure.
    for (const float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        // The logit itself has to be checked: a sigmoid turns infinity into 1 and minus infinity
        // into 0, and the sum would look normal. The last of the four values is token 1, channel
        // 1.
        auto array = MLMultiArray::fromValues({1, 2, 2}, MLMultiArrayDataType::float32, {0, 0, 0, bad});
        const auto refused = shapeError([&] { StyleTTS2GlueOps::roundDurations(*array); });
        EXPECT_EQ(refused.kind(), StyleTTS2Error::Kind::inferenceFailed) << bad;
        EXPECT_EQ(refused.text(), "duration_predictor");
        EXPECT_EQ(refused.secondText(), "duration logit " + std::string(std::isnan(bad) ? "nan" : bad > 0 ? "inf" : "-inf") +
                                            " at token 1, channel 1 is not finite");
    }

    // Two dimensions instead of three: a missing batch axis is refused rather than assumed.
    auto flat = MLMultiArray::make({3, 2}, MLMultiArrayDataType::float32);
    const auto error = shapeError([&] { StyleTTS2GlueOps::roundDurations(*flat); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(error.description(), "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [3, 2]");
}

TEST(StyleTTS2Glue, AlignmentShiftTransposeBlend) {
    // The matrix has one row per token and one column per frame, with ones where the token sounds.
    // Token 0 takes frames 0 and 1, token 1 frame 2, and token 2 frames 3 to 5.
    const std::vector<int> durations = {2, 1, 3};
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(StyleTTS2GlueOps::buildAlignmentMatrix(std::vector<int>{}).totalFrames, 0);

    // Two channels of three tokens spread over the six frames.
    const std::vector<float> features = {1, 2, 3, 10, 20, 30};
    // Multiplying by such a matrix repeats each token's feature for as many frames as it lasts,
    // channel by channel.
    EXPECT_EQ(StyleTTS2GlueOps::matmulAligned(features, 2, 3, alignment.matrix, 6),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));

    // Each channel moves one frame to the right on its own: the first value is repeated and the
    // last one drops out, so nothing crosses from one channel into the next.
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(std::vector<float>{7, 8, 9}, 1, 3), (std::vector<float>{7, 7, 8}));
    EXPECT_EQ(StyleTTS2GlueOps::hifiganShift(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
              (std::vector<float>{1, 1, 2, 4, 4, 5}));
    EXPECT_TRUE(StyleTTS2GlueOps::hifiganShift(std::vector<float>{}, 0, 0).empty());
    EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3),
              (std::vector<float>{1, 4, 2, 5, 3, 6}));

    std::vector<float> sampled(256), reference(256);
    for (int i = 0; i < 256; ++i) {
        sampled[static_cast<std::size_t>(i)] = static_cast<float>(i);
        // Opposite signs make it visible which vector a blended value came from.
        reference[static_cast<std::size_t>(i)] = static_cast<float>(-i);
    }
    // The first weight governs the first 128 values and the second the other 128. Each is the
    // share of the sampled style: 1 keeps it whole, 0 takes the reference instead.
    const auto blended = StyleTTS2GlueOps::blendStyle(sampled, reference, 1, 0);
    EXPECT_EQ(blended.ref128, std::vector<float>(sampled.begin(), sampled.begin() + 128));
    EXPECT_EQ(blended.s128, std::vector<float>(reference.begin() + 128, reference.end()));
}

TEST(StyleTTS2Glue, ContractViolationsAreShapeErrors) {
    const std::vector<float> six(6), five(5), style(256), short255(255);
    struct Row {
        const char* stage;
        std::function<void()> call;
    };
    // Each call breaks one rule, mostly a buffer whose size does not equal the product of the
    // given dimensions. matmulAligned and blendStyle name the argument at fault as well, so the
    // caller learns which input to look at.
    const Row rows[] = {
        {"matmulAligned.features", [&] { StyleTTS2GlueOps::matmulAligned(five, 2, 3, six, 2); }},
        {"matmulAligned.alignment", [&] { StyleTTS2GlueOps::matmulAligned(six, 2, 3, five, 2); }},
        {"transposeLast2D", [&] { StyleTTS2GlueOps::transposeLast2D(five, 2, 3); }},
        {"hifiganShift", [&] { StyleTTS2GlueOps::hifiganShift(six, 3, 3); }},
        {"hifiganShift", [&] { StyleTTS2GlueOps::hifiganShift(std::vector<float>{}, 1, 0); }},
        {"blendStyle.sPred", [&] { StyleTTS2GlueOps::blendStyle(short255, style, 0.3f, 0.7f); }},
        {"blendStyle.refS", [&] { StyleTTS2GlueOps::blendStyle(style, short255, 0.3f, 0.7f); }},
        {"alignment", [&] { StyleTTS2GlueOps::buildAlignmentMatrix(std::vector<int>{1, -1}); }},
        {"makeFloat32", [&] { StyleTTS2MultiArray::makeFloat32(five, {1, 6}); }},
        {"makeInt32", [&] { StyleTTS2MultiArray::makeInt32(std::vector<int32_t>{1}, {2}); }},
    };
    for (const Row& row : rows) {
        const auto error = shapeError(row.call);
        EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::invalidTensorShape) << row.stage;
        EXPECT_EQ(error.text(), row.stage);
    }
}

TEST(StyleTTS2Glue, MultiArrayConversions) {
    auto floats = StyleTTS2MultiArray::makeFloat32(std::vector<float>{1.5f, -2, 3}, {1, 3});
    EXPECT_EQ(floats->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(StyleTTS2MultiArray::shape(*floats), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*floats), (std::vector<float>{1.5f, -2, 3}));

    auto ints = StyleTTS2MultiArray::makeInt32(std::vector<int32_t>{7, -1}, {2});
    EXPECT_EQ(ints->dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(ints->data<int32_t>()[1], -1);
    // Integers are converted by value, not reinterpreted as float bits.
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*ints), (std::vector<float>{7, -1}));

    auto half = MLMultiArray::make({1}, MLMultiArrayDataType::float16);
    // 0.5 is exact in half precision, so the round trip can be compared for equality.
    half->data<uint16_t>()[0] = platform::dsp::floatToHalf(0.5f);
    EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*half), std::vector<float>{0.5f});
    // An empty shape is a scalar: the product of no dimensions is 1, so one value fits.
    EXPECT_EQ(StyleTTS2MultiArray::makeFloat32(std::vector<float>{4}, {})->count(), 1);
}

// Texts are compared whole, including the numbers put into them. textTooLong is given its limit by
// the caller, while noBucketAvailable takes only the token count and supplies the 256 itself.
TEST(StyleTTS2Error, Descriptions) {
    const std::pair<StyleTTS2Error, const char*> rows[] = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"),
         "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
        {StyleTTS2Error::corruptedModel("a.mlmodelc", "bad"), "StyleTTS2 model appears corrupted: a.mlmodelc (bad)"},
        {StyleTTS2Error::downloadFailed("offline"), "StyleTTS2 download failed: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("x"), "StyleTTS2 reference audio could not be loaded: x"},
        {StyleTTS2Error::textTooLong(300, 256), "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(100), "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("p"), "StyleTTS2 phonemization failed: p"},
        {StyleTTS2Error::inferenceFailed("bert", "expected 2 outputs, got 3"),
         "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, 64]", "[1, 2]"),
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 2]"},
        {StyleTTS2Error::notInitialized(), "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& [error, text] : rows) {
        EXPECT_EQ(error.description(), text);
        // what() must carry the same text, so code that catches a plain std::exception loses
        // nothing.
        EXPECT_STREQ(error.what(), text);
    }
}
