/*
 * Compares the built-in table of suppression guides with a literal copy of its rows, looking up
 * each row once through a process sample and once through a rule. Full sentences and impact
 * statements are checked on their own, the latter also with hand-made guides whose id and guidance
 * are mixed freely, which shows which of the two decides. The last test writes a guide to JSON,
 * reads it back and then damages the document one key at a time. The expected rows live in one
 * table that is built on first use and not changed afterwards, and tests that need a catalog
 * construct their own, so the order of the tests does not matter.
 */
#include <gtest/gtest.h>

#include <set>

#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Text.hpp"
#include "tests/VelmoraCore/Health/HealthFixtures.hpp"

using namespace velmora;
using platform::json::Json;
using platform::json::JsonError;
using velmora::testing::rule;
using velmora::testing::SampleSpec;
using Guidance = AmbientSuppressionGuidance;
using Category = AmbientProcessCategory;
using Kind = AmbientSuppressionMatchKind;

namespace {

// Most widget rows share this link. The shortcut, screen time and accessibility rows have articles
// of their own.
const std::string kWidgetsArticle =
    "https://support.apple.com/guide/mac-help/add-and-customize-widgets-mchl52be5da5/mac";
const std::string kScreenTimeArticle =
    "https://support.apple.com/guide/mac-help/get-started-with-screen-time-mchlfafa9773/mac";
const std::string kPreviewArticle = "https://support.apple.com/guide/mac-help/preview-a-file-mh14119/mac";
// The three rows whose id starts with "safari." link here, the search helper included.
const std::string kAuthServicesDocs = "https://developer.apple.com/documentation/authenticationservices";
// The rows that use this append a query in which the space is already written as %20. Links are
// compared as plain text, so the catalog has to deliver exactly this encoding.
const std::string kSearchPrefix = "https://duckduckgo.com/?q=";

// Expected values for one table row. The details text does triple duty: it is the guide's
// technical details, the value of its suggested rule, and the path fragment by which the tests
// find the row. The link is a std::string because two rows join theirs from a prefix and a query.
struct KnownRow {
    const char* id;
    const char* title;
    const char* owner;
    Guidance guidance;
    const char* details;
    std::string link;
};

// Built on the first call and then shared, so the returned reference stays valid for the rest of
// the run. A new row needs a details text that does not occur inside another row's details, or a
// lookup by path could land on the wrong guide. "JournalWidgets.appex" and
// "JournalWidgetsSecure.appex" can stand side by side because the ending keeps the first from
// being a part of the second.
const std::vector<KnownRow>& knownRows() {
    static const std::vector<KnownRow> rows = {
        {"widget.stocks", "Stocks Widget", "Apple / Widgets", Guidance::recommendSuppress, "StocksWidget.appex",
         kWidgetsArticle},
        {"widget.weather", "Weather Widget", "Apple / Widgets", Guidance::recommendSuppress, "WeatherWidget.appex",
         kWidgetsArticle},
        {"widget.photos-relive", "Photos Relive Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "PhotosReliveWidget.appex", kWidgetsArticle},
        {"widget.home-energy", "Home Energy Widgets", "Apple / Widgets", Guidance::recommendSuppress,
         "HomeEnergyWidgetsExtension.appex", kWidgetsArticle},
        {"widget.podcasts", "Podcasts Widget", "Apple / Widgets", Guidance::recommendSuppress, "PodcastsWidget.appex",
         kWidgetsArticle},
        {"widget.find-my", "Find My Widget", "Apple / Widgets", Guidance::recommendSuppress, "FindMyWidget",
         kWidgetsArticle},
        {"widget.home", "Home Widget", "Apple / Widgets", Guidance::recommendSuppress, "HomeWidget.appex",
         kWidgetsArticle},
        {"widget.journal", "Journal Widgets", "Apple / Widgets", Guidance::recommendSuppress, "JournalWidgets.appex",
         kWidgetsArticle},
        {"widget.calendar", "Calendar Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "CalendarWidgetExtension.appex", kWidgetsArticle},
        {"widget.journal-secure", "Journal Widgets Secure", "Apple / Widgets", Guidance::recommendSuppress,
         "JournalWidgetsSecure.appex", kWidgetsArticle},
        {"widget.shortcuts-live-activity", "Shortcut Live Activity Widget", "Apple / Shortcuts",
         Guidance::recommendSuppress, "ShortcutLiveActivityWidgetExtension.appex",
         "https://support.apple.com/en-ie/guide/shortcuts-mac/apd029b36d05/mac"},
        {"widget.reminders", "Reminders Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "RemindersWidgetExtension.appex", kWidgetsArticle},
        {"widget.clock", "World Clock Widget", "Apple / Widgets", Guidance::recommendSuppress, "WorldClockWidget.appex",
         kWidgetsArticle},
        {"widget.screen-time", "Screen Time Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "ScreenTimeWidgetExtension.appex", kScreenTimeArticle},
        {"widget.people", "People Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "PeopleWidget_macOSExtension.appex", kWidgetsArticle},
        {"widget.batteries", "Batteries Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "BatteriesAvocadoWidgetExtension.appex", kWidgetsArticle},
        {"widget.tips", "Tips Widget", "Apple / Widgets", Guidance::recommendSuppress, "TipsWidget.appex",
         kWidgetsArticle},
        {"widget.screen-time-intents", "Screen Time Widget Intents Extension", "Apple / Screen Time",
         Guidance::recommendSuppress, "ScreenTimeWidgetIntentsExtension.appex", kScreenTimeArticle},
        {"widget.accessibility-settings", "Accessibility Settings Widget", "Apple / Accessibility",
         Guidance::recommendSuppress, "AccessibilitySettingsWidget.appex",
         "https://support.apple.com/guide/mac-pro/accessibility-apd4c143b3c5/mac"},
        {"widget.record", "Record Widget", "Apple / Voice Memos", Guidance::recommendSuppress, "RecordWidget.appex",
         kWidgetsArticle},
        {"widget.print-center", "Print Center Widget", "Apple / Print Center", Guidance::recommendSuppress,
         "PrintCenterWidget.macOS.appex", kWidgetsArticle},
        {"widget.calendar-intents", "Calendar Widget Helper", "Apple / Calendar Widget", Guidance::recommendSuppress,
         "CalendarWidget.framework/PlugIns/IntentsExtension.appex", kWidgetsArticle},
        {"widget.calculator", "Calculator Widget", "Apple / Widgets", Guidance::recommendSuppress,
         "CalculatorWidget.appex", kWidgetsArticle},
        {"safari.authentication-services-helper", "Authentication Services Helper (Safari)",
         "Apple / Authentication Services", Guidance::investigate, "com.apple.AuthenticationServices.Helper",
         kAuthServicesDocs},
        {"safari.search-helper", "Safari Search Helper", "Apple / Safari", Guidance::investigate,
         "com.apple.Safari.SearchHelper", kAuthServicesDocs},
        {"safari.credential-provider-helper", "Credential Provider Extension Helper", "Apple / Safari and Passwords",
         Guidance::investigate, "CredentialProviderExtensionHelper", kAuthServicesDocs},
        {"system.ssh-agent", "ssh-agent", "OpenSSH", Guidance::recommendKeep, "ssh-agent",
         "https://man.openbsd.org/ssh-agent"},
        {"system.text-thumbnail-extension", "Text Thumbnail Extension", "Apple / Finder previews",
         Guidance::recommendKeep, "TextThumbnailExtension.appex", kPreviewArticle},
        {"system.quicklook-thumbnails", "Quick Look Thumbnails Agent", "Apple / Quick Look", Guidance::recommendKeep,
         "com.apple.quicklook.ThumbnailsAgent", kPreviewArticle},
        {"system.iconservicesagent", "Icon Services Agent", "Apple / Finder icons", Guidance::recommendKeep,
         "iconservicesagent", kSearchPrefix + "IconServicesAgent%20macOS"},
        {"system.audio-sandbox-helper", "Audio Sandbox Helper", "Apple / AudioToolbox", Guidance::recommendKeep,
         "com.apple.audio.SandboxHelper", kSearchPrefix + "com.apple.audio.SandboxHelper%20macOS"},
    };
    return rows;
}

// Gives the sample a plain name that has nothing to do with the table, so a built-in guide can be
// found through the path but not through the name.
AmbientProcessSample processAtPath(std::string path, Category category = Category::unknown) {
    SampleSpec spec;
    spec.localizedName = "Helper";
    spec.executablePath = std::move(path);
    spec.category = category;
    return spec.build();
}

}  // namespace

// The path carries the details in upper case and the rule carries them in lower case. A row passes
// if both spellings lead to the same guide.
TEST(SuppressionGuideCatalogue, EveryBuiltInRowIsReachableByProcessAndByRule) {
    const AmbientSuppressionCatalog catalog;
    std::set<std::string> ruleIDs;
    for (const auto& row : knownRows()) {
        SCOPED_TRACE(row.id);
        // Path containment ignores case; the category plays no part.
        const auto byProcess =
            catalog.guide(processAtPath("/Some/" + platform::text::uppercased(row.details) + "/Contents/MacOS/x"));
        // The expected texts have the table's own spelling although the path was upper-cased:
        // "/Some/STOCKSWIDGET.APPEX/Contents/MacOS/x" has to come back as "StocksWidget.appex".
        // The guide is therefore taken from the table and not assembled from the process.
        EXPECT_EQ(byProcess.id, row.id);
        EXPECT_EQ(byProcess.title, row.title);
        EXPECT_EQ(byProcess.owner, row.owner);
        EXPECT_EQ(byProcess.guidance, row.guidance);
        EXPECT_EQ(byProcess.technicalDetails, row.details);
        EXPECT_EQ(byProcess.learnMoreURLString, row.link);
        // Here it is enough that the prose is present. The exact wording is pinned for a few rows
        // in RowTexts.
        EXPECT_FALSE(byProcess.summary.empty());
        EXPECT_FALSE(byProcess.whySuppress.empty());
        EXPECT_FALSE(byProcess.whyKeep.empty());
        EXPECT_EQ(byProcess.suggestedRule.label, row.title);
        EXPECT_EQ(byProcess.suggestedRule.matchKind, Kind::executableContains);
        EXPECT_EQ(byProcess.suggestedRule.value, row.details);
        EXPECT_TRUE(byProcess.suggestedRule.isEnabled);
        // Collected for the check after the loop, which compares the rules' ids across rows.
        ruleIDs.insert(byProcess.suggestedRule.id.uuidString());

        // The rule passed in is disabled, yet the guide that comes back suggests an enabled one,
        // as the comparison with byProcess demands. A rule serves here as a search key, and its
        // flag neither blocks the lookup nor leaks into the result.
        const auto byRule =
            catalog.guide(rule(Kind::executableContains, platform::text::lowercased(row.details), false));
        EXPECT_TRUE(byRule == byProcess);  // the table's own guide, rule id included
    }
    // A set drops repeated values, so it holds as many ids as there are rows only if no two
    // built-in rules share one. With 31 rows and one shared id the size would be 30.
    EXPECT_EQ(ruleIDs.size(), knownRows().size());
}

// Pins complete sentences for three rows, so an accidental edit of these texts shows up as a
// failure.
TEST(SuppressionGuideCatalogue, RowTexts) {
    const AmbientSuppressionCatalog catalog;
    // The directory is lower case and its ending upper case, so a lookup that folded just one of
    // the two parts would miss the row.
    const auto stocks = catalog.guide(processAtPath("/x/stockswidget.APPEX/y"));
    EXPECT_EQ(stocks.summary, "Apple's market widget extension for the Widgets board.");
    EXPECT_EQ(stocks.whySuppress,
              "Easy win if you never look at market widgets and do not care about stock glanceables.");
    EXPECT_EQ(stocks.whyKeep, "Leave it alone if you use the Stocks widget for at-a-glance market data.");
    // This sentence contains the typographic apostrophe U+2019, while the stocks summary above has
    // the plain ASCII one. The strings are compared exactly, so changing either apostrophe breaks
    // its check.
    const auto tips = catalog.guide(processAtPath("/x/TipsWidget.appex/y"));
    EXPECT_EQ(tips.whyKeep,
              "Leave it alone if you like Apple\u2019s rotating tips on the desktop or in Notification Center.");
    const auto audio = catalog.guide(processAtPath("/x/com.apple.audio.SandboxHelper"));
    EXPECT_EQ(audio.whyKeep, "Keep it if you use any apps that record, monitor, or process audio.");
}

// Pins the order in which a statement is chosen: first an exact id with its own sentence, then the
// general widget sentence for ids that begin with "widget.", and last the guidance. Guidance
// therefore matters just for ids that the first two steps leave over.
TEST(SuppressionGuideCatalogue, ImpactStatements) {
    const std::string widgetOnly = "Widget only. Velmora suppresses the widget helper, not the full app.";
    const std::string keep = "System helper. Suppressing it can break the feature it supports.";
    const std::string suppress =
        "Usually disposable. Suppressing it should only remove an optional surface or convenience feature.";
    const std::string investigate = "Mixed impact. Suppressing it may disable some related app or system behavior.";
    struct Case {
        const char* id;
        Guidance guidance;
        std::string statement;
    };
    // Several cases pair an id with a guidance that differs from the table. "widget.find-my" is
    // marked recommendKeep here and still yields its widget sentence, not the one about system
    // helpers. The bare prefix "widget." already counts as a widget, while "Widget.find-my" with a
    // capital falls through to the guidance, since ids are compared with case. The "rule:" ids are
    // of the form that guides outside the table carry.
    const Case cases[] = {
        {"widget.find-my", Guidance::recommendKeep,
         "Widget only. Velmora suppresses the Find My widget helper, not the Find My app or the core Find My network "
         "helpers."},
        {"widget.batteries", Guidance::investigate,
         "Widget only. Velmora suppresses the Batteries widget helper, not the battery menu bar item or the Control "
         "Center battery status."},
        {"widget.reminders", Guidance::recommendSuppress,
         "Widget only. Velmora suppresses the Reminders widget helper, not the Reminders app or reminder "
         "notifications."},
        {"widget.print-center", Guidance::recommendSuppress,
         "Widget only. Velmora suppresses the Print Center widget helper, not printer setup, print jobs, or the Print "
         "Center app itself."},
        {"widget.calendar-intents", Guidance::recommendKeep,
         "Widget only. Velmora suppresses the Calendar widget helper, not Calendar.app, calendar data, or normal "
         "calendar alerts."},
        {"widget.stocks", Guidance::recommendKeep, widgetOnly},
        {"widget.", Guidance::investigate, widgetOnly},
        {"Widget.find-my", Guidance::investigate, investigate},
        {"safari.authentication-services-helper", Guidance::recommendKeep,
         "Can affect Safari sign-in, AutoFill, passkeys, and single sign-on flows."},
        {"safari.search-helper", Guidance::recommendKeep,
         "Can affect Safari suggestions, Quick Website Search, and search behavior."},
        {"safari.credential-provider-helper", Guidance::recommendSuppress,
         "Can affect Passwords, third-party password managers, AutoFill, and passkeys."},
        {"system.ssh-agent", Guidance::recommendKeep, keep},
        {"rule:bundleIdentifier:org.sample.app", Guidance::recommendSuppress, suppress},
        {"rule:executableContains:x", Guidance::investigate, investigate},
    };
    // Title, owner and the other texts are the same short strings in each round, so a difference
    // between two statements can come from nothing but the id or the guidance.
    for (const auto& c : cases) {
        const AmbientSuppressionGuide guide(c.id, "T", "O", "S", "WS", "WK", c.guidance, "TD", std::nullopt,
                                            rule(Kind::executableContains, "x"));
        EXPECT_EQ(guide.impactStatement(), c.statement) << c.id;
    }
    // Every built-in widget row speaks of the widget, rows 27 to 31 of a system helper.
    const AmbientSuppressionCatalog catalog;
    // The three Safari rows have the guidance investigate and enter neither branch. Their
    // sentences are compared in the cases above.
    for (const auto& row : knownRows()) {
        // The conversion to std::string is needed because two character pointers cannot be joined
        // with a plus sign.
        const auto statement = catalog.guide(processAtPath(std::string("/x/") + row.details)).impactStatement();
        // Comparing the beginning covers both kinds of widget text: the general sentence and the
        // longer ones for single widgets, such as the one for Find My, open with the same two
        // words.
        if (std::string(row.id).starts_with("widget.")) {
            EXPECT_TRUE(statement.starts_with("Widget only.")) << row.id;
        } else if (row.guidance == Guidance::recommendKeep) {
            EXPECT_EQ(statement, keep) << row.id;
        }
    }
}

// Works on one guide with a link and one without, because the link is the field that may be
// absent.
TEST(SuppressionGuideJSON, RoundTripOptionalLinkAndFailures) {
    const AmbientSuppressionGuide withLink("widget.stocks", "Stocks Widget", "Apple / Widgets", "S", "WS", "WK",
                                           Guidance::recommendSuppress, "StocksWidget.appex", "https://example.org/a",
                                           rule(Kind::executableContains, "StocksWidget.appex"));
    EXPECT_TRUE(AmbientSuppressionGuide::fromJSON(withLink.toJSON()) == withLink);

    // A copy that differs from withLink in nothing but the missing link, so the checks that follow
    // concern that field alone.
    AmbientSuppressionGuide withoutLink = withLink;
    withoutLink.learnMoreURLString.reset();
    Json json = platform::json::parse(withoutLink.toJSON());
    // An absent link is left out of the document and not written as null. Reading is more lenient:
    // the null set a few lines below also counts as absent.
    EXPECT_FALSE(json.contains("learnMoreURLString"));
    EXPECT_EQ(json.at("guidance"), "recommendSuppress");
    EXPECT_TRUE(AmbientSuppressionGuide::fromJSON(withoutLink.toJSON()) == withoutLink);
    json["learnMoreURLString"] = nullptr;
    EXPECT_TRUE(AmbientSuppressionGuide::fromJSON(platform::json::dump(json)) == withoutLink);

    // Starts from the document that still holds the null link. That document has just been read
    // successfully, so the failure comes from the missing owner.
    Json noOwner = json;
    noOwner.erase("owner");
    EXPECT_THROW(AmbientSuppressionGuide::fromJSON(platform::json::dump(noOwner)), JsonError);
    // The accepted spelling is "recommendSuppress". An unknown word is an error and does not fall
    // back to a default guidance.
    Json badGuidance = json;
    badGuidance["guidance"] = "suppress";
    EXPECT_THROW(AmbientSuppressionGuide::fromJSON(platform::json::dump(badGuidance)), JsonError);

    // Equality of guides includes the id of the suggested rule. That is why the comparison of
    // byRule and byProcess in the first test also proves that both hold the same rule and not two
    // rules of equal content.
    AmbientSuppressionGuide otherRuleID = withLink;
    otherRuleID.suggestedRule.id = platform::UUID::random();
    EXPECT_FALSE(otherRuleID == withLink);
}
