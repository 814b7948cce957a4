// One window of the EOU engine on scripted models: token times and texts,
// the end-of-utterance debounce, the callbacks, and windows whose models
// fail, which change nothing and are tried again.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Streaming/RnntDecoderError.hpp"
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"
#include "tests/Ostrelline/Streaming/ScriptedEouModels.hpp"
#include "tests/support/LogCapture.hpp"

namespace ostrelline {
namespace {

using namespace ostrelline::testing;
using velmora::testsupport::LogCapture;

/// A script from a table of windows; windows not in it offer only blanks.
std::function<EncoderCall(int)> windows(std::map<int, std::vector<int>> tokens) {
    // The key is the number of the encoder call, counted from 0, not the window of the stream.
    // Retries and resets keep counting. The table is captured by value because the engine calls
    // the script after this function has returned.
    return [tokens](int call) {
        const auto found = tokens.find(call);
        return EncoderCall{found != tokens.end() ? found->second : std::vector<int>{}, {}};
    };
}

// Any exception other than ASRError passes through and fails the test by itself.
void expectMissingEncoderOutput(const std::function<void()>& operation) {
    try {
        operation();
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.message(), "Missing encoder output");
    }
}

TEST(EouChunkStepTest, TokenTimesCountEveryEarlierWindowAsItsDecodedFrames) {
    struct Case {
        StreamingChunkSize size;
        std::map<int, std::vector<int>> tokens;
        int windows;
        std::vector<std::int64_t> timestamps;
    };
    // Leading blanks move the token to a later place in its window. The second case expects 3
    // windows of 320 ms plus 2 steps of 80 ms, which is 1120; the third expects 1280 + 80 = 1360.
    const std::vector<Case> cases{
        {StreamingChunkSize::ms160, {{0, {101, 102}}}, 1, {0, 40}},
        {StreamingChunkSize::ms320, {{3, {kEouBlank, kEouBlank, 105}}}, 4, {1120}},
        {StreamingChunkSize::ms1280, {{1, {kEouBlank, 101}}}, 2, {1360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size.durationMs());
        ScriptedEngine scripted(c.size, windows(c.tokens));
        int partials = 0;
        scripted.engine->setPartialCallback([&](const std::string&) { ++partials; });
        // The first window needs a full chunk and each later one only a shift, so this is exactly
        // enough audio for c.windows windows.
        scripted.feed(static_cast<std::size_t>(c.size.chunkSamples() + (c.windows - 1) * c.size.shiftSamples()));
        EXPECT_EQ(scripted.engine->processedChunks(), c.windows);
        EXPECT_EQ(scripted.engine->getTokenTimestampsMs(), c.timestamps);
        // Windows without tokens add no text and call nobody.
        EXPECT_EQ(scripted.engine->getRawTokenStrings().size(), c.timestamps.size());
        // The callback runs once per window with tokens, not once per token: the first case
        // decodes two tokens and still expects one call.
        EXPECT_EQ(partials, 1);
    }
}

TEST(EouChunkStepTest, AnIdOutsideTheVocabularyHasAPlaceholderRawText) {
    ScriptedEngine scripted(StreamingChunkSize::ms160, windows({{0, {5000, 101}}}));
    scripted.feed(2560);
    // The raw strings keep both the placeholder and the word-start mark, which is U+2581 in UTF-8.
    // The transcript shows neither of them.
    EXPECT_EQ(scripted.engine->getRawTokenStrings(), (std::vector<std::string>{"<id:5000>", "\xE2\x96\x81hello"}));
    EXPECT_EQ(scripted.engine->getPartialTranscript(), "hello");
}

TEST(EouChunkStepTest, AnEndOfUtteranceIsConfirmedOnceTheDebounceHasPassedWithoutTokens) {
    struct Case {
        const char* label;
        int debounceMs;
        std::map<int, std::vector<int>> tokens;
        std::vector<int> confirmedIn;  // windows whose step confirmed an end
    };
    // A window advances the stream by 80 ms, so a debounce of 1280 ms takes 16 windows: an onset
    // in window 10 is confirmed in 26, one in window 12 in 28.
    const std::vector<Case> cases{
        {"onset in window 10, confirmed 16 windows later", 1280, {{10, {kEou}}}, {26}},
        {"a flag on a pending onset keeps the first onset", 1280, {{10, {kEou}}, {15, {kEou}}}, {26}},
        {"a token in window 20 cancels the onset", 1280, {{10, {kEou}}, {20, {101}}}, {}},
        {"tokens with the flag cancel and start nothing", 1280, {{5, {kEou}}, {10, {101, kEou}}}, {}},
        {"a later flag after a cancel starts anew", 1280, {{5, {kEou}}, {8, {101}}, {12, {kEou}}}, {28}},
        {"no debounce confirms in the onset window", 0, {{10, {kEou}}}, {10}},
        {"one end at most until a reset", 0, {{10, {kEou}}, {20, {101}}, {25, {kEou}}}, {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScriptedEngine scripted(StreamingChunkSize::ms160, windows(c.tokens), c.debounceMs);
        int window = 0;
        std::vector<int> confirmed;
        scripted.engine->setEouCallback([&](const std::string&) { confirmed.push_back(window); });
        // Half a chunk, not enough for a window. After it each feed of 1280 samples completes
        // exactly one, so `window` equals the index of the window being decoded when the callback
        // reads it.
        scripted.feed(1280);
        for (; window < 40; ++window) scripted.feed(1280);
        EXPECT_EQ(confirmed, c.confirmedIn);
        EXPECT_EQ(scripted.engine->eouDetected(), !c.confirmedIn.empty());
        std::vector<std::int64_t> times;
        // The recorded time is the end of the confirming window, not the onset: window 26 gives 27
        // * 80 = 2160.
        for (const int w : c.confirmedIn) times.push_back((w + 1) * 80);
        EXPECT_EQ(scripted.engine->getEouTimestampsMs(), times);
    }
}

TEST(EouChunkStepTest, TheConfirmationIsLoggedAndReleasedByReset) {
    LogCapture logs;
    // The first feed makes 27 windows, calls 0 to 26, so call 37 is window 10 of the stream that
    // starts after the reset.
    ScriptedEngine scripted(StreamingChunkSize::ms160, windows({{10, {kEou}}, {27 + 10, {kEou}}}));
    int ends = 0;
    scripted.engine->setEouCallback([&](const std::string&) { ++ends; });
    scripted.feed(2560 + 26 * 1280);
    EXPECT_TRUE(logs.contains("EOU confirmed at chunk 26 (2160ms)"));
    EXPECT_EQ(ends, 1);
    // Only one end is confirmed per stream, so without the reset the second flag would have no
    // effect.
    scripted.engine->reset();
    EXPECT_FALSE(scripted.engine->eouDetected());
    EXPECT_TRUE(scripted.engine->getEouTimestampsMs().empty());
    // The encoder's 38th call is window 10 of the new stream.
    scripted.feed(2560 + 26 * 1280);
    EXPECT_EQ(ends, 2);
    // Times start again from zero: the same 2160 as in the first stream, not a sum of both.
    EXPECT_EQ(scripted.engine->getEouTimestampsMs(), (std::vector<std::int64_t>{2160}));
}

TEST(EouChunkStepTest, CallbacksGetTheWholeTranscriptInOrderAfterTheWindows) {
    ScriptedEngine scripted(StreamingChunkSize::ms160, windows({{0, {101}}, {2, {102}}, {3, {kEou}}}));
    std::vector<std::string> events;
    scripted.engine->setPartialCallback([&](const std::string& text) { events.push_back("partial " + text); });
    scripted.engine->setEouCallback([&](const std::string& text) { events.push_back("end " + text); });
    // Feeds windows 0 to 20. The flag in window 3 is confirmed 16 windows later, in window 19.
    scripted.feed(2560 + 20 * 1280);
    EXPECT_EQ(events, (std::vector<std::string>{"partial hello", "partial hello world", "end hello world"}));
    // Confirming an end does not clear the transcript; finish still returns all of it.
    EXPECT_EQ(scripted.engine->finish(), "hello world");
}

TEST(EouChunkStepTest, ACallbackMayCallTheEngine) {
    ScriptedEngine scripted(StreamingChunkSize::ms160, windows({{0, {101}}, {1, {kEou}}}), 0);
    auto* engine = scripted.engine.get();
    std::vector<std::string> seen;
    // Re-enters the engine from inside its own callback. This must neither block nor deliver the
    // same text again, so `seen` ends with one entry from each callback.
    engine->setPartialCallback([&](const std::string&) {
        seen.push_back(engine->getPartialTranscript());
        engine->processBufferedAudio();
    });
    engine->setEouCallback([&](const std::string& text) {
        seen.push_back(text);
        engine->setEouDebounceMs(500);
    });
    scripted.feed(2560 + 1280);
    EXPECT_EQ(seen, (std::vector<std::string>{"hello", "hello"}));
    // Shows that a setting changed from inside a callback is kept.
    EXPECT_EQ(engine->eouDebounceMs(), 500);
}

TEST(EouChunkStepTest, AnAbsentOrMisshapenCacheOutputKeepsThatCacheAndStillDecodes) {
    struct Case {
        const char* label;
        std::set<std::string> omit;
        std::map<std::string, std::shared_ptr<MLMultiArray>> replace;
        std::string kept;
    };
    // Each case spoils one cache output of the first call: by leaving it out, by the wrong element
    // type, or by the wrong shape. `kept` names the matching input, which must then stay as it
    // was.
    const std::vector<Case> cases{
        {"no time cache", {"new_cache_last_time"}, {}, "cache_last_time"},
        {"a float length", {}, {{"new_cache_last_channel_len", filled({1}, 3.0f)}}, "cache_last_channel_len"},
        {"a pre-cache of another shape", {}, {{"new_pre_cache", filled({1, 128, 9}, 0.0f)}}, "pre_cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only call 0 is spoiled. Call 1 answers normally, so its inputs show what the engine
        // carried over.
        ScriptedEngine scripted(StreamingChunkSize::ms160, [&c](int call) {
            return call == 0 ? EncoderCall{{101}, c.omit, c.replace} : EncoderCall{{102}, {}};
        });
        scripted.feed(2560 + 1280);
        const auto calls = scripted.encoder->calls();
        const auto first = scripted.encoder->results()[0];
        ASSERT_EQ(calls.size(), 2u);
        // The second call gets the very array the first one had, while the loop below expects each
        // other cache to be the new output. Caches are replaced one by one, not as a set.
        EXPECT_EQ(calls[1]->multiArrayValue(c.kept), calls[0]->multiArrayValue(c.kept));
        for (const std::string name : {"pre_cache", "cache_last_channel", "cache_last_time", "cache_last_channel_len"}) {
            if (name != c.kept) {
                EXPECT_EQ(calls[1]->multiArrayValue(name), first->multiArrayValue("new_" + name)) << name;
            }
        }
        EXPECT_EQ(scripted.engine->getPartialTranscript(), "hello world");
    }
}

TEST(EouChunkStepTest, AWindowWithoutEncoderOutputChangesNothingAndIsTriedAgain) {
    for (const bool misshapen : {false, true}) {
        SCOPED_TRACE(misshapen ? "encoder output of rank 2" : "no encoder output");
        ScriptedEngine scripted(StreamingChunkSize::ms160, [misshapen](int call) {
            if (call > 0) return EncoderCall{{102}, {}};
            // The wrong-rank output is filled with 101, the id of "hello", so decoding it by
            // mistake would show up in the transcript.
            if (misshapen) return EncoderCall{{101}, {}, {{"encoded_output", filled({512, 3}, 101.0f)}}};
            return EncoderCall{{101}, {"encoded_output"}};
        });
        expectMissingEncoderOutput([&] { scripted.feed(2560); });
        EXPECT_EQ(scripted.engine->processedChunks(), 0);
        // The whole chunk is still buffered, so the call below can repeat the window without new
        // audio.
        EXPECT_EQ(scripted.engine->bufferedSampleCount(), 2560u);
        scripted.engine->processBufferedAudio();
        const auto calls = scripted.encoder->calls();
        ASSERT_EQ(calls.size(), 2u);
        // The retry must start from the same cache arrays as the failed call.
        for (const char* name : {"pre_cache", "cache_last_channel", "cache_last_time", "cache_last_channel_len"})
            EXPECT_EQ(calls[1]->multiArrayValue(name), calls[0]->multiArrayValue(name)) << name;
        // The repeated window is still the first of the stream, so its token is at 0 ms.
        EXPECT_EQ(scripted.engine->getTokenTimestampsMs(), (std::vector<std::int64_t>{0}));
        EXPECT_EQ(scripted.engine->finish(), "world");
    }
}

TEST(EouChunkStepTest, AFailingDecoderStepRestoresTheDecoderStateForTheRetry) {
    ScriptedEngine scripted(StreamingChunkSize::ms160, [](int) { return EncoderCall{{101, 102}, {}}; });
    // The decoder leaves out "h_out" on its third call only, which falls inside the first window.
    // The engine works with this decoder only after install().
    scripted.decoder = scriptedDecoder(DecoderScript::omitting({"h_out"}, std::set<int>{2}));
    scripted.install();
    std::vector<std::string> partials;
    scripted.engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    EXPECT_THROW(scripted.feed(2560), RnntDecoderError);
    EXPECT_TRUE(partials.empty());
    EXPECT_EQ(scripted.engine->getPartialTranscript(), "");

    scripted.engine->processBufferedAudio();
    const auto calls = scripted.decoder->calls();
    // Three calls belong to the failed attempt and four to the complete retry, so index 3 is where
    // the retry begins.
    ASSERT_EQ(calls.size(), 7u);
    // The retry starts from the state before the window: the blank and the
    // zero state the first attempt started from.
    EXPECT_EQ(calls[3]->multiArrayValue("targets")->intValue(0), kEouBlank);
    EXPECT_EQ(calls[3]->multiArrayValue("h_in"), calls[0]->multiArrayValue("h_in"));
    // One call with both words: nothing from the failed attempt was reported or counted twice.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello world"}));
    EXPECT_EQ(scripted.engine->getTokenTimestampsMs(), (std::vector<std::int64_t>{0, 40}));
}

TEST(EouChunkStepTest, WindowsDecodedBeforeAFailureKeepTheirResultsAndCallbacks) {
    // Call 0 yields 101 and call 1 has no encoder output. The audio would suffice for a third
    // window, but the failure ends the feed before it.
    ScriptedEngine scripted(StreamingChunkSize::ms160, [](int call) {
        return call == 1 ? EncoderCall{{}, {"encoded_output"}} : EncoderCall{{101 + call}, {}};
    });
    std::vector<std::string> partials;
    scripted.engine->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    expectMissingEncoderOutput([&] { scripted.feed(2560 + 2 * 1280); });
    // The text of window 0 reaches the callback even though the same feed ends with an exception.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(scripted.engine->processedChunks(), 1);
    // 5120 samples went in and the one finished window released a shift of 1280, which leaves 3840
    // for the retry.
    EXPECT_EQ(scripted.engine->bufferedSampleCount(), 2560u + 1280u);
}

}  // namespace
}  // namespace ostrelline
