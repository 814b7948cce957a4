// The punctuation commit layer: commits by mark, end of utterance, request
// and debounce timeout; canonical matching of marks; the order of updates
// under re-entrant and concurrent callers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/Streaming/PunctuationCommitLayer.hpp"

namespace ostrelline {

/// Reaches the debounce generation and the timer's expiry.
class PunctuationCommitLayerTestAccess {
public:
    // The layer's own mutex is taken because a debounce timer can be pending on another thread
    // while the test reads the counter.
    static std::uint64_t generation(PunctuationCommitLayer& layer) {
        std::lock_guard lock(layer.mutex_);
        return layer.debounceGeneration_;
    }
    // Setting the counter directly lets a test reach the wrap at 2^64 without that many
    // operations.
    static void setGeneration(PunctuationCommitLayer& layer, std::uint64_t generation) {
        std::lock_guard lock(layer.mutex_);
        layer.debounceGeneration_ = generation;
    }
    // Runs the expiry step on the calling thread with a generation of the test's choice, which
    // plays a timer that woke late without any waiting.
    static void expire(PunctuationCommitLayer& layer, std::uint64_t generation) { layer.timerExpired(generation); }
};

namespace {

using namespace std::chrono_literals;
using Access = PunctuationCommitLayerTestAccess;

const std::set<std::string> kMarks{".", "?", "!"};

/// Collects the updates handed to a layer's callback.
class Updates {
public:
    // The callback keeps a pointer to this object, so it must stay at its address while updates
    // can arrive. The mutex member already rules out copies and moves.
    explicit Updates(PunctuationCommitLayer& layer) {
        layer.setUpdateCallback([this](const CommitLayerUpdate& update) {
            // Updates can come from the debounce timer's thread or from several callers, while the
            // test thread reads the list.
            std::lock_guard lock(mutex_);
            updates_.push_back(update);
            changed_.notify_all();
        });
    }
    // Returns a copy made under the lock, so the caller can index it freely while more updates
    // arrive. Two calls may therefore see different lengths.
    std::vector<CommitLayerUpdate> all() const {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    std::size_t count() const { return all().size(); }
    /// Waits (at most five seconds) until `n` updates arrived.
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        // The predicate is tested under the lock before waiting, so updates that came earlier
        // count too and a spurious wakeup does no harm. The number is the total since
        // construction, and false means the time ran out.
        return changed_.wait_for(lock, 5s, [&] { return updates_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CommitLayerUpdate> updates_;
};

void expectTexts(const CommitLayerUpdate& update, const std::string& committed, const std::string& ghost,
                 const std::string& total, const std::optional<CommitReason>& reason) {
    EXPECT_EQ(update.committedText, committed);
    EXPECT_EQ(update.ghostText, ghost);
    EXPECT_EQ(update.totalText, total);
    // Presence is compared first, and the values only if both sides have one, so an unexpected or
    // missing reason is reported without reading an empty optional.
    EXPECT_EQ(update.lastCommitReason.has_value(), reason.has_value());
    if (update.lastCommitReason && reason) {
        EXPECT_TRUE(*update.lastCommitReason == *reason) << "mark «" << update.lastCommitReason->mark << "»";
    }
}

TEST(PunctuationCommitLayer, CommitsAndGhostTextStepByStep) {
    enum class Op { partial, eou, manual, reset };
    struct Step {
        Op op;
        std::string text;
        std::string committed, ghost, total;
        // The reason belongs to this step's update and does not carry over: after a commit by ".",
        // the next partial without a mark has none, although the committed text stays.
        std::optional<CommitReason> reason;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const auto dot = CommitReason::punctuation(".");
    const auto eou = CommitReason::endOfUtterance();
    // A partial commits through its last mark and the whitespace behind it: "A. B? C" commits "A.
    // B? " and leaves "C". A mark at the very end gets one space, so "Done." becomes "Done. ". New
    // text is joined to committed text with a space unless that already ends in whitespace:
    // "hello" and "there" give "hello there", but "again. " and "more" get no second space.
    const std::vector<Case> cases{
        {"one mark", {{Op::partial, "Hello world. How are", "Hello world. ", "How are", "Hello world. How are", dot}}},
        {"final mark gets a space", {{Op::partial, "Done.", "Done. ", "", "Done. ", dot}}},
        {"last of several marks",
         {{Op::partial, "A. B? C", "A. B? ", "C", "A. B? C", CommitReason::punctuation("?")}}},
        {"whitespace run kept",
         {{Op::partial, "Yes.  \nNext", "Yes.  \n", "Next", "Yes.  \nNext", dot},
          {Op::partial, "Ok!\u00A0\r\nOn", "Yes.  \nOk!\u00A0\r\n", "On", "Yes.  \nOk!\u00A0\r\nOn",
           CommitReason::punctuation("!")}}},
        {"partial replaces ghost",
         {{Op::partial, "one", "", "one", "one", std::nullopt},
          {Op::partial, "one two", "", "one two", "one two", std::nullopt}}},
        {"empty partial",
         {{Op::partial, "one", "", "one", "one", std::nullopt}, {Op::partial, "", "", "", "", std::nullopt}}},
        {"end of utterance with empty ghost",
         {{Op::eou, "", "", "", "", eou},
          {Op::partial, "hello", "", "hello", "hello", std::nullopt},
          {Op::eou, "", "hello", "", "hello", eou},
          {Op::eou, "", "hello", "", "hello", eou}}},
        {"text after an earlier commit",
         {{Op::partial, "hello", "", "hello", "hello", std::nullopt},
          {Op::eou, "", "hello", "", "hello", eou},
          {Op::partial, "there", "hello", "there", "hello there", std::nullopt},
          {Op::eou, "", "hello there", "", "hello there", eou},
          {Op::partial, "again. Next", "hello there again. ", "Next", "hello there again. Next", dot},
          {Op::partial, "more", "hello there again. ", "more", "hello there again. more", std::nullopt},
          {Op::manual, "", "hello there again. more", "", "hello there again. more", CommitReason::manualCommit()}}},
        {"reset",
         {{Op::partial, "a. b", "a. ", "b", "a. b", dot},
          {Op::reset, "", "", "", "", std::nullopt},
          {Op::partial, "c", "", "c", "c", std::nullopt}}},
        {"mark with a combining mark is another character",
         {{Op::partial, "Hi.\u0301 there", "", "Hi.\u0301 there", "Hi.\u0301 there", std::nullopt},
          {Op::partial, "A. B.\u0301 C", "A. ", "B.\u0301 C", "A. B.\u0301 C", dot}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With 60 seconds of debounce no timer fires during the test, so every update comes from a
        // step.
        const auto layer = PunctuationCommitLayer::make(60, kMarks, true);
        Updates updates(*layer);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = c.steps[i];
            std::optional<CommitLayerUpdate> returned;
            switch (step.op) {
                case Op::partial: returned = layer->processPartialText(step.text); break;
                case Op::eou: returned = layer->processEOU(); break;
                case Op::manual: returned = layer->manualCommit(); break;
                // Unlike the others, reset returns no update, so `returned` stays empty and only
                // the delivered one is compared.
                case Op::reset: layer->reset(); break;
            }
            // Every operation delivers exactly one update, even a reset or an end of utterance
            // with no ghost text. The assertion stops the test here, because back() on an empty
            // list would be undefined.
            ASSERT_EQ(updates.count(), i + 1);
            const CommitLayerUpdate delivered = updates.all().back();
            expectTexts(delivered, step.committed, step.ghost, step.total, step.reason);
            if (returned) {
                expectTexts(*returned, step.committed, step.ghost, step.total, step.reason);
                // Equal timestamps show that the caller and the callback get the same update, not
                // two built one after the other.
                EXPECT_EQ(returned->timestamp, delivered.timestamp);
            }
            EXPECT_EQ(layer->committedText(), step.committed);
            EXPECT_EQ(layer->ghostText(), step.ghost);
        }
    }
}

TEST(PunctuationCommitLayer, MarksMatchUnderCanonicalEquivalence) {
    // The same letter in its two Unicode spellings: one code point here, and below the letter e
    // followed by a combining acute accent. As bytes the strings differ.
    const std::string nfcE = "\u00E9";
    const std::string nfdE = "e\u0301";
    struct Case {
        std::string mark, text, committed, ghost;
    };
    // The mark is matched in either spelling, but the committed text keeps the spelling of the
    // input: a decomposed mark finds the composed letter in the text, which is then committed
    // unchanged.
    const std::vector<Case> cases{
        {nfdE, "caf" + nfcE + " ok", "caf" + nfcE + " ", "ok"},
        {nfcE, "caf" + nfdE + "  ok", "caf" + nfdE + "  ", "ok"},
        {nfcE, "caf" + nfdE, "caf" + nfdE + " ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto layer = PunctuationCommitLayer::make(60, {c.mark}, true);
        const CommitLayerUpdate update = layer->processPartialText(c.text);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        ASSERT_TRUE(update.lastCommitReason);
        // Reasons compare their marks canonically too, so the result equals both spellings
        // whichever one the layer was given.
        EXPECT_TRUE(*update.lastCommitReason == CommitReason::punctuation(nfcE));
        EXPECT_TRUE(*update.lastCommitReason == CommitReason::punctuation(nfdE));
    }
    EXPECT_FALSE(CommitReason::punctuation(".") == CommitReason::punctuation("?"));
    // Reasons of different kinds are unequal even though neither carries a mark from the text.
    EXPECT_FALSE(CommitReason::manualCommit() == CommitReason::endOfUtterance());
    EXPECT_TRUE(CommitReason::debounceTimeout() == CommitReason::debounceTimeout());
}

TEST(PunctuationCommitLayer, TheDebounceTimerCommitsOnlyThroughTheCallback) {
    struct Case {
        double debounce;
        bool commitOnTimeout;
        bool commits;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A negative debounce counts as zero and commits at once. NaN, infinity and 1e300 are accepted
    // but lead to no timeout commit, the same outcome as switching commitOnTimeout off.
    for (const Case& c : {Case{0.02, true, true}, Case{-5, true, true}, Case{0.01, false, false},
                          Case{nan, true, false}, Case{inf, true, false}, Case{1e300, true, false}}) {
        SCOPED_TRACE(std::to_string(c.debounce) + (c.commitOnTimeout ? " on" : " off"));
        const auto layer = PunctuationCommitLayer::make(c.debounce, kMarks, c.commitOnTimeout);
        Updates updates(*layer);
        // The returned update describes the state before any timeout, even with a debounce of
        // zero, so the later commit can be seen only through the callback.
        const CommitLayerUpdate partial = layer->processPartialText("hello");
        EXPECT_FALSE(partial.lastCommitReason);
        EXPECT_EQ(partial.ghostText, "hello");
        if (c.commits) {
            // The first update is the partial and the second the timeout. Asserting here keeps the
            // index below within the list.
            ASSERT_TRUE(updates.waitFor(2));
            expectTexts(updates.all()[1], "hello", "", "hello", CommitReason::debounceTimeout());
        } else {
            // The wait is ten times the 0.01 second debounce of the switched-off case, so a commit
            // made in spite of the switch would show up.
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(updates.count(), 1u);
            EXPECT_EQ(layer->ghostText(), "hello");
        }
    }
    EXPECT_EQ(PunctuationCommitLayer::make(-5, kMarks, true)->debounceTimeout(), 0.0);
}

TEST(PunctuationCommitLayer, ANewerPartialCancelsThePendingTimer) {
    // The debounce is long enough for both partials to be processed well before the first timer
    // could fire.
    const auto layer = PunctuationCommitLayer::make(0.3, kMarks, true);
    Updates updates(*layer);
    layer->processPartialText("one");
    layer->processPartialText("one two");
    ASSERT_TRUE(updates.waitFor(3));
    // This outlasts the 0.3 second debounce, so a first timer that was still alive would have
    // added a fourth update by now.
    std::this_thread::sleep_for(400ms);
    const auto all = updates.all();
    ASSERT_EQ(all.size(), 3u);
    // The commit holds "one two" once: the second partial replaced the ghost text and was not
    // appended to it.
    expectTexts(all[2], "one two", "", "one two", CommitReason::debounceTimeout());
}

TEST(PunctuationCommitLayer, ATimeoutWithAnEmptyGhostCallsNothing) {
    const auto layer = PunctuationCommitLayer::make(0.01, kMarks, true);
    Updates updates(*layer);
    layer->processPartialText("");
    std::this_thread::sleep_for(100ms);
    // The single update is that of the empty partial itself. The timeout finds no ghost text and
    // stays silent, whereas an end of utterance in the same state does deliver an update.
    EXPECT_EQ(updates.count(), 1u);
}

TEST(PunctuationCommitLayer, ALateTimerLosesToANewerOperationByGeneration) {
    const auto layer = PunctuationCommitLayer::make(60, kMarks, true);
    Updates updates(*layer);
    layer->processPartialText("a");
    // This is the number the timer for "a" was armed with; the next partial moves the counter on
    // and makes it stale.
    const std::uint64_t first = Access::generation(*layer);
    layer->processPartialText("b");
    // The first timer woke past its cancellation checks: its generation is stale.
    Access::expire(*layer, first);
    EXPECT_EQ(updates.count(), 2u);
    EXPECT_EQ(layer->ghostText(), "b");
    // With the current generation the same call does commit, so the silence above was due to the
    // stale number alone.
    Access::expire(*layer, Access::generation(*layer));
    ASSERT_EQ(updates.count(), 3u);
    expectTexts(updates.all()[2], "b", "", "b", CommitReason::debounceTimeout());

    // An end of utterance invalidates too; the generation wraps at 2^64.
    Access::setGeneration(*layer, std::numeric_limits<std::uint64_t>::max());
    layer->processPartialText("c");
    const std::uint64_t armed = Access::generation(*layer);
    // The counter started at 2^64 - 1 and the partial moved it two steps, through 0 to 1. The
    // wrapped value is an ordinary generation that can be armed and made stale.
    EXPECT_EQ(armed, 1u);
    layer->processEOU();
    Access::expire(*layer, armed);
    // Three updates from before, one for "c" and one for the end of utterance make five; the
    // expiry with the old number adds none.
    EXPECT_EQ(updates.count(), 5u);
    EXPECT_EQ(layer->committedText(), "b c");
}

TEST(PunctuationCommitLayer, AReleasedLayerIsNeverTouchedByItsTimer) {
    // The callback shares ownership of the counter, so a call arriving after the layer is gone
    // would still have a valid object to count in.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto layer = PunctuationCommitLayer::make(0.05, kMarks, true);
    layer->setUpdateCallback([calls](const CommitLayerUpdate&) { ++*calls; });
    layer->processPartialText("pending");
    // This resets the owning pointer and not the layer's text, so the layer is released while its
    // 50 ms timer is still pending.
    layer.reset();
    std::this_thread::sleep_for(200ms);
    // The one call is the partial's own update. The 200 ms wait is four times the debounce, time
    // enough for a wrong second call.
    EXPECT_EQ(calls->load(), 1);
}

TEST(PunctuationCommitLayer, AReentrantCallbackGetsItsUpdateAfterTheOuterOne) {
    const auto layer = PunctuationCommitLayer::make(60, kMarks, true);
    std::vector<CommitLayerUpdate> delivered;
    std::optional<CommitLayerUpdate> inner;
    std::size_t deliveredWhenInnerReturned = 0;
    layer->setUpdateCallback([&](const CommitLayerUpdate& update) {
        delivered.push_back(update);
        // The guard is set only once processEOU has returned. It suffices because the nested
        // update is queued: if it were delivered inside that call, `inner` would still be empty
        // and the callback would recurse.
        if (!inner) {
            inner = layer->processEOU();
            deliveredWhenInnerReturned = delivered.size();
        }
    });
    const CommitLayerUpdate outer = layer->processPartialText("hello");
    // The caller gets the result of its own operation, although the nested end of utterance has
    // already committed "hello" by then.
    EXPECT_EQ(outer.ghostText, "hello");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->committedText, "hello");
    // The nested call returned its update with only the outer one delivered, so its return value
    // can run ahead of the callback.
    EXPECT_EQ(deliveredWhenInnerReturned, 1u);
    // Both updates are in before processPartialText returns: the outer call also delivers what was
    // queued while its callback ran.
    ASSERT_EQ(delivered.size(), 2u);
    expectTexts(delivered[0], "", "hello", "hello", std::nullopt);
    expectTexts(delivered[1], "hello", "", "hello", CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayer, ConcurrentCallersSeeUpdatesInOperationOrder) {
    const auto layer = PunctuationCommitLayer::make(60, kMarks, true);
    Updates updates(*layer);
    constexpr int kThreads = 8;
    constexpr int kCommits = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCommits; ++i) {
                const std::string word = "w" + std::to_string(t) + "_" + std::to_string(i);
                // Even rounds commit by the mark in one update; odd rounds take two, a partial and
                // a manual commit. Another thread may replace or commit the ghost text between
                // those two, so the test does not expect every odd word to be committed.
                if (i % 2 == 0) {
                    layer->processPartialText(word + ".");
                } else {
                    layer->processPartialText(word);
                    layer->manualCommit();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto all = updates.all();
    // 8 threads with 40 rounds each, 20 of them with a second update, give 8 * 60 = 480. The count
    // is exact because a manual commit delivers an update even when another thread has already
    // emptied the ghost text.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * (kCommits + kCommits / 2)));
    for (std::size_t i = 1; i < all.size(); ++i) {
        // Committed text only grows here, so each update must begin with the text of the one
        // before. An update delivered out of operation order would be shorter than its predecessor
        // and fail.
        ASSERT_EQ(all[i].committedText.compare(0, all[i - 1].committedText.size(), all[i - 1].committedText), 0)
            << "update " << i << " does not extend the one before";
    }
    // The last update delivered must also be that of the last operation, so it matches the layer's
    // final state.
    EXPECT_EQ(all.back().committedText, layer->committedText());
}

}  // namespace
}  // namespace ostrelline
