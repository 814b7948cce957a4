/*
 * Checks how observed corrections turn into learned rules and how later feedback raises, lowers or
 * disables them. Observations are only counted as entries; recompileRules() then weighs the
 * entries for each original text and builds at most one learned rule from them, so a test must
 * call it before it looks for new rules. Accepted repairs and corrections against a repair change
 * the rules directly, and a later recompile has to keep what they changed. The last tests fix the
 * order of the rules, both in the stored list and in the filtered list for an application.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CorrectionTestSupport.hpp"
#include "VelmoraCore/Corrections/CorrectionModels.hpp"

namespace velmora {
namespace {

using testing::at;
using testing::emptyTable;
using testing::makeRule;

// Only counts; callers run recompileRules() themselves. A count of 0 records nothing, which the
// scope cases use to leave out a source.
void observe(CorrectionTable& table, const std::string& original, const std::string& corrected,
             int times, std::optional<std::string> bundle = std::nullopt) {
    for (int i = 0; i < times; ++i) table.recordObservation(original, corrected, bundle);
}

// An entry is keyed by original, corrected text and bundle together, compared exactly, so another
// bundle or a capital opens a new entry. New entries go to the end, which makes the indexes below
// predictable.
TEST(CorrectionLearning, RecordObservationCountsExactTriples) {
    auto table = emptyTable();
    table.recordObservations({{"teh", "the", std::nullopt},
                              {"teh", "the", std::nullopt},
                              {"teh", "the", "com.app"},
                              {"teh", "The", std::nullopt}});
    ASSERT_EQ(table.entries.size(), 3u);
    EXPECT_EQ(table.entries[0].count, 2);
    EXPECT_EQ(table.entries[1].bundleIdentifier, std::optional<std::string>("com.app"));
    EXPECT_EQ(table.entries[2].corrected, "The");
    EXPECT_TRUE(table.containsLegacyLearningData());
    EXPECT_FALSE(emptyTable().containsLegacyLearningData());
}

// One sighting could be a slip, so a rule needs at least two. The recompile after the first
// observation has to yield nothing, and the one after the second a global rule whose score starts
// at its evidence count.
TEST(CorrectionLearning, SecondObservationMakesARule) {
    auto table = emptyTable();
    observe(table, "teh", "the", 1);
    table.recompileRules();
    EXPECT_TRUE(table.rules.empty());

    observe(table, "teh", "the", 1);
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), 1u);
    const auto& rule = table.rules[0];
    EXPECT_EQ(rule.match, "teh");
    EXPECT_EQ(rule.replacement, "the");
    EXPECT_EQ(rule.evidenceCount, 2);
    EXPECT_EQ(rule.score, 2);
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_EQ(rule.kind, RuleKind::wordBoundary);
    EXPECT_EQ(rule.source, CorrectionRuleSource::learned);
    EXPECT_TRUE(rule.scope.isGlobal());
}

struct ThresholdCase {
    const char* name;
    std::vector<std::pair<std::string, int>> counts;  // corrected text, observations of 'teh'
    // Empty means that no rule at all may come out, not even a disabled one.
    std::optional<std::string> winner;
};

class RecompileThresholds : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(RecompileThresholds, ChooseWinnerOrNothing) {
    auto table = emptyTable();
    for (const auto& [corrected, count] : GetParam().counts) observe(table, "teh", corrected, count);
    table.recompileRules();
    if (GetParam().winner) {
        ASSERT_EQ(table.rules.size(), 1u);
        EXPECT_EQ(table.rules[0].replacement, *GetParam().winner);
    } else {
        EXPECT_TRUE(table.rules.empty());
    }
}

// A winner needs at least 60 percent of the observations for its original. 3 of 5 is exactly 60
// percent and passes, so the bound is inclusive. 2 of 4 against two rivals with one each is the
// clear leader but has only half, so nothing is learned. "The" and "the" are separate candidates
// and split the votes 2 to 2.
INSTANTIATE_TEST_SUITE_P(
    Examples, RecompileThresholds,
    ::testing::Values(ThresholdCase{"ShareOfExactlySixtyPercent", {{"ten", 2}, {"the", 3}}, "the"},
                      ThresholdCase{"EqualCountsAreNotStrictlyGreater", {{"the", 2}, {"ten", 2}}, std::nullopt},
                      ThresholdCase{"ShareOfHalf", {{"the", 2}, {"ten", 1}, {"tea", 1}}, std::nullopt},
                      ThresholdCase{"SpellingsThatDifferInCapitalsCompete", {{"The", 2}, {"the", 2}}, std::nullopt},
                      ThresholdCase{"SingleCandidate", {{"the", 5}}, "the"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScopeCase {
    const char* name;
    int fromApp;
    int fromOther;
    int withoutBundle;
    bool scopedToApp;
};

class RecompileScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(RecompileScope, FollowsTheApplicationShare) {
    const auto& example = GetParam();
    auto table = emptyTable();
    observe(table, "teh", "the", example.fromApp, "com.app");
    // Bundles have entries of their own, but their counts go into one rule for the match, so a
    // single rule is expected however the sightings are spread.
    observe(table, "teh", "the", example.fromOther, "com.other");
    observe(table, "teh", "the", example.withoutBundle);
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), 1u);
    if (example.scopedToApp) {
        EXPECT_EQ(table.rules[0].scope, RuleScope::bundleID("com.app"));
    } else {
        EXPECT_EQ(table.rules[0].scope, RuleScope::global());
    }
}

// A rule is bound to an application only when that application supplies enough of the evidence: 6
// of 7, about 86 percent, is enough, but 5 of 6, about 83 percent, is not. Observations without a
// bundle count in the total, so 6 of 8 is 75 percent and stays global, though no other application
// is named.
INSTANTIATE_TEST_SUITE_P(Examples, RecompileScope,
                         ::testing::Values(ScopeCase{"SixOfSeven", 6, 1, 0, true},
                                           ScopeCase{"FiveOfSix", 5, 1, 0, false},
                                           ScopeCase{"AllFromOneApp", 2, 0, 0, true},
                                           ScopeCase{"UnknownBundlesPullTowardGlobal", 6, 0, 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The user's rule wins over learning no matter how strong the evidence: ten observations of "the"
// neither change "ten" nor add a second rule for "teh".
TEST(CorrectionLearning, ExplicitRuleBlocksLearning) {
    auto table = CorrectionTable(
        {}, {makeRule({.match = "teh", .replacement = "ten", .source = CorrectionRuleSource::explicit_})}, {});
    observe(table, "teh", "the", 10);
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), 1u);
    EXPECT_EQ(table.rules[0].replacement, "ten");
    EXPECT_TRUE(table.rules[0].isExplicit());
}

// A recompile must recognise a rule it made earlier and carry over its id and counters. Rebuilding
// from entries alone would lose feedback and leave ids held by callers, such as those of applied
// repairs, pointing at nothing.
TEST(CorrectionLearning, RecompilingKeepsIdentityAndCounters) {
    auto table = emptyTable();
    observe(table, "teh", "the", 2);
    observe(table, "recieve", "receive", 3);
    table.recompileRules();
    // Moves one rule away from what its entries alone would give, so a recompile that starts the
    // counters afresh is noticed.
    table.recordAcceptedApplications({table.rules[0].id});
    const auto before = table.rules;
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(table.rules[i].id, before[i].id);
        EXPECT_EQ(table.rules[i].score, before[i].score);
        EXPECT_EQ(table.rules[i].successCount, before[i].successCount);
        EXPECT_EQ(table.rules[i].correctedCount, before[i].correctedCount);
    }
}

// After five more observations "ten" has 5 of 7, about 71 percent, and takes over. Score and
// feedback belonged to the old replacement, so the new one gets a fresh id and starts at its own
// evidence of 5.
TEST(CorrectionLearning, ChangedWinnerComesBackAsANewRule) {
    auto table = emptyTable();
    observe(table, "teh", "the", 2);
    table.recompileRules();
    const auto firstID = table.rules.at(0).id;
    observe(table, "teh", "ten", 5);
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), 1u);
    EXPECT_EQ(table.rules[0].replacement, "ten");
    EXPECT_NE(table.rules[0].id, firstID);
    EXPECT_EQ(table.rules[0].score, 5);
}

TEST(CorrectionLearning, DisabledRuleStaysDisabledUntilItsScoreRecovers) {
    auto table = emptyTable();
    observe(table, "teh", "the", 2);
    table.recompileRules();
    const AppliedRepair repair{table.rules[0].id, "teh", "the"};
    // The original here is the text the repair had put in: the user changed "the" again, which
    // counts against the rule that produced it.
    const std::vector<CorrectionObservation> rewrote{{"the", "ten", std::nullopt}};
    table.recordCorrectionAgainstApplications({repair}, rewrote);  // 2 - 3 = -1
    EXPECT_EQ(table.rules[0].score, -1);
    EXPECT_FALSE(table.rules[0].isEnabled);
    EXPECT_EQ(table.rules[0].correctedCount, 1);

    // The entries still show two observations, enough for a new rule, but recompiling must not use
    // them to restore the score or switch the rule back on.
    table.recompileRules();
    EXPECT_FALSE(table.rules[0].isEnabled);
    EXPECT_EQ(table.rules[0].score, -1);

    // An accepted repair adds 1, and -1 + 1 = 0 is enough to enable the rule again, so only a
    // score below zero keeps it off.
    table.recordAcceptedApplications({table.rules[0].id});
    EXPECT_EQ(table.rules[0].score, 0);
    EXPECT_TRUE(table.rules[0].isEnabled);
    EXPECT_EQ(table.rules[0].successCount, 1);
}

// For an explicit rule, feedback is counted but changes neither score nor enabled state, so a rule
// the user switched off stays off. An id that is not in the table is ignored.
TEST(CorrectionLearning, FeedbackOnExplicitAndUnknownRules) {
    auto rule = makeRule({.match = "teh", .replacement = "the", .source = CorrectionRuleSource::explicit_,
                          .score = 1, .isEnabled = false});
    auto table = CorrectionTable({}, {rule}, {});
    table.recordAcceptedApplications({platform::UUID::random()});
    EXPECT_EQ(table.rules[0], rule);

    // The same id twice means two applications, so both are counted.
    table.recordAcceptedApplications({rule.id, rule.id});
    EXPECT_EQ(table.rules[0].successCount, 2);
    EXPECT_EQ(table.rules[0].score, 1);
    EXPECT_FALSE(table.rules[0].isEnabled);
    EXPECT_GT(table.rules[0].lastUpdated, rule.lastUpdated);

    // The repair inserted "The" and the observation starts from "the"; they meet because both are
    // normalised before they are compared.
    table.recordCorrectionAgainstApplications({{rule.id, "teh", "The"}}, {{"the", "thee", std::nullopt}});
    EXPECT_EQ(table.rules[0].correctedCount, 1);
    EXPECT_EQ(table.rules[0].score, 1);
}

// The observed original must equal the inserted text once case is folded; containing it is not
// enough. "their own" therefore costs nothing, while "their" takes off 3, from 5 to 2. An empty
// list of observations leaves the rule alone as well.
TEST(CorrectionLearning, CorrectionAgainstNeedsTheWholeNormalisedReplacement) {
    auto rule = makeRule({.match = "there", .replacement = "Their", .score = 5});
    auto table = CorrectionTable({}, {rule}, {});
    const std::vector<AppliedRepair> repairs{{rule.id, "there", "Their"}};
    table.recordCorrectionAgainstApplications(repairs, {});
    EXPECT_EQ(table.rules[0].score, 5);
    table.recordCorrectionAgainstApplications(repairs, {{"their own", "they're own", std::nullopt}});
    EXPECT_EQ(table.rules[0].score, 5);
    table.recordCorrectionAgainstApplications(repairs, {{"their", "they're", std::nullopt}});
    EXPECT_EQ(table.rules[0].score, 2);
    EXPECT_EQ(table.rules[0].correctedCount, 1);
}

// Counters stop at the int64 maximum, since signed overflow is undefined in C++ and a wrapped
// negative score would disable the rule.
TEST(CorrectionLearning, CountersSaturate) {
    auto rule = makeRule({.match = "a", .replacement = "b", .score = std::numeric_limits<std::int64_t>::max()});
    rule.successCount = std::numeric_limits<std::int64_t>::max();
    auto table = CorrectionTable({}, {rule}, {});
    table.recordAcceptedApplications({rule.id});
    EXPECT_EQ(table.rules[0].score, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(table.rules[0].successCount, std::numeric_limits<std::int64_t>::max());

    // Two full entries for the same correction in different bundles test the sum made during
    // recompiling as well as the single increment.
    auto counted = CorrectionTable(
        {CorrectionEntry("teh", "the", std::nullopt, std::numeric_limits<std::int64_t>::max(), at(0)),
         CorrectionEntry("teh", "the", "com.app", std::numeric_limits<std::int64_t>::max(), at(0))},
        {}, {});
    counted.recordObservation("teh", "the", std::nullopt);
    EXPECT_EQ(counted.entries[0].count, std::numeric_limits<std::int64_t>::max());
    counted.recompileRules();
    ASSERT_EQ(counted.rules.size(), 1u);
    EXPECT_EQ(counted.rules[0].evidenceCount, std::numeric_limits<std::int64_t>::max());
}

// A loaded table can hold two learned rules with the same match and replacement. Recompiling
// leaves one and takes id and score from the first, so the score is 7 and not the 2 that the new
// observations would give.
TEST(CorrectionLearning, DuplicateLearnedRulesFromADocumentDoNotBreakRecompilation) {
    auto first = makeRule({.match = "teh", .replacement = "the", .score = 7});
    auto second = makeRule({.match = "teh", .replacement = "the", .score = 1});
    auto table = CorrectionTable({}, {first, second}, {});
    observe(table, "teh", "the", 2);
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), 1u);
    EXPECT_EQ(table.rules[0].id, first.id);
    EXPECT_EQ(table.rules[0].score, 7);
}

// The list is sorted by source, then score, then match length. The explicit rule leads with a
// score of 1 against 4 for "c", and the longer phrase precedes "a" at equal scores of 2.
TEST(CorrectionLearning, ListOrderAfterRecompilation) {
    auto table = CorrectionTable(
        {}, {makeRule({.match = "zz", .replacement = "y", .source = CorrectionRuleSource::explicit_,
                       .score = 1, .isEnabled = false})},
        {});
    observe(table, "a", "b", 2);
    observe(table, "long phrase", "x", 2);
    observe(table, "c", "d", 4);
    table.recompileRules();
    ASSERT_EQ(table.rules.size(), 4u);
    EXPECT_EQ(table.rules[0].match, "zz");           // explicit first, even disabled
    EXPECT_EQ(table.rules[1].match, "c");            // higher score
    EXPECT_EQ(table.rules[2].match, "long phrase");  // same score, longer match
    EXPECT_EQ(table.rules[3].match, "a");
}

// Disabled rules and rules scoped to another application are filtered out; without a bundle only
// global rules remain. Explicit rules come first, then rules scoped to the application, then
// global ones. Scope outranks length: "ab" stands before the much longer "learned global long",
// and the single letter "e" leads because it is explicit.
TEST(CorrectionLearning, ActiveRulesOrder) {
    using S = CorrectionRuleSource;
    auto table = CorrectionTable(
        {},
        {makeRule({.match = "learned global long", .replacement = "x"}),
         makeRule({.match = "ab", .replacement = "x", .scope = RuleScope::bundleID("com.app")}),
         makeRule({.match = "e", .replacement = "x", .source = S::explicit_}),
         makeRule({.match = "disabled", .replacement = "x", .isEnabled = false}),
         makeRule({.match = "other app", .replacement = "x", .scope = RuleScope::bundleID("com.other")})},
        {});
    auto matches = [](const std::vector<CorrectionRule>& rules) {
        std::vector<std::string> out;
        for (const auto& rule : rules) out.push_back(rule.match);
        return out;
    };
    EXPECT_EQ(matches(table.activeRules(std::nullopt)),
              (std::vector<std::string>{"e", "learned global long"}));
    EXPECT_EQ(matches(table.activeRules("com.app")),
              (std::vector<std::string>{"e", "ab", "learned global long"}));
}

}  // namespace
}  // namespace velmora
