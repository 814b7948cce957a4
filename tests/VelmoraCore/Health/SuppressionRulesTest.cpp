/*
 * Covers the rules that decide which processes are suppressed, the keys under which such rules are
 * remembered, and the settings record that stores them. A rule turns into a preference key and
 * back, a process sample matches rules or recommends one for itself, and the key of that
 * recommendation is what the ignore list is compared with. The JSON tests show two levels of
 * strictness: rules and estimates need their full set of fields, while the settings fill gaps with
 * defaults but still refuse values of a wrong type.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Health/AmbientHealthModels.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/VelmoraCore/Health/HealthFixtures.hpp"

using namespace velmora;
using platform::json::Json;
using platform::json::JsonError;
using velmora::testing::rule;
using velmora::testing::SampleSpec;
using Kind = AmbientSuppressionMatchKind;

namespace {
// Contains exactly one component that ends in ".appex", so it is clear which part an extension
// rule should be built from.
const std::string kWidgetPath =
    "/Applications/Weather.app/Contents/PlugIns/WeatherWidget.appex/Contents/MacOS/WeatherWidget";
}

// The prefix and the match kind keep their capitals. Lower-casing the entire key would produce a
// kind that the parser does not recognise.
TEST(AmbientSuppressionRule, PreferenceKeyLowerCasesOnlyTheValue) {
    EXPECT_EQ(rule(Kind::bundleIdentifier, "Org.Sample.Weather").preferenceKey(),
              "rule:bundleIdentifier:org.sample.weather");
    EXPECT_EQ(rule(Kind::executableContains, "WeatherWidget").preferenceKey(), "rule:executableContains:weatherwidget");
    // Lower-casing is not limited to ASCII: the capital E with an acute accent becomes the small
    // one.
    EXPECT_EQ(rule(Kind::localizedNameContains, "\u00C9CRAN").preferenceKey(), "rule:localizedNameContains:\u00E9cran");
    // id, label and enabled flag do not enter the key.
    EXPECT_EQ(rule(Kind::bundleIdentifier, "a.B", false, "One").preferenceKey(),
              rule(Kind::bundleIdentifier, "A.b", true, "Two").preferenceKey());
}

// A key is read as "rule", a kind and the rest as value. Other forms yield no rule and raise no
// error.
TEST(AmbientSuppressionRule, ParsesPreferenceKeys) {
    struct Case {
        const char* key;
        std::optional<Kind> kind;  // none: no rule
        const char* value;
    };
    // The split stops after the second colon, so "/Applications/a:b" survives whole. An empty
    // value is accepted as long as that colon is there; without it the key is refused. Prefix and
    // kind must have the exact case, while the value is taken over as written and not lower-cased.
    const Case cases[] = {
        {"rule:executableContains:weatherwidget", Kind::executableContains, "weatherwidget"},
        {"rule:executableContains:/Applications/a:b", Kind::executableContains, "/Applications/a:b"},
        {"rule:bundleIdentifier:", Kind::bundleIdentifier, ""},
        {"rule:localizedNameContains:Mixed Case", Kind::localizedNameContains, "Mixed Case"},
        {"", std::nullopt, ""},
        {"rule:bundleIdentifier", std::nullopt, ""},
        {"Rule:bundleIdentifier:x", std::nullopt, ""},
        {"rule:BundleIdentifier:x", std::nullopt, ""},
        {"rule::x", std::nullopt, ""},
        {"prefs:bundleIdentifier:x", std::nullopt, ""},
        {"bundle:org.sample.App", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto parsed = AmbientSuppressionRule::fromPreferenceKey(c.key);
        // Comparing presence first and leaving the round for an empty result ensures that neither
        // optional is read without a value.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->matchKind, *c.kind);
        EXPECT_EQ(parsed->value, c.value);
        EXPECT_TRUE(parsed->isEnabled);
    }
    // A key holds no label and no id. The label is therefore derived from the value, with the
    // ending dropped and the words separated, and the id is made anew for each call.
    const auto first = AmbientSuppressionRule::fromPreferenceKey("rule:executableContains:StocksWidget.appex");
    const auto second = AmbientSuppressionRule::fromPreferenceKey("rule:executableContains:StocksWidget.appex");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->label, "Stocks Widget");
    EXPECT_NE(first->id, second->id);
}

// The trip through the key loses the id, the label, the flag and the original capitals. What
// survives is the key itself, so rules should be matched up by key and not by equality.
TEST(AmbientSuppressionRule, RebuiltFromItsKeyKeepsTheKey) {
    const auto original = rule(Kind::executableContains, "WeatherWidget.APPEX", false, "Weather");
    const auto rebuilt = AmbientSuppressionRule::fromPreferenceKey(original.preferenceKey());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->preferenceKey(), original.preferenceKey());
    EXPECT_EQ(rebuilt->value, "weatherwidget.appex");
    EXPECT_FALSE(*rebuilt == original);
}

// Applies each rule to three samples that share name and path and differ in nothing but their
// bundle identifier.
TEST(AmbientProcessSample, MatchesRulesIgnoringCase) {
    SampleSpec app;
    app.localizedName = "Weather Widget";
    app.bundleIdentifier = "org.sample.app";
    app.executablePath = kWidgetPath;
    // Its identifier starts with that of the app, which separates comparison of the whole
    // identifier from comparison of its beginning.
    SampleSpec extension = app;
    extension.bundleIdentifier = "org.sample.app.widget";
    SampleSpec unbundled = app;
    unbundled.bundleIdentifier.reset();

    struct Case {
        const char* name;
        AmbientSuppressionRule rule;
        bool app, extension, unbundled;
    };
    // A bundle rule needs the complete identifier, so "org.sample.app" does not reach
    // "org.sample.app.widget". Path and name rules work by containment and ignore the bundle. An
    // empty text is contained in any string and would otherwise match each process, so it is made
    // to match none.
    const Case cases[] = {
        {"bundle, whole identifier", rule(Kind::bundleIdentifier, "ORG.SAMPLE.APP"), true, false, false},
        {"disabled", rule(Kind::bundleIdentifier, "org.sample.app", false), false, false, false},
        {"path contains", rule(Kind::executableContains, "weatherwidget.APPEX"), true, true, true},
        {"path does not contain", rule(Kind::executableContains, "StocksWidget"), false, false, false},
        {"name contains", rule(Kind::localizedNameContains, "widget"), true, true, true},
        {"empty path text covers nothing", rule(Kind::executableContains, ""), false, false, false},
        {"empty name text covers nothing", rule(Kind::localizedNameContains, ""), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app.build().matches(c.rule), c.app);
        EXPECT_EQ(extension.build().matches(c.rule), c.extension);
        EXPECT_EQ(unbundled.build().matches(c.rule), c.unbundled);
    }
}

// Tries three sources in order: a bundle identifier that is not empty, the first path component
// ending in ".appex", and finally the process name.
TEST(AmbientProcessSample, RecommendedRule) {
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::string path;
        Kind kind;
        std::string value;
    };
    // With nested extensions the path is read from the left, so "Outer.appex" is chosen. The
    // ending must be in lower case here, unlike in matching: "/x/Widget.APPEX/y" falls back to the
    // name, although a path rule would match it in either case.
    const Case cases[] = {
        {"bundle identifier keeps its case", "org.sample.Weather", kWidgetPath, Kind::bundleIdentifier,
         "org.sample.Weather"},
        {"empty bundle falls to the extension", "", kWidgetPath, Kind::executableContains, "WeatherWidget.appex"},
        {"absent bundle falls to the extension", std::nullopt, kWidgetPath, Kind::executableContains,
         "WeatherWidget.appex"},
        {"outer extension wins", std::nullopt, "/A.app/PlugIns/Outer.appex/PlugIns/Inner.appex/x",
         Kind::executableContains, "Outer.appex"},
        {"bare .appex component counts", std::nullopt, "/x/.appex/y", Kind::executableContains, ".appex"},
        {"upper-case ending does not count", std::nullopt, "/x/Widget.APPEX/y", Kind::localizedNameContains,
         "WeatherWidget_macOS"},
        {"no extension on the path", std::nullopt, "/usr/libexec/agentd", Kind::localizedNameContains,
         "WeatherWidget_macOS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleSpec spec;
        // The underscore and the joined words make the raw name differ from the display name.
        // Where the name becomes the rule's value it stays raw, because matching looks for it in
        // the sample's name, while the label gets the readable form.
        spec.localizedName = "WeatherWidget_macOS";
        spec.bundleIdentifier = c.bundle;
        spec.executablePath = c.path;
        const auto sample = spec.build();
        const auto recommended = sample.recommendedSuppressionRule();
        EXPECT_EQ(recommended.matchKind, c.kind);
        EXPECT_EQ(recommended.value, c.value);
        EXPECT_EQ(recommended.label, "Weather Widget macOS");
        EXPECT_TRUE(recommended.isEnabled);
        // Each call makes a new rule with a new id, so two recommendations for the same sample are
        // not equal as wholes. Their keys are.
        EXPECT_NE(recommended.id, sample.recommendedSuppressionRule().id);
        EXPECT_EQ(sample.displayName(), "Weather Widget macOS");
    }
}

// The ignore list is searched for two exact texts, the sample's stable target id and the key of
// its recommended rule.
TEST(AmbientProcessSample, IgnoredByStableTargetOrRecommendedRuleKey) {
    SampleSpec spec;
    spec.bundleIdentifier = "org.sample.Weather";
    const auto sample = spec.build();
    EXPECT_EQ(sample.recommendedSuppressionRule().preferenceKey(), "rule:bundleIdentifier:org.sample.weather");
    struct Case {
        std::vector<std::string> targets;
        bool ignored;
    };
    // Case matters in both forms. The target id keeps the capital W of the bundle identifier,
    // whereas the key has it in lower case, so "rule:bundleIdentifier:org.sample.Weather" finds
    // nothing.
    const Case cases[] = {
        {{"bundle:org.sample.Weather"}, true},
        {{"other", "rule:bundleIdentifier:org.sample.weather"}, true},
        {{"BUNDLE:org.sample.Weather"}, false},
        {{"rule:bundleIdentifier:org.sample.Weather"}, false},
        {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sample.isIgnored(c.targets), c.ignored) << ::testing::PrintToString(c.targets);
}

TEST(AmbientSuppressionRuleJSON, RoundTripAndFailures) {
    const auto original = rule(Kind::localizedNameContains, "Agent", false, "Agent Label");
    const Json json = platform::json::parse(original.toJSON());
    // Together with the loop below, which removes five named keys, this shows that no further key
    // is written.
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json.at("id"), original.id.uuidString());
    EXPECT_EQ(json.at("matchKind"), "localizedNameContains");
    EXPECT_EQ(json.at("isEnabled"), false);
    EXPECT_TRUE(AmbientSuppressionRule::fromJSON(original.toJSON()) == original);

    // Each round starts from the complete document, so exactly one key is missing and the error
    // belongs to it. No field has a default, not even the label or the flag.
    for (const char* key : {"id", "label", "matchKind", "value", "isEnabled"}) {
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(AmbientSuppressionRule::fromJSON(platform::json::dump(missing)), JsonError) << key;
    }
    // Kind names are not shortened or guessed: the full "localizedNameContains" is required.
    Json badKind = json;
    badKind["matchKind"] = "nameContains";
    EXPECT_THROW(AmbientSuppressionRule::fromJSON(platform::json::dump(badKind)), JsonError);
    Json badID = json;
    badID["id"] = "not-a-uuid";
    EXPECT_THROW(AmbientSuppressionRule::fromJSON(platform::json::dump(badID)), JsonError);
}

TEST(AmbientSuppressionEstimateJSON, RoundTripAndFailures) {
    // The values 120.5 and 700000000.25 have fractions that are powers of two. They are exact as
    // doubles, so the round trip can be checked with plain equality.
    const AmbientSuppressionEstimate estimate("rule:executableContains:stockswidget.appex", 120.5, 2,
                                              platform::dates::fromTimeIntervalSinceReferenceDate(700000000.25));
    const Json json = platform::json::parse(estimate.toJSON());
    EXPECT_DOUBLE_EQ(json.at("lastUpdated").get<double>(), 700000000.25);
    EXPECT_TRUE(AmbientSuppressionEstimate::fromJSON(estimate.toJSON()) == estimate);
    // Null is refused for the four fields, in contrast to the settings record, where it stands for
    // the default.
    for (const char* key :
         {"rulePreferenceKey", "lastObservedResidentMB", "lastObservedResidentCount", "lastUpdated"}) {
        Json broken = json;
        broken[key] = nullptr;
        EXPECT_THROW(AmbientSuppressionEstimate::fromJSON(platform::json::dump(broken)), JsonError) << key;
    }
}

// Stored settings may lack keys, for instance because they were written before a setting existed,
// and must still load.
TEST(AmbientHealthSettingsJSON, MissingAndNullKeysTakeDefaults) {
    const auto& defaults = AmbientHealthSettings::defaults();
    EXPECT_TRUE(defaults.enabled);
    EXPECT_EQ(defaults.sampleIntervalSeconds, 10);
    EXPECT_TRUE(defaults.autoUnloadDictationWorker);
    EXPECT_EQ(defaults.workerIdleGraceSeconds, 120);

    // Copies the defaults before changing them, since defaults() returns a shared object that
    // later cases compare with as well.
    auto expected = [&](auto change) {
        AmbientHealthSettings settings = defaults;
        change(settings);
        return settings;
    };
    struct Case {
        const char* json;
        AmbientHealthSettings settings;
    };
    // Values are taken as they are: a negative interval and a grace of 0 are neither corrected nor
    // refused, so code that uses them cannot rely on a range. Repeated targets stay repeated, and
    // an unknown key is ignored.
    const Case cases[] = {
        {"{}", defaults},
        {R"({"enabled":false})", expected([](auto& s) { s.enabled = false; })},
        {R"({"sampleIntervalSeconds":null,"suppressionRules":null})", defaults},
        {R"({"sampleIntervalSeconds":-2,"workerIdleGraceSeconds":0})", expected([](auto& s) {
             s.sampleIntervalSeconds = -2;
             s.workerIdleGraceSeconds = 0;
         })},
        {R"({"ignoredTargets":["bundle:a","bundle:a"],"unknown":1})", expected([](auto& s) {
             s.ignoredTargets = {"bundle:a", "bundle:a"};
         })},
    };
    for (const auto& c : cases) EXPECT_TRUE(AmbientHealthSettings::fromJSON(c.json) == c.settings) << c.json;
}

TEST(AmbientHealthSettingsJSON, WritesEveryKeyAndRoundTrips) {
    const Json json = platform::json::parse(AmbientHealthSettings::defaults().toJSON());
    // Seven keys are two flags, two times and three lists. Empty lists are written as [] and not
    // left out, although reading would accept either.
    EXPECT_EQ(json.size(), 7u);
    for (const char* key : {"suppressionRules", "ignoredTargets", "suppressionEstimates"}) {
        EXPECT_EQ(json.at(key), Json::array()) << key;
    }

    // Changes five of the seven fields, the three lists among them, so nested rules and estimates
    // take part in the round trip. The two settings of the dictation worker keep their defaults.
    AmbientHealthSettings settings = AmbientHealthSettings::defaults();
    settings.enabled = false;
    settings.sampleIntervalSeconds = 2.5;
    settings.suppressionRules = {rule(Kind::executableContains, "StocksWidget.appex"),
                                 rule(Kind::bundleIdentifier, "org.sample.App", false)};
    settings.ignoredTargets = {"helper:whisper", "path:/usr/libexec/agentd"};
    settings.suppressionEstimates = {AmbientSuppressionEstimate(
        "rule:bundleIdentifier:org.sample.app", 64, 1, platform::dates::fromTimeIntervalSinceReferenceDate(5))};
    EXPECT_TRUE(AmbientHealthSettings::fromJSON(settings.toJSON()) == settings);
}

// One unusable rule makes the whole record fail instead of being dropped silently, and the message
// has to lead to the place.
TEST(AmbientHealthSettingsJSON, OneBadElementFailsTheRecordWithAClearMessage) {
    const std::string ruleWithoutEnabled =
        R"({"suppressionRules":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","label":"x",)"
        R"("matchKind":"bundleIdentifier","value":"x"}]})";
    // Written with try and catch because the text of the error is checked, which EXPECT_THROW does
    // not offer. If nothing is thrown, FAIL reports it.
    try {
        AmbientHealthSettings::fromJSON(ruleWithoutEnabled);
        FAIL() << "decoded a rule without isEnabled";
    } catch (const JsonError& error) {
        // The message names the list, the position counted from 0 and, in the next check, the
        // missing field.
        EXPECT_NE(error.description().find("suppressionRules[0]"), std::string::npos) << error.description();
        EXPECT_NE(error.description().find("isEnabled"), std::string::npos) << error.description();
    }
    // A gap takes the default, but a wrong type does not: text for a number, 1 for a flag, a
    // number among the targets and an object for a list are errors. So are a top level that is no
    // object and a document that breaks off.
    for (const char* bad : {R"({"sampleIntervalSeconds":"10"})", R"({"enabled":1})", R"({"ignoredTargets":[3]})",
                            R"({"suppressionEstimates":{}})", R"([])", R"({"enabled":)"}) {
        EXPECT_THROW(AmbientHealthSettings::fromJSON(bad), JsonError) << bad;
    }
}
