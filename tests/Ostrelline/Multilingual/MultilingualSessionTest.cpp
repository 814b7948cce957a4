// The multilingual session over written variant directories: chunking with
// the buffer offset and its compaction, the end of an utterance, tidying
// the final text, language prompts and the forced prefix, reset and clean-up.
#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"

#include <gtest/gtest.h>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"
#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "tests/Ostrelline/Multilingual/MultilingualTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using Engine = StreamingNemotronMultilingualAsrManager;
using Probe = MultilingualEngineProbe;
using testing::CallLog;
using testing::RecordedCall;
using testing::multilingualToneAudio;
using velmora::testsupport::LogCapture;
using velmora::testsupport::ScopedEnv;

constexpr int kSessionChunk = 2560;  // the test geometry's samples per chunk: two encoder frames

// Each test gets one loaded engine whose model calls are recorded. Members are built in
// declaration order, so the environment variables and the log capture are in place before the
// engine exists. Destruction runs in reverse, so the temporary directory outlives the engine.
class MultilingualSessionTest : public ::testing::Test {
protected:
    MultilingualSessionTest() {
        // `shared` keeps the plain models and only the engine's copy is wrapped, so a second
        // engine loaded from `shared` adds nothing to the recorded calls.
        shared = Engine::preloadShared(testing::writeMultilingualDirectory(temp.path() / "variant"));
        engine.loadFromShared(testing::recorded(shared, calls));
    }
    std::vector<RecordedCall> encoderCalls() const {
        std::vector<RecordedCall> out;
        for (const auto& call : calls->calls())
            if (call.model == "encoder") out.push_back(call);
        return out;
    }
    /// Audio of `chunks` chunks with a word in the first frame of the listed ones.
    static std::vector<float> words(int chunks, const std::vector<int>& wordChunks) {
        std::vector<int> slots;
        // A chunk spans two encoder frames, so chunk 1 starts at slot 2. The second frame of each
        // chunk stays silent, which gives at most one word per chunk.
        for (const int chunk : wordChunks) slots.push_back(2 * chunk);
        return multilingualToneAudio(2 * chunks, slots);
    }

    ScopedEnv smart{"OSTRELLINE_ENABLE_SMART_SPECULATIVE", std::nullopt};
    ScopedEnv triple{"OSTRELLINE_DISABLE_TRIPLE_STAGE", std::nullopt};
    LogCapture logs;
    testsupport::TemporaryDirectory temp{"multilingual-session"};
    SharedNemotronMultilingualModels shared;
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    Engine engine;
};

// The test encoder answers a word with the prompt id plus the cache length it is given, so the
// text itself shows whether the cache moved on between chunks: 100 + 1 is "hello" and 100 + 2 is
// "world".
TEST_F(MultilingualSessionTest, ChunksAreCutFromTheBufferAndTheNextOneIsPrefetched) {
    std::vector<std::string> partials;
    engine.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    const auto audio = words(2, {0, 1});
    // One sample short of a chunk: 2559 samples are held and no model runs.
    EXPECT_EQ(engine.process(std::span<const float>(audio).first(kSessionChunk - 1)), "");
    EXPECT_TRUE(calls->calls().empty());
    EXPECT_EQ(Probe::fields(engine).audioBufferCount, static_cast<std::size_t>(kSessionChunk - 1));

    // The other 2561 samples bring the buffer to 5120, exactly two chunks, so this one call
    // decodes both.
    EXPECT_EQ(engine.process(std::span<const float>(audio).subspan(kSessionChunk - 1)), "");
    const auto encoder = encoderCalls();
    ASSERT_EQ(encoder.size(), 2u);
    EXPECT_TRUE(encoder[0].onCallerThread);
    EXPECT_FALSE(encoder[1].onCallerThread);  // the second chunk encoded beside the first one's decoding
    EXPECT_TRUE(encoder[1].defaultOptions);
    EXPECT_EQ(encoder[1].inputs->multiArrayValue("prompt_id")->intValue(0), 100);
    // The prefetch has to start from the cache the first encoder call returned. That call was
    // given 1 and gave back 2; a stale 1 would make the second word "hello" again.
    EXPECT_EQ(encoder[1].inputs->multiArrayValue("cache_len")->intValue(0), 2);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello world"}));
    EXPECT_EQ(engine.getPartialTranscript(), "hello world");
    const auto f = Probe::fields(engine);
    EXPECT_EQ(f.processedChunks, 2);
    // Two chunks of two encoder frames each.
    EXPECT_EQ(f.absoluteFrameBase, 4);
    EXPECT_FALSE(f.prefetchedEncoded);
    EXPECT_EQ(engine.chunkCount(), 2);
    EXPECT_GT(engine.encNanos(), 0u);

    // The same audio chunk by chunk: every chunk encoded in its own call, same text.
    Engine plain;
    plain.loadFromShared(shared);
    plain.process(std::span<const float>(audio).first(kSessionChunk));
    plain.process(std::span<const float>(audio).subspan(kSessionChunk));
    EXPECT_EQ(plain.finish(), "hello world");
}

TEST_F(MultilingualSessionTest, TheBufferIsCompactedAfterMoreThanSixteenChunks) {
    // 16.5 chunks are 42240 samples: sixteen chunks get decoded and half a chunk stays waiting.
    const std::vector<float> silence(16 * kSessionChunk + kSessionChunk / 2, 0.0f);
    engine.process(silence);
    auto f = Probe::fields(engine);
    // An offset of exactly sixteen chunks does not compact yet. The read position moves to 40960
    // while the consumed samples stay in the vector.
    EXPECT_EQ(f.audioBufferOffset, static_cast<std::size_t>(16 * kSessionChunk));
    EXPECT_EQ(f.audioBufferCount, silence.size());
    // This half completes the seventeenth chunk. The offset would reach 43520, which is past the
    // limit, so the consumed front is dropped; nothing was left unread, hence both values are
    // zero.
    engine.process(std::vector<float>(kSessionChunk / 2, 0.0f));
    f = Probe::fields(engine);
    EXPECT_EQ(f.processedChunks, 17);
    EXPECT_EQ(f.audioBufferOffset, 0u);
    EXPECT_EQ(f.audioBufferCount, 0u);
}

// appendAudio only stores samples, so it works without models, and loading must keep what is
// already buffered. An empty process call is then enough to decode all three waiting chunks.
TEST_F(MultilingualSessionTest, AppendedAudioWaitsForProcess) {
    Engine unloaded;
    const auto audio = words(3, {0, 1, 2});
    unloaded.appendAudio(testing::monoBuffer(audio));
    unloaded.loadFromShared(shared);
    unloaded.process(std::vector<float>{});
    EXPECT_EQ(Probe::fields(unloaded).processedChunks, 3);
    EXPECT_EQ(unloaded.getPartialTranscript(), "hello world this");
}

TEST_F(MultilingualSessionTest, FinishDecodesTheRestAndClosesTheUtterance) {
    // One sample left: one chunk of it and zeros.
    engine.process(words(1, {0}));
    engine.process(std::vector<float>(1, 0.0f));
    const auto [text, timings] = engine.finishWithTokenTimings();
    EXPECT_EQ(text, "hello");
    ASSERT_EQ(timings.size(), 1u);
    // The word sits in the first encoder frame of the first chunk. A frame is 2560 / 2 = 1280
    // samples, which is 0.08 s at 16 kHz.
    EXPECT_EQ(timings[0], (TokenTiming{"\xE2\x96\x81hello", 101, 0.0, 0.08, 1.0f}));
    // The padded chunk counts as processed although it holds no word: one token, two chunks.
    EXPECT_EQ(engine.lastDecodeStats(), (Engine::DecodeStats{1, std::nullopt, 2}));
    // finish hands out the timings and then drops them along with the buffer, so the next
    // utterance starts without them.
    EXPECT_TRUE(engine.getTokenTimings().empty());
    EXPECT_EQ(Probe::fields(engine).audioBufferCount, 0u);

    // Nothing left, and then nothing decoded at all: the second finish reports no tokens.
    EXPECT_EQ(engine.finish(), "");
    // The chunk count is still 2 because finish does not restart it; reset does, as the count of 3
    // further down shows.
    EXPECT_EQ(engine.lastDecodeStats(), (Engine::DecodeStats{0, std::nullopt, 2}));

    // More than a chunk appended: every chunk decoded, not only the first.
    engine.reset();
    const auto audio = words(3, {0, 1});
    // 5125 samples make two whole chunks, and the five left over are padded to a third.
    engine.appendAudio(testing::monoBuffer(std::span<const float>(audio).first(2 * kSessionChunk + 5)));
    EXPECT_EQ(engine.finish(), "hello world");
    EXPECT_EQ(engine.lastDecodeStats().processedChunks, 3);
}

// Tidying trims, capitalises the first letter and adds a full stop unless the text already ends in
// a terminal mark. The ideographic full stop depends on a language code that is matched with its
// letter case, so "ZH" gets the ASCII one. Upper-casing may lengthen the text, as the row ending
// in "SSe." shows, and text of spaces alone comes back untouched.
TEST_F(MultilingualSessionTest, TidiesTheFinalText) {
    const struct {
        const char* text;
        std::optional<std::string> language;
        const char* expected;
    } cases[] = {
        {"hello world", "en", "Hello world."},
        {"  ok  ", "en", "Ok."},
        {"Really?", "en", "Really?"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "zh", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "ja-JP", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", "ZH", "\xE4\xBD\xA0\xE5\xA5\xBD."},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", std::nullopt, "\xE4\xBD\xA0\xE5\xA5\xBD."},
        {"\xC3\x9F" "e", "de", "SSe."},
        {"done\xE2\x80\xA6", "en", "Done\xE2\x80\xA6"},
        {"   ", "en", "   "},
        {"", "en", ""},
    };
    for (const auto& row : cases)
        EXPECT_EQ(Engine::tidyTerminalPunctuation(row.text, row.language), row.expected) << row.text;

    // The option takes effect in finish: the same audio gives "hello world" when it is left off.
    engine.setAppendTerminalPunctuation(true);
    engine.process(words(2, {0, 1}));
    EXPECT_EQ(engine.finish(), "Hello world.");
}

// The word heard tells which prompt was used, since its id is the prompt id plus the cache length.
// The steps build on one another: every processed chunk raises that length by one, so inserting a
// chunk changes all later words.
TEST_F(MultilingualSessionTest, LanguagePromptsAndTheForcedPrefix) {
    engine.setLanguage(std::nullopt);
    EXPECT_TRUE(logs.contains("Prompt id set to 100 for language auto"));
    // "en_us" has to find the dictionary's "en-US", so neither the separator nor the letter case
    // may matter.
    engine.setLanguage("en_us");
    EXPECT_EQ(engine.promptId(), 150);
    engine.process(words(1, {0}));
    // 150 plus a cache length of 1 is token 151.
    EXPECT_EQ(engine.getPartialTranscript(), "howdy");

    // fr has a prompt but no tag: the decoder state stays.
    const auto before = Probe::fields(engine);
    engine.setForcedPrefix(true);
    engine.setLanguage("fr");
    EXPECT_EQ(engine.promptId(), 200);
    EXPECT_TRUE(logs.contains("Forced prefix: no lang-tag token for fr; skipping seed"));
    EXPECT_EQ(Probe::fields(engine).hState, before.hState);

    // A seed names the language, and the model's later tags do not replace it.
    engine.setLanguage("en");
    auto seeded = Probe::fields(engine);
    EXPECT_EQ(seeded.lastToken, testing::kTagEn);
    EXPECT_NE(seeded.hState, before.hState);
    EXPECT_TRUE(logs.contains("Forced prefix: seeded decoder with lang-tag token id 1001 for en"));
    EXPECT_EQ(engine.detectedLanguage(), "en");
    // One chunk has run since loading, so the cache length is 2 and the word becomes 1000 + 2 =
    // 1002.
    engine.setPromptId(1000);  // the next chunk's word is "<de>"
    engine.process(words(1, {0}));
    // The tag is still kept as an ordinary token; only the detected language ignores it.
    EXPECT_EQ(Probe::fields(engine).accumulatedTokenIds.back(), testing::kTagDe);
    EXPECT_EQ(engine.detectedLanguage(), "en");

    // Reset seeds again on fresh state, keeping the prompt and the statistics.
    engine.finish();
    // Read after finish, because finish is what fills these statistics.
    const auto stats = engine.lastDecodeStats();
    const auto chunks = engine.chunkCount();
    engine.reset();
    seeded = Probe::fields(engine);
    EXPECT_EQ(seeded.lastToken, testing::kTagEn);
    EXPECT_EQ(seeded.processedChunks, 0);
    EXPECT_EQ(engine.promptId(), 1000);
    EXPECT_EQ(engine.lastDecodeStats(), stats);
    EXPECT_EQ(engine.chunkCount(), chunks);
    EXPECT_EQ(engine.detectedLanguage(), "en");

    // An id outside 32 bits changes nothing.
    engine.setPromptId(std::int64_t{1} << 40);
    EXPECT_EQ(engine.promptId(), 1000);
}

TEST_F(MultilingualSessionTest, BuffersAreConvertedAndStageTimesGrowOnlyWithDecodedChunks) {
    ScopedEnv noPrefetch("OSTRELLINE_DISABLE_TRIPLE_STAGE", "1");
    const auto stageTimes = [&] {
        return std::vector<std::uint64_t>{engine.prepNanos(), engine.encNanos(), engine.decNanos()};
    };
    // Loading the models adds nothing to the stage times.
    EXPECT_EQ(stageTimes(), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(engine.process(testing::monoBuffer(words(1, {0}))), "");
    EXPECT_EQ(engine.chunkCount(), 1);
    for (const std::uint64_t nanos : stageTimes()) EXPECT_GT(nanos, 0u);
    EXPECT_EQ(engine.getPartialTranscript(), "hello");

    // A buffer the converter cannot take (no resampler goes from a rate this
    // low) is refused with its error, before anything is buffered.
    const auto timesBefore = stageTimes();
    const std::size_t buffered = Probe::fields(engine).audioBufferCount;
    auto unconvertible = *platform::audio::AudioPCMBuffer::make(
        *platform::audio::AudioFormat::make(platform::audio::CommonFormat::pcmFormatInt16, 1e-300, 4, false), 8);
    // With eight frames set, the refusal comes from the format and not from an empty buffer.
    unconvertible.setFrameLength(8);
    EXPECT_THROW(engine.process(unconvertible), AudioConverterError);
    EXPECT_THROW(engine.appendAudio(unconvertible), AudioConverterError);
    EXPECT_EQ(Probe::fields(engine).audioBufferCount, buffered);
    EXPECT_EQ(stageTimes(), timesBefore);
    EXPECT_EQ(engine.chunkCount(), 1);

    // A chunk that fails adds no time either.
    const auto failing = Engine::preloadShared(testing::writeMultilingualDirectory(temp.path() / "failing"));
    // The decoder is made to fail on every call, so work done for the chunk before that point must
    // not reach the counters. The old totals also show that loading other models does not clear
    // them.
    engine.loadFromShared(testing::recorded(failing, calls, {{"decoder", [](const RecordedCall&, int) { return true; }}}));
    EXPECT_THROW(engine.process(words(1, {0})), std::exception);
    EXPECT_EQ(stageTimes(), timesBefore);
    EXPECT_EQ(engine.chunkCount(), 1);
}

TEST_F(MultilingualSessionTest, CleanupLeavesAnUnloadedEngine) {
    engine.process(words(1, {0}));
    engine.cleanup();
    EXPECT_TRUE(logs.contains("StreamingNemotronMultilingualAsrManager resources cleaned up"));
    const auto f = Probe::fields(engine);
    EXPECT_FALSE(f.encoder || f.decoder || f.tokenizer || f.encoderOptions || f.tokenInputBuf || f.hState);
    // process checks for models before it buffers, unlike appendAudio, so the refused samples are
    // not left behind for a later load.
    EXPECT_THROW(engine.process(words(1, {0})), ASRError);
    EXPECT_EQ(Probe::fields(engine).audioBufferCount, 0u);
    EXPECT_THROW(engine.finish(), ASRError);
    EXPECT_EQ(engine.getPartialTranscript(), "");
    EXPECT_EQ(engine.lastDecodeStats(), (Engine::DecodeStats{}));
    Engine fresh;
    // An engine that was never loaded refuses in the same way as one that was cleaned up.
    EXPECT_THROW(fresh.process(std::vector<float>(kSessionChunk, 0.0f)), ASRError);
}

}  // namespace
}  // namespace ostrelline
