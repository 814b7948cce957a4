/*
 * Checks how an accessibility insertion picks its target, which calls it makes, and when it
 * believes the text has arrived. The target tests work on bare lists of role, selection and
 * replaceable flag. The Confirmation table hands the verification a snapshot from before the
 * write, the text, and a snapshot from after it. The Insertion table runs the whole sequence
 * against a scripted host: observe, write, then observe again with waits in between until the text
 * is confirmed or the limit is reached. Calls are logged as strings, so a changed order fails as
 * surely as a changed result.
 */
#include <gtest/gtest.h>

#include <deque>

#include "VelmoraCore/Insertion/AccessibilitySelectionInsertion.hpp"

namespace velmora {
namespace {

using Snapshot = AccessibilitySelectionSnapshot;
using Outcome = AccessibilitySelectionInsertion::Outcome;

// The defaults describe a usable target with a bare caret at 10, so a test spells out just the
// property it wants to spoil. Passing {} as the range means no readable selection.
AccessibilitySelectionTarget textArea(std::optional<NSRange> range = NSRange{10, 0}, bool canReplace = true) {
    return {"AXTextArea", range, canReplace};
}

TEST(AccessibilityTargets, OnlyTheFirstTextInputTargetIsConsidered) {
    using T = AccessibilitySelectionTarget;
    // The text area at index 1 has no range and cannot be replaced. The answer is no target rather
    // than 2, so a usable field further on never stands in for the first text input.
    EXPECT_EQ(AccessibilitySelectionInsertion({T{"AXButton", NSRange{0, 0}, true}, textArea({}, false),
                                               T{"AXTextField", NSRange{0, 0}, true}})
                  .targetIndex(),
              std::nullopt);
    // The entries without a text role are passed over although their ranges are valid and
    // replaceable. The result is 2 because the index counts positions in the full list, not among
    // text inputs.
    EXPECT_EQ(AccessibilitySelectionInsertion({T{std::nullopt, NSRange{0, 0}, true}, T{"AXButton", NSRange{0, 0}, true},
                                               T{"AXSearchField", NSRange{4, 2}, true}})
                  .targetIndex(),
              std::optional<std::int64_t>(2));
    // Role names are matched with their exact letter case.
    EXPECT_EQ(AccessibilitySelectionInsertion({T{"axtextarea", NSRange{0, 0}, true}}).targetIndex(), std::nullopt);
    EXPECT_EQ(AccessibilitySelectionInsertion({}).targetIndex(), std::nullopt);
}

TEST(AccessibilityTargets, UnusableSelectionsGiveNoTarget) {
    // The last range starts one below NSNotFound with length 2, so its end would lie past
    // NSNotFound. It is refused just like a missing or negative one.
    for (std::optional<NSRange> range :
         {std::optional<NSRange>{}, std::optional<NSRange>{NSRange{NSNotFound, 0}},
          std::optional<NSRange>{NSRange{-1, 0}}, std::optional<NSRange>{NSRange{0, -1}},
          std::optional<NSRange>{NSRange{NSNotFound - 1, 2}}}) {
        const AccessibilitySelectionInsertion insertion({textArea(range)});
        EXPECT_EQ(insertion.targetIndex(), std::nullopt);
        // All three callbacks bump the same counter, so zero at the end shows that unavailable is
        // decided before anything is written, observed or waited for.
        int calls = 0;
        EXPECT_EQ(insertion.insert(
                      "hi", [&](std::int64_t, const std::string&) { return ++calls, true; },
                      [&](std::int64_t) { return ++calls, std::optional<Snapshot>{}; }, [&] { ++calls; }, 3),
                  Outcome::unavailable);
        EXPECT_EQ(calls, 0);
    }
}

struct ConfirmCase {
    const char* name;
    Snapshot before;
    std::string replacement;
    Snapshot after;
    bool confirms;
};

class Confirmation : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(Confirmation, ComparesWithTheExpectation) {
    const auto& example = GetParam();
    // Two expectations come from the before snapshot. The caret should stand at the old location
    // plus the text's UTF-16 length (10 + 5 = 15), and the count should be the old count minus the
    // selected length plus the text's length (40 - 3 + 2 = 39).
    const AccessibilityInsertionVerification verification(example.before, example.replacement);
    EXPECT_EQ(verification.confirms(example.after), example.confirms);
}

// A match of either expectation is enough. Failing that, a range and a count that both differ from
// before also confirm, as with 11 and 41, where 15 and 45 were expected. A range that is
// NSNotFound or overflows counts as unreadable, not as changed, so beside it the count must match
// exactly: 41 fails and 45 passes. An expected caret that would overflow confirms nothing.
INSTANTIATE_TEST_SUITE_P(
    Examples, Confirmation,
    ::testing::Values(
        ConfirmCase{"CaretMovedPastTheText", {NSRange{10, 0}, 40}, "hello", {NSRange{15, 0}, std::nullopt}, true},
        ConfirmCase{"CaretMovedElsewhere", {NSRange{10, 0}, std::nullopt}, "hello", {NSRange{12, 0}, std::nullopt}, false},
        ConfirmCase{"CountGrewWithSelectionUnchanged", {NSRange{10, 0}, 40}, "hello", {NSRange{10, 0}, 45}, true},
        ConfirmCase{"CountGrewByTheWrongAmount", {NSRange{10, 0}, 40}, "hello", {NSRange{10, 0}, 44}, false},
        ConfirmCase{"ReplacedSelectionShrinksTheCount", {NSRange{10, 3}, 40}, "hi", {NSRange{10, 3}, 39}, true},
        ConfirmCase{"UTF16LengthOfTheText", {NSRange{0, 0}, 0}, "a\U0001F600", {NSRange{0, 0}, 3}, true},
        ConfirmCase{"NothingObserved", {NSRange{10, 0}, 40}, "hello", {std::nullopt, std::nullopt}, false},
        ConfirmCase{"NothingChanged", {NSRange{10, 0}, 40}, "hello", {NSRange{10, 0}, 40}, false},
        ConfirmCase{"BothChangedUnexpectedly", {NSRange{10, 0}, 40}, "hello", {NSRange{11, 0}, 41}, true},
        ConfirmCase{"NoBeforeRangeAnyRangeIsAChange", {std::nullopt, 40}, "hello", {NSRange{3, 0}, 41}, true},
        ConfirmCase{"NotFoundRangeIsUnreadable", {NSRange{10, 0}, 40}, "hello", {NSRange{NSNotFound, 5}, 41}, false},
        ConfirmCase{"OverflowingRangeIsUnreadable", {NSRange{10, 0}, 40}, "hello",
                    {NSRange{NSNotFound - 1, 7}, 45}, true},
        ConfirmCase{"OverflowingExpectationDoesNotConfirm", {NSRange{NSNotFound - 2, 0}, std::nullopt}, "hello",
                    {NSRange{2, 0}, std::nullopt}, false}),
    [](const auto& info) { return std::string(info.param.name); });

/// Records every call and answers observations from a script.
class ScriptedHost : public AccessibilityInsertionHost {
public:
    // Taken from the front, one per observe call, beginning with the observation made before the
    // write. An empty entry scripts an unreadable moment.
    std::deque<std::optional<Snapshot>> observations;
    bool acceptsWrite = true;
    std::vector<std::string> calls;

    bool replaceSelectedText(std::int64_t index, const std::string& text) override {
        calls.push_back("write " + std::to_string(index) + " " + text);
        return acceptsWrite;
    }
    std::optional<Snapshot> observe(std::int64_t index) override {
        calls.push_back("observe " + std::to_string(index));
        // A script that has run out answers like an unreadable target, so extra observations show
        // up in the call log instead of crashing the test.
        if (observations.empty()) return std::nullopt;
        auto next = observations.front();
        observations.pop_front();
        return next;
    }
    void wait() override { calls.push_back("wait"); }
};

struct InsertCase {
    const char* name;
    std::vector<std::optional<Snapshot>> observations;
    bool acceptsWrite;
    // Limits the observations after the write. The one before it is not counted, so a limit of 1
    // still logs two observe calls.
    std::int64_t maxObservations;
    Outcome outcome;
    std::vector<std::string> calls;
};

class Insertion : public ::testing::TestWithParam<InsertCase> {};

TEST_P(Insertion, ObservesWritesAndWaits) {
    const auto& example = GetParam();
    ScriptedHost host;
    host.observations.assign(example.observations.begin(), example.observations.end());
    host.acceptsWrite = example.acceptsWrite;
    // The button in front puts the text area at index 1, so the logged calls prove that the chosen
    // index is what reaches the host.
    const AccessibilitySelectionInsertion insertion(
        {AccessibilitySelectionTarget{"AXButton", std::nullopt, false}, textArea(NSRange{10, 0})});
    EXPECT_EQ(insertion.insert("hello", host, example.maxObservations), example.outcome);
    EXPECT_EQ(host.calls, example.calls);
}

const Snapshot before{NSRange{10, 0}, 40};
const Snapshot unchanged{NSRange{10, 0}, 40};
const Snapshot confirmed{NSRange{15, 0}, 45};

// Waits fall between observations and not after the last one: a limit of 3 gives three
// observations and two waits. An unreadable observation after the write does not end the polling,
// while a rejected write ends the run without another look.
INSTANTIATE_TEST_SUITE_P(
    Examples, Insertion,
    ::testing::Values(
        InsertCase{"ConfirmedAtOnce", {before, confirmed}, true, 3, Outcome::inserted,
                   {"observe 1", "write 1 hello", "observe 1"}},
        InsertCase{"Rejected", {before}, false, 3, Outcome::rejected, {"observe 1", "write 1 hello"}},
        InsertCase{"ConfirmedAfterWaiting", {before, unchanged, std::nullopt, confirmed}, true, 5,
                   Outcome::inserted,
                   {"observe 1", "write 1 hello", "observe 1", "wait", "observe 1", "wait", "observe 1"}},
        InsertCase{"NeverConfirmed", {before, unchanged, unchanged, unchanged}, true, 3, Outcome::unconfirmed,
                   {"observe 1", "write 1 hello", "observe 1", "wait", "observe 1", "wait", "observe 1"}},
        InsertCase{"OneObservation", {before, unchanged}, true, 1, Outcome::unconfirmed,
                   {"observe 1", "write 1 hello", "observe 1"}},
        InsertCase{"ZeroObservationsStillObserveOnce", {before, unchanged}, true, 0, Outcome::unconfirmed,
                   {"observe 1", "write 1 hello", "observe 1"}},
        // Unreadable before the write: the planned range stands in, with no
        // count, so the caret test alone can confirm.
        InsertCase{"UnreadableBeforeUsesThePlannedRange", {std::nullopt, Snapshot{NSRange{15, 0}, 99}}, true, 1,
                   Outcome::inserted, {"observe 1", "write 1 hello", "observe 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Insertion, CallbacksReceiveTheTargetAndText) {
    const AccessibilitySelectionInsertion insertion({textArea(NSRange{0, 0})});
    std::vector<std::string> calls;
    const auto outcome = insertion.insert(
        "hey",
        [&](std::int64_t index, const std::string& text) {
            calls.push_back("write " + std::to_string(index) + " " + text);
            return true;
        },
        [&](std::int64_t index) {
            calls.push_back("observe " + std::to_string(index));
            // This call has already been logged, so size 1 means the observation before the write.
            // Later ones show the caret and the count at 3, the length of the text, which confirms
            // at once and leaves the wait callback unused.
            return std::optional<Snapshot>(calls.size() == 1 ? Snapshot{NSRange{0, 0}, 0} : Snapshot{NSRange{3, 0}, 3});
        },
        [&] { calls.push_back("wait"); }, 2);
    EXPECT_EQ(outcome, Outcome::inserted);
    EXPECT_EQ(calls, (std::vector<std::string>{"observe 0", "write 0 hey", "observe 0"}));
}

}  // namespace
}  // namespace velmora
