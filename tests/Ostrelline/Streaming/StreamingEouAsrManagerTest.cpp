// The EOU engine's stream operations on scripted models: windowing,
// finishing, silence, the debug dump and the states before loading and
// after clean-up.

#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/Ostrelline/Streaming/ScriptedEouModels.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using namespace ostrelline::testing;
using velmora::testsupport::LogCapture;
using velmora::testsupport::TemporaryDirectory;

/// Window n offers word 101 + n in its first frame.
EncoderCall wordPerWindow(int call) { return {{101 + call}, {}}; }

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Checks the error's kind, not just its type. A missing error is recorded without ending the test,
// and an exception of another type passes through to the test framework.
void expectNotInitialized(const std::function<void()>& operation) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
}

// The cases sit on the window edges. At ms160 a window is 2560 samples and the shift 1280: 2559
// samples cut nothing, one more cuts a window and leaves 1280, and another 1280 completes the
// next. At ms320 a window of 10080 moves by 5120, so 20320 samples give three windows and leave
// 20320 - 3 * 5120 = 4960. At ms1280 the shift equals the window, so nothing overlaps.
TEST(StreamingEouAsrManagerTest, CompleteWindowsAreCutAndAdvanceByTheShift) {
    struct Step {
        std::size_t append;
        std::size_t windows;  // encoder calls so far
        std::size_t left;     // samples buffered after processing
    };
    struct Case {
        StreamingChunkSize size;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases{
        {StreamingChunkSize::ms160, {{2559, 0, 2559}, {1, 1, 1280}, {1280, 2, 1280}}},
        {StreamingChunkSize::ms320, {{10080 + 2 * 5120, 3, 4960}}},
        {StreamingChunkSize::ms320, {{10080 + 2 * 5120 - 160, 2, 9920}}},
        {StreamingChunkSize::ms1280, {{2 * 20480, 2, 0}, {20479, 2, 20479}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.durationMs());
        ScriptedEngine scripted(c.size, wordPerWindow);
        for (const auto& step : c.steps) {
            scripted.feed(step.append);
            EXPECT_EQ(scripted.encoder->calls().size(), step.windows);
            EXPECT_EQ(scripted.engine->bufferedSampleCount(), step.left);
        }
        for (const auto& call : scripted.encoder->calls())
            EXPECT_EQ(call->multiArrayValue("audio_signal")->shape(),
                      (std::vector<int64_t>{1, 128, c.size.melFrames()}));
    }
}

// The returned string stays empty even though the 2560 samples make a full window. The decoded
// text is read through getPartialTranscript().
TEST(StreamingEouAsrManagerTest, ProcessAppendsDecodesAndReturnsNothing) {
    ScriptedEngine scripted(StreamingChunkSize::ms160, wordPerWindow);
    EXPECT_EQ(scripted.engine->process(monoBuffer(std::vector<float>(2560, 0.0f))), "");
    EXPECT_EQ(scripted.engine->getPartialTranscript(), "hello");
    EXPECT_EQ(scripted.engine->processedChunks(), 1);
}

// For 5120 samples at ms160, finish cuts three windows, 5120 to 3840 to 2560 to 1280. The last
// 1280 are then padded to a fourth, which gives the fourth word.
TEST(StreamingEouAsrManagerTest, FinishDecodesEveryCompleteWindowThenThePaddedRest) {
    struct Case {
        const char* label;
        StreamingChunkSize size;
        std::size_t samples;
        std::size_t windows;
        std::string transcript;
    };
    const std::vector<Case> cases{
        {"100 samples are padded to one window", StreamingChunkSize::ms160, 100, 1, "hello"},
        {"nothing buffered decodes nothing", StreamingChunkSize::ms160, 0, 0, ""},
        {"three windows buffered are all decoded", StreamingChunkSize::ms1280, 3 * 20480, 3, "hello world this"},
        {"three windows and the overlap after them", StreamingChunkSize::ms160, 5120, 4, "hello world this is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedEngine scripted(c.size, wordPerWindow);
        // Audio is only appended here, not processed, so finish itself has to work through all
        // complete windows before it pads the rest.
        if (c.samples > 0) scripted.engine->appendAudio(monoBuffer(std::vector<float>(c.samples, 0.0f)));
        EXPECT_EQ(scripted.engine->finish(), c.transcript);
        EXPECT_EQ(scripted.encoder->calls().size(), c.windows);
        EXPECT_EQ(scripted.engine->bufferedSampleCount(), 0u);
        if (c.windows > 0) {
            // The last, padded window is a whole one.
            const auto last = scripted.encoder->calls().back()->multiArrayValue("audio_signal");
            EXPECT_EQ(last->shape()[2], c.size.melFrames());
        }
        // Accumulators are cleared; the stream's counters are not.
        EXPECT_EQ(scripted.engine->finish(), "");
        EXPECT_TRUE(scripted.engine->getTokenTimestampsMs().empty());
        EXPECT_EQ(scripted.engine->processedChunks(), static_cast<int>(c.windows));
    }
}

// Finishing clears the collected text but not the position in the stream. The third window starts
// after two windows of 16 frames at 80 ms each, so its word is stamped 2560 ms and not 0.
TEST(StreamingEouAsrManagerTest, FinishAfterFinishReturnsOnlyWhatCameInBetween) {
    ScriptedEngine scripted(StreamingChunkSize::ms1280, wordPerWindow);
    scripted.feed(20480);
    EXPECT_EQ(scripted.engine->finish(), "hello");
    scripted.feed(20480);
    EXPECT_EQ(scripted.engine->finish(), "world");
    // Timestamps run on from the start of the stream.
    scripted.feed(20480);
    EXPECT_EQ(scripted.engine->getTokenTimestampsMs(), (std::vector<std::int64_t>{2 * 16 * 80}));
}

// With samples waiting and no models, both finish and processing must fail before they change the
// buffer. The 100 samples stay unpadded, and with 2460 more the complete window of 2560 is not
// consumed either.
TEST(StreamingEouAsrManagerTest, BeforeLoadingOnlyAnEmptyBufferCanBeFinished) {
    StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
    EXPECT_EQ(engine.finish(), "");
    EXPECT_EQ(engine.getPartialTranscript(), "");
    engine.appendAudio(monoBuffer(std::vector<float>(100, 0.0f)));
    expectNotInitialized([&] { engine.finish(); });
    // The samples are still there, unpadded.
    EXPECT_EQ(engine.bufferedSampleCount(), 100u);
    engine.appendAudio(monoBuffer(std::vector<float>(2460, 0.0f)));
    expectNotInitialized([&] { engine.processBufferedAudio(); });
    EXPECT_EQ(engine.bufferedSampleCount(), 2560u);
}

// Cleanup clears the transcript and the counter, and feeding fails until models are installed
// again. The callback is set only once, so the second partial proves that it survived. That
// partial reads "world" and not "hello world" because the earlier text is gone.
TEST(StreamingEouAsrManagerTest, CleanupReleasesTheModelsAndKeepsTheCallbacks) {
    ScriptedEngine scripted(StreamingChunkSize::ms160, wordPerWindow);
    std::vector<std::string> partials;
    scripted.engine->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    scripted.feed(2560);
    scripted.engine->cleanup();
    EXPECT_EQ(scripted.engine->getPartialTranscript(), "");
    EXPECT_EQ(scripted.engine->processedChunks(), 0);
    expectNotInitialized([&] { scripted.feed(2560); });
    scripted.install();
    scripted.feed(2560);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "world"}));
}

// At 16000 samples a second, 0.5 s gives 8000 zeros and 0.00009 s, or 1.44 samples, gives 1.
// Negative, NaN, infinite and overlong durations add nothing.
TEST(StreamingEouAsrManagerTest, InjectedSilenceIsHalfASecondOfZerosOrNothingForABadDuration) {
    struct Case {
        double seconds;
        std::size_t samples;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{0.5, 8000}, Case{0, 0}, Case{0.00009, 1}, Case{-0.5, 0}, Case{std::nan(""), 0},
                          Case{inf, 0}, Case{-inf, 0}, Case{3600.5, 0}}) {
        SCOPED_TRACE(c.seconds);
        LogCapture logs;
        StreamingEouAsrManager engine(nullptr, StreamingChunkSize::ms160);
        engine.injectSilence(c.seconds);
        EXPECT_EQ(engine.bufferedSampleCount(), c.samples);
        // Zero seconds is a valid request that adds nothing and logs nothing, while each refused
        // duration logs once. NaN compares unequal to 0, so it counts among the refused.
        EXPECT_EQ(logs.count("injectSilence ignored"), c.samples == 0 && c.seconds != 0 ? 1u : 0u);
    }
}

// The first engine does not keep features, so its dump is a valid file with an empty list. The
// second is built with the last argument true and keeps them.
TEST(StreamingEouAsrManagerTest, TheDebugDumpHoldsTheKeptMelFeatures) {
    TemporaryDirectory directory;
    const auto file = directory.path() / "features.json";
    {
        ScriptedEngine scripted(StreamingChunkSize::ms160, wordPerWindow);
        scripted.feed(2560);
        scripted.engine->saveDebugFeatures(file);
        const auto json = platform::json::parse(readFile(file));
        EXPECT_EQ(json, platform::json::parse(R"({"mel_features": [], "count": 0})"));
        // The order of keys in the file counts as well: mel_features comes first, although
        // alphabetical order would put count there.
        EXPECT_EQ(json.begin().key(), "mel_features");
    }
    ScriptedEngine scripted(StreamingChunkSize::ms160, wordPerWindow, 1280, true);
    scripted.feed(2560 + 1280);
    scripted.engine->saveDebugFeatures(file);
    const auto json = platform::json::parse(readFile(file));
    // 3840 samples cut into two windows at ms160, and each contributes 128 * 17 values, 4352 in
    // all.
    EXPECT_EQ(json["count"], 2 * 128 * 17);
    // A fatal check, because the next one reads element 0 and needs the list to be filled.
    ASSERT_EQ(json["mel_features"].size(), 2u * 128 * 17);
    // Silence: every value is the log floor.
    EXPECT_NEAR(json["mel_features"][0].get<double>(), std::log(std::ldexp(1.0, -24)), 1e-4);
    // The dump does not create missing parent folders; a path that cannot be written is reported
    // by an exception.
    EXPECT_THROW(scripted.engine->saveDebugFeatures(directory.path() / "missing" / "features.json"),
                 platform::PlatformError);
}

TEST(StreamingEouAsrManagerTest, TheDisplayNameGivesTheWindowLength) {
    // The name shows the real window length, not the enumerator's number: ms320 has windows of
    // 10080 samples, which at 16000 a second last 630 ms.
    for (const auto& [size, name] : std::vector<std::pair<StreamingChunkSize, std::string>>{
             {StreamingChunkSize::ms160, "Parakeet EOU 120M (160ms)"},
             {StreamingChunkSize::ms320, "Parakeet EOU 120M (630ms)"},
             {StreamingChunkSize::ms1280, "Parakeet EOU 120M (1280ms)"}}) {
        EXPECT_EQ(StreamingEouAsrManager(nullptr, size).displayName(), name);
    }
}

}  // namespace
}  // namespace ostrelline
