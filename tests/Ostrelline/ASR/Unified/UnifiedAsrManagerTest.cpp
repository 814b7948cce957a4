#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedModels.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/ASR/TDT/ProcessingFailed.hpp"
#include "tests/Ostrelline/ASR/Unified/UnifiedBoosting.hpp"
#include "tests/support/UnifiedTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

using Beeps = std::vector<std::pair<int, int>>;

const UnifiedConfig kBridgeConfig = UnifiedConfig::englishOffline();

/// Beeps (start frame, duration) of the recordings: one per word, the fifth
/// inside the first seam's overlap, the last inside the second seam's.
const Beeps kManagerBeeps{{10, 1}, {40, 2}, {80, 3}, {120, 4}, {170, 5}, {220, 6}, {260, 1}, {300, 2}, {330, 3}};

std::shared_ptr<coreml::MLModelConfiguration> cpuAndNeuralEngine() {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

class UnifiedAsrManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models = new testsupport::TemporaryDirectory();
        testing::writeUnifiedModelDirectory(models->path());
    }
    static void TearDownTestSuite() { delete models; }

    void SetUp() override { manager.loadModelsFrom(models->path()); }

    static inline testsupport::TemporaryDirectory* models = nullptr;
    UnifiedAsrManager manager{cpuAndNeuralEngine(), kBridgeConfig, UnifiedEncoderPrecision::fp16};
};

TEST_F(UnifiedAsrManagerTest, TranscribesOneTwoAndThreeWindowsWithTimings) {
    struct Case {
        int samples;
        const char* text;
        std::vector<int> frames;
    };
    for (const Case& c :
         {Case{239360, "hello world this is a", {10, 40, 80, 120, 170}},
          Case{239361, "hello world this is a", {10, 40, 80, 120, 170}},
          Case{446721, "hello world this is a test hello world this", {10, 40, 80, 120, 170, 220, 260, 300, 330}}}) {
        const auto audio = testing::beepAudio(c.samples, kManagerBeeps);
        EXPECT_EQ(manager.transcribe(audio), c.text) << c.samples;
        const auto result = manager.transcribeWithTimings(audio);
        EXPECT_EQ(result.text, c.text);
        ASSERT_EQ(result.tokenTimings.size(), c.frames.size()) << c.samples;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const auto& timing = result.tokenTimings[i];
            const int duration = kManagerBeeps[i].second;
            EXPECT_EQ(timing.tokenId, testing::kTokenBase + duration);
            EXPECT_DOUBLE_EQ(timing.startTime, c.frames[i] * 0.08);
            EXPECT_DOUBLE_EQ(timing.endTime, c.frames[i] * 0.08 + 0.08);
            EXPECT_FLOAT_EQ(timing.confidence, 0.5f + 0.0625f * static_cast<float>(duration));
            EXPECT_EQ(timing.token.front(), ' ');
        }
    }
}

TEST_F(UnifiedAsrManagerTest, EmptyAudioIsAnEmptyTranscript) {
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");

    // Audio that favours the decoded word over the term leaves it as decoded.
    EXPECT_EQ(manager.transcribe(testing::UnifiedBoosting::offset(testing::beepAudio(239360, kManagerBeeps), 3.0f)),
              "hello world this is a");
    EXPECT_TRUE(manager.transcribeWithTimings(std::vector<float>{}).tokenTimings.empty());
}

TEST_F(UnifiedAsrManagerTest, StreamingInterfaceBuffersAndTranscribesAtFinish) {
    EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    std::vector<std::string> partials;
    manager.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(partials, (std::vector<std::string>{""}));

    const auto audio = testing::beepAudio(160000, {{10, 1}, {40, 2}});
    manager.appendAudio(testing::monoBuffer(std::span(audio).first(70000)));
    manager.appendAudio(testing::monoBuffer(std::span(audio).subspan(70000)));
    manager.processBufferedAudio();
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(manager.finish(), "hello world");
    EXPECT_EQ(manager.getPartialTranscript(), "hello world");
    EXPECT_EQ(partials.back(), "hello world");
    EXPECT_EQ(manager.finish(), "");  // the buffer was emptied

    manager.reset();
    EXPECT_EQ(manager.getPartialTranscript(), "");
}

TEST_F(UnifiedAsrManagerTest, CleanupReleasesTheModelsUntilTheyAreLoadedAgain) {
    manager.cleanup();
    EXPECT_THROW(manager.transcribe(std::vector<float>(16000)), ASRError);
    manager.loadModelsFrom(models->path());
    EXPECT_EQ(manager.transcribe(testing::beepAudio(40000, {{5, 3}})), "this");
}

TEST_F(UnifiedAsrManagerTest, AFailedFinishKeepsTheBufferedAudio) {
    manager.cleanup();
    manager.appendAudio(testing::monoBuffer(testing::beepAudio(40000, {{5, 3}})));
    EXPECT_THROW(manager.finish(), ASRError);
    manager.loadModelsFrom(models->path());
    EXPECT_EQ(manager.finish(), "this") << "the audio buffered before the failure is transcribed";
    EXPECT_EQ(manager.finish(), "");
}

TEST_F(UnifiedAsrManagerTest, AFailedReloadKeepsTheLoadedSet) {
    testsupport::TemporaryDirectory partial;
    testing::writeUnifiedBeepEncoder(partial.path() / "parakeet_unified_encoder.mlmodelc", 1501);
    EXPECT_THROW(manager.loadModelsFrom(partial.path()), coreml::MLModelError);
    EXPECT_EQ(manager.transcribe(testing::beepAudio(40000, {{5, 2}})), "world");
}

TEST_F(UnifiedAsrManagerTest, VocabularyBoostingRescoresTheTranscriptButNotTheTimings) {
    const auto audio = testing::UnifiedBoosting::offset(testing::beepAudio(446721, kManagerBeeps));
    const auto plain = manager.transcribeWithTimings(audio);
    ASSERT_EQ(plain.text, "hello world this is a test hello world this");

    const testing::UnifiedBoosting boosting;
    manager.configureVocabularyBoosting(testing::UnifiedBoosting::vocabulary(), boosting.ctcModels(),
                                        testing::UnifiedBoosting::config());
    EXPECT_EQ(manager.transcribe(audio), "Hallo world this is a test Hallo world this");
    const auto boosted = manager.transcribeWithTimings(audio);
    EXPECT_EQ(boosted.text, "Hallo world this is a test Hallo world this");
    EXPECT_EQ(boosted.tokenTimings, plain.tokenTimings);
    EXPECT_EQ(manager.transcribe(std::vector<float>{}), "");

    // Audio that favours the decoded word over the term leaves it as decoded.
    EXPECT_EQ(manager.transcribe(testing::UnifiedBoosting::offset(testing::beepAudio(239360, kManagerBeeps), 3.0f)),
              "hello world this is a");
}

TEST(UnifiedAsrManagerErrorsTest, BeforeLoadingEveryTranscriptionIsNotInitialized) {
    UnifiedAsrManager manager(nullptr, kBridgeConfig, UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(manager.mlConfiguration()->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration()->allowLowPrecisionAccumulationOnGPU);
    try {
        manager.transcribe(std::vector<float>(16000));
        ADD_FAILURE() << "expected notInitialized";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_THROW(manager.finish(), ASRError);
}

TEST(UnifiedAsrManagerErrorsTest, AMalformedEncoderOutputFailsTheTranscription) {
    testsupport::TemporaryDirectory dir;
    testing::writeUnifiedModelDirectory(dir.path());
    // An encoder without "encoder_length".
    testsupport::ModelBuilder model;
    auto& f = model.function();
    auto mel = f.input("mel", "fp32", {1, 128, 1501});
    f.input("mel_length", "int32", {1});
    f.output(f.op("relu", {{"x", mel}}, "fp32", {1, 128, 1501}, "encoder"));
    model.write(dir.path() / "parakeet_unified_encoder.mlmodelc");

    UnifiedAsrManager manager(nullptr, kBridgeConfig, UnifiedEncoderPrecision::fp16);
    manager.loadModelsFrom(dir.path());
    testing::expectProcessingFailed([&] { manager.transcribe(std::vector<float>(16000)); },
                                    "Unified encoder failed to produce output");
}

TEST(UnifiedAsrManagerErrorsTest, AnInt8EncoderThatFailsToLoadIsLoggedAndThrown) {
    testsupport::TemporaryDirectory dir;
    testing::writeUnifiedModelDirectory(dir.path());
    velmora::testsupport::LogCapture log;
    UnifiedAsrManager manager(nullptr, kBridgeConfig, UnifiedEncoderPrecision::int8);
    EXPECT_THROW(manager.loadModelsFrom(dir.path()), coreml::MLModelError);
    EXPECT_TRUE(log.contains("int8 unified encoder failed to load."));
}

TEST(UnifiedTokenTimingsTest, CutsOverlapsAndClipsTheLastTiming) {
    const TokenVocabulary vocabulary{{1,
                                      "\xE2\x96\x81"
                                      "a"},
                                     {2, "b"}};
    const std::vector<FrameToken> tokens{{1, 5, 0.5f, 0}, {9, 6, 0.1f, 0}, {2, 5, 0.25f, 0}, {1, 7, 1.0f, 0}};
    const auto timings = UnifiedAsrManager::tokenTimings(tokens, 0.08, vocabulary, 0.6);
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, " a");
    EXPECT_DOUBLE_EQ(timings[0].endTime, timings[0].startTime);  // cut back to the next token on its frame
    EXPECT_EQ(timings[1].token, "b");
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.48);
    EXPECT_DOUBLE_EQ(timings[2].startTime, 0.56);
    EXPECT_DOUBLE_EQ(timings[2].endTime, 0.6);  // clipped to the recording
    EXPECT_DOUBLE_EQ(UnifiedAsrManager::tokenTimings({{1, 20, 1, 0}}, 0.08, vocabulary, 0.6)[0].endTime, 1.6);
    EXPECT_TRUE(UnifiedAsrManager::tokenTimings(tokens, 0.08, {}, std::nullopt).empty());
}

TEST(UnifiedTokenTimingsTest, SecondWindowFramesAreGlobal) {
    const auto timings = UnifiedAsrManager::tokenTimings({{1, 162 + 5, 1, 0}}, 0.08, {{1, "x"}}, std::nullopt);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 13.36);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 13.44);
}

TEST(UnifiedModelSetTest, AnInt8EncoderAskedForAllUnitsUsesCpuAndNeuralEngine) {
    testsupport::TemporaryDirectory dir;
    testing::writeUnifiedModelDirectory(dir.path());
    testing::writeUnifiedBeepEncoder(dir.path() / "parakeet_unified_encoder_int8.mlmodelc", 1501);
    auto all = std::make_shared<coreml::MLModelConfiguration>();
    all->computeUnits = coreml::MLComputeUnits::all;
    const AppLogger logger("UnifiedOffline");
    struct Case {
        UnifiedEncoderPrecision precision;
        const char* file;
        coreml::MLComputeUnits encoderUnits;
    };
    for (const Case& c : {Case{UnifiedEncoderPrecision::int8, "parakeet_unified_encoder_int8.mlmodelc",
                               coreml::MLComputeUnits::cpuAndNeuralEngine},
                          Case{UnifiedEncoderPrecision::fp16, "parakeet_unified_encoder.mlmodelc",
                               coreml::MLComputeUnits::all}}) {
        const auto models = UnifiedModelSet::load(dir.path(), c.file, c.precision, all, kBridgeConfig, 240000, logger);
        EXPECT_EQ(models.encoder->configuration()->computeUnits, c.encoderUnits) << c.file;
        EXPECT_EQ(models.decoder->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.jointDecision->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.mel.totalFrames, 1501);
    }
}

}  // namespace
}  // namespace ostrelline
