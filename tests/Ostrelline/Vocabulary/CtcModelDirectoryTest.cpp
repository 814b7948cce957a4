// The CTC models and the keyword spotter through the model runtime, on model
// directories written by the tests.
#include <gtest/gtest.h>

#include <cmath>

#include "Ostrelline/Foundation/AsrModelsError.hpp"
#include "Ostrelline/Vocabulary/CtcKeywordSpotter.hpp"
#include "Ostrelline/Vocabulary/CtcModels.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/Vocabulary/CtcTestModels.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using namespace ctctest;
using velmora::testsupport::TemporaryDirectory;

std::vector<float> expectedDirectoryRow(int frameClass) {
    return CtcKeywordSpotter::applyLogSoftmax({logitsFor(levels[frameClass])}, blank, 1.0f, 0.0f)[0];
}

/// Rows compared as probabilities, so that an underflowing post-softmax
/// probability (a log near minus infinity) still matches.
void expectRowsMatch(const std::vector<std::vector<float>>& rows, const std::vector<int>& frameClasses) {
    ASSERT_EQ(rows.size(), frameClasses.size());
    for (std::size_t f = 0; f < rows.size(); ++f) {
        const auto expected = expectedDirectoryRow(frameClasses[f]);
        ASSERT_EQ(rows[f].size(), expected.size());
        for (std::size_t v = 0; v < expected.size(); ++v) {
            EXPECT_NEAR(std::exp(rows[f][v]), std::exp(expected[v]), 1e-5) << "frame " << f << " class " << v;
        }
    }
}

std::vector<int> cycle(int frames) {
    std::vector<int> result;
    for (int f = 0; f < frames; ++f) result.push_back(f % classes);
    return result;
}

TEST(CtcModelDirectoryTest, EveryLayoutGivesTheSameMatrix) {
    const struct {
        const char* name;
        FrontEndLayout layout;
        EncoderOutput output;
    } cases[] = {
        {"rank-3 logits", {}, EncoderOutput::raw},
        {"rank-4 logits", {}, EncoderOutput::rawRank4},
        {"probabilities only", {}, EncoderOutput::probabilities},
        {"rank-2 fp16 audio", {true, true, false}, EncoderOutput::raw},
        {"rank-4 mel", {false, false, true}, EncoderOutput::raw},
    };
    const std::vector<int> frameClasses = cycle(framesPerWindow);
    const std::vector<float> audio = audioFor(frameClasses);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory folder("ctc-layout");
        writeModelFolder(folder.path(), c.layout, c.output);
        const CtcModels models = CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
        EXPECT_EQ(models.vocabulary.size(), 3u);
        EXPECT_EQ(models.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        const CtcKeywordSpotter spotter(models, static_cast<int>(models.vocabulary.size()));
        const auto result = spotter.computeWithStagedModels(audio);
        expectRowsMatch(result.logProbs, frameClasses);
        EXPECT_EQ(result.frameDuration, 15.0 / framesPerWindow);
    }
}

TEST(CtcModelDirectoryTest, ShortAndLongAudio) {
    const TemporaryDirectory folder("ctc-lengths");
    writeModelFolder(folder.path());
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc06b), blank);

    // One second: 13 frames remain of 192.
    const auto oneSecond = spotter.computeWithStagedModels(std::vector<float>(16000, levels[1]));
    EXPECT_EQ(oneSecond.totalFrames, 13);
    expectRowsMatch(oneSecond.logProbs, std::vector<int>(13, 1));

    // Shorter than a frame: one frame.
    EXPECT_EQ(spotter.computeWithStagedModels(std::vector<float>(100, levels[1])).totalFrames, 1);

    // Three windows, [0, 240000), [208000, 448000) and [416000, 448001), with
    // the term a-b once in the first window and once in the second.
    std::vector<int> frames(359, blank);
    frames[50] = 0;
    frames[51] = 1;
    frames[300] = 0;
    frames[301] = 1;
    std::vector<float> audio = audioFor(frames);
    audio.resize(448001, 0.0f);
    const CustomVocabularyContext vocabulary(
        {CustomVocabularyTerm("ab term", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{0, 1})}, 0.5f,
        -12.0f, 0.52f, 0.54f, 3);
    const auto result = spotter.spotKeywordsWithLogProbs(audio, vocabulary, -2.0f);
    // 192 rows, then 192 - 25 and 26 - 25 past the overlaps.
    EXPECT_EQ(result.totalFrames, 192 + 167 + 1);
    EXPECT_EQ(result.frameDuration, 15.0 / framesPerWindow);
    ASSERT_EQ(result.detections.size(), 2u);
    EXPECT_EQ(result.detections[0].startFrame, 50);
    EXPECT_EQ(result.detections[0].endFrame, 52);
    // The second window starts 0.4 frame into frame 166: its rows sit one
    // frame later in the joined matrix.
    EXPECT_EQ(result.detections[1].startFrame, 301);
    EXPECT_EQ(result.detections[1].endFrame, 303);
    for (const auto& detection : result.detections) EXPECT_GT(detection.score, -0.01f);
}

TEST(CtcModelDirectoryTest, DirectLoadFailures) {
    const TemporaryDirectory folder("ctc-broken");
    writeFrontEnd(folder.path() / "MelSpectrogram.mlmodelc");
    try {
        CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
        FAIL() << "expected modelNotFound";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.message(), "AudioEncoder");
    }

    // An encoder directory that is no model: loading fails, compiling it gives
    // it back as it is, and the runtime's error reaches the caller.
    std::filesystem::create_directories(folder.path() / "AudioEncoder.mlmodelc");
    std::ofstream(folder.path() / "vocab.json") << "{}";
    EXPECT_THROW(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), coreml::MLModelError);
}

}  // namespace
}  // namespace ostrelline
