/*
 * Checks, row by row, how a bundle or process identifier becomes a readable name through suffix
 * removal, word splitting and trimming.
 */
#include <gtest/gtest.h>

#include "VelmoraCore/Health/HumanizeIdentifier.hpp"

using velmora::humanizeIdentifier;

TEST(HumanizeIdentifier, Table) {
    struct Case {
        const char* identifier;
        const char* expected;
    };
    // A trailing "Extension" goes only when it directly follows Widget or Widgets, so the Intents
    // and macOS rows keep it. In a run of capitals the last one starts the next word if a
    // lowercase letter follows: "ABCDef" splits before D. Names such as iCloud, iOS and macOS stay
    // whole, and underscores turn into blanks.
    const Case cases[] = {
        {"StocksWidget.appex", "Stocks Widget"},
        {"CalendarWidgetExtension.appex", "Calendar Widget"},
        {"HomeEnergyWidgetsExtension.appex", "Home Energy Widgets"},
        {"ShortcutLiveActivityWidgetExtension.appex", "Shortcut Live Activity Widget"},
        {"ScreenTimeWidgetIntentsExtension.appex", "Screen Time Widget Intents Extension"},
        {"PeopleWidget_macOSExtension.appex", "People Widget macOS Extension"},
        {"PrintCenterWidget.macOS.appex", "Print Center Widget.macOS"},
        {"iCloudDriveFileProvider", "iCloud Drive File Provider"},
        {"iOSAppHelper", "iOS App Helper"},
        {"QuickLookUIService", "Quick Look UI Service"},
        {"com.apple.Safari.SearchHelper", "com.apple.Safari.Search Helper"},
        {"iconservicesagent", "iconservicesagent"},
        {"ssh-agent", "ssh-agent"},
        {"Safari.APP", "Safari"},
        {"Widget.AppEx", "Widget"},
        {"Notes.app.appex", "Notes.app"},  // one suffix, once
        {".appex", ".appex"},              // empty after stripping: returned as passed in
        {".app", ".app"},
        {"", ""},
        {"_", ""},  // a blank survives step 3 and is trimmed away
        {"X2Go", "X2 Go"},
        {"  Padded__Name  ", "Padded  Name"},    // runs of blanks are not collapsed
        {"Caf\u00e9Widget", "Caf\u00e9Widget"},  // only ASCII case classes split
        {"ABCDef", "ABC Def"},
    };
    // The identifier is streamed into the message so a failure names its row.
    for (const auto& c : cases) EXPECT_EQ(humanizeIdentifier(c.identifier), c.expected) << c.identifier;
}
