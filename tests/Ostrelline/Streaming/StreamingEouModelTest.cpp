// The EOU engine through the model runtime on written model directories:
// tone slots become words and ends of utterance, the encoder's caches run
// on from window to window, and the hub road loads a directory offline.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/Ostrelline/Streaming/EouTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using namespace ostrelline::testing;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;
using velmora::testsupport::TemporaryDirectory;

// The model directories are written once and shared by the suite, because these tests just read
// them. A test that needs a damaged or differently placed directory writes its own into a separate
// TemporaryDirectory.
class StreamingEouModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new TemporaryDirectory("eou-models");
        for (const StreamingChunkSize size :
             {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280})
            writeEouModelDirectory(directory(size), size);
        // The two decoding paths of this directory answer differently on purpose: the fused model
        // yields words, the reference joint yields an empty transcript. The text alone therefore
        // tells which path ran.
        writeEouModelDirectory(root->path() / "fused", StreamingChunkSize::ms160,
                               {.fused = true, .referenceJointEndsChunks = true});
        // Same reference joint but no fused model, so asking for the fused path here has to fall
        // back.
        writeEouModelDirectory(root->path() / "ending", StreamingChunkSize::ms160,
                               {.fused = false, .referenceJointEndsChunks = true});
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }

    // Dereferences `root`, so it is valid between SetUpTestSuite and TearDownTestSuite.
    static fs::path directory(StreamingChunkSize size) { return root->path() / size.modelSubdirectory(); }

    // Runs one whole stream. What finish returns covers just the audio since the last finish or
    // reset, so an engine can be used for several calls in a row.
    static std::string transcribe(StreamingEouAsrManager& engine, const std::vector<float>& audio) {
        engine.appendAudio(monoBuffer(audio));
        engine.processBufferedAudio();
        return engine.finish();
    }

    static inline TemporaryDirectory* root = nullptr;
};

TEST_F(StreamingEouModelTest, ToneSlotsBecomeWordsWithTheirTimesInEveryGeometry) {
    struct Case {
        StreamingChunkSize size;
        // Slot number times slot length. At 160 ms a slot is 640 samples, 40 ms at 16 kHz, and a
        // window advances 2 slots: slots 1 and 5 give 40 and 200. At 320 ms slots last 80 ms and a
        // window advances 4: slots 1 and 9 give 80 and 720.
        std::vector<std::int64_t> timestamps;
    };
    // A word in slot 1 (window 0) and one in slot 2 × frames + 1 (window 2):
    // the third window's cache length makes it the third word.
    for (const Case& c : {Case{StreamingChunkSize::ms160, {40, 200}}, Case{StreamingChunkSize::ms320, {80, 720}},
                          Case{StreamingChunkSize::ms1280, {80, 2640}}}) {
        SCOPED_TRACE(c.size.durationMs());
        StreamingEouAsrManager engine(nullptr, c.size);
        engine.loadModelsFrom(directory(c.size));
        const int frames = c.size.validOutputLen();
        // Four window advances plus one full chunk of audio, so window 2, which holds the second
        // tone, is complete before finish is called.
        const int slots = 4 * frames + c.size.chunkSamples() / eouSlotSamples(c.size);
        std::vector<std::string> partials;
        engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        const auto audio = eouToneAudio(slots, eouSlotSamples(c.size), {1, 2 * frames + 1});
        engine.appendAudio(monoBuffer(audio));
        engine.processBufferedAudio();
        EXPECT_EQ(engine.getTokenTimestampsMs(), c.timestamps);
        // Raw tokens keep the word-start marker (U+2581); the partials and the transcript below
        // have it turned into spaces.
        EXPECT_EQ(engine.getRawTokenStrings(), (std::vector<std::string>{"\xE2\x96\x81hello", "\xE2\x96\x81this"}));
        // Each partial is the whole text so far, not just the new word.
        EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello this"}));
        EXPECT_EQ(engine.finish(), "hello this");
        // finish clears the timestamps, which is why they are compared before it is called.
        EXPECT_TRUE(engine.getTokenTimestampsMs().empty());
    }
}

TEST_F(StreamingEouModelTest, AnEndToneIsConfirmedAfterTheDebounceAndResetStartsTheStreamAfresh) {
    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
    engine.loadModelsFrom(directory(StreamingChunkSize::ms160));
    std::vector<std::string> ends;
    engine.setEouCallback([&](const std::string& text) { ends.push_back(text); });
    // Words in windows 0, 2 and 4, an end in window 6, then silence: the end
    // is confirmed 16 windows (1280 ms) later, in window 22.
    const auto audio = eouToneAudio(50, 640, {0, 5, 9}, {12});
    engine.appendAudio(monoBuffer(audio));
    engine.processBufferedAudio();
    EXPECT_EQ(ends, (std::vector<std::string>{"hello this a"}));
    // Stamped when confirmed, not when heard: the end of window 22 is 23 × 80 ms = 1840, whereas
    // the end of window 6 would be 560.
    EXPECT_EQ(engine.getEouTimestampsMs(), (std::vector<std::int64_t>{1840}));
    EXPECT_TRUE(engine.eouDetected());

    // The caches start from zero again: the first window's word is "hello".
    engine.reset();
    EXPECT_FALSE(engine.eouDetected());
    // Slot 2 lies in window 1, whose word is "world". A cache length left over from the stream
    // before would select a later word.
    EXPECT_EQ(transcribe(engine, eouToneAudio(8, 640, {2})), "world");
    engine.reset();
    EXPECT_EQ(transcribe(engine, eouToneAudio(8, 640, {1})), "hello");
}

TEST_F(StreamingEouModelTest, TheFusedModelIsUsedOnlyWhenSwitchedOnExactlyAndPresent) {
    struct Case {
        // An empty optional means that the variable is not set at all.
        std::optional<std::string> value;
        const char* directory;
        bool fused;
        // An empty optional means that no log line may mention the variable.
        std::optional<std::string> log;
    };
    const std::string missing = "OSTREL_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                (root->path() / "ending").string() + "; using reference decoder+joint path";
    // Only the exact string "1" switches the fused model on; "true" and a "1" with a space before
    // or after it count as off, and do so silently.
    const std::vector<Case> cases{
        {"1", "fused", true, "OSTREL_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)"},
        {"1", "ending", false, missing},
        {"true", "fused", false, std::nullopt},
        {" 1", "fused", false, std::nullopt},
        {"1 ", "fused", false, std::nullopt},
        {std::nullopt, "fused", false, std::nullopt},
    };
    const auto audio = eouToneAudio(16, 640, {1, 5});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " with " + c.value.value_or("(unset)"));
        // The variable and the log capture are in place before the engine is built and loaded, so
        // the setting is seen and the message caught whichever of the two steps handles it.
        ScopedEnv env("OSTREL_EOU_FUSED", c.value);
        LogCapture logs;
        StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
        engine.loadModelsFrom(root->path() / c.directory);
        // The reference joint of these directories ends every window at once.
        EXPECT_EQ(transcribe(engine, audio), c.fused ? "hello this" : "");
        EXPECT_EQ(logs.count("OSTREL_EOU_FUSED"), c.log ? 1u : 0u);
        if (c.log) {
            EXPECT_TRUE(logs.contains(*c.log));
        }
    }
}

TEST_F(StreamingEouModelTest, TheHubRoadLoadsTheDoubledDefaultFolderOffline) {
    TemporaryDirectory home;
    // Moves the default model folder below the temporary home, so the test neither reads nor
    // writes the user's real data.
    ScopedEnv dataHome("XDG_DATA_HOME", home.path().string());
    const fs::path folder =
        home.path() / "Ostrelline/Models/parakeet-eou-streaming/parakeet-eou-streaming/320ms";
    EXPECT_EQ(StreamingEouAsrManager::defaultBaseDirectory() / Repo(Repo::parakeetEou320).folderName(), folder);
    writeEouModelDirectory(folder, StreamingChunkSize::ms320);
    // With the hub offline the load has to succeed from the files just written. The switch belongs
    // to ModelHub and not to this engine, so it is turned back on both the normal and the throwing
    // path, or later tests would inherit it.
    ModelHub::setOfflineMode(true);
    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms320);
    try {
        engine.loadModels();
    } catch (...) {
        ModelHub::setOfflineMode(false);
        throw;
    }
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(transcribe(engine, eouToneAudio(20, 1280, {1})), "hello");
}

TEST_F(StreamingEouModelTest, AFailedReloadKeepsTheModelsThatWork) {
    TemporaryDirectory broken;
    writeEouModelDirectory(broken.path(), StreamingChunkSize::ms160);
    // Still valid JSON, so the load fails on the vocabulary's content and not on its syntax.
    broken.write("vocab.json", "[\"hello\"]");
    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
    engine.loadModelsFrom(directory(StreamingChunkSize::ms160));
    EXPECT_THROW(engine.loadModelsFrom(broken.path()), TokenizerError);
    // The vocabulary is still the bad one, yet the error changes type: the absent model is noticed
    // before the vocabulary is.
    fs::remove_all(broken.path() / "joint_decision.mlmodelc");
    EXPECT_THROW(engine.loadModelsFrom(broken.path()), coreml::MLModelError);
    // Two failed loads later the engine still decodes with the first set, so a load must not
    // replace anything until all of it has succeeded.
    EXPECT_EQ(transcribe(engine, eouToneAudio(8, 640, {1})), "hello");
}

}  // namespace
}  // namespace ostrelline
