// The TDT engine end to end through the model runtime: a v3-shaped model
// directory (preprocessor, encoder, decoder, joint, vocabulary) written by
// the test, loaded with the model-set loader, and run on a sample array, an
// audio file and a PCM buffer.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "TdtTestModels.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/coreml/CoreML.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

using namespace testing::tdt;

// The model folder is written once and shared by the tests of this suite through static pointers,
// so tests must leave it unchanged and give the files they add under directory_ names of their
// own.
class AsrManagerModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new testsupport::TemporaryDirectory();
        folder_ = new std::filesystem::path(writeV3ModelFolder(directory_->path() / "parakeet-tdt-0.6b-v3"));
    }
    static void TearDownTestSuite() {
        delete folder_;
        delete directory_;
    }

    /// The set as the model-set loader makes it (the folder is complete, so
    /// the hub is kept offline: nothing may be fetched).
    static AsrModels models() {
        ModelHub::setOfflineMode(true);
        // Offline mode is set through a static call and would outlast this function. The
        // destructor turns it off once load has returned or thrown, so the other tests find the
        // hub online. It sets false and does not restore an earlier value.
        struct Online {
            ~Online() { ModelHub::setOfflineMode(false); }
        } online;
        return AsrModels::load(*folder_);
    }

    // "hello world." with a pause: frames 2, 3, 5 (two frames long) and 7.
    const std::vector<Event> events_{silence, silence, tokenA, tokenB, silence, tokenC,
                                     silence, period, silence, silence};

    static testsupport::TemporaryDirectory* directory_;
    static std::filesystem::path* folder_;
};

testsupport::TemporaryDirectory* AsrManagerModelTest::directory_ = nullptr;
std::filesystem::path* AsrManagerModelTest::folder_ = nullptr;

TEST_F(AsrManagerModelTest, TranscribesSamplesWithTokenTimings) {
    AsrManager engine;
    engine.loadModels(models());
    ASSERT_TRUE(engine.isAvailable());
    // The state is sized from the loaded decoder; the later states in this test pass 2, the layer
    // count of v3.
    TdtDecoderState state(engine.decoderLayerCount());
    const std::vector<float> audio = eventAudio(events_);
    const ASRResult result = engine.transcribe(audio, state);

    EXPECT_EQ(result.text, "hello world.");
    EXPECT_DOUBLE_EQ(result.duration, 12800.0 / 16000.0);
    ASSERT_TRUE(result.tokenTimings.has_value());
    const auto& timings = *result.tokenTimings;
    ASSERT_EQ(timings.size(), 4u);
    // Ten events make 12800 samples, so one event is a frame of 1280 samples or 0.08 s. Start
    // times lie one frame before the event's index: " hel" is event 2 and starts at (2 - 1) * 0.08
    // = 0.08. " world" is event 5, so it starts at 0.32, and its two frames take it to 0.48, where
    // the period of event 7 begins.
    const struct {
        const char* token;
        int id;
        double start;
        double end;
    } expected[] = {
        {" hel", kA, 0.08, 0.16}, {"lo", kB, 0.16, 0.24}, {" world", kC, 0.32, 0.48}, {".", kPeriod, 0.48, 0.56}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(timings[i].token, expected[i].token);
        EXPECT_EQ(timings[i].tokenId, expected[i].id);
        EXPECT_NEAR(timings[i].startTime, expected[i].start, 1e-9);
        EXPECT_NEAR(timings[i].endTime, expected[i].end, 1e-9);
    }
    // The first token is decided with no token before it, so its expected confidence comes from
    // the joint's own weights with an empty second argument.
    const JointWeights weights;
    const double first = weights.answer(tokenA, std::nullopt).second;
    EXPECT_NEAR(timings[0].confidence, first, 1e-4);
    EXPECT_GT(result.confidence, 0.5f);
    EXPECT_LE(result.confidence, 1.0f);
    EXPECT_EQ(state.lastToken, kPeriod);

    // The same audio from a file.
    const auto file = directory_->path() / "speech.wav";
    velmora::testsupport::writeAudioFile(file, {audio}, 16000);
    // The first run left the period in its state as the last token. A fresh state keeps that out
    // of this run, which must give the same text on its own.
    TdtDecoderState fileState(2);
    const ASRResult fromFile = engine.transcribe(file, fileState);
    EXPECT_EQ(fromFile.text, "hello world.");
    ASSERT_TRUE(fromFile.tokenTimings.has_value());
    EXPECT_EQ(fromFile.tokenTimings->size(), 4u);

    // And from a two-channel PCM buffer, mixed down to the same mono samples.
    const auto format = platform::audio::AudioFormat::standard(16000, 2);
    auto buffer = platform::audio::AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(audio.size()));
    for (int channel = 0; channel < 2; ++channel) {
        std::copy(audio.begin(), audio.end(), buffer->floatChannelData()[channel]);
    }
    buffer->setFrameLength(static_cast<std::uint32_t>(audio.size()));
    TdtDecoderState bufferState(2);
    const ASRResult fromBuffer = engine.transcribe(*buffer, bufferState);
    EXPECT_EQ(fromBuffer.text, "hello world.");
    EXPECT_DOUBLE_EQ(fromBuffer.duration, result.duration);
    ASSERT_TRUE(fromBuffer.tokenTimings.has_value());
    EXPECT_EQ(fromBuffer.tokenTimings->size(), 4u);
}

TEST_F(AsrManagerModelTest, LoadsStraightFromADirectory) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    // A choice other than CPU only makes two rules visible: the preprocessor stays on the CPU in
    // spite of the request, while the encoder, decoder and joint follow it.
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    // The hub stays online: the directory road must not reach it.
    const AsrModels models = AsrModels::loadFrom(*folder_, configuration);
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_EQ(models.preprocessor->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
    for (const auto& model : {models.encoder, models.decoder, models.joint}) {
        ASSERT_TRUE(model);
        EXPECT_EQ(model->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    }
    EXPECT_FALSE(models.ctcHead);
    AsrManager engine;
    engine.loadModels(models);
    TdtDecoderState state(engine.decoderLayerCount());
    EXPECT_EQ(engine.transcribe(eventAudio(events_), state).text, "hello world.");

    // The caller's vocabulary reader reads the version's vocabulary file.
    std::filesystem::path read;
    // The returned set is dropped; what counts is the path handed to the reader, which the loader
    // picks itself.
    AsrModels::loadFrom(*folder_, nullptr, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                        [&](const std::filesystem::path& file) {
                            read = file;
                            return TokenVocabulary{{0, "a"}};
                        });
    EXPECT_EQ(read, *folder_ / "parakeet_vocab.json");

    // A missing model fails with the runtime's error, before any vocabulary is read.
    read.clear();
    // directory_ is the parent of the model folder, so the loader does not find the models at its
    // top level. The path was cleared because the call before had filled it, and a value found
    // afterwards would mean that the vocabulary was read first.
    EXPECT_THROW(AsrModels::loadFrom(directory_->path(), nullptr, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                     [&](const std::filesystem::path& file) {
                                         read = file;
                                         return TokenVocabulary{};
                                     }),
                 coreml::MLModelError);
    EXPECT_TRUE(read.empty());
}

TEST_F(AsrManagerModelTest, VocabularyFiles) {
    const auto dir = directory_->path() / "vocabularies";
    std::filesystem::create_directories(dir);
    auto write = [&](const char* name, const char* text) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader opens it.
        std::ofstream(dir / name) << text;
        return dir / name;
    };
    const auto array = AsrModels::loadVocabulary(write("array.json", R"(["a", "b"])"));
    EXPECT_EQ(array, (TokenVocabulary{{0, "a"}, {1, "b"}}));
    // In an array the position is the id; in an object the key is parsed as one. "x" is no integer
    // and is skipped without an error, while "-1" is kept as -1.
    const auto object = AsrModels::loadVocabulary(write("object.json", R"({"0": "a", "x": "b", "-1": "c"})"));
    EXPECT_EQ(object, (TokenVocabulary{{0, "a"}, {-1, "c"}}));
    // The description must match word for word. An exception of another type is not caught here
    // and fails the test.
    auto expectFailure = [&](const std::filesystem::path& path, const std::string& description) {
        try {
            AsrModels::loadVocabulary(path);
            ADD_FAILURE() << path;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.description(), description);
        }
    };
    // Unlike a bad key, a bad value rejects the whole file, even one number among strings. Text
    // that is not valid JSON gets the parsing message instead, and a missing file one with both
    // its name and its full path.
    expectFailure(write("number.json", R"({"0": 1})"), "Failed to load ASR models: Vocabulary file has unexpected format");
    expectFailure(write("mixed.json", R"(["a", 2])"), "Failed to load ASR models: Vocabulary file has unexpected format");
    expectFailure(write("broken.json", "["), "Failed to load ASR models: Vocabulary parsing failed");
    expectFailure(dir / "missing.json", "ASR model 'missing.json' not found at: " + (dir / "missing.json").string());
}

}  // namespace
}  // namespace ostrelline
