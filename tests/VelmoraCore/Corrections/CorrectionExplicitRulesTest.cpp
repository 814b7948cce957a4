/*
 * Checks how rules written or confirmed by the user enter, change and leave a correction table,
 * and how two tables merge for sync. Adding, editing and removing work on the table in place and
 * keep its tombstones, the dated records of deleted matches, in step with its rules. The merge
 * then weighs those dates against the rules' own, so a deletion on one side can beat a rule on the
 * other. Observation entries and learned rules take part in local edits but are left out of a
 * merge.
 */
#include <gtest/gtest.h>

#include "CorrectionTestSupport.hpp"
#include "VelmoraCore/Corrections/CorrectionModels.hpp"

namespace velmora {
namespace {

using testing::at;
using testing::emptyTable;
using testing::makeRule;
using S = CorrectionRuleSource;

// The match is lowercased, trimmed and its inner spaces collapsed, so "  Teh   Cat " meets the
// existing "teh cat". The replacement is only trimmed and keeps its capitals, since it is the text
// to insert. The old rule for the match gives way to the new one, which is why the count stays at
// 2, and the new rule goes to the front.
TEST(ExplicitRules, AddNormalisesTheMatchAndTrimsTheReplacement) {
    auto table = CorrectionTable({}, {makeRule({.match = "teh cat", .replacement = "ten cat"}),
                                      makeRule({.match = "other", .replacement = "x"})},
                                 {{"teh cat", at(5)}, {"zeta", at(1)}});
    // Taken before the call, because the rule is stamped with the current time and can only be
    // tested against a lower bound.
    const Date before = std::chrono::system_clock::now();
    ASSERT_TRUE(table.addExplicitRule("  Teh   Cat ", "The cat  "));
    ASSERT_EQ(table.rules.size(), 2u);
    const auto& rule = table.rules[0];
    EXPECT_EQ(rule.match, "teh cat");
    EXPECT_EQ(rule.replacement, "The cat");
    EXPECT_EQ(rule.evidenceCount, 1);
    EXPECT_EQ(rule.score, 1);
    EXPECT_TRUE(rule.isExplicit());
    EXPECT_TRUE(rule.isEnabled);
    EXPECT_EQ(rule.kind, RuleKind::wordBoundary);
    EXPECT_TRUE(rule.scope.isGlobal());
    EXPECT_GE(rule.lastUpdated, before);
    EXPECT_EQ(table.rules[1].match, "other");
    // Adding a rule withdraws the tombstone for its match, which would otherwise delete the rule
    // in a later merge if its date were not older. Tombstones for other matches stay.
    EXPECT_EQ(table.tombstones, (std::vector<CorrectionTombstone>{{"zeta", at(1)}}));
}

// Text that is empty after trimming, tabs and newlines included, is refused. The whole table is
// compared, so a refused call may not touch the tombstones either.
TEST(ExplicitRules, AddRefusesEmptyText) {
    auto table = CorrectionTable({}, {makeRule({.match = "a", .replacement = "b"})}, {{"x", at(1)}});
    const auto original = table;
    EXPECT_FALSE(table.addExplicitRule("   ", "x"));
    EXPECT_FALSE(table.addExplicitRule("teh", " \n\t "));
    EXPECT_EQ(table, original);
}

TEST(ExplicitRules, AddingTheSameMatchTwiceEditsTheRule) {
    auto table = emptyTable();
    ASSERT_TRUE(table.addExplicitRule("teh", "the"));
    // A copy, not a reference, so the id from before the edit is still there to compare.
    const auto first = table.rules.at(0);
    const Date between = std::chrono::system_clock::now();
    // "Teh" normalises to the same match, so this becomes an edit that keeps the id. The match
    // does not change, so no tombstone is left.
    ASSERT_TRUE(table.addExplicitRule("Teh", "tea"));
    ASSERT_EQ(table.rules.size(), 1u);
    EXPECT_EQ(table.rules[0].id, first.id);
    EXPECT_EQ(table.rules[0].replacement, "tea");
    EXPECT_GE(table.rules[0].lastUpdated, between);
    EXPECT_TRUE(table.tombstones.empty());

    // The edit takes the caller's enabled state, both ways.
    ASSERT_TRUE(table.addExplicitRule("teh", "tea", false));
    ASSERT_EQ(table.rules.size(), 1u);
    EXPECT_FALSE(table.rules[0].isEnabled);
    ASSERT_TRUE(table.addExplicitRule("teh", "tea", true));
    EXPECT_TRUE(table.rules[0].isEnabled);
    EXPECT_EQ(table.rules[0].id, first.id);
}

// Renaming "teh" to "the teh" runs into another explicit rule, which is folded into the edited
// one: evidence is added, 1 + 3 = 4, while the score takes the larger of 1 and 5. The edited rule
// keeps its id, and text and enabled state come from the arguments.
TEST(ExplicitRules, EditFoldsDuplicatesAndLeavesATombstone) {
    auto edited = makeRule({.match = "teh", .replacement = "the", .source = S::explicit_, .score = 1,
                            .evidenceCount = 1});
    auto duplicate = makeRule({.match = "the teh", .replacement = "x", .source = S::explicit_, .score = 5,
                               .evidenceCount = 3});
    auto learned = makeRule({.match = "the teh", .replacement = "y"});
    auto table = CorrectionTable({}, {edited, duplicate, learned}, {{"the teh", at(3)}});
    ASSERT_TRUE(table.updateExplicitRule(edited.id, "The  teh", " The tea ", false));
    ASSERT_EQ(table.rules.size(), 2u);
    const auto& rule = table.rules[0];
    EXPECT_EQ(rule.id, edited.id);
    EXPECT_EQ(rule.match, "the teh");
    EXPECT_EQ(rule.replacement, "The tea");
    EXPECT_EQ(rule.evidenceCount, 4);
    EXPECT_EQ(rule.score, 5);
    EXPECT_FALSE(rule.isEnabled);
    EXPECT_EQ(table.rules[1].id, learned.id);  // learned rules stay on edit
    // The old match gets a tombstone because it no longer exists here, so a merge can remove an
    // older copy of it elsewhere. The one for "the teh" goes, as that match is in use again. Rule
    // and tombstone share one timestamp.
    ASSERT_EQ(table.tombstones.size(), 1u);
    EXPECT_EQ(table.tombstones[0].match, "teh");
    EXPECT_EQ(table.tombstones[0].deletedAt, rule.lastUpdated);
}

// Only an explicit rule can be edited by id. A learned rule's id, an unknown id and blank text
// each return false and leave the table as it was.
TEST(ExplicitRules, UpdateRefusesLearnedUnknownAndEmpty) {
    auto learned = makeRule({.match = "teh", .replacement = "the"});
    auto manual = makeRule({.match = "abc", .replacement = "d", .source = S::explicit_});
    auto table = CorrectionTable({}, {learned, manual}, {});
    const auto original = table;
    EXPECT_FALSE(table.updateExplicitRule(learned.id, "teh", "x", true));
    EXPECT_FALSE(table.updateExplicitRule(platform::UUID::random(), "teh", "x", true));
    EXPECT_FALSE(table.updateExplicitRule(manual.id, " ", "x", true));
    EXPECT_FALSE(table.updateExplicitRule(manual.id, "abc", "\n", true));
    EXPECT_EQ(table, original);
}

TEST(ExplicitRules, RemovingRulesAndTombstones) {
    auto learned = makeRule({.match = "teh", .replacement = "the"});
    // The table holds this match as given, with capitals and two spaces, but the tombstone is
    // written normalised. Both explicit rules therefore map to "dup match".
    auto first = makeRule({.match = "Dup  Match", .replacement = "a", .source = S::explicit_});
    auto second = makeRule({.match = "dup match", .replacement = "b", .source = S::explicit_});
    auto table = CorrectionTable({}, {learned, first, second}, {});
    // Removing a learned rule leaves no tombstone, which fits the merge, where learned rules are
    // not carried over. An unknown id changes nothing.
    table.removeRule(learned.id);
    EXPECT_TRUE(table.tombstones.empty());
    table.removeRule(platform::UUID::random());
    EXPECT_EQ(table.rules.size(), 2u);

    const Date before = std::chrono::system_clock::now();
    table.removeRule(first.id);
    ASSERT_EQ(table.tombstones.size(), 1u);
    EXPECT_EQ(table.tombstones[0].match, "dup match");
    EXPECT_GE(table.tombstones[0].deletedAt, before);
    const Date firstDeletion = table.tombstones[0].deletedAt;
    // The second removal renews the tombstone for this match instead of adding another. The dates
    // may be equal, since two clock readings can fall on the same tick.
    table.removeRule(second.id);
    ASSERT_EQ(table.tombstones.size(), 1u);
    EXPECT_GE(table.tombstones[0].deletedAt, firstDeletion);
    EXPECT_TRUE(table.rules.empty());
}

TEST(ExplicitRules, ConfirmedObservationsReplaceRules) {
    auto learned = makeRule({.match = "teh", .replacement = "ten"});
    auto manual = makeRule({.match = "teh", .replacement = "tee", .source = S::explicit_});
    auto table = CorrectionTable({}, {learned, manual}, {{"teh", at(9)}, {"other", at(2)}});
    // Both observations concern "teh", so they end in a single rule, and the later one decides the
    // replacement. It takes the place of the learned and the manual rule alike and clears the
    // tombstone for that match.
    table.recordExplicitObservations({{"teh", "the", "com.app"}, {"teh", "The", std::nullopt}});
    ASSERT_EQ(table.rules.size(), 1u);
    EXPECT_EQ(table.rules[0].replacement, "The");
    EXPECT_TRUE(table.rules[0].isExplicit());
    EXPECT_TRUE(table.rules[0].scope.isGlobal());
    EXPECT_EQ(table.tombstones, (std::vector<CorrectionTombstone>{{"other", at(2)}}));

    const auto unchanged = table;
    table.recordExplicitObservations({});
    EXPECT_EQ(table, unchanged);
}

// Drops entries and learned rules and puts the rest in a fixed order. Tombstones run from newest
// to oldest, with equal dates sorted by match: gamma at 2, then alpha and beta at 1.
TEST(ExplicitRules, SanitisedCopyKeepsOnlyUserContent) {
    auto table = CorrectionTable({CorrectionEntry("a", "b", std::nullopt, 2, at(0))},
                                 {makeRule({.match = "teh", .replacement = "the"}),
                                  makeRule({.match = "b", .replacement = "c", .source = S::explicit_, .score = 1}),
                                  makeRule({.match = "a", .replacement = "c", .source = S::explicit_, .score = 4})},
                                 {{"beta", at(1)}, {"alpha", at(1)}, {"gamma", at(2)}});
    const auto sanitized = table.manualOnlySanitized();
    EXPECT_TRUE(sanitized.entries.empty());
    ASSERT_EQ(sanitized.rules.size(), 2u);
    EXPECT_EQ(sanitized.rules[0].match, "a");
    EXPECT_EQ(sanitized.rules[1].match, "b");
    EXPECT_EQ(sanitized.tombstones,
              (std::vector<CorrectionTombstone>{{"gamma", at(2)}, {"alpha", at(1)}, {"beta", at(1)}}));
}

struct SyncCase {
    const char* name;
    double ruleUpdated;
    double tombstoneDeleted;
    bool ruleSurvives;
};

class SyncTombstones : public ::testing::TestWithParam<SyncCase> {};

// A rule survives only if it is strictly newer than the tombstone: 101 against 100 stays, 100
// against 100 goes. The winner also removes the loser, so the result never holds both a rule and a
// tombstone for the match.
TEST_P(SyncTombstones, DeletionWinsTies) {
    const auto& example = GetParam();
    auto rule = makeRule({.match = "teh", .replacement = "the", .source = S::explicit_,
                          .lastUpdated = at(example.ruleUpdated)});
    const auto local = CorrectionTable({}, {rule}, {});
    const auto remote = CorrectionTable({}, {}, {{"teh", at(example.tombstoneDeleted)}});
    // Merged in both directions, as the outcome must not depend on which side starts.
    for (const auto& merged : {local.mergedForSync(remote), remote.mergedForSync(local)}) {
        if (example.ruleSurvives) {
            EXPECT_EQ(merged.rules, std::vector<CorrectionRule>{rule});
            EXPECT_TRUE(merged.tombstones.empty());
        } else {
            EXPECT_TRUE(merged.rules.empty());
            EXPECT_EQ(merged.tombstones,
                      (std::vector<CorrectionTombstone>{{"teh", at(example.tombstoneDeleted)}}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, SyncTombstones,
                         ::testing::Values(SyncCase{"SameSecond", 100, 100, false},
                                           SyncCase{"RuleOneSecondLater", 101, 100, true},
                                           SyncCase{"TombstoneOneSecondLater", 100, 101, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With the same match and replacement, each counter takes the larger value: evidence 7 from local,
// score 9 and successes 4 from remote. Sums would grow again on each repeated sync. Id, enabled
// state and date come from the newer rule, at 20.
TEST(Sync, EqualReplacementsMergeCounters) {
    auto local = makeRule({.match = "teh", .replacement = "the", .source = S::explicit_, .score = 3,
                           .isEnabled = true, .lastUpdated = at(10), .evidenceCount = 7});
    auto remote = makeRule({.match = "teh", .replacement = "the", .source = S::explicit_, .score = 9,
                            .isEnabled = false, .lastUpdated = at(20), .evidenceCount = 2});
    remote.successCount = 4;
    const auto merged = CorrectionTable({}, {local}, {}).mergedForSync(CorrectionTable({}, {remote}, {}));
    ASSERT_EQ(merged.rules.size(), 1u);
    const auto& rule = merged.rules[0];
    EXPECT_EQ(rule.id, remote.id);
    EXPECT_EQ(rule.evidenceCount, 7);
    EXPECT_EQ(rule.successCount, 4);
    EXPECT_EQ(rule.score, 9);
    EXPECT_FALSE(rule.isEnabled);
    EXPECT_EQ(rule.lastUpdated, at(20));
}

// Different replacements are not blended. The newer rule wins with its own score of 1, although
// the older one has 9, because that score was earned by other text.
TEST(Sync, DifferentReplacementsTakeTheNewerRuleWhole) {
    auto older = makeRule({.match = "teh", .replacement = "the", .source = S::explicit_, .score = 9,
                           .lastUpdated = at(10)});
    auto newer = makeRule({.match = "teh", .replacement = "ten", .source = S::explicit_, .score = 1,
                           .lastUpdated = at(11)});
    const CorrectionTable a({}, {older}, {});
    const CorrectionTable b({}, {newer}, {});
    EXPECT_EQ(a.mergedForSync(b).rules, std::vector<CorrectionRule>{newer});
    EXPECT_EQ(b.mergedForSync(a).rules, std::vector<CorrectionRule>{newer});

    // Same date as newer but another id and text, so only the side can decide: the table on which
    // the merge is called keeps its rule.
    auto sameTime = newer;
    sameTime.id = platform::UUID::random();
    sameTime.replacement = "tea";
    const CorrectionTable c({}, {sameTime}, {});
    EXPECT_EQ(b.mergedForSync(c).rules, std::vector<CorrectionRule>{newer});  // local wins ties
    EXPECT_EQ(c.mergedForSync(b).rules, std::vector<CorrectionRule>{sameTime});
}

// Both tables hold nothing but entries and learned rules, so the merge must equal an empty table,
// with nothing kept from the local side either.
TEST(Sync, LearningDataIsLeftOut) {
    const CorrectionTable local({CorrectionEntry("a", "b", std::nullopt, 3, at(0))},
                                {makeRule({.match = "a", .replacement = "b"})}, {});
    const CorrectionTable remote({CorrectionEntry("c", "d", "com.app", 3, at(0))},
                                 {makeRule({.match = "c", .replacement = "d"})}, {});
    EXPECT_EQ(local.mergedForSync(remote), emptyTable());
}

// The later date wins per match: beta keeps 5 over 2 and gamma takes 3 over 1. The result is
// sorted newest first, then by match, which puts alpha ahead of beta at 5 although alpha comes
// from the remote side.
TEST(Sync, KeepsTheNewestTombstonePerMatchInOrder) {
    const CorrectionTable local({}, {}, {{"beta", at(5)}, {"gamma", at(1)}});
    const CorrectionTable remote({}, {}, {{"gamma", at(3)}, {"alpha", at(5)}, {"beta", at(2)}});
    EXPECT_EQ(local.mergedForSync(remote).tombstones,
              (std::vector<CorrectionTombstone>{{"alpha", at(5)}, {"beta", at(5)}, {"gamma", at(3)}}));
}

}  // namespace
}  // namespace velmora
