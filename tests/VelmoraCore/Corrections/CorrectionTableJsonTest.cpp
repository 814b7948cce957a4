/*
 * Pins down the JSON form of the correction table: what is written, what may be left out on
 * reading, and what makes the whole document fail. Tests of a single rule key start from one valid
 * rule object, change it through a callback and wrap it in a table. Reading is lenient about a
 * missing source or an unknown scope type, while wrong types and missing required keys raise a
 * JsonError instead of dropping the bad item.
 */
#include <gtest/gtest.h>

#include "CorrectionTestSupport.hpp"
#include "VelmoraCore/Corrections/CorrectionModels.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora {
namespace {

using platform::json::Json;
using platform::json::JsonError;
using testing::at;

// Upper case, the form in which toJSON is expected to write the id; ruleJson holds the same UUID
// in lower case.
const char* const ruleID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

/// A rule object with every key; `edit` changes it before use.
Json ruleJson(const std::function<void(Json&)>& edit = {}) {
    Json rule = Json::parse(R"({"id": "0f8fad5b-d9cb-469f-a165-70867728950e", "match": "teh",
        "replacement": "the", "scope": {"type": "global"}, "kind": "wordBoundary",
        "evidenceCount": 2, "successCount": 0, "correctedCount": 0, "score": 2,
        "isEnabled": true, "source": "explicit", "lastUpdated": 10.5})");
    // An empty std::function tests as false and calling it would throw, so the default argument
    // leaves the rule as it is.
    if (edit) edit(rule);
    return rule;
}

Json tableWith(const Json& rule) {
    Json table = Json::object();
    // Entries must be there even when empty, because a document without that key is refused;
    // tombstones may be absent.
    table["entries"] = Json::array();
    table["rules"] = Json::array({rule});
    return table;
}

TEST(CorrectionTableJson, RoundTripsEveryField) {
    // The values cover what a round trip could lose: a date before the reference date, non-ASCII
    // text, a missing bundle identifier, a negative score and a dollar sign in the replacement.
    const CorrectionTable table(
        {CorrectionEntry("teh", "the", "com.app", 3, at(12.25)),
         CorrectionEntry("caf\u00e9", "Caf\u00e9", std::nullopt, 1, at(-4))},
        {CorrectionRule(*platform::UUID::parse(ruleID), "teh", "the $1", RuleScope::bundleID("com.app"),
                        RuleKind::exact, 5, 1, 2, -3, false, CorrectionRuleSource::explicit_, at(99)),
         CorrectionRule(platform::UUID::random(), "x", "y", RuleScope::global(), RuleKind::wordBoundary,
                        2, 0, 0, 2, true, CorrectionRuleSource::learned, at(1))},
        {{"gone", at(7.5)}});
    const Json json = table.toJSON();
    EXPECT_EQ(json["rules"][0]["id"], ruleID);
    EXPECT_EQ(json["rules"][0]["scope"], Json::parse(R"({"type":"bundleID","bundleIdentifier":"com.app"})"));
    EXPECT_EQ(json["rules"][1]["scope"], Json::parse(R"({"type":"global"})"));
    EXPECT_EQ(json["rules"][0]["kind"], "exact");
    EXPECT_EQ(json["rules"][1]["source"], "learned");
    EXPECT_EQ(json["entries"][0]["lastSeen"], 12.25);
    EXPECT_FALSE(json["entries"][1].contains("bundleIdentifier"));
    EXPECT_EQ(CorrectionTable::fromJSONText(table.toJSONText()), table);
}

TEST(CorrectionTableJson, OnlyEntriesGiveEmptyRulesAndTombstones) {
    // An explicit null reads like a missing identifier, and the extra key is ignored.
    const auto table = CorrectionTable::fromJSONText(
        R"({"entries": [{"original": "a", "corrected": "b", "bundleIdentifier": null,
            "count": 2, "lastSeen": 0, "unknown": 1}]})");
    ASSERT_EQ(table.entries.size(), 1u);
    EXPECT_EQ(table.entries[0].bundleIdentifier, std::nullopt);
    EXPECT_TRUE(table.rules.empty());
    EXPECT_TRUE(table.tombstones.empty());
    const Json json = table.toJSON();
    EXPECT_EQ(json["rules"], Json::array());
    EXPECT_EQ(json["tombstones"], Json::array());
    EXPECT_FALSE(json["entries"][0].contains("bundleIdentifier"));
}

TEST(CorrectionTableJson, SourceDefaultsToLearned) {
    // The unary plus turns both lambdas into the same function pointer type; two closure types
    // would give the loop's braced list no common element type.
    for (auto edit : {+[](Json& rule) { rule.erase("source"); }, +[](Json& rule) { rule["source"] = nullptr; }}) {
        const auto table = CorrectionTable::fromJSON(tableWith(ruleJson(edit)));
        ASSERT_EQ(table.rules.size(), 1u);
        EXPECT_EQ(table.rules[0].source, CorrectionRuleSource::learned);
        EXPECT_EQ(table.toJSON()["rules"][0]["source"], "learned");
    }
}

TEST(CorrectionTableJson, UnknownScopeTypesReadAsGlobal) {
    // Scope types are case-sensitive: BundleID with a capital B falls back to global, and the
    // identifier beside it has no effect.
    for (const char* type : {"", "Global", "application", "BundleID"}) {
        const auto table = CorrectionTable::fromJSON(tableWith(ruleJson([&](Json& rule) {
            rule["scope"] = Json{{"type", type}, {"bundleIdentifier", "com.app"}};
        })));
        EXPECT_EQ(table.rules.at(0).scope, RuleScope::global()) << type;
    }
}

struct BadDocument {
    const char* name;
    std::string text;
};

// The leading :: picks GoogleTest's namespace; a plain testing here would mean velmora::testing
// from the support header.
class CorrectionTableJsonFailure : public ::testing::TestWithParam<BadDocument> {};

TEST_P(CorrectionTableJsonFailure, FailsTheWholeDocument) {
    try {
        CorrectionTable::fromJSONText(GetParam().text);
        // Reached only if decoding succeeds. An exception of another type is not caught here and
        // fails the test as well.
        FAIL() << "decoded";
    } catch (const JsonError& error) {
        EXPECT_FALSE(error.description().empty());
    }
}

std::string withRule(const std::function<void(Json&)>& edit) { return tableWith(ruleJson(edit)).dump(); }

// The number 1 is not taken as true, nor the text "2" as a count. A bundleID scope needs its
// identifier, unlike an unknown scope type, which reads as global.
INSTANTIATE_TEST_SUITE_P(
    Examples, CorrectionTableJsonFailure,
    ::testing::Values(
        BadDocument{"Malformed", R"({"entries": [)"},
        BadDocument{"NotAnObject", "[]"},
        BadDocument{"NoEntries", R"({"rules": []})"},
        BadDocument{"EntriesNotAnArray", R"({"entries": {}})"},
        BadDocument{"EntryCountIsText",
                    R"({"entries": [{"original": "a", "corrected": "b", "count": "2", "lastSeen": 0}]})"},
        BadDocument{"EntryWithoutDate", R"({"entries": [{"original": "a", "corrected": "b", "count": 2}]})"},
        BadDocument{"BundleScopeWithoutIdentifier",
                    withRule([](Json& r) { r["scope"] = Json{{"type", "bundleID"}}; })},
        BadDocument{"ScopeIsAString", withRule([](Json& r) { r["scope"] = "global"; })},
        BadDocument{"KindWithCapital", withRule([](Json& r) { r["kind"] = "Exact"; })},
        BadDocument{"UnknownSource", withRule([](Json& r) { r["source"] = "imported"; })},
        BadDocument{"BadUUID", withRule([](Json& r) { r["id"] = "not-a-uuid"; })},
        BadDocument{"MissingMatch", withRule([](Json& r) { r.erase("match"); })},
        BadDocument{"EnabledIsANumber", withRule([](Json& r) { r["isEnabled"] = 1; })},
        BadDocument{"DateIsText", withRule([](Json& r) { r["lastUpdated"] = "2024-01-01"; })},
        BadDocument{"TombstoneWithoutDate", R"({"entries": [], "tombstones": [{"match": "a"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
