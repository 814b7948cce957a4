/*
 * Checks which correction rules are applied to a transcript, in what order, and what is reported
 * about them. Each table row lists rule specs, which makeRule turns into rules with fresh ids; the
 * engine then repairs the text for an optional app bundle. The test compares the final text and
 * the matches in the order they were applied, and traces each reported repair back to its rule by
 * id.
 */
#include <gtest/gtest.h>

#include "CorrectionTestSupport.hpp"
#include "VelmoraCore/Corrections/TranscriptRepairEngine.hpp"

namespace velmora {
namespace {

using testing::makeRule;
using testing::RuleSpec;

struct RepairCase {
    const char* name;
    // Fields a row leaves out take RuleSpec's defaults: learned, global, word-boundary and
    // enabled.
    std::vector<RuleSpec> rules;
    std::optional<std::string> bundle;
    std::string text;
    std::string expected;
    // Expected matches in the order of application, which can differ from the order of rules; a
    // rule that leaves the text unchanged is not listed.
    std::vector<std::string> appliedMatches;
};

class Repair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(Repair, AppliesTheSelectedRules) {
    const auto& example = GetParam();
    std::vector<CorrectionRule> rules;
    for (const auto& spec : example.rules) rules.push_back(makeRule(spec));
    const auto result = TranscriptRepairEngine().repair(example.text, example.bundle, rules);
    EXPECT_EQ(result.text, example.expected);
    std::vector<std::string> applied;
    for (const auto& repair : result.appliedRepairs) {
        applied.push_back(repair.match);
        // The random id is the link back, since match texts need not be unique.
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == repair.ruleID; });
        // Must stop the test here, because the next line dereferences the iterator.
        ASSERT_NE(rule, rules.end());
        EXPECT_EQ(repair.replacement, rule->replacement);
    }
    EXPECT_EQ(applied, example.appliedMatches);
}

using S = CorrectionRuleSource;
using K = RuleKind;

// Explicit rules run before learned ones, then longer matches before shorter, and each rule works
// on the text left by the one before. So "new york city" becomes NYC before "new york" is tried,
// but an explicit "new york" goes first and leaves "NY city", where the longer rule finds nothing.
// In "teh cat" the second rule matches dog only because the first put it there. Matching ignores
// case, and dollar signs, backslashes and dots in a rule stand for themselves.
INSTANTIATE_TEST_SUITE_P(
    Examples, Repair,
    ::testing::Values(
        RepairCase{"NoRules", {}, std::nullopt, "teh cat", "teh cat", {}},
        RepairCase{"OnlyDisabledRules", {{.match = "teh", .replacement = "the", .isEnabled = false}},
                   std::nullopt, "teh cat", "teh cat", {}},
        RepairCase{"BundleRuleWithoutBundle",
                   {{.match = "teh", .replacement = "the", .scope = RuleScope::bundleID("com.app")}},
                   std::nullopt, "teh cat", "teh cat", {}},
        RepairCase{"BundleRuleForAnotherApp",
                   {{.match = "teh", .replacement = "the", .scope = RuleScope::bundleID("com.app")}},
                   "com.other", "teh cat", "teh cat", {}},
        RepairCase{"BundleRuleForItsApp",
                   {{.match = "teh", .replacement = "the", .scope = RuleScope::bundleID("com.app")}},
                   "com.app", "teh cat", "the cat", {"teh"}},
        RepairCase{"LongerMatchFirst",
                   {{.match = "new york", .replacement = "New York"},
                    {.match = "new york city", .replacement = "NYC"}},
                   std::nullopt, "i love new york city", "i love NYC", {"new york city"}},
        RepairCase{"ExplicitBeforeLongerLearned",
                   {{.match = "new york city", .replacement = "NYC"},
                    {.match = "new york", .replacement = "NY", .source = S::explicit_}},
                   std::nullopt, "i love new york city", "i love NY city", {"new york"}},
        RepairCase{"WordBoundaryLeavesWordsAlone", {{.match = "cat", .replacement = "dog"}},
                   std::nullopt, "concatenate", "concatenate", {}},
        RepairCase{"ExactMatchesInsideWords", {{.match = "cat", .replacement = "dog", .kind = K::exact}},
                   std::nullopt, "concatenate", "condogenate", {"cat"}},
        RepairCase{"MetacharactersAreLiteral",
                   {{.match = "a.b", .replacement = "X", .kind = K::exact},
                    {.match = "x+y", .replacement = "sum", .kind = K::exact}},
                   std::nullopt, "axb a.b x+y xxy", "axb X sum xxy", {"a.b", "x+y"}},
        RepairCase{"ReplacementIsLiteral",
                   {{.match = "price", .replacement = "$1 \\n \\\\"}},
                   std::nullopt, "the price", "the $1 \\n \\\\", {"price"}},
        RepairCase{"UnchangedTextIsNotReported", {{.match = "paris", .replacement = "Paris"}},
                   std::nullopt, "Paris is nice", "Paris is nice", {}},
        RepairCase{"CaseInsensitiveAndEveryOccurrence", {{.match = "paris", .replacement = "Paris"}},
                   std::nullopt, "paris or PARIS", "Paris or Paris", {"paris"}},
        RepairCase{"ApostropheIsABoundary", {{.match = "don", .replacement = "Don"}},
                   std::nullopt, "don't", "Don't", {"don"}},
        RepairCase{"LaterRulesSeeEarlierOutput",
                   {{.match = "teh cat", .replacement = "the dog"},
                    {.match = "dog", .replacement = "hound"}},
                   std::nullopt, "teh cat", "the hound", {"teh cat", "dog"}},
        RepairCase{"EmptyMatchRepairsNothing", {{.match = "", .replacement = "x", .kind = K::exact}},
                   std::nullopt, "abc", "abc", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
