// Sliding-window transcription on a scripted engine: the window geometry,
// duplicate removal at the joins, confirmed and volatile text, failed and
// cancelled windows, the update stream and the stream lifecycle.
#include "Ostrelline/Streaming/SlidingWindowAsrManager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "tests/Ostrelline/ASR/Unified/UnifiedBoosting.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

using testing::monoBuffer;
using velmora::testsupport::LogCapture;

/// What the scripted engine saw of one window.
struct Call {
    // Samples of real audio ahead of the padding, or -1 when the manager gave no original length.
    std::int64_t validLength = 0;
    std::size_t paddedSize = 0;
    // With audio from indexed(), this value times 2^20 is the stream position at which the window
    // starts.
    float firstSample = 0;
    AsrManager::InferenceOptions options;
};

/// Decodes window n to `script(n)`; words are "w<id>", timings 80 ms a frame.
class ScriptedWindowEngine final : public SlidingWindowAsrEngine {
public:
    // A scripted outcome for one window. The confidence travels separately from the decoded
    // tokens: the manager gets it through calculateConfidence.
    struct Window {
        Decoded decoded;
        float confidence = 0.9f;
        bool fails = false;
    };
    using Script = std::function<Window(int call)>;

    explicit ScriptedWindowEngine(Script script) : script_(std::move(script)) {}

    int decoderLayerCount() const override { return 2; }
    std::int64_t sampleRate() const override { return 16000; }
    // Uses the real alignment, so the window lengths seen in the tests follow the production rule
    // rather than a copy of it.
    AsrManager::FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples, bool allow) const override {
        auto aligned = AsrManager::frameAlignedAudio(samples, allow);
        std::lock_guard lock(mutex_);
        pendingLength_ = aligned.frameAlignedLength;
        return aligned;
    }
    Decoded executeMLInferenceWithTimings(const std::vector<float>& padded, TdtDecoderState& state,
                                          const AsrManager::InferenceOptions& options) override {
        int call = 0;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the gate and before a scripted failure, so held and failed windows
            // count as calls too. The size of this list then gives the index passed to the script.
            calls_.push_back({options.originalLength.value_or(-1), padded.size(), padded.front(), options});
            // Just the address, to tell whether two windows shared a hidden state; it is not read
            // through.
            states_.push_back(state.hiddenState.get());
            call = static_cast<int>(calls_.size()) - 1;
        }
        // Called without the mutex: a gate may block for long, and a test thread calling calls()
        // meanwhile would otherwise hang. Cancellation is checked after it, so one that arrives
        // while the window is held is looked at before the script answers.
        if (gate_) gate_(call);
        platform::checkCancellation();
        Window window = script_(call);
        {
            std::lock_guard lock(mutex_);
            confidences_.push_back(window.confidence);
        }
        if (window.fails) throw std::runtime_error("decoder broke");
        // A window without tokens keeps the earlier last token, so the next window still continues
        // from it.
        state.lastToken = window.decoded.tokens.empty() ? state.lastToken : window.decoded.tokens.back();
        return window.decoded;
    }
    // Passes on to the real duplicate removal, so the tests of the joins exercise the true
    // matching rule on scripted tokens and frames.
    TdtTokenOperations::DedupResult removeDuplicateTokenSequence(
        const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
        const std::optional<std::vector<int>>& previousTimestamps,
        const std::optional<std::vector<int>>& currentTimestamps, int frameTolerance) const override {
        return TdtTokenOperations::removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps,
                                                                currentTimestamps, frameTolerance, 20, logger_);
    }
    std::string convertTokensToText(const std::vector<int>& ids) const override {
        std::string text;
        for (const int id : ids) text += (text.empty() ? "" : " ") + word(id);
        return text;
    }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& frames,
                                                const std::vector<float>& confidences) const override {
        std::vector<TokenTiming> timings;
        // Lists of unequal length give no timings at all, so a manager that cut the tokens but not
        // their frames or confidences would publish an update without timings.
        if (ids.size() != frames.size() || ids.size() != confidences.size()) return timings;
        for (std::size_t i = 0; i < ids.size(); ++i)
            timings.push_back({"\xE2\x96\x81" + word(ids[i]), ids[i], frames[i] * 0.08, frames[i] * 0.08 + 0.08, confidences[i]});
        return timings;
    }
    // Ignores its arguments and returns the confidence of the latest decode. There must have been
    // one, and the manager has to ask before the next window is decoded.
    float calculateConfidence(int, bool, const std::vector<float>&) const override {
        std::lock_guard lock(mutex_);
        return confidences_.back();
    }
    void cleanup() override { ++cleanups; }

    // A copy taken under the lock, since the decoding thread may still be appending.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<const void*> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    /// Runs before each decode (on the recognition thread).
    void setGate(std::function<void(int)> gate) { gate_ = std::move(gate); }
    int cleanups = 0;

    /// Token kHello is the word "hello", any other id n "w<n>".
    static constexpr int kHello = 1000;
    static std::string word(int id) { return id == kHello ? "hello" : "w" + std::to_string(id); }

private:
    Script script_;
    // Read by the decoding thread without the mutex, so a test sets it before it streams any
    // audio.
    std::function<void(int)> gate_;
    AppLogger logger_{"SlidingWindowTest"};
    mutable std::mutex mutex_;
    mutable std::int64_t pendingLength_ = 0;
    std::vector<Call> calls_;
    std::vector<const void*> states_;
    std::vector<float> confidences_;
};

ScriptedWindowEngine::Window words(std::vector<int> tokens, std::vector<int> frames, float confidence = 0.9f) {
    // Built before the tokens are moved from, as it needs their count. Token and window confidence
    // are the same number.
    std::vector<float> confidences(tokens.size(), confidence);
    return {{std::move(tokens), std::move(frames), std::move(confidences)}, confidence, false};
}

/// Stream sample i holds i / 2^20 (exact in float).
std::vector<float> indexed(std::int64_t from, std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(from + i) / 1048576.0f;
    return samples;
}

// Runs a real manager on the scripted engine. start() wires the two together, stream() feeds audio
// and finishes, published() collects the updates. start() may be called again within a test and
// then replaces the manager, the engine and the subscription.
class SlidingWindowAsrManagerTest : public ::testing::Test {
protected:
    void start(ScriptedWindowEngine::Script script, SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults()) {
        manager = SlidingWindowAsrManager::create(std::move(config));
        engine = std::make_shared<ScriptedWindowEngine>(std::move(script));
        // Must precede startStreaming, which throws without an engine. The subscription on the
        // next line is also taken before the start, so that no update can be published ahead of
        // it.
        manager->setEngine(engine);
        updates = manager->transcriptionUpdates();
        manager->startStreaming(AudioSource::system);
    }
    /// Streams `count` samples in buffers of a second, then finishes.
    std::string stream(std::int64_t count) {
        for (std::int64_t at = 0; at < count; at += 16000)
            manager->streamAudio(monoBuffer(indexed(at, std::min<std::int64_t>(16000, count - at))));
        // Decodes what is left and returns the final text; it throws if all windows failed.
        return manager->finish();
    }
    // Takes what is queued without waiting, so it belongs after finish(). A second call would not
    // see the same updates again.
    std::vector<SlidingWindowTranscriptionUpdate> published() {
        std::vector<SlidingWindowTranscriptionUpdate> all;
        while (auto update = updates->tryNext()) all.push_back(*update);
        return all;
    }

    std::shared_ptr<SlidingWindowAsrManager> manager;
    std::shared_ptr<ScriptedWindowEngine> engine;
    std::shared_ptr<SlidingWindowAsrManager::Updates> updates;
};

// With 2 s contexts and 11 s chunks, window n has its centre at n * 176000, starts 32000 earlier
// (not before 0) and needs audio up to 208000 past the centre. The 384000 samples fed here are
// just enough for windows 0 and 1.
TEST_F(SlidingWindowAsrManagerTest, RegularWindowsWaitForTheirRightContext) {
    start([](int call) { return call == 0 ? words({5}, {150}) : words({}, {}); });
    for (std::int64_t at = 0; at < 384000; at += 16000) manager->streamAudio(monoBuffer(indexed(at, 16000)));
    manager->finish();
    const auto calls = engine->calls();
    // Stops here if there are fewer, since the checks below index into the list.
    ASSERT_GE(calls.size(), 2u);
    // The first window is aligned to whole frames (nothing decoded yet); the next is not.
    EXPECT_EQ(calls[0].validLength, 208640);
    EXPECT_EQ(calls[0].firstSample, 0.0f);
    EXPECT_EQ(calls[1].validLength, 240000);
    EXPECT_EQ(calls[1].firstSample, 144000 / 1048576.0f);
    // Short windows are padded: the engine gets 240000 samples whatever the valid length.
    for (const auto& call : calls) EXPECT_EQ(call.paddedSize, 240000u);
    EXPECT_FALSE(calls[0].options.isLastChunk);
    EXPECT_FALSE(calls[1].options.isLastChunk);
    // Regular windows set no emission limit; the flush below does.
    EXPECT_FALSE(calls[0].options.emitTokensAfterGlobalFrame);
    // The flush: centre 352000 onwards, from 320000, the last window.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].validLength, 64000);
    EXPECT_EQ(calls[2].firstSample, 320000 / 1048576.0f);
    EXPECT_TRUE(calls[2].options.isLastChunk);
    // Only tokens from 5 frames before the last accepted one (150) in the window's frames.
    EXPECT_EQ(calls[2].options.emitTokensAfterGlobalFrame, 150 - 250 - 5 < 0 ? 0 : 150 - 250 - 5);
    EXPECT_EQ(calls[2].options.initialTimeIndexOverride, 0);
    EXPECT_EQ(manager->processedChunks(), 3);
}

// 300000 samples complete the first window, and the rest from 176000 is flushed with its left
// context: from 144000, which leaves 156000. 100000 samples complete none, so the flush starts at
// 0.
TEST_F(SlidingWindowAsrManagerTest, TheFlushDecodesWhatIsLeftAsTheLastWindow) {
    struct Case {
        std::int64_t samples;
        std::vector<std::int64_t> lengths;
        std::vector<float> firsts;
    };
    // While no token has been decoded the length is rounded up to whole frames of 1280 samples:
    // 208000 becomes 163 * 1280 = 208640 and 100000 becomes 79 * 1280 = 101120. The 156000 follows
    // a token and stays as it is.
    for (const Case& c : {Case{300000, {208640, 156000}, {0.0f, 144000 / 1048576.0f}},
                          Case{100000, {101120}, {0.0f}}}) {
        SCOPED_TRACE(c.samples);
        start([](int call) { return words({10 + call}, {100}); });
        stream(c.samples);
        const auto calls = engine->calls();
        ASSERT_EQ(calls.size(), c.lengths.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].validLength, c.lengths[i]);
            EXPECT_EQ(calls[i].firstSample, c.firsts[i]);
            EXPECT_EQ(calls[i].options.isLastChunk, i + 1 == calls.size());
        }
        if (c.lengths.size() == 2) {
            // The last window of a stream with tokens: 100 + 0 − 112 − 5 < 0.
            EXPECT_EQ(calls[1].options.emitTokensAfterGlobalFrame, 0);
        }
    }
}

TEST_F(SlidingWindowAsrManagerTest, TheEmissionFrameOfTheLastWindowFollowsTheLastAcceptedToken) {
    start([](int call) { return call == 0 ? words({5, 6}, {40, 160}) : words({7}, {60}); });
    stream(300000);
    const auto calls = engine->calls();
    ASSERT_EQ(calls.size(), 2u);
    // 160 − 144000 / 1280 (112) − 5.
    EXPECT_EQ(calls[1].options.emitTokensAfterGlobalFrame, 43);
    // Timestamps are kept in stream frames: the last window starts at frame 112, so its token at
    // frame 60 lands at 172.
    EXPECT_EQ(manager->accumulatedTokenTimestamps(), (std::vector<int>{40, 160, 172}));
}

TEST_F(SlidingWindowAsrManagerTest, RepeatedTokensAtTheJoinAreCutAway) {
    // In stream frames, the second 7883 lies at 38 + 112 = 150, the very frame of the first, and
    // is cut. The 9 lies at 60 + 112 = 172 and then at 10 + 250 = 260, too far apart to be one
    // word heard twice, so both stay.
    start([](int call) {
        if (call == 0) return words({1, 2, 3, 7883}, {10, 20, 130, 150});
        if (call == 1) return words({7883, 9}, {38, 60});   // the carried punctuation token
        if (call == 2) return words({9, 4}, {10, 30});       // 9 repeats, but 2 s apart: kept
        return words({}, {});
    });
    // 576000 samples complete three windows, the third ending at 560000, and leave a flush from
    // 496000: four calls.
    stream(560000 + 16000);
    EXPECT_EQ(manager->accumulatedTokens(), (std::vector<int>{1, 2, 3, 7883, 9, 9, 4}));
    const auto all = published();
    ASSERT_EQ(all.size(), 4u);
    // The update carries the tokens left after the cut, and its text and timings match them: one
    // token, one timing.
    EXPECT_EQ(all[1].tokenIds, (std::vector<std::int64_t>{9}));
    EXPECT_EQ(all[1].text, "w9");
    ASSERT_EQ(all[1].tokenTimings.size(), 1u);
    EXPECT_DOUBLE_EQ(all[1].tokenTimings[0].startTime, (60 + 112) * 0.08);
}

// A confirmed window moves the volatile text collected so far into the confirmed text and becomes
// the volatile text itself. An unconfirmed window is appended to the volatile text.
TEST_F(SlidingWindowAsrManagerTest, ConfirmationPromotesTheVolatileTextOneWindowLate) {
    // 0.85 confirms at equality, and so does exactly the least context (13 s at
    // the first window); 0.5 never does.
    SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaults();
    config.minContextForConfirmation = 13.0;
    start([](int call) {
        const std::vector<float> confidence{0.85f, 0.5f, 0.5f, 0.85f, 0.85f};
        const auto index = static_cast<std::size_t>(call);
        return words({100 + call}, {10}, index < confidence.size() ? confidence[index] : 0.5f);
    }, config);
    // Five regular windows, the last one ending exactly at the end of the audio, and a flush for
    // which the script falls back to 0.5.
    const std::int64_t samples = 176000 * 4 + 208000;
    for (std::int64_t at = 0; at < samples; at += 16000) manager->streamAudio(monoBuffer(indexed(at, 16000)));
    manager->finish();
    const auto all = published();
    ASSERT_GE(all.size(), 5u);
    // The first window is confirmable, but there is nothing volatile to promote yet.
    EXPECT_TRUE(all[0].isConfirmed);
    EXPECT_FALSE(all[1].isConfirmed);
    EXPECT_FALSE(all[2].isConfirmed);
    EXPECT_TRUE(all[3].isConfirmed);
    // Window 3 promotes w100 to w102, window 4 promotes w103. The flush is unconfirmed, so w105
    // joins w104 in the volatile text.
    EXPECT_EQ(manager->confirmedTranscript(), "w100 w101 w102 w103");
    EXPECT_EQ(manager->volatileTranscript(), "w104 w105");
}

TEST_F(SlidingWindowAsrManagerTest, UnconfirmedTextAccumulatesAndAnEmptyWindowGivesAnEmptyUpdate) {
    // None of the confidences reaches 0.85, so nothing is ever promoted. The empty window must
    // still publish an update, and must not leave a double space in the joined text.
    start([](int call) { return call == 1 ? words({}, {}, 0.1f) : words({200 + call}, {10}, 0.2f); });
    stream(560000 + 16000);
    const auto all = published();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].text, "");
    EXPECT_TRUE(all[1].tokenIds.empty());
    EXPECT_TRUE(all[1].tokenTimings.empty());
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_EQ(manager->volatileTranscript(), "w200 w202 w203");
}

TEST_F(SlidingWindowAsrManagerTest, AFailedWindowIsCountedAndTheNextOneDecodesWithAFreshState) {
    // Declared before the stream starts, so that it is in place for the messages logged while
    // windows are decoded.
    LogCapture logs;
    start([](int call) {
        auto window = words({300 + call}, {10});
        window.fails = call == 1;
        return window;
    });
    const std::string text = stream(560000 + 16000);
    EXPECT_EQ(manager->failedWindowCount(), 1);
    ASSERT_TRUE(manager->lastWindowError());
    EXPECT_EQ(manager->lastWindowError()->kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    EXPECT_EQ(manager->lastWindowError()->description(), "Model processing failed: decoder broke");
    EXPECT_TRUE(logs.contains("Model processing error (window failure #1): Model processing failed: decoder broke"));
    EXPECT_TRUE(logs.contains("Successfully reset decoder state during error recovery"));
    EXPECT_TRUE(logs.contains("1 window(s) failed during streaming; transcript may be missing segments"));
    const auto states = engine->states();
    // Four entries although one window failed: the engine notes the state before it throws. The
    // failed window is not decoded again, and the one after it gets another hidden state.
    ASSERT_EQ(states.size(), 4u);
    EXPECT_NE(states[2], states[1]);
    EXPECT_EQ(text, "w300 w302 w303");
    // Failed windows are left out of this count and kept in failedWindowCount instead.
    EXPECT_EQ(manager->processedChunks(), 3);
}

TEST_F(SlidingWindowAsrManagerTest, WhenEveryWindowFailsFinishThrowsTheLastError) {
    LogCapture logs;
    start([](int) {
        ScriptedWindowEngine::Window window;
        window.fails = true;
        return window;
    });
    try {
        // 300000 samples make two windows, both failing. finish() must throw then, because an
        // empty text would look like silence.
        stream(300000);
        ADD_FAILURE() << "finished";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), SlidingWindowAsrError::Kind::modelProcessingFailed);
    }
    EXPECT_TRUE(logs.contains(
        "All 2 window(s) failed to process; throwing last error instead of returning an empty transcript"));
}

// Appends "+" to what it is given, so the final text shows which windows went through rescoring.
class FixedRescorer final : public SlidingWindowRescorer {
public:
    std::size_t termCount() const override { return 1; }
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>&,
                                                             std::span<const float>) const override {
        return VocabularyRescorer::RescoreOutput{text + "+", {}, true};
    }
};

TEST_F(SlidingWindowAsrManagerTest, TheFinalTextComesFromTheTokensOrWithBoostingFromBothTexts) {
    const auto script = [](int call) { return words({400 + call}, {10}, call == 1 ? 0.5f : 0.95f); };
    start(script);
    // Window 1 stays below the threshold, but without a rescorer that leaves no trace: the text is
    // built from the accumulated tokens.
    EXPECT_EQ(stream(560000 + 16000), "w400 w401 w402 w403");

    start(script);
    // Set after the start but before any audio, so that the first window is already rescored.
    manager->setRescorer(std::make_shared<FixedRescorer>());
    // Confirmed windows are rescored; the unconfirmed one stays volatile until the next confirms.
    EXPECT_EQ(stream(560000 + 16000), "w400+ w401 w402+ w403+");
    // Rescoring changes the text, not the tokens.
    EXPECT_EQ(manager->accumulatedTokens(), (std::vector<int>{400, 401, 402, 403}));
}

TEST_F(SlidingWindowAsrManagerTest, ABoostingSessionRescoresAConfirmedWindowAgainstItsOwnAudio) {
    // The last window starts at 144000; its word sits at frame 10 of the window (0.8 s in), frame 122 of the stream.
    start([](int call) { return call == 1 ? words({ScriptedWindowEngine::kHello}, {10}, 0.95f) : words({}, {}); });
    const testing::UnifiedBoosting boosting;
    manager->configureVocabularyBoosting(testing::UnifiedBoosting::vocabulary(), boosting.ctcModels(),
                                         testing::UnifiedBoosting::config());
    // The CTC audio favours "Hallo" over the first 2 s of the last window and "hello" everywhere else,
    // so only window-relative timings over the window's own samples find the term.
    std::vector<float> audio(300000, 3.0f);
    // 144000 to 176000 is the first 2 s of the last window. With stream timings the word would be
    // sought at 122 * 0.08 = 9.76 s, past the end of a window of 9.75 s; 0.8 s into the whole
    // stream would hit the audio that favours "hello".
    std::fill(audio.begin() + 144000, audio.begin() + 176000, 1.0f);
    for (std::size_t at = 0; at < audio.size(); at += 16000)
        manager->streamAudio(monoBuffer(std::span(audio).subspan(at, std::min<std::size_t>(16000, audio.size() - at))));
    EXPECT_EQ(manager->finish(), "Hallo");
    EXPECT_EQ(engine->calls().size(), 2u);
    // The update carries the stream's timings.
    const auto all = published();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[1].tokenTimings.size(), 1u);
    EXPECT_DOUBLE_EQ(all[1].tokenTimings[0].startTime, 122 * 0.08);
}

TEST_F(SlidingWindowAsrManagerTest, StartingNeedsAnEngineAndAWindowTheModelTakes) {
    auto unloaded = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::defaults());
    EXPECT_THROW(unloaded->startStreaming(AudioSource::microphone), ASRError);
    // A manager that was not started can still be finished and gives an empty text.
    EXPECT_EQ(unloaded->finish(), "");

    auto tooLong = SlidingWindowAsrManager::create(SlidingWindowAsrConfig::custom(11.5, 0.9));
    // The engine is set so that a missing one cannot be the reason for the throw. The 15.5 s
    // window is refused at the start of the stream, not when the manager is created.
    tooLong->setEngine(std::make_shared<ScriptedWindowEngine>([](int) { return words({}, {}); }));
    EXPECT_THROW(tooLong->startStreaming(AudioSource::microphone), SlidingWindowAsrError);
}

TEST_F(SlidingWindowAsrManagerTest, OnlyTheLatestSubscriberIsServedAndAnEndedOneDoesNotUnsubscribeIt) {
    start([](int call) { return words({500 + call}, {10}); });
    const auto first = updates;
    const auto second = manager->transcriptionUpdates();
    // By now `second` has replaced this subscription. Ending the old one must leave the new one in
    // place, or the two updates below would be lost.
    first->finish();  // the first consumer stops
    stream(300000);
    EXPECT_FALSE(first->tryNext());
    int received = 0;
    while (second->tryNext()) ++received;
    EXPECT_EQ(received, 2);
}

TEST_F(SlidingWindowAsrManagerTest, CancelEndsTheSubscriptionAndDropsTheInput) {
    start([](int call) { return words({600 + call}, {10}); });
    manager->cancel();
    // A consumer waiting for updates learns from this that none will follow.
    EXPECT_TRUE(updates->isFinished());
    // Audio after the cancel is ignored: it is not even counted as received.
    manager->streamAudio(monoBuffer(indexed(0, 16000)));
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->receivedSamples(), 0);
}

TEST_F(SlidingWindowAsrManagerTest, AResetDuringAWindowKeepsTheStreamsApart) {
    std::mutex mutex;
    std::condition_variable changed;
    bool decoding = false, resumed = false;
    start([](int call) { return words({700 + call}, {10}); });
    engine->setGate([&](int call) {
        // The first window is held until the test lets it go; later calls pass straight through.
        if (call != 0) return;
        std::unique_lock lock(mutex);
        decoding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return resumed; });
    });
    // Exactly the 208000 samples that complete the first window, so its decode begins and there is
    // nothing to flush.
    for (std::int64_t at = 0; at < 208000; at += 16000) manager->streamAudio(monoBuffer(indexed(at, 16000)));
    {
        std::unique_lock lock(mutex);
        // Waits until the decode has really begun; otherwise the reset could come before the
        // window and test nothing. The predicate also covers a notification sent before the wait.
        changed.wait(lock, [&] { return decoding; });
    }
    // The window is still held and is released only after this returns, so a reset that waited for
    // the running window would hang here.
    manager->reset();
    {
        std::lock_guard lock(mutex);
        resumed = true;
    }
    changed.notify_all();
    // One second for the new stream, too short for a regular window, so finish() flushes it as
    // call 1 and token 701.
    manager->streamAudio(monoBuffer(indexed(0, 16000)));
    manager->finish();
    // The window of the old stream left nothing behind; the new one decoded its second.
    EXPECT_EQ(manager->accumulatedTokens(), (std::vector<int>{701}));
    EXPECT_EQ(manager->processedChunks(), 1);
}

/// Waits (at most five seconds) for `done`.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(SlidingWindowAsrManagerTest, ASecondStartDecodesWhatTheFirstStreamLeftBuffered) {
    start([](int call) { return words({800 + call}, {10}); });
    for (std::int64_t at = 0; at < 300000; at += 16000)
        manager->streamAudio(monoBuffer(indexed(at, std::min<std::int64_t>(16000, 300000 - at))));
    // Fixes the state at the restart: all audio received and window 0 decoded, while the next
    // window, from 144000, still waits for audio up to 384000.
    ASSERT_TRUE(eventually([&] { return manager->receivedSamples() == 300000 && manager->processedChunks() == 1; }));
    // Neither the buffered audio nor the stream position may be dropped here, or the second window
    // would not start at 144000.
    manager->startStreaming(AudioSource::system);
    for (std::int64_t at = 300000; at < 600000; at += 16000)
        manager->streamAudio(monoBuffer(indexed(at, std::min<std::int64_t>(16000, 600000 - at))));
    manager->finish();
    // Centres 0, 176000, 352000 and the flush from 528000: every sample fed is decoded once.
    const auto calls = engine->calls();
    ASSERT_EQ(calls.size(), 4u);
    const float firsts[] = {0.0f, 144000 / 1048576.0f, 320000 / 1048576.0f, 496000 / 1048576.0f};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].firstSample, firsts[i]) << i;
        EXPECT_EQ(calls[i].options.isLastChunk, i == 3) << i;
    }
    // The flush runs from 496000 to the end at 600000.
    EXPECT_EQ(calls[3].validLength, 104000);
}

TEST_F(SlidingWindowAsrManagerTest, DroppingEveryReferenceToAStartedStreamReleasesIt) {
    std::vector<std::weak_ptr<SlidingWindowAsrManager>> dropped;
    for (int i = 0; i < 5; ++i) {
        start([](int) { return words({}, {}); });
        // The last round also leaves audio with the manager, so that release is checked with work
        // under way and not just for an idle stream.
        if (i == 4) manager->streamAudio(monoBuffer(indexed(0, 16000)));
        // Weak, so the list itself does not keep the manager alive. The next two lines drop the
        // references held by the fixture.
        dropped.push_back(manager);
        manager.reset();
        updates.reset();
    }
    // Polled, because a background thread may let go of the manager a moment later than the test
    // does. A cycle between the manager and its own thread would show up here as a timeout.
    for (const auto& weak : dropped) EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(SlidingWindowFrameOffsetTest, FramesMoveByWholeEncoderFramesOfTheWindowStart) {
    const std::vector<int> frames{0, 3, 10};
    // The division truncates towards zero: 1279 does not round up to one frame, and -1279 gives 0
    // where rounding down would give -1.
    for (const std::int64_t start : {0, 1279, -1279}) EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, start), frames);
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 1280), (std::vector<int>{1, 4, 11}));
    // 144000 / 1280 is 112.5, and the half frame is dropped. The other tests rely on this 112.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset(frames, 144000), (std::vector<int>{112, 115, 122}));
    EXPECT_TRUE(SlidingWindowAsrManager::applyGlobalFrameOffset({}, 144000).empty());
}

}  // namespace
}  // namespace ostrelline
