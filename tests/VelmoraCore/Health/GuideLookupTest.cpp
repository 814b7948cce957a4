/*
 * Checks the guide that the suppression catalog gives for an observed process or a remembered
 * rule: its texts, owner, advice, search link and id. Samples are built from a SampleSpec with
 * just the fields a case needs, and rules come from a shared helper. The tests cover known catalog
 * rows, keyword families, which come before the category, and generic guides chosen by category
 * for processes and by match kind for rules. A catalog row has an id of its own, while the other
 * guides use the preference key of their suggested rule.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "tests/VelmoraCore/Health/HealthFixtures.hpp"

using namespace velmora;
using velmora::testing::rule;
using velmora::testing::SampleSpec;
using Guidance = AmbientSuppressionGuidance;
using Category = AmbientProcessCategory;
using Kind = AmbientSuppressionMatchKind;

namespace {
// Query text is appended already percent-encoded, so an expected link shows a blank as %20.
const std::string kSearch = "https://duckduckgo.com/?q=";
const std::string kSupportSearch = "https://support.apple.com/search?query=";
}  // namespace

TEST(GuideLookup, KeywordFamiliesInOrder) {
    const AmbientSuppressionCatalog catalog;
    struct Case {
        const char* name;
        const char* localizedName;
        std::optional<std::string> bundle;
        const char* path;
        const char* summaryStart;
        std::string link;
    };
    // The families are tried in a fixed order: com.apple.icloud.searchpartyd holds two keywords,
    // and the iCloud family wins. A keyword may sit in the name, the bundle identifier or the
    // path, and case does not matter, as BackupDaemon shows.
    const Case cases[] = {
        {"thumbnail in the name", "ThumbnailService", std::nullopt, "/usr/libexec/thumbsd", "Finder and Quick Look",
         "https://support.apple.com/guide/mac-help/preview-a-file-mh14119/mac"},
        {"icloud before searchparty", "Agent", "com.apple.icloud.searchpartyd", "/usr/libexec/agent",
         "iCloud Drive and File Provider", kSupportSearch + "iCloud%20Drive%20on%20Mac"},
        {"find my with a blank", "Find My Helper", std::nullopt, "/usr/libexec/fmh", "Find My network",
         kSupportSearch + "Find%20My%20on%20Mac"},
        {"keychain in the path", "secd", std::nullopt, "/System/Library/Keychain/secd", "Security and credentials",
         kSupportSearch + "Passwords%20passkeys%20on%20Mac"},
        {"backup anywhere", "Agent", std::nullopt, "/Applications/Tool.app/Contents/MacOS/BackupDaemon",
         "Backup helper", kSupportSearch + "Time%20Machine%20on%20Mac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleSpec spec;
        spec.localizedName = c.localizedName;
        spec.bundleIdentifier = c.bundle;
        spec.executablePath = c.path;
        spec.category = Category::widgetExtension;  // families come before the category
        const auto sample = spec.build();
        const auto guide = catalog.guide(sample);
        EXPECT_TRUE(guide.summary.starts_with(c.summaryStart)) << guide.summary;
        EXPECT_EQ(guide.guidance, Guidance::recommendKeep);
        EXPECT_EQ(guide.learnMoreURLString, c.link);
        // The id is the preference key of the rule recommended for the sample, and the guide
        // suggests a rule with that same key.
        EXPECT_EQ(guide.id, sample.recommendedSuppressionRule().preferenceKey());
        EXPECT_EQ(guide.id, guide.suggestedRule.preferenceKey());
        EXPECT_EQ(guide.title, sample.displayName());
    }
    // A rule's family test reads its label and value.
    const auto byRule = catalog.guide(rule(Kind::localizedNameContains, "daemon", true, "Cloud Docs icloud helper"));
    // The value daemon names no family; the icloud in the label decides.
    EXPECT_TRUE(byRule.summary.starts_with("iCloud Drive"));
    EXPECT_EQ(byRule.technicalDetails, "daemon");
    EXPECT_EQ(byRule.title, "Cloud Docs icloud helper");
}

TEST(GuideLookup, GenericGuideByCategory) {
    const AmbientSuppressionCatalog catalog;
    struct Case {
        Category category;
        bool systemOwned;
        Guidance guidance;
        const char* summaryStart;
    };
    // System ownership turns investigate into keep, except for widgets, which are suggested for
    // suppression either way, and browser helpers, which stay at investigate.
    const Case cases[] = {
        {Category::widgetExtension, false, Guidance::recommendSuppress, "A macOS widget extension"},
        {Category::widgetExtension, true, Guidance::recommendSuppress, "A macOS widget extension"},
        {Category::extensionService, false, Guidance::investigate, "A background extension"},
        {Category::extensionService, true, Guidance::recommendKeep, "A background extension"},
        {Category::browserHelper, false, Guidance::investigate, "A browser helper"},
        {Category::browserHelper, true, Guidance::investigate, "A browser helper"},
        {Category::backgroundAgent, false, Guidance::investigate, "A resident helper process"},
        {Category::backgroundAgent, true, Guidance::recommendKeep, "A resident helper process"},
        {Category::application, false, Guidance::investigate, "A resident process Velmora can observe"},
        {Category::systemUtility, true, Guidance::recommendKeep, "A resident process Velmora can observe"},
        {Category::dictationHelper, false, Guidance::investigate, "A resident process Velmora can observe"},
        {Category::unknown, true, Guidance::recommendKeep, "A resident process Velmora can observe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.category)) + (c.systemOwned ? " system" : ""));
        SampleSpec spec;
        // Neither the name nor the path holds a family keyword, so the lookup reaches the
        // category.
        spec.localizedName = "SampleAgent";
        spec.executablePath = "/opt/sample/SampleAgent";
        spec.category = c.category;
        spec.systemOwned = c.systemOwned;
        const auto guide = catalog.guide(spec.build());
        EXPECT_EQ(guide.guidance, c.guidance);
        EXPECT_TRUE(guide.summary.starts_with(c.summaryStart)) << guide.summary;
        // The name is lower-cased in the key, while the title splits the same name at its
        // capitals.
        EXPECT_EQ(guide.id, "rule:localizedNameContains:sampleagent");
        EXPECT_EQ(guide.title, "Sample Agent");
        if (c.category == Category::widgetExtension) {
            EXPECT_EQ(guide.learnMoreURLString, kSupportSearch + "use%20widgets%20on%20Mac");
        } else if (c.systemOwned) {
            // Queries join the title and the technical details, here the executable name. For
            // system-owned processes macOS stands between them, for others "macOS process"
            // follows.
            EXPECT_EQ(guide.learnMoreURLString, kSearch + "Sample%20Agent%20macOS%20SampleAgent");
        } else {
            EXPECT_EQ(guide.learnMoreURLString, kSearch + "Sample%20Agent%20SampleAgent%20macOS%20process");
        }
    }
}

TEST(GuideLookup, OwnerAndTechnicalDetailsOfAProcess) {
    const AmbientSuppressionCatalog catalog;
    struct Case {
        const char* name;
        bool systemOwned;
        std::optional<std::string> bundle;
        const char* path;
        const char* owner;
        const char* details;
    };
    // A system-owned process belongs to Apple, with the outer app or framework added when the path
    // names one; an .appex alone adds nothing. Otherwise the owner is the last piece of the bundle
    // identifier, then the app on the path, then the display name. An empty identifier counts as
    // none, and .APP is accepted for .app. The technical details are the bundle identifier, or
    // else the last part of the path.
    const Case cases[] = {
        {"system, outer app", true, std::nullopt,
         "/System/Applications/Stocks.app/Contents/PlugIns/StocksWidgetX.appex/Contents/MacOS/StocksWidgetX",
         "Apple / Stocks", "StocksWidgetX"},
        {"system, no bundle piece", true, std::nullopt,
         "/System/Library/ExtensionKit/Extensions/StocksWidgetX.appex/Contents/MacOS/StocksWidgetX", "Apple",
         "StocksWidgetX"},
        {"system, framework", true, std::nullopt,
         "/System/Library/PrivateFrameworks/CoreSuggestions.framework/Versions/A/suggestd", "Apple / Core Suggestions",
         "suggestd"},
        {"system with bundle still owned by Apple", true, "com.example.Thing", "/usr/libexec/thingd", "Apple",
         "com.example.Thing"},
        {"bundle identifier's last piece", false, "com.example.MyAppHelper", "/opt/x/helper", "My App Helper",
         "com.example.MyAppHelper"},
        {"app on the path", false, std::nullopt, "/Applications/Note Taker.APP/Contents/MacOS/agent", "Note Taker",
         "agent"},
        {"empty bundle, app on the path", false, "", "/Applications/Notes.app/Contents/MacOS/notesd", "Notes",
         "notesd"},
        {"nothing but the name", false, std::nullopt, "/usr/local/bin/syncer", "Sample Agent", "syncer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleSpec spec;
        spec.localizedName = "SampleAgent";
        spec.bundleIdentifier = c.bundle;
        spec.executablePath = c.path;
        spec.systemOwned = c.systemOwned;
        const auto guide = catalog.guide(spec.build());
        EXPECT_EQ(guide.owner, c.owner);
        EXPECT_EQ(guide.technicalDetails, c.details);
    }
}

TEST(GuideLookup, SearchLinksEncodeEveryReservedCharacterOfTheQuery) {
    const AmbientSuppressionCatalog catalog;
    SampleSpec spec;
    spec.localizedName = "Tom & Jerry+Co=1 #2 \u00e9";
    spec.bundleIdentifier = "org.sample.a/b?c";
    spec.executablePath = "/opt/tj";
    const auto guide = catalog.guide(spec.build());
    // Left bare, & would start a new parameter, # would end the query and + could be read as a
    // blank. The letter é is encoded as its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(guide.learnMoreURLString,
              kSearch + "Tom%20%26%20Jerry%2BCo%3D1%20%232%20%C3%A9%20org.sample.a%2Fb%3Fc%20macOS%20process");
}

TEST(GuideLookup, RulesFindTheirRowByKindAndWholeValue) {
    const AmbientSuppressionCatalog catalog;
    // A rule with the same kind and value as a catalog row gets that row's guide, with the row's
    // own id instead of a preference key.
    EXPECT_EQ(catalog.guide(rule(Kind::executableContains, "stockswidget.appex")).id, "widget.stocks");

    struct Case {
        const char* name;
        AmbientSuppressionRule rule;
        const char* summary;
        const char* title;
        const char* owner;
    };
    // The first two come close to the row above but miss it: one has another kind, the other
    // merely contains the row's value. The summary then follows the match kind, and an empty label
    // falls back to the value, so SyncAgent gives the title Sync Agent.
    const Case cases[] = {
        {"same value, other kind", rule(Kind::bundleIdentifier, "stockswidget.appex", true, "StocksWidget.appex"),
         "A remembered app-level suppression preference.", "Stocks Widget", "appex"},
        {"longer value", rule(Kind::executableContains, "/x/StocksWidget.appex/y", true, "Stocks"),
         "A remembered process-level suppression preference.", "Stocks", "Stocks"},
        {"name rule, empty label", rule(Kind::localizedNameContains, "SyncAgent", false, ""),
         "A remembered name-based suppression preference.", "Sync Agent", "Sync Agent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto guide = catalog.guide(c.rule);
        EXPECT_EQ(guide.summary, c.summary);
        EXPECT_EQ(guide.title, c.title);
        EXPECT_EQ(guide.owner, c.owner);
        EXPECT_EQ(guide.guidance, Guidance::investigate);
        EXPECT_EQ(guide.id, c.rule.preferenceKey());
        EXPECT_EQ(guide.technicalDetails, c.rule.value);
        // The rule passed in is suggested back unchanged, unlike the guide for a process, which
        // makes a new rule.
        EXPECT_TRUE(guide.suggestedRule == c.rule);
    }
    const auto remembered = catalog.guide(rule(Kind::localizedNameContains, "SyncAgent", true, ""));
    // A rule's link has the form used for system-owned processes, with macOS between title and
    // value.
    EXPECT_EQ(remembered.learnMoreURLString, kSearch + "Sync%20Agent%20macOS%20SyncAgent");
    EXPECT_EQ(remembered.whySuppress, "Suppress it if you already know the background process is disposable.");
    EXPECT_EQ(remembered.whyKeep, "Leave it alone if you are unsure what feature depends on it.");
}

TEST(GuideLookup, GuidesBuiltOnDemandCarryAFreshRule) {
    const AmbientSuppressionCatalog catalog;
    const auto sample = SampleSpec{}.build();
    const auto first = catalog.guide(sample);
    const auto second = catalog.guide(sample);
    // Each call builds a new rule with its own id. The preference key ignores that id, so the
    // guide ids agree, but whole guides do not compare equal.
    EXPECT_EQ(first.id, second.id);
    EXPECT_NE(first.suggestedRule.id, second.suggestedRule.id);
    EXPECT_FALSE(first == second);
}

TEST(GuideLookup, EmptyTextsStillGiveAGuide) {
    const AmbientSuppressionCatalog catalog;
    SampleSpec spec;
    spec.localizedName = "";
    spec.bundleIdentifier = "";
    spec.executablePath = "";
    const auto guide = catalog.guide(spec.build());
    // An empty bundle identifier does not lead to a bundle rule: the key is name-based and stops
    // after the colon.
    EXPECT_EQ(guide.id, "rule:localizedNameContains:");
    EXPECT_EQ(guide.title, "");
    EXPECT_EQ(catalog.guide(rule(Kind::bundleIdentifier, "", true, "")).id, "rule:bundleIdentifier:");
}
