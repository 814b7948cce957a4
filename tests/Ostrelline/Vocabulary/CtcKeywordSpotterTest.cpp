/*
 * Checks keyword spotting from audio samples to timed detections, with scripted models in place of
 * the real front end and encoder. Audio is cut into overlapping windows, each window is padded and
 * run through both models, and the scores become log probabilities that are joined into one
 * matrix, in which the terms are searched. The tests take these stages singly and then together,
 * and read the recorded model calls to see what the models were given. A full window is 240000
 * samples, or 15 s, and yields 192 frames of 1250 samples.
 */
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"

namespace ostrelline {
namespace {

using namespace ctctest;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Matrix = std::vector<std::vector<float>>;

// The logarithm of probability zero; it is also the score of a constrained search that finds no
// match.
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Uses the production softmax with temperature 1 and no blank bias, so rows can be compared bit
// for bit. The arithmetic of the softmax itself is checked by the last test.
std::vector<float> expectedRow(int frameClass) {
    return CtcKeywordSpotter::applyLogSoftmax({logitsFor(levels[frameClass])}, blank, 1.0f, 0.0f)[0];
}

// Neighbouring frames get different classes, so a result shifted by one frame does not go
// unnoticed.
std::vector<int> pattern(int frames) {
    std::vector<int> classes;
    // The qualifier is needed because the local vector hides the constant of the same name.
    for (int f = 0; f < frames; ++f) classes.push_back(f % ctctest::classes);
    return classes;
}

// Checks both the kind and the exact text. An exception of another type is not caught here and
// fails the calling test.
void expectProcessingFailed(const std::function<void()>& body, const std::string& message) {
    try {
        body();
        ADD_FAILURE() << "expected processingFailed: " << message;
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.message(), message);
    }
}

// Windows start 208000 samples apart and so share 32000 samples, or 2 s. A further window is added
// only when the last one stops short of the end: two windows reach 208000 + 240000 = 448000, and
// one more sample calls for a third.
TEST(CtcKeywordSpotterTest, WindowPlans) {
    using Window = CtcKeywordSpotter::Window;
    const struct {
        std::size_t samples;
        std::vector<Window> windows;
    } cases[] = {
        {240000, {{0, 240000}}},
        {240001, {{0, 240000}, {208000, 240001}}},
        {448000, {{0, 240000}, {208000, 448000}}},
        {448001, {{0, 240000}, {208000, 448000}, {416000, 448001}}},
    };
    for (const auto& c : cases) EXPECT_EQ(CtcKeywordSpotter::windowPlan(c.samples), c.windows) << c.samples;
}

TEST(CtcKeywordSpotterTest, FullWindowKeepsEveryFrame) {
    const auto melSpectrogram = frontEnd();
    const auto acoustic = encoder();
    const CtcKeywordSpotter spotter(models(melSpectrogram, acoustic), blank);
    const std::vector<int> classes = pattern(framesPerWindow);
    const auto result = spotter.computeWithStagedModels(audioFor(classes));

    ASSERT_EQ(result.totalFrames, framesPerWindow);
    ASSERT_EQ(result.logProbs.size(), static_cast<std::size_t>(framesPerWindow));
    for (int f = 0; f < framesPerWindow; ++f) EXPECT_EQ(result.logProbs[f], expectedRow(classes[f])) << f;
    // 15 / 192 is 0.078125, which binary floating point holds exactly.
    EXPECT_EQ(result.frameDuration, 15.0 / framesPerWindow);
    EXPECT_EQ(result.audioSamplesUsed, 240000);

    // The scripted models record their inputs, so the shapes and types that the spotter built can
    // be checked after the run.
    const auto frontEndInputs = melSpectrogram->calls().at(0);
    const auto audio = frontEndInputs->multiArrayValue("audio");
    EXPECT_EQ(audio->shape(), (std::vector<int64_t>{240000}));
    EXPECT_EQ(audio->dataType(), MLMultiArrayDataType::float32);
    EXPECT_EQ(frontEndInputs->multiArrayValue("audio_length")->toInt32s(), std::vector<int32_t>{240000});
    const auto encoderInputs = acoustic->calls().at(0);
    EXPECT_EQ(encoderInputs->multiArrayValue("mel_length")->toInt32s(), std::vector<int32_t>{framesPerWindow});
    // The encoder also takes a constant 1 in half precision under this name. The pointer is
    // asserted first because the next lines dereference it.
    const auto one = encoderInputs->multiArrayValue("input_1");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->shape(), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(one->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(one->value(0), 1.0);
}

// The front end here declares a rank-2 half-precision input, and the spotter must shape and
// convert the audio to match.
TEST(CtcKeywordSpotterTest, ShortAudioIsPaddedAndTrimmed) {
    const auto melSpectrogram = frontEnd({1, 240000}, MLMultiArrayDataType::float16);
    const CtcKeywordSpotter spotter(models(melSpectrogram, encoder()), blank);
    const std::vector<float> samples(16000, levels[0]);
    const auto result = spotter.computeWithStagedModels(samples);

    // ceil(16000 / (240000 / 192)) = 13 frames remain.
    ASSERT_EQ(result.totalFrames, 13);
    EXPECT_EQ(result.logProbs.front(), expectedRow(0));
    // Frame 12 starts at sample 12 * 1250 = 15000, before the audio ends at 16000, so it is kept
    // although part of it is padding.
    EXPECT_EQ(result.logProbs.back(), expectedRow(0)) << "frame 12 still starts inside the audio";
    // One second is spread over the 13 frames that remain, giving about 0.0769 s each instead of
    // the 0.078125 s of a full window.
    EXPECT_EQ(result.frameDuration, 16000.0 / 13 / 16000);
    EXPECT_EQ(result.audioSamplesUsed, 16000);

    const auto audio = melSpectrogram->calls().at(0)->multiArrayValue("audio");
    EXPECT_EQ(audio->shape(), (std::vector<int64_t>{1, 240000})) << "a rank-2 input";
    EXPECT_EQ(audio->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(audio->value(15999), 1.0);
    EXPECT_EQ(audio->value(16000), 0.0) << "zero padding";
    // The model is told the length before padding, not the 240000 samples of the buffer.
    EXPECT_EQ(melSpectrogram->calls().at(0)->multiArrayValue("audio_length")->toInt32s(), std::vector<int32_t>{16000});
}

std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, const std::vector<float>& values) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::float32, values);
}

// The values are written as floats and stored as int32, which is exact for the small lengths used
// here.
std::shared_ptr<MLMultiArray> ints(std::vector<int64_t> shape, const std::vector<float>& values) {
    return MLMultiArray::fromValues(std::move(shape), MLMultiArrayDataType::int32, values);
}

TEST(CtcKeywordSpotterTest, MelLengthRules) {
    const auto rawLogits = fixedModel({{"ctc_head_raw_output", floats({1, 1, 2}, {0, 0})}});
    // The reported mel_length wins over the 50 columns of the spectrogram. If it is absent or has
    // no elements, the last dimension of a rank-3 spectrogram is used. For the rank-4 shape [1, 1,
    // 7, 9] the encoder is told 7, the third dimension, even though mel_length says 40.
    const struct {
        std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> frontEndOutputs;
        int encoderLength;
    } cases[] = {
        {{{"melspectrogram_features", floats({1, 3, 50}, std::vector<float>(150))}, {"mel_length", ints({1}, {40})}}, 40},
        {{{"melspectrogram_features", floats({1, 3, 50}, std::vector<float>(150))}}, 50},
        {{{"melspectrogram_features", floats({1, 3, 50}, std::vector<float>(150))}, {"mel_length", ints({0}, {})}}, 50},
        {{{"melspectrogram_features", floats({1, 1, 7, 9}, std::vector<float>(63))}, {"mel_length", ints({1}, {40})}}, 7},
    };
    for (const auto& c : cases) {
        // A fresh encoder for each case makes call 0 the call of that case.
        const auto acoustic = fixedModel({{"ctc_head_raw_output", floats({1, 1, 2}, {0, 0})}});
        const CtcKeywordSpotter spotter(models(fixedModel(c.frontEndOutputs), acoustic), 1);
        spotter.computeWithStagedModels(std::vector<float>(100, 0.0f));
        EXPECT_EQ(acoustic->calls().at(0)->multiArrayValue("mel_length")->toInt32s(),
                  std::vector<int32_t>{c.encoderLength});
    }

    // A reported length of 0 is an error; unlike an absent or empty mel_length, it does not fall
    // back to the shape.
    const CtcKeywordSpotter zeroLength(
        models(fixedModel({{"melspectrogram_features", floats({1, 3, 50}, std::vector<float>(150))},
                           {"mel_length", ints({1}, {0})}}),
               rawLogits),
        1);
    expectProcessingFailed([&] { zeroLength.computeWithStagedModels(std::vector<float>(100)); },
                           "Invalid mel_length for CTC encoder input");
    const CtcKeywordSpotter noMel(models(fixedModel({{"mel_length", ints({1}, {4})}}), rawLogits), 1);
    expectProcessingFailed([&] { noMel.computeWithStagedModels(std::vector<float>(100)); },
                           "Missing melspectrogram_features from CTC MelSpectrogram model");
}

// Runs one full window of silence, so no frames are trimmed for short audio and the frame count
// comes from the given encoder outputs alone.
CtcKeywordSpotter::CtcLogProbResult withEncoderOutputs(
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> outputs, int blankId = 3) {
    const auto melSpectrogram = fixedModel({{"melspectrogram_features", floats({1, 1, 4}, {0, 0, 0, 0})}});
    const CtcKeywordSpotter spotter(models(melSpectrogram, fixedModel(std::move(outputs))), blankId);
    return spotter.computeWithStagedModels(std::vector<float>(240000, 0.0f));
}

TEST(CtcKeywordSpotterTest, CtcOutputForms) {
    // Two frames of four classes: rank 3 is [1, T, V], rank 4 is [1, V, 1, T].
    const std::vector<float> byFrame{1, 2, 3, 4, 4, 3, 2, 1};
    // Rank 4 lists both frames of class 0 first (1, 4), then those of class 1 (2, 3), and so on.
    // Reading the first of each pair gives frame 0 as 1, 2, 3, 4, the same as in byFrame.
    const std::vector<float> byClass{1, 4, 2, 3, 3, 2, 4, 1};
    const Matrix expected = CtcKeywordSpotter::applyLogSoftmax({{1, 2, 3, 4}, {4, 3, 2, 1}}, 3, 1.0f, 0.0f);

    const auto rank3 = withEncoderOutputs({{"ctc_head_raw_output", floats({1, 2, 4}, byFrame)}});
    EXPECT_EQ(rank3.logProbs, expected);
    // Two frames share the 15 s window.
    EXPECT_EQ(rank3.frameDuration, 7.5);
    const auto rank4 = withEncoderOutputs({{"ctc_head_raw_output", floats({1, 4, 1, 2}, byClass)}});
    EXPECT_EQ(rank4.logProbs, expected);

    // Both outputs: the raw one is read.
    const auto both = withEncoderOutputs({{"ctc_head_output", floats({1, 2, 4}, std::vector<float>(8, 0.25f))},
                                          {"ctc_head_raw_output", floats({1, 2, 4}, byFrame)}});
    EXPECT_EQ(both.logProbs, expected);

    // Probabilities alone: their logarithm, not a second softmax.
    const auto post = withEncoderOutputs({{"ctc_head_output", floats({1, 1, 4}, {0.5f, 0.25f, 0.25f, 0.0f})}});
    // A probability of 0 becomes minus infinity and is not raised to a small floor value.
    EXPECT_EQ(post.logProbs, (Matrix{{std::log(0.5f), std::log(0.25f), std::log(0.25f), minusInfinity}}));

    // No frames is a valid, empty result, and its duration is 0 rather than a division by zero.
    const auto noFrames = withEncoderOutputs({{"ctc_head_raw_output", floats({1, 0, 4}, {})}});
    EXPECT_TRUE(noFrames.logProbs.empty());
    EXPECT_EQ(noFrames.frameDuration, 0.0);
    EXPECT_EQ(noFrames.totalFrames, 0);

    expectProcessingFailed([&] { withEncoderOutputs({{"ctc_head_raw_output", floats({2, 4}, byFrame)}}); },
                           "Unexpected CTC output rank: [2, 4]");
    // Here the empty dimension is neither frames nor classes, so the shape claims 2 frames of 4
    // classes without any values and is rejected.
    expectProcessingFailed([] { withEncoderOutputs({{"ctc_head_raw_output", floats({1, 4, 0, 2}, {})}}); },
                           "CTC output of shape [1, 4, 0, 2] holds no scores");
    expectProcessingFailed([&] { withEncoderOutputs({{"logits", floats({1, 2, 4}, byFrame)}}); },
                           "Missing CTC head output from encoder model (expected ctc_head_raw_output or "
                           "ctc_head_output)");
}

// Averages two probabilities given as logarithms: for -3 and -1.5 that is (0.0498 + 0.2231) / 2 =
// 0.1365, or about -1.99. At least one argument must be finite, since two minus infinities would
// give NaN.
float logMeanExp(float a, float b) {
    const float m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m)) - std::log(2.0f);
}

TEST(CtcKeywordSpotterTest, JoinAveragesOverlappingFramesInProbability) {
    Matrix joined{{-1.0f, -2.0f}, {-3.0f, -4.0f}, {-5.0f, -6.0f}};
    // With an overlap of 2, rows 1 and 2 meet rows 0 and 1 of the new window, and its last row is
    // appended: 3 + 3 - 2 = 4 rows.
    CtcKeywordSpotter::joinWindow(joined, {{-1.5f, -2.5f}, {-7.0f}, {-8.0f, -9.0f}}, 2);
    ASSERT_EQ(joined.size(), 4u);
    EXPECT_EQ(joined[0], (std::vector<float>{-1.0f, -2.0f}));
    EXPECT_NEAR(joined[1][0], logMeanExp(-3.0f, -1.5f), 1e-6f);
    EXPECT_NEAR(joined[1][1], logMeanExp(-4.0f, -2.5f), 1e-6f);
    EXPECT_EQ(joined[2].size(), 1u) << "over the shorter row";
    EXPECT_NEAR(joined[2][0], logMeanExp(-5.0f, -7.0f), 1e-6f);
    EXPECT_EQ(joined[3], (std::vector<float>{-8.0f, -9.0f}));

    // Two impossible scores must stay impossible. A NaN from subtracting the infinities would fail
    // the comparison, because NaN equals nothing.
    Matrix impossible{{minusInfinity}};
    CtcKeywordSpotter::joinWindow(impossible, {{minusInfinity}}, 1);
    EXPECT_EQ(impossible, (Matrix{{minusInfinity}}));

    // Nothing has been joined yet, so the overlap of 5 is ignored even though it exceeds the rows
    // on both sides.
    Matrix first;
    CtcKeywordSpotter::joinWindow(first, {{1.0f}}, 5);
    EXPECT_EQ(first, (Matrix{{1.0f}})) << "the first window is taken whole";
}

TEST(CtcKeywordSpotterTest, LongAudioJoinsWindows) {
    const CtcKeywordSpotter spotter(models(frontEnd(), encoder()), blank);
    // The 193 frames hold 241250 samples. The cut to 240001 leaves one sample more than a window,
    // which forces a second window.
    std::vector<float> samples = audioFor(pattern(193));
    samples.resize(240001);
    const auto result = spotter.computeLogProbsChunked(samples);

    // The two windows are run singly as well, to give the rows from which the joined matrix must
    // be built.
    const auto first = spotter.computeWithStagedModels(std::span(samples).first(240000));
    const auto second = spotter.computeWithStagedModels(std::span(samples).subspan(208000));
    ASSERT_EQ(first.totalFrames, 192);
    ASSERT_EQ(second.totalFrames, 26) << "32001 samples trimmed like a short window";
    // trunc(2 s / (15 s / 192)) = 25 overlapping frames.
    ASSERT_EQ(result.totalFrames, 192 + 26 - 25);
    // The joined result keeps the duration of the first, full window; the shorter second window
    // has a slightly different one.
    EXPECT_EQ(result.frameDuration, first.frameDuration);
    EXPECT_EQ(result.audioSamplesUsed, 240001);
    // The 25 shared rows are the last of the first window, so its rows 0 to 166 pass through
    // unchanged.
    for (int f = 0; f < 167; ++f) EXPECT_EQ(result.logProbs[f], first.logProbs[f]) << f;
    // Row 167 + j of the first window is averaged with row j of the second. Only near equality is
    // asked, because the helper may round differently from the code under test.
    for (int j = 0; j < 25; ++j) {
        for (int v = 0; v < classes; ++v) {
            EXPECT_NEAR(result.logProbs[167 + j][v], logMeanExp(first.logProbs[167 + j][v], second.logProbs[j][v]),
                        1e-5f);
        }
    }
    // The second window adds one row of its own, number 25, after the 25 shared ones.
    EXPECT_EQ(result.logProbs[192], second.logProbs[25]);
}

TEST(CtcKeywordSpotterTest, LongAudioWithAnEmptyFirstWindowIsEmpty) {
    coreml::MLModelDescription description;
    // The counter is shared so that the test can read it after the run, and atomic so that the
    // count holds even if the model is called from several threads.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto acoustic = std::make_shared<ScriptedModel>(description, [calls](const coreml::MLFeatureProvider&) {
        auto outputs = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        // The increment returns the old value, so only the first encoder call sees 0. The test
        // relies on that call belonging to the first window.
        const bool firstCall = (*calls)++ == 0;
        outputs->set("ctc_head_raw_output", firstCall ? floats({1, 0, 4}, {}) : floats({1, 1, 4}, {0, 0, 0, 0}));
        return outputs;
    });
    const CtcKeywordSpotter spotter(models(frontEnd(), acoustic), blank);
    // One sample over 448000 makes three windows. The later two each yield a frame, yet the whole
    // result must be empty and report no samples used.
    const auto result = spotter.computeLogProbsChunked(std::vector<float>(448001, 0.0f));
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(result.audioSamplesUsed, 0);
    EXPECT_EQ(*calls, 3) << "every window still runs";
}

TEST(CtcKeywordSpotterTest, AnyWindowsFailureFailsTheWhole) {
    coreml::MLModelDescription description;
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto acoustic = std::make_shared<ScriptedModel>(description, [calls](const coreml::MLFeatureProvider&) {
        // The first and third windows succeed, so a partial result would be possible; the error
        // must still reach the caller, and with its own type.
        if ((*calls)++ == 1) throw coreml::MLModelError::predictionFailed("second window");
        auto outputs = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        outputs->set("ctc_head_raw_output", floats({1, 1, 4}, {0, 0, 0, 0}));
        return outputs;
    });
    const CtcKeywordSpotter spotter(models(frontEnd(), acoustic), blank);
    const CustomVocabularyContext vocabulary({CustomVocabularyTerm("abc", {}, {}, {}, std::vector<int>{0})}, 0.5f,
                                             -12.0f, 0.52f, 0.54f, 3);
    EXPECT_THROW(spotter.spotKeywordsWithLogProbs(std::vector<float>(448001), vocabulary, std::nullopt),
                 coreml::MLModelError);
}

// The CTC ids come first here, while the constructor takes them last, after the other token ids.
CustomVocabularyTerm termWithTokens(const std::string& text, std::optional<std::vector<int>> ctcTokenIds,
                                    std::optional<std::vector<int>> tokenIds = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(tokenIds), std::move(ctcTokenIds));
}

// Only the terms and the minimum length vary; the remaining numbers are the same for all tests
// that use this helper.
CustomVocabularyContext ctcKeywordSpotterVocabularyOf(std::vector<CustomVocabularyTerm> terms, int minTermLength = 3) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, minTermLength);
}

TEST(CtcKeywordSpotterTest, SpotsTermsInAudio) {
    const auto melSpectrogram = frontEnd();
    const CtcKeywordSpotter spotter(models(melSpectrogram, encoder()), blank);
    const CustomVocabularyContext vocabulary = ctcKeywordSpotterVocabularyOf({termWithTokens("abby", std::vector<int>{0, 1})});

    const auto empty = spotter.spotKeywordsWithLogProbs({}, vocabulary, std::nullopt);
    EXPECT_TRUE(empty.detections.empty());
    EXPECT_TRUE(empty.logProbs.empty());
    EXPECT_EQ(empty.frameDuration, 0.0);
    EXPECT_TRUE(melSpectrogram->calls().empty()) << "empty audio never reaches the models";

    // Forty frames of blank, with class 0 at frame 10 and class 1 right after it. Different tokens
    // need no blank between them.
    std::vector<int> frames(40, blank);
    frames[10] = 0;
    frames[11] = 1;
    const auto result = spotter.spotKeywordsWithLogProbs(audioFor(frames), vocabulary, std::nullopt);
    EXPECT_EQ(result.totalFrames, 40);
    // The audio fills its 40 frames exactly (40 * 1250 = 50000 samples), so the frame duration
    // equals that of a full window.
    EXPECT_EQ(result.frameDuration, 0.078125);
    ASSERT_EQ(result.detections.size(), 1u);
    const auto& detection = result.detections[0];
    EXPECT_EQ(detection.term.text, "abby");
    EXPECT_EQ(detection.startFrame, 10);
    // The end frame is exclusive, one past the last matched frame, and the end time is derived
    // from it: 12 * 0.078125 = 0.9375 s.
    EXPECT_EQ(detection.endFrame, 12);
    EXPECT_EQ(detection.totalFrames, 40);
    EXPECT_EQ(detection.startTime, 10 * 0.078125);
    EXPECT_EQ(detection.endTime, 12 * 0.078125);
    // In the matched frames nearly all the probability lies on the wanted class, so the averaged
    // log probability is close to 0.
    EXPECT_GT(detection.score, -0.01f);
}

TEST(CtcKeywordSpotterTest, TermThresholdsAndTokenChoice) {
    const CtcKeywordSpotter spotter(models(frontEnd(), encoder()), blank);
    // No token repeats its neighbour, so no blank is needed in between and 8 frames are enough for
    // both terms.
    const std::vector<int> three{0, 1, 2};
    const std::vector<int> five{0, 1, 2, 0, 1};
    // Every class scores `level` in every frame, so every term scores `level`.
    const auto uniform = [](float level) { return Matrix(8, std::vector<float>(4, level)); };
    // Scores are averaged over the tokens, so length alone does not change them; only the
    // threshold does. At -11 the three-token term misses its limit of -10, while the five-token
    // term still clears -12.
    const struct {
        std::optional<float> minScore;
        float level;
        bool threeFound;
        bool fiveFound;
    } cases[] = {
        {std::nullopt, -14.5f, true, true},   // -15 for every length
        {std::nullopt, -15.5f, false, false},
        {-10.0f, -11.0f, false, true},        // five tokens are held to -12
        {-10.0f, -9.5f, true, true},
        {-10.0f, -12.5f, false, false},
    };
    for (const auto& c : cases) {
        const auto result = spotter.spotKeywordsFromLogProbs(
            uniform(c.level), 0.5, ctcKeywordSpotterVocabularyOf({termWithTokens("three", three), termWithTokens("fivers", five)}),
            c.minScore);
        // A term may be found more than once, so the flags gather over all its detections.
        bool threeFound = false;
        bool fiveFound = false;
        for (const auto& detection : result.detections) {
            EXPECT_FLOAT_EQ(detection.score, c.level);
            threeFound |= detection.term.text == "three";
            fiveFound |= detection.term.text == "fivers";
        }
        EXPECT_EQ(threeFound, c.threeFound) << c.level;
        EXPECT_EQ(fiveFound, c.fiveFound) << c.level;
        EXPECT_EQ(result.totalFrames, 8);
        EXPECT_EQ(result.frameDuration, 0.5);
    }

    // Class 0 reaches 0 only at frame 2, so a term with that single token can match well only
    // there.
    Matrix clear(6, std::vector<float>{-9.0f, -9.0f, -9.0f, 0.0f});
    clear[2][0] = 0.0f;
    // CTC ids are used whenever they are present, even if they are empty or lie outside the rows;
    // the other ids serve only when the CTC ids are absent. Had "impossible" or "emptyctc" fallen
    // back to id 0, they would have been found at frame 2 as well.
    const auto result = spotter.spotKeywordsFromLogProbs(
        clear, 0.1,
        ctcKeywordSpotterVocabularyOf({termWithTokens("ab", std::vector<int>{0}),                       // too short
                      termWithTokens("impossible", std::vector<int>{9}, std::vector<int>{0}),  // ctc ids win
                      termWithTokens("emptyctc", std::vector<int>{}, std::vector<int>{0}),     // skipped
                      termWithTokens("fallback", std::nullopt, std::vector<int>{0}),
                      termWithTokens("none", std::nullopt)}),
        -5.0f);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].term.text, "fallback");
    EXPECT_EQ(result.detections[0].startFrame, 2);
    EXPECT_EQ(result.detections[0].endFrame, 3);
    EXPECT_DOUBLE_EQ(result.detections[0].startTime, 0.2);

    EXPECT_TRUE(spotter.spotKeywordsFromLogProbs({}, 0.5, ctcKeywordSpotterVocabularyOf({}), std::nullopt).detections.empty());
}

TEST(CtcKeywordSpotterTest, ConstrainedSpottingInsideARange) {
    const CtcKeywordSpotter spotter(models(frontEnd(), encoder()), blank);
    // Class 1 scores 0 in every frame but frame 2, where class 0 does.
    Matrix matrix(5, std::vector<float>{-10.0f, 0.0f, -10.0f, -10.0f});
    matrix[2] = {0.0f, -10.0f, -10.0f, -10.0f};
    using Match = CtcKeywordSpotter::ConstrainedMatch;
    // Exact comparison is intended, and it also holds for two scores of minus infinity.
    const auto same = [](const Match& a, const Match& b) {
        return a.score == b.score && a.startFrame == b.startFrame && a.endFrame == b.endFrame;
    };
    // Frames count from the start of the matrix, not of the range. Bounds outside the matrix are
    // cut to it, so -5 to 100 searches rows 0 to 4. Of equally good matches the earliest is
    // reported: class 0 scores -10 at frames 3 and 4, and the result is 3. A failed search returns
    // minus infinity with start and end both at the requested start, even at 9, beyond the last
    // row.
    const struct {
        std::vector<int> tokens;
        int start, end;
        Match expected;
    } cases[] = {
        {{0}, -5, 100, {0.0f, 2, 3}},
        {{0}, 3, 5, {-10.0f, 3, 4}},
        {{0, 1}, 2, 5, {0.0f, 2, 4}},
        {{0}, 4, 4, {minusInfinity, 4, 4}},
        {{0, 1}, 1, 2, {minusInfinity, 1, 1}},   // fewer rows than tokens
        {{}, 0, 5, {minusInfinity, 0, 0}},
        {{-1}, 0, 5, {0.0f, 0, 1}},               // only wildcards: not normalised
        {{0}, 9, 12, {minusInfinity, 9, 9}},
    };
    for (const auto& c : cases) {
        const Match got = spotter.ctcWordSpotConstrained(matrix, c.tokens, c.start, c.end);
        EXPECT_TRUE(same(got, c.expected)) << "[" << c.start << ", " << c.end << "): got " << got.score << " "
                                           << got.startFrame << " " << got.endFrame;
    }
}

TEST(CtcKeywordSpotterTest, LogSoftmaxWithTemperatureAndBlankBias) {
    const Matrix logits{{2.0f, 4.0f, 6.0f}, {}, {1.0f, 1.0f}};
    const Matrix plain = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 0.0f);
    const Matrix halved = CtcKeywordSpotter::applyLogSoftmax({{1.0f, 2.0f, 3.0f}, {}, {0.5f, 0.5f}}, 2, 1.0f, 0.0f);
    // The temperature divides the logits before the softmax, so 2, 4, 6 at temperature 2 must
    // equal 1, 2, 3 at temperature 1.
    EXPECT_EQ(CtcKeywordSpotter::applyLogSoftmax(logits, 2, 2.0f, 0.0f), halved);
    EXPECT_TRUE(plain[1].empty());
    EXPECT_NEAR(plain[2][0], std::log(0.5f), 1e-6f);

    // The bias is subtracted from the blank after normalisation. The other classes keep their
    // values, so the row's probabilities no longer add up to 1.
    const Matrix biased = CtcKeywordSpotter::applyLogSoftmax(logits, 2, 1.0f, 1.5f);
    EXPECT_EQ(biased[0][0], plain[0][0]);
    EXPECT_EQ(biased[0][2], plain[0][2] - 1.5f);
    EXPECT_EQ(biased[2], plain[2]) << "a blank id beyond the row leaves it alone";
}

}  // namespace
}  // namespace ostrelline
