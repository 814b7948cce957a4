/*
 * Exercises the catalog's index, which merges resident processes, remembered rules, ignored
 * targets and past memory estimates into one sorted list of entries, and stats, which condenses
 * such a list into two counts and two sums. Processes are grouped by the key of the rule their
 * guide suggests; rules without a resident group follow, then ignored targets that no entry covers
 * yet. That key ties the inputs together, since it also finds the estimate and decides whether a
 * target is already listed. The tests take these steps one at a time, then run them together in
 * one large sorting case, and finish with the JSON forms. A single constant catalog serves the
 * whole suite.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/VelmoraCore/Health/HealthFixtures.hpp"

using namespace velmora;
using platform::json::Json;
using platform::json::JsonError;
using velmora::testing::rule;
using velmora::testing::SampleSpec;
using velmora::testing::widget;
using Category = AmbientProcessCategory;
using Choice = AmbientSuppressionChoice;
using Guidance = AmbientSuppressionGuidance;
using Kind = AmbientSuppressionMatchKind;

namespace {

// Keys consist of "rule", the match kind and the value in lower case. They serve as entry ids and
// also as the keys under which estimates are found, so a capital letter here would break both
// uses.
const std::string kStocksKey = "rule:executableContains:stockswidget.appex";
const std::string kWeatherKey = "rule:executableContains:weatherwidget.appex";
const std::string kCalendarKey = "rule:executableContains:calendarwidgetextension.appex";
const std::string kCalculatorKey = "rule:executableContains:calculatorwidget.appex";

// Count and date are fixed because the tests using this helper look at nothing but the key and the
// megabytes.
AmbientSuppressionEstimate estimate(std::string key, double megabytes) {
    return AmbientSuppressionEstimate(std::move(key), megabytes, 1,
                                      platform::dates::fromTimeIntervalSinceReferenceDate(1000));
}

// Different roots yield different executable paths and so different target ids, while the shared
// "StocksWidget.appex" component leads to the same built-in rule. Two such samples therefore fall
// into one group.
AmbientProcessSample stocksAt(std::int32_t pid, const std::string& root, double rssMB) {
    SampleSpec spec;
    spec.pid = pid;
    spec.localizedName = "StocksWidget";
    spec.executablePath = root + "/StocksWidget.appex/Contents/MacOS/StocksWidget";
    spec.rssMB = rssMB;
    spec.category = Category::widgetExtension;
    return spec.build();
}

// Keeps order and duplicates, so comparing the result checks the sorting and the number of entries
// in one step.
std::vector<std::string> ids(const std::vector<AmbientSuppressionIndexEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.id);
    return result;
}

// Constant, so the tests can share it without one of them changing what another sees.
const AmbientSuppressionCatalog catalog;

}  // namespace

// With nothing to list, the sums are plain zeros and not absent values.
TEST(SuppressionIndex, EmptyInput) {
    const auto entries = catalog.index({}, {}, {}, {});
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(catalog.stats(entries) == AmbientSuppressionStats(0, 0, 0, 0));
}

// Two processes of the same widget become one entry that adds up their memory and points to one of
// them as its target.
TEST(SuppressionIndex, GroupsProcessesWhoseGuidesSuggestTheSameRule) {
    const auto small = stocksAt(1, "/A", 40);
    const auto large = stocksAt(2, "/B", 60);
    auto entries = catalog.index({small, large}, {}, {}, {});
    ASSERT_EQ(entries.size(), 1u);
    // Refers into the vector, which receives a new list further down. The reference must not be
    // read after that assignment.
    const auto& entry = entries[0];
    EXPECT_EQ(entry.id, kStocksKey);
    EXPECT_EQ(entry.guide.id, "widget.stocks");
    EXPECT_EQ(entry.choice, Choice::undecided);
    EXPECT_EQ(entry.residentCount, 2);
    EXPECT_TRUE(entry.isResident());
    // 40 MB and 60 MB add up to 100 MB. No estimate was passed in, so the expected savings are
    // taken from the same resident sum.
    EXPECT_EQ(entry.residentMemoryMB, 100);
    EXPECT_EQ(entry.estimatedSavingsMB, 100);
    EXPECT_EQ(entry.memoryLabel(), "~100 MB");
    EXPECT_EQ(entry.ignorePreferenceKey, kStocksKey);
    // The process with the most memory stands for the group, here the one with 60 MB.
    EXPECT_EQ(entry.targetID, large.stableTargetID());

    // Equal memory: the first in input order represents the group.
    entries = catalog.index({stocksAt(1, "/A", 50), stocksAt(2, "/B", 50)}, {}, {}, {});
    ASSERT_EQ(entries.size(), 1u);
    // Written out in full to show the form of a target id taken from a path: a "path:" prefix and
    // the path in its original case.
    EXPECT_EQ(entries[0].targetID, "path:/A/StocksWidget.appex/Contents/MacOS/StocksWidget");
}

// Two conditions must both hold before a process is listed: a category that counts as background
// work and permission to terminate it. The loop and the sample after it each break one of the two.
TEST(SuppressionIndex, OnlyTerminableBackgroundCategoriesAreListed) {
    for (auto category :
         {Category::application, Category::systemUtility, Category::dictationHelper, Category::unknown}) {
        SampleSpec spec;
        spec.category = category;
        // A large value, so an empty result cannot be put down to a process being too small to
        // matter.
        spec.rssMB = 5000;
        EXPECT_TRUE(catalog.index({spec.build()}, {}, {}, {}).empty()) << rawValue(category);
    }
    // Same category as the widgets that are listed elsewhere, so it is the missing permission
    // alone that keeps this one out.
    SampleSpec pinned;
    pinned.category = Category::widgetExtension;
    pinned.canTerminate = false;
    EXPECT_TRUE(catalog.index({pinned.build()}, {}, {}, {}).empty());
    SampleSpec system;
    system.category = Category::browserHelper;
    system.systemOwned = true;  // plays no part here
    EXPECT_EQ(catalog.index({system.build()}, {}, {}, {}).size(), 1u);
}

// An enabled rule that matches the process comes first, then an entry in the ignore list, and
// without either the choice stays open. A disabled rule has no say, so ignoring takes effect in
// the third case.
TEST(SuppressionIndex, ChoiceOfAResidentEntry) {
    const auto stocks = stocksAt(1, "/A", 40);
    struct Case {
        const char* name;
        std::vector<AmbientSuppressionRule> rules;
        std::vector<std::string> ignored;
        Choice choice;
    };
    // The rules say "StocksWidget" without the ending, so they cover the process by containment
    // although their key differs from the group's key. The process can be ignored through its
    // target id or through the key of its rule, and both forms occur here.
    const Case cases[] = {
        {"enabled rule", {rule(Kind::executableContains, "StocksWidget")}, {}, Choice::yes},
        {"enabled rule beats ignoring",
         {rule(Kind::executableContains, "StocksWidget")},
         {stocks.stableTargetID()},
         Choice::yes},
        {"disabled rule and ignored",
         {rule(Kind::executableContains, "StocksWidget", false)},
         {stocks.stableTargetID()},
         Choice::no},
        {"ignored by its rule key", {}, {"rule:executableContains:stockswidget.appex"}, Choice::no},
        {"nothing", {rule(Kind::executableContains, "WeatherWidget")}, {}, Choice::undecided},
    };
    for (const auto& c : cases) {
        const auto entries = catalog.index({stocks}, c.rules, c.ignored, {});
        ASSERT_FALSE(entries.empty()) << c.name;
        // Because the keys differ, the rule adds an entry of its own beside the resident one. The
        // list can hold two entries, and the resident one is searched for instead of being taken
        // from a fixed position.
        const auto resident =
            std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.isResident(); });
        ASSERT_NE(resident, entries.end()) << c.name;
        EXPECT_EQ(resident->choice, c.choice) << c.name;
    }
}

// Covers rules whose process is not running. They remain visible so that a decision made earlier
// can still be seen and changed.
TEST(SuppressionIndex, RememberedRules) {
    // A rule with the key of a resident group adds nothing.
    auto entries =
        catalog.index({stocksAt(1, "/A", 40)}, {rule(Kind::executableContains, "STOCKSWIDGET.appex", false)}, {}, {});
    // "STOCKSWIDGET.appex" becomes the group's key once it is lower-cased, so the rule is
    // recognised as already listed even though it is disabled.
    EXPECT_EQ(ids(entries), (std::vector<std::string>{kStocksKey}));

    // A rule without resident processes, enabled or not, is listed as chosen.
    entries = catalog.index({}, {rule(Kind::executableContains, "CalculatorWidget.appex", false)}, {},
                            {estimate(kCalculatorKey, 120), estimate(kCalculatorKey, 999)});
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries[0];
    EXPECT_EQ(entry.id, kCalculatorKey);
    EXPECT_EQ(entry.guide.id, "widget.calculator");
    // The rule passed in is disabled, yet the entry reads as chosen. The mere presence of a rule
    // decides here, in contrast to a resident entry, for which the rule must be enabled.
    EXPECT_EQ(entry.choice, Choice::yes);
    EXPECT_EQ(entry.residentCount, 0);
    // Nothing is running, so the memory is absent and not 0, and the label made from it is absent
    // too.
    EXPECT_FALSE(entry.residentMemoryMB);
    EXPECT_FALSE(entry.memoryLabel());
    EXPECT_EQ(entry.estimatedSavingsMB, 120);  // the first estimate of a key wins
    EXPECT_EQ(entry.estimatedSavingsLabel(), "~120 MB");
    EXPECT_EQ(entry.ignorePreferenceKey, kCalculatorKey);
    EXPECT_FALSE(entry.targetID);

    // Rules are compared only with resident keys: two equal rules give two entries.
    entries = catalog.index(
        {}, {rule(Kind::bundleIdentifier, "org.sample.App"), rule(Kind::bundleIdentifier, "ORG.sample.app")}, {}, {});
    // Both spellings give the same lower-case key and neither rule is dropped. Entry ids are
    // therefore not unique in general, and code that uses them as map keys has to allow for that.
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"rule:bundleIdentifier:org.sample.app",
                                                      "rule:bundleIdentifier:org.sample.app"}));
    // Without an estimate the savings are absent, which is different from a known saving of 0.
    EXPECT_FALSE(entries[0].estimatedSavingsMB);
}

// Ignored targets without a running process are listed as well. The target given twice yields one
// entry.
TEST(SuppressionIndex, IgnoredTargets) {
    auto entries = catalog.index({}, {}, {"bundle:org.sample.Agent", "bundle:org.sample.Agent"},
                                 {estimate("rule:localizedNameContains:org.sample.agent", 33)});
    ASSERT_EQ(entries.size(), 1u);
    const auto& unknown = entries[0];
    // The id keeps the target as it was written, while the preference key below comes from the
    // suggested rule and is in lower case. The estimate of 33 MB is stored under that rule key and
    // reaches the entry by it.
    EXPECT_EQ(unknown.id, "bundle:org.sample.Agent");
    EXPECT_EQ(unknown.choice, Choice::no);
    EXPECT_EQ(unknown.guide.guidance, Guidance::investigate);
    EXPECT_EQ(unknown.guide.owner, "Unknown owner");
    // The "bundle:" prefix is removed for the title. A text with a prefix such as "helper:"
    // further down keeps it.
    EXPECT_EQ(unknown.guide.title, "org.sample.Agent");
    EXPECT_EQ(unknown.guide.summary, "A resident background item Velmora can leave alone.");
    EXPECT_EQ(unknown.guide.learnMoreURLString, "https://duckduckgo.com/?q=org.sample.Agent%20macOS%20process");
    EXPECT_EQ(unknown.guide.suggestedRule.matchKind, Kind::localizedNameContains);
    EXPECT_EQ(unknown.ignorePreferenceKey, "rule:localizedNameContains:org.sample.agent");
    EXPECT_EQ(unknown.guide.id, unknown.ignorePreferenceKey);
    EXPECT_EQ(unknown.estimatedSavingsMB, 33);
    EXPECT_EQ(unknown.residentCount, 0);

    // Names of paths and other texts.
    entries = catalog.index({}, {}, {"path:/Applications/Tool.app/Contents/MacOS/SyncAgent", "helper:whisper"}, {});
    ASSERT_EQ(entries.size(), 2u);
    // The last path component is taken and split where a capital follows a small letter:
    // "SyncAgent" becomes "Sync Agent".
    EXPECT_EQ(entries[0].guide.title, "Sync Agent");
    EXPECT_EQ(entries[1].guide.title, "helper:whisper");

    // Rule keys take the built-in or remembered guide and are not listed twice.
    entries = catalog.index({}, {}, {"rule:bundleIdentifier:Org.Sample.App"}, {});
    ASSERT_EQ(entries.size(), 1u);
    // A target that is itself a rule key is parsed and written anew, so its id ends up in lower
    // case. The bundle target above kept its capitals because it is no rule key.
    EXPECT_EQ(entries[0].id, "rule:bundleIdentifier:org.sample.app");
    EXPECT_EQ(entries[0].guide.summary, "A remembered app-level suppression preference.");
    EXPECT_EQ(entries[0].choice, Choice::no);
    entries = catalog.index({}, {rule(Kind::bundleIdentifier, "org.sample.app")},
                            {"rule:bundleIdentifier:Org.Sample.App"}, {});
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"rule:bundleIdentifier:org.sample.app"}));
    // The remembered rule was listed first and covers the ignored key, so the entry stays chosen
    // and no second one with the opposite choice appears.
    EXPECT_EQ(entries[0].choice, Choice::yes);
    entries = catalog.index({stocksAt(1, "/A", 10)}, {}, {"rule:executableContains:StocksWidget.appex"}, {});
    EXPECT_EQ(ids(entries), (std::vector<std::string>{kStocksKey}));
    // Two comparisons meet here. To avoid a second entry the target is brought into key form and
    // equals the group's key, but for the choice its text is compared unchanged, and
    // "StocksWidget.appex" differs from "stockswidget.appex".
    EXPECT_EQ(entries[0].choice, Choice::undecided);  // ignoring compares the entry as written
}

// Combines the four inputs in one call. Each criterion breaks ties left by the one before it, so
// the large weather widget with 500 MB still comes after the stocks widget with 50 MB, because its
// choice is already made.
TEST(SuppressionIndex, SortsByGuidanceResidencyChoiceMemoryAndTitle) {
    // The category is left at the SampleSpec default for this sample and the next, and both show
    // up in the result, so that default is one of the listed categories.
    SampleSpec sync;
    sync.pid = 4;
    sync.localizedName = "SyncAgent";
    sync.executablePath = "/opt/sync/SyncAgent";
    sync.rssMB = 300;
    SampleSpec ssh;
    ssh.pid = 5;
    ssh.localizedName = "ssh-agent";
    ssh.executablePath = "/usr/bin/ssh-agent";
    ssh.rssMB = 20;
    // The largest process of the test, and it is missing from the result: memory does not make up
    // for an application category.
    SampleSpec app;
    app.category = Category::application;
    app.rssMB = 900;
    // Kept in a variable because its target id is needed again for the ignore list.
    const auto weather = widget(2, "WeatherWidget.appex", 500);
    const std::vector<AmbientProcessSample> processes = {
        widget(1, "StocksWidget.appex", 50),
        weather,
        widget(3, "CalendarWidgetExtension.appex", 80),
        sync.build(),
        ssh.build(),
        app.build(),
    };
    // The first rule has no process and is remembered. The second shares its key with the resident
    // stocks group and adds nothing. The third is disabled and has no process, so it is listed as
    // chosen.
    const std::vector<AmbientSuppressionRule> rules = {
        rule(Kind::executableContains, "CalculatorWidget.appex"),
        rule(Kind::executableContains, "StocksWidget.appex", false),
        rule(Kind::bundleIdentifier, "org.sample.Thing", false),
    };
    // The weather target marks the resident entry as kept and also gets an entry of its own, since
    // its text is not the id of the group. The second target is already covered by a rule, and the
    // repeated one counts once.
    const std::vector<std::string> ignored = {weather.stableTargetID(), "rule:bundleIdentifier:Org.Sample.Thing",
                                              "bundle:org.sample.Agent", "bundle:org.sample.Agent"};
    const auto entries =
        catalog.index(processes, rules, ignored,
                      {estimate(kCalculatorKey, 120), estimate("rule:localizedNameContains:weather widget", 33)});
    // Nine entries result: five resident groups, two remembered rules and two ignored targets.
    EXPECT_EQ(ids(entries), (std::vector<std::string>{
                                kCalendarKey,                              // suppress, resident, undecided, 80 MB
                                kStocksKey,                                // suppress, resident, undecided, 50 MB
                                kWeatherKey,                               // suppress, resident, kept, 500 MB
                                kCalculatorKey,                            // suppress, remembered rule
                                "rule:localizedNameContains:syncagent",    // investigate, resident
                                "rule:bundleIdentifier:org.sample.thing",  // investigate, rule: chosen
                                weather.stableTargetID(),                  // investigate, ignored: "Weather Widget"
                                "bundle:org.sample.Agent",                 // investigate, ignored: "org.sample.Agent"
                                "rule:executableContains:ssh-agent",       // keep
                            }));
    // Position 6 holds the ignored weather target. Its guide suggests a rule by name, "weather
    // widget", and the estimate was filed under that key.
    EXPECT_EQ(entries[6].estimatedSavingsMB, 33);
    // Proposed are calendar, stocks and the sync agent with 80 + 50 + 300 = 430 MB; ssh-agent is
    // left out because its guidance is to keep it. Accepted are the two remembered rules, of which
    // the calculator alone has an estimate, hence 120 MB.
    EXPECT_TRUE(catalog.stats(entries) == AmbientSuppressionStats(3, 430, 2, 120));
}

// NaN compares as false with any number, so a plain "greater than" would treat it as equal to both
// 300 and 900 while those two differ. std::sort requires a consistent order, so the comparison
// needs a fixed place for NaN, which is the end.
TEST(SuppressionIndex, AResidentMemoryThatIsNaNSortsLast) {
    const std::vector<AmbientProcessSample> processes = {
        widget(1, "StocksWidget.appex", std::nan("")),
        widget(2, "WeatherWidget.appex", 300),
        widget(3, "CalendarWidgetExtension.appex", 900),
    };
    EXPECT_EQ(ids(catalog.index(processes, {}, {}, {})),
              (std::vector<std::string>{kCalendarKey, kWeatherKey, kStocksKey}));
}

TEST(SuppressionIndex, Stats) {
    // Both guides come from the table, one advising to keep and one to suppress, so the entries
    // below differ in guidance in a known way.
    const auto keepGuide = catalog.guide(rule(Kind::executableContains, "ssh-agent"));
    const auto suppressGuide = catalog.guide(rule(Kind::executableContains, "StocksWidget.appex"));
    // Uses the guide's id for the entry and its key as well. Several entries thus share an id and
    // are still counted one by one, since stats does not look for duplicates.
    auto entry = [](const AmbientSuppressionGuide& guide, Choice choice, std::optional<double> resident,
                    std::optional<double> savings, std::int64_t count) {
        return AmbientSuppressionIndexEntry(guide.id, guide, choice, resident, savings, count, guide.id, std::nullopt);
    };
    // Residency follows the process count and not the memory. The entry with count 2 and no memory
    // is proposed, while the one with count 0 is not, although it has savings.
    const std::vector<AmbientSuppressionIndexEntry> entries = {
        entry(suppressGuide, Choice::undecided, 40, 40, 1),                // proposed
        entry(keepGuide, Choice::undecided, 500, 500, 1),                  // advised to keep: not proposed
        entry(suppressGuide, Choice::undecided, std::nullopt, 9, 0),       // not resident: not proposed
        entry(suppressGuide, Choice::undecided, std::nullopt, 9, 2),       // resident without memory: adds 0
        entry(keepGuide, Choice::yes, 70, 70, 1),                          // accepted
        entry(suppressGuide, Choice::yes, std::nullopt, 25, 0),            // accepted
        entry(suppressGuide, Choice::yes, std::nullopt, std::nullopt, 0),  // accepted, adds 0
        entry(suppressGuide, Choice::no, 80, 80, 1),
    };
    // Proposed: two entries with 40 + 0 MB of resident memory. Accepted: three entries with 70 +
    // 25 + 0 = 95 MB of estimated savings, whatever their guidance says.
    EXPECT_TRUE(catalog.stats(entries) == AmbientSuppressionStats(2, 40, 3, 95));
}

// Guides outside the table are made anew on each call, and their suggested rule gets a new random
// id. Comparing two results directly would fail on that field alone.
TEST(SuppressionIndex, RepeatedCallsDifferOnlyInFreshRuleIDs) {
    const std::vector<AmbientProcessSample> processes = {stocksAt(1, "/A", 40), SampleSpec{}.build()};
    const auto first = catalog.index(processes, {}, {"bundle:x"}, {});
    const auto second = catalog.index(processes, {}, {"bundle:x"}, {});
    // Equal id lists also mean equal lengths, so the loop can use one position for both vectors.
    // The assertion ends the test before a wrong access could happen.
    ASSERT_EQ(ids(first), ids(second));
    for (std::size_t i = 0; i < first.size(); ++i) {
        // A copy, because the result is constant. After the id is carried over, the remaining
        // fields have to be equal.
        auto copy = second[i];
        copy.guide.suggestedRule.id = first[i].guide.suggestedRule.id;
        EXPECT_TRUE(copy == first[i]) << first[i].id;
    }
    EXPECT_TRUE(first[0] == second[0]);  // built-in guide: the table's rule
}

// Covers the text form of the choice first, then the entry and the stats.
TEST(SuppressionIndexJSON, ChoiceEntryAndStats) {
    EXPECT_EQ(parse<Choice>("undecided"), Choice::undecided);
    EXPECT_EQ(parse<Choice>("yes"), Choice::yes);
    EXPECT_EQ(parse<Choice>("no"), Choice::no);
    // Parsing is strict about case and has no default: unknown words and the empty text yield no
    // value.
    for (const char* bad : {"Yes", "No", "Undecided", "maybe", ""}) EXPECT_FALSE(parse<Choice>(bad)) << bad;
    // Labels are meant for display and differ from the stored words: "yes" is shown as "Suppress"
    // and "no" as "Keep". A label cannot be parsed back into a choice.
    EXPECT_EQ(displayLabel(Choice::undecided), "Undecided");
    EXPECT_EQ(displayLabel(Choice::yes), "Suppress");
    EXPECT_EQ(displayLabel(Choice::no), "Keep");

    // The result is copied out of a temporary vector, so it outlives that vector. Should the list
    // be empty, at() throws and the test fails instead of reading past the end.
    const auto resident = catalog.index({stocksAt(1, "/A", 40.5)}, {}, {}, {}).at(0);
    EXPECT_TRUE(AmbientSuppressionIndexEntry::fromJSON(resident.toJSON()) == resident);
    const auto remembered = catalog.index({}, {rule(Kind::bundleIdentifier, "org.sample.App")}, {}, {}).at(0);
    Json json = platform::json::parse(remembered.toJSON());
    // The first three are optional values this entry lacks, so their keys are left out. The last
    // two are computed from other fields and are not part of the stored form.
    for (const char* key : {"residentMemoryMB", "estimatedSavingsMB", "targetID", "isResident", "memoryLabel"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    EXPECT_EQ(json.at("choice"), "yes");
    EXPECT_EQ(json.at("guide").at("id"), "rule:bundleIdentifier:org.sample.app");
    EXPECT_TRUE(AmbientSuppressionIndexEntry::fromJSON(remembered.toJSON()) == remembered);
    json["targetID"] = nullptr;
    EXPECT_TRUE(AmbientSuppressionIndexEntry::fromJSON(platform::json::dump(json)) == remembered);
    // One damaged key per round, each on a fresh copy. A number given as text is not converted, an
    // empty guide lacks its required fields, and null is refused for ignorePreferenceKey although
    // the optional targetID accepted it just above.
    for (auto [key, value] : {std::pair<const char*, Json>{"choice", "Yes"},
                              {"residentCount", "0"},
                              {"ignorePreferenceKey", nullptr},
                              {"guide", Json::object()}}) {
        Json broken = json;
        broken[key] = value;
        EXPECT_THROW(AmbientSuppressionIndexEntry::fromJSON(platform::json::dump(broken)), JsonError) << key;
    }

    const AmbientSuppressionStats stats(3, 430.5, 2, 120);
    // Exactly four keys are written, and reading needs the full set: the document below carries
    // three of them and is refused.
    EXPECT_EQ(platform::json::parse(stats.toJSON()).size(), 4u);
    EXPECT_TRUE(AmbientSuppressionStats::fromJSON(stats.toJSON()) == stats);
    EXPECT_THROW(AmbientSuppressionStats::fromJSON(R"({"proposedCount":1,"proposedResidentMB":2,"acceptedCount":3})"),
                 JsonError);
}
