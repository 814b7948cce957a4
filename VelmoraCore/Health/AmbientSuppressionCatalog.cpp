// The built-in background-process guides and their lookup.
#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"

#include <array>
#include <optional>
#include <utility>

#include "VelmoraCore/Health/HealthText.hpp"
#include "VelmoraCore/Health/HumanizeIdentifier.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

using health::lowercased;
using health::textEqual;

namespace {

// Hosts of the learn-more links.
constexpr std::string_view kSupportSite = "https://support.apple.com";
// Hosts carry no trailing slash. The paths joined to them begin with "/", so a slash added here
// would put a double slash into the finished address.
constexpr std::string_view kDeveloperSite = "https://developer.apple.com";
constexpr std::string_view kManualSite = "https://man.openbsd.org";
constexpr std::string_view kWebSearchSite = "https://duckduckgo.com";

/// Percent-encodes every byte except the unreserved characters (ASCII
/// letters, digits, "-", ".", "_", "~"), so the text stays one query value
/// whatever it holds ("&", "=", "+" and "#" included).
std::string percentEncodedQueryValue(std::string_view text) {
    // Upper-case digits, two per encoded byte: the space (0x20) becomes "%20" and "&" (0x26)
    // becomes "%26".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // A lower bound rather than the final size: an encoded byte takes three characters, so the
    // string may still grow. Text made only of unreserved characters fits exactly.
    out.reserve(text.size());
    // The bytes are read as unsigned because plain char may be signed. A UTF-8 byte such as 0xC3
    // would then be negative, and the shift below would index in front of the digit table.
    // Multi-byte characters are encoded byte by byte, so "é" (0xC3 0xA9) gives "%C3%A9".
    for (unsigned char c : text) {
        // The ranges are spelled out instead of calling isalnum, whose answer depends on the
        // current locale and could let a non-ASCII byte through unencoded.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low half. For "+" (0x2B) the shift gives 2 and the mask gives
            // 11, which pick "2" and "B".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Plain concatenation: nothing is encoded and no separator is added. The path must begin with "/"
// and must already be in encoded form, as the "%20" in the search paths of the keyword families
// is.
std::string site(std::string_view host, std::string_view path) { return std::string(host) + std::string(path); }

// MARK: Built-in table

enum class Link { A, B, C, D, E, F, G };

// Turns a table tag into the full address. Rows hold the tag rather than the text because several
// rows share one page and the table is constexpr, while the joined std::string is built at run
// time.
std::string linkText(Link link) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point
    // here when a tag is added. The empty return after the switch is reached only by a value
    // outside the enumeration.
    switch (link) {
        case Link::A: return site(kSupportSite, "/guide/mac-help/add-and-customize-widgets-mchl52be5da5/mac");
        case Link::B: return site(kSupportSite, "/guide/mac-help/get-started-with-screen-time-mchlfafa9773/mac");
        case Link::C: return site(kSupportSite, "/guide/mac-pro/accessibility-apd4c143b3c5/mac");
        case Link::D: return site(kSupportSite, "/en-ie/guide/shortcuts-mac/apd029b36d05/mac");
        case Link::E: return site(kDeveloperSite, "/documentation/authenticationservices");
        case Link::F: return site(kManualSite, "/ssh-agent");
        case Link::G: return site(kSupportSite, "/guide/mac-help/preview-a-file-mh14119/mac");
    }
    return {};
}

// One built-in entry in compile-time form. The views refer to string literals, which live as long
// as the program, so the table needs no ownership. knownGuidesStorage() copies each row into an
// owning guide.
struct KnownRow {
    std::string_view id;
    std::string_view title;
    std::string_view owner;
    AmbientSuppressionGuidance guidance;
    // Because this text becomes an executable-path match, it has to occur in the path of the
    // process. Changing it for display also changes which processes the row covers and which
    // remembered rules find the row again.
    std::string_view technicalDetails;  // also the rule value
    // When a link is set, searchQuery is not read and the rows leave it empty. A row with
    // std::nullopt needs a real query, since the search address is built from it.
    std::optional<Link> link;           // none: a web search on `searchQuery`
    std::string_view searchQuery;
    std::string_view summary;
    std::string_view whySuppress;
    std::string_view whyKeep;
};

// Short names that keep the table rows compact. The guidance given in a row is final: a matching
// process gets it whatever its category or owner.
constexpr auto kSuppress = AmbientSuppressionGuidance::recommendSuppress;
constexpr auto kKeep = AmbientSuppressionGuidance::recommendKeep;
constexpr auto kInvestigate = AmbientSuppressionGuidance::investigate;
constexpr std::string_view kWidgets = "Apple / Widgets";

// clang-format off
constexpr KnownRow kKnownRows[] = {
    {"widget.stocks", "Stocks Widget", kWidgets, kSuppress, "StocksWidget.appex", Link::A, {},
     "Apple's market widget extension for the Widgets board.",
     "Easy win if you never look at market widgets and do not care about stock glanceables.",
     "Leave it alone if you use the Stocks widget for at-a-glance market data."},
    {"widget.weather", "Weather Widget", kWidgets, kSuppress, "WeatherWidget.appex", Link::A, {},
     "Apple's weather widget extension for glanceable forecasts and conditions.",
     "Good candidate if you never open the Widgets board for weather.",
     "Leave it alone if you rely on live weather widgets during the day."},
    {"widget.photos-relive", "Photos Relive Widget", kWidgets, kSuppress, "PhotosReliveWidget.appex", Link::A, {},
     "Apple Photos widget extension for rotating memories and featured photos.",
     "Reasonable if the photo widgets are just visual clutter on this machine.",
     "Leave it alone if you like memory surfaces or use the Photos widget actively."},
    {"widget.home-energy", "Home Energy Widgets", kWidgets, kSuppress, "HomeEnergyWidgetsExtension.appex", Link::A,
     {}, "Apple Home widget extension for energy and home status surfaces.",
     "Good candidate if you do not use Home widgets and want the memory back.",
     "Leave it alone if you rely on Home or energy glanceables."},
    {"widget.podcasts", "Podcasts Widget", kWidgets, kSuppress, "PodcastsWidget.appex", Link::A, {},
     "Apple Podcasts widget extension for recents, queue, and playback widgets.",
     "Easy to suppress if you never use podcast widgets.",
     "Leave it alone if you like seeing queue or playback state in Widgets."},
    {"widget.find-my", "Find My Widget", kWidgets, kSuppress, "FindMyWidget", Link::A, {},
     "Apple Find My widget extension for people and item status surfaces.",
     "Suppress it if you never use Find My widgets and just want a lean machine.",
     "Leave it alone if those widgets are part of your travel or family workflow."},
    {"widget.home", "Home Widget", kWidgets, kSuppress, "HomeWidget.appex", Link::A, {},
     "Apple Home widget surface for accessories, scenes, and home status.",
     "Reasonable if you never use Home widgets or glanceable home controls.",
     "Leave it alone if you rely on home status or quick accessory control from widgets."},
    {"widget.journal", "Journal Widgets", kWidgets, kSuppress, "JournalWidgets.appex", Link::A, {},
     "Journal entry and prompt widgets for the desktop or Notification Center.",
     "Suppress it if Journal widgets are not part of your routine.",
     "Leave it alone if you use Journal prompts, streaks, or quick entry launchers."},
    {"widget.calendar", "Calendar Widget", kWidgets, kSuppress, "CalendarWidgetExtension.appex", Link::A, {},
     "Apple Calendar widget extension for next events and date glanceables.",
     "Reasonable if you never check calendar widgets.", "Leave it alone if you depend on calendar glanceables."},
    {"widget.journal-secure", "Journal Widgets Secure", kWidgets, kSuppress, "JournalWidgetsSecure.appex", Link::A,
     {}, "The privacy-protected Journal widget variant used for more sensitive entry surfaces.",
     "Suppress it if you never use Journal widgets and want the memory back.",
     "Leave it alone if you use Journal widgets and want the protected variant available."},
    {"widget.shortcuts-live-activity", "Shortcut Live Activity Widget", "Apple / Shortcuts", kSuppress,
     "ShortcutLiveActivityWidgetExtension.appex", Link::D, {},
     "Shortcuts widget and live-activity surface for launching or monitoring shortcut-driven actions.",
     "Suppress it if you never use Shortcuts widgets or live activities.",
     "Leave it alone if you launch shortcuts from widgets or rely on shortcut status surfaces."},
    {"widget.reminders", "Reminders Widget", kWidgets, kSuppress, "RemindersWidgetExtension.appex", Link::A, {},
     "Apple Reminders widget extension for due items and lists.",
     "Good candidate if reminders live elsewhere and the widget surface is unused.",
     "Leave it alone if the widget helps you keep tasks in view."},
    {"widget.clock", "World Clock Widget", kWidgets, kSuppress, "WorldClockWidget.appex", Link::A, {},
     "Apple Clock widget extension for world clocks and time zones.",
     "Suppress it if you never glance at clock widgets.",
     "Leave it alone if time-zone widgets are part of your workflow."},
    {"widget.screen-time", "Screen Time Widget", kWidgets, kSuppress, "ScreenTimeWidgetExtension.appex", Link::B, {},
     "Screen Time summary widget for glanceable usage and limit information.",
     "Suppress it if you never use Screen Time widgets or summary surfaces.",
     "Leave it alone if Screen Time widgets help you monitor device usage."},
    {"widget.people", "People Widget", kWidgets, kSuppress, "PeopleWidget_macOSExtension.appex", Link::A, {},
     "A people/contact glanceable surface, likely for favorites or recent contact views.",
     "Suppress it if you never use people or contact widgets.",
     "Leave it alone if you rely on those contact surfaces from widgets."},
    {"widget.batteries", "Batteries Widget", kWidgets, kSuppress, "BatteriesAvocadoWidgetExtension.appex", Link::A,
     {}, "The battery-status widget for the Mac and nearby device charge levels.",
     "Suppress it if you never use the battery widget.",
     "Leave it alone if you depend on the battery/status surface for accessories or nearby devices."},
    {"widget.tips", "Tips Widget", kWidgets, kSuppress, "TipsWidget.appex", Link::A, {},
     "The Tips app widget surface for suggestions and onboarding snippets.",
     "Suppress it if you never use the Tips widget.",
     "Leave it alone if you like Apple\u2019s rotating tips on the desktop or in Notification Center."},
    {"widget.screen-time-intents", "Screen Time Widget Intents Extension", "Apple / Screen Time", kSuppress,
     "ScreenTimeWidgetIntentsExtension.appex", Link::B, {},
     "A configuration/helper extension that supports the Screen Time widget.",
     "Suppress it if you do not use Screen Time widgets at all.",
     "Leave it alone if you use Screen Time widgets and want them to configure correctly."},
    {"widget.accessibility-settings", "Accessibility Settings Widget", "Apple / Accessibility", kSuppress,
     "AccessibilitySettingsWidget.appex", Link::C, {},
     "A widget shortcut into accessibility settings or status surfaces.",
     "Suppress it if you never use accessibility widgets or quick entry points.",
     "Leave it alone if those accessibility shortcuts matter to your setup."},
    {"widget.record", "Record Widget", "Apple / Voice Memos", kSuppress, "RecordWidget.appex", Link::A, {},
     "A quick-record widget for starting Voice Memos without opening the full app.",
     "Suppress it if you never use the quick-record widget surface.",
     "Leave it alone if you like starting recordings from a widget."},
    {"widget.print-center", "Print Center Widget", "Apple / Print Center", kSuppress,
     "PrintCenterWidget.macOS.appex", Link::A, {}, "A printer/queue status widget surface for Print Center.",
     "Suppress it if you never use print-status widgets.",
     "Leave it alone if you monitor printers or queues from the widget surface."},
    {"widget.calendar-intents", "Calendar Widget Helper", "Apple / Calendar Widget", kSuppress,
     "CalendarWidget.framework/PlugIns/IntentsExtension.appex", Link::A, {},
     "A helper extension used by the Calendar widget for configuration and widget-driven actions.",
     "Suppress it if you never use Calendar widgets and do not care about Calendar glanceables.",
     "Leave it alone if you use Calendar widgets or rely on widget-driven Calendar actions."},
    {"widget.calculator", "Calculator Widget", kWidgets, kSuppress, "CalculatorWidget.appex", Link::A, {},
     "A widget surface for quick calculations or launching Calculator.",
     "Suppress it if you never use the Calculator widget.",
     "Leave it alone if you like quick calculations from the desktop or Notification Center."},
    {"safari.authentication-services-helper", "Authentication Services Helper (Safari)",
     "Apple / Authentication Services", kInvestigate, "com.apple.AuthenticationServices.Helper", Link::E, {},
     "Safari and system sign-in helper for passkeys, AutoFill, single sign-on, and related authentication flows.",
     "Only suppress it if you are deliberately stripping Safari/password features and know the sign-in tradeoff.",
     "Keep it if you use passkeys, Password AutoFill, website sign-in helpers, or SSO in Safari."},
    {"safari.search-helper", "Safari Search Helper", "Apple / Safari", kInvestigate, "com.apple.Safari.SearchHelper",
     Link::E, {},
     "Safari search/suggestions helper tied to search suggestions, Quick Website Search, and related search "
     "behavior.",
     "Consider suppressing it only after you turn off Safari search suggestions or preloading features you do not "
     "want.",
     "Keep it if you use Safari suggestions, Quick Website Search, or want normal Safari search behavior."},
    {"safari.credential-provider-helper", "Credential Provider Extension Helper", "Apple / Safari and Passwords",
     kInvestigate, "CredentialProviderExtensionHelper", Link::E, {},
     "Helper behind password managers, AutoFill, passkeys, and credential-provider extensions.",
     "Only suppress it if you are certain you do not want AutoFill, passkeys, or credential-provider integrations.",
     "Keep it if you use Passwords, one-time codes, passkeys, or any third-party credential provider."},
    {"system.ssh-agent", "ssh-agent", "OpenSSH", kKeep, "ssh-agent", Link::F, {},
     "The standard SSH key agent that holds private keys for Git, server access, tunnels, and deployment "
     "workflows.",
     "Only suppress it if you are sure you never use SSH keys on this machine.",
     "Keep it if you use GitHub, GitLab, remote servers, tunnels, or any workflow backed by SSH keys."},
    {"system.text-thumbnail-extension", "Text Thumbnail Extension", "Apple / Finder previews", kKeep,
     "TextThumbnailExtension.appex", Link::G, {}, "Generates thumbnails for text-based files in Finder and Quick Look.",
     "Only suppress it if preview generation is clearly misbehaving and you accept slower or missing thumbnails.",
     "Keep it if you want Finder previews and Quick Look thumbnails to stay fast and correct."},
    {"system.quicklook-thumbnails", "Quick Look Thumbnails Agent", "Apple / Quick Look", kKeep,
     "com.apple.quicklook.ThumbnailsAgent", Link::G, {},
     "Renders file thumbnails used by Finder, file pickers, and Quick Look.",
     "Only suppress it if you are debugging Quick Look problems and accept that previews may break temporarily.",
     "Keep it if you want file thumbnails and Finder browsing to stay responsive."},
    {"system.iconservicesagent", "Icon Services Agent", "Apple / Finder icons", kKeep, "iconservicesagent",
     std::nullopt, "IconServicesAgent macOS",
     "Caches and renders file and app icons across Finder, the Dock, and the desktop.",
     "Suppress it only while debugging icon corruption or runaway icon-cache behavior.",
     "Keep it if you want icons and Finder surfaces to behave normally."},
    {"system.audio-sandbox-helper", "Audio Sandbox Helper", "Apple / AudioToolbox", kKeep,
     "com.apple.audio.SandboxHelper", std::nullopt, "com.apple.audio.SandboxHelper macOS",
     "Sandbox helper used by macOS audio frameworks and apps that process audio components.",
     "Only suppress it if you are diagnosing a broken audio stack and accept that audio features may fail.",
     "Keep it if you use any apps that record, monitor, or process audio."},
};
// clang-format on
static_assert(std::size(kKnownRows) == 31);

// MARK: Keyword families

struct Family {
    // Six slots because the longest family, the credentials one, fills them all; a seventh keyword
    // needs a larger array. Shorter lists are padded with empty views by aggregate initialization.
    // Keywords are written in lower case to suit the lower-cased text they are searched in.
    std::array<std::string_view, 6> keywords;  // unused slots are empty
    std::string_view summary;
    std::string_view whySuppress;
    std::string_view whyKeep;
    // Appended to the support host as it stands, so a query inside it must be percent-encoded here
    // by hand.
    std::string_view supportPath;
};

// Order decides ties: the first family with a keyword in the text wins. A path containing
// "KeychainBackup" holds both "keychain" and "backup" and gets the credentials texts, because that
// family stands before the backup one.
constexpr Family kFamilies[] = {
    {{"quicklook", "thumbnail", "iconservices"},
     "Finder and Quick Look helper for thumbnails, icons, previews, or file browsing surfaces.",
     "Only suppress it while debugging a thumbnail or preview issue and only if you accept missing or stale Finder "
     "previews.",
     "Keep it if you want Finder, file pickers, and Quick Look previews to stay fast and correct.",
     "/guide/mac-help/preview-a-file-mh14119/mac"},
    {{"clouddocs", "icloud", "fileprovider"},
     "iCloud Drive and File Provider helper for Finder integration, syncing, and cloud-backed files.",
     "Only suppress it if you are deliberately troubleshooting iCloud Drive and accept broken sync or stale file "
     "state.",
     "Keep it if you use iCloud Drive, Desktop and Documents sync, or cloud-backed files in Finder.",
     "/search?query=iCloud%20Drive%20on%20Mac"},
    {{"searchparty", "findmy", "find my"},
     "Find My network helper for locating devices, people, accessories, or offline-findable items.",
     "Only suppress it while debugging Find My behavior and only if you accept stale location or discovery state.",
     "Keep it if you use Find My for devices, people, AirTags, or accessory discovery.",
     "/search?query=Find%20My%20on%20Mac"},
    {{"trustedpeers", "passwordbreach", "password breach", "codesigning", "keychain", "passkey"},
     "Security and credentials helper tied to keychain trust, passkeys, password safety checks, or code-signing "
     "state.",
     "Only suppress it if you are diagnosing a security subsystem issue and accept breakage in passwords, passkeys, "
     "or trust flows.",
     "Keep it if you want Passwords, passkeys, keychain syncing, and related security features to behave normally.",
     "/search?query=Passwords%20passkeys%20on%20Mac"},
    {{"timemachine", "time machine", "backup"},
     "Backup helper used by Time Machine or related restore and backup workflows.",
     "Only suppress it while debugging backup behavior and only if you accept missed or delayed backups.",
     "Keep it if you rely on Time Machine, local snapshots, or restore paths.",
     "/search?query=Time%20Machine%20on%20Mac"},
};

// Shared worker of the two overloads below, which supply the texts and the string to search.
// Keywords match anywhere in that string, even inside a longer word or a folder name, so a short
// new keyword can capture unrelated programs. A hit takes its id from the rule's preference key
// and its guidance is recommendKeep; no hit yields std::nullopt and lets the caller go on to its
// generic texts.
std::optional<AmbientSuppressionGuide> inferredFamilyGuide(std::string title, std::string owner,
                                                           std::string technicalDetails, std::string_view matchText,
                                                           const AmbientSuppressionRule& suggestedRule) {
    // Lower-cased once for all families, since the same text is searched for each keyword.
    const std::string text = lowercased(matchText);
    for (const Family& family : kFamilies) {
        for (std::string_view keyword : family.keywords) {
            // The padding slots are passed over before the search, so an empty keyword can never
            // select a family. After a hit the function returns at once, which is why the
            // parameters can be moved from inside the loop: no later pass reads them.
            if (keyword.empty() || !health::containsText(text, keyword)) continue;
            return AmbientSuppressionGuide(
                suggestedRule.preferenceKey(), std::move(title), std::move(owner), std::string(family.summary),
                std::string(family.whySuppress), std::string(family.whyKeep), AmbientSuppressionGuidance::recommendKeep,
                std::move(technicalDetails), site(kSupportSite, family.supportPath), suggestedRule);
        }
    }
    return std::nullopt;
}

// MARK: Derived texts of processes and rules

/// The first (outermost) path piece whose name ends with `suffix`, ignoring
/// case, without its extension.
std::optional<std::string> pathComponent(std::string_view path, std::string_view suffix) {
    // Both sides are lower-cased for the comparison, but the result is cut from the original piece
    // and keeps its capitals. The suffix must end the piece, so ".app" does not accept
    // "StocksWidget.appex".
    const std::string lowerSuffix = lowercased(suffix);
    // Pieces are tried from the root downwards. For
    // "/Applications/Foo.app/Contents/Helpers/Bar.app" and ".app" the answer is "Foo", the
    // enclosing application, not the helper inside it.
    for (const auto& piece : platform::text::split(path, "/")) {
        if (piece.empty() || !lowercased(piece).ends_with(lowerSuffix)) continue;
        // A leading dot names a hidden file, not an extension.
        const auto dot = piece.rfind('.');
        // Only the last extension goes: "PrintCenterWidget.macOS.appex" becomes
        // "PrintCenterWidget.macOS". A piece that is nothing but ".app" has its dot at position 0
        // and is returned whole rather than as an empty name.
        return dot == std::string::npos || dot == 0 ? piece : piece.substr(0, dot);
    }
    // No piece carried the suffix. Callers use this to try the next source for a name.
    return std::nullopt;
}

// An identifier that is present but empty counts as absent, the same rule stableTargetID()
// follows. Without the second test, owner() and technicalDetails() would return blank texts for
// such a process instead of falling back to the path.
bool hasBundleIdentifier(const AmbientProcessSample& process) {
    return process.bundleIdentifier && !process.bundleIdentifier->empty();
}

// "com.example.Notes" gives "Notes" and a text without a dot comes back whole. A text that ends in
// a dot gives an empty string, since substr() accepts a start equal to the length.
std::string lastDotPiece(std::string_view text) {
    const auto dot = text.rfind('.');
    return std::string(dot == std::string_view::npos ? text : text.substr(dot + 1));
}

// Names who a process belongs to, from the strongest evidence to the weakest. System processes are
// credited to Apple plus the enclosing bundle, and their bundle identifier is not consulted.
// Others use the last part of the bundle identifier, then the outermost application in the path,
// then the process name.
std::string owner(const AmbientProcessSample& process) {
    if (process.systemOwned) {
        // The whole path is searched for an application before frameworks are considered. With
        // "/System/Library/Frameworks/Foo.framework/Helpers/Bar.app" the owner is therefore built
        // from "Bar", although the framework comes first in the path. With neither, plain "Apple"
        // remains.
        auto piece = pathComponent(process.executablePath, ".app");
        if (!piece) piece = pathComponent(process.executablePath, ".framework");
        return piece ? "Apple / " + humanizeIdentifier(*piece) : "Apple";
    }
    if (hasBundleIdentifier(process)) return humanizeIdentifier(lastDotPiece(*process.bundleIdentifier));
    if (auto piece = pathComponent(process.executablePath, ".app")) return humanizeIdentifier(*piece);
    return humanizeIdentifier(process.localizedName);
}

/// The rule's label, or its value when the label is empty, humanized.
std::string ruleTitle(const AmbientSuppressionRule& rule) {
    // The raw value is the fallback because a label may be empty, and without it a guide made from
    // such a rule would have no title.
    return humanizeIdentifier(rule.label.empty() ? rule.value : rule.label);
}

// A bundle identifier is the one kind of rule value with a structure to read a name from. For the
// two "contains" kinds the title is reused, so such a guide shows the same text as title and
// owner.
std::string owner(const AmbientSuppressionRule& rule) {
    if (rule.matchKind == AmbientSuppressionMatchKind::bundleIdentifier) {
        return humanizeIdentifier(lastDotPiece(rule.value));
    }
    return ruleTitle(rule);
}

// The most precise raw identity available: bundle identifier, then the enclosing extension without
// ".appex", then the file name of the executable. It is not humanized, because guide() also places
// it in web searches, where the exact spelling helps.
std::string technicalDetails(const AmbientProcessSample& process) {
    if (hasBundleIdentifier(process)) return *process.bundleIdentifier;
    if (auto piece = pathComponent(process.executablePath, ".appex")) return *piece;
    return health::lastPathComponent(process.executablePath);
}

std::optional<AmbientSuppressionGuide> inferredFamilyGuide(const AmbientProcessSample& process) {
    // Name, identifier and path are joined with spaces so that a one-word keyword cannot arise
    // from the end of one field and the start of the next. An absent identifier adds nothing but a
    // second space.
    const std::string matchText =
        process.localizedName + " " + process.bundleIdentifier.value_or("") + " " + process.executablePath;
    return inferredFamilyGuide(process.displayName(), owner(process), technicalDetails(process), matchText,
                               process.recommendedSuppressionRule());
}

// Label and value are both searched, so a rule whose value is opaque can still be recognised by
// its label. The rule itself is passed on as the suggested rule, unlike the process overload,
// which has a new one built.
std::optional<AmbientSuppressionGuide> inferredFamilyGuide(const AmbientSuppressionRule& rule) {
    return inferredFamilyGuide(ruleTitle(rule), owner(rule), rule.value, rule.label + " " + rule.value, rule);
}

// Views of string literals, so the struct can be returned by value without copying text or
// depending on the lifetime of anything local.
struct GenericTexts {
    std::string_view summary;
    std::string_view whySuppress;
    std::string_view whyKeep;
};

// Last resort for processes that no table row and no keyword family describes. Only the wording
// comes from here; guidance and link are chosen separately in guide(), so a change of tone here
// may need a matching change there.
GenericTexts genericTexts(AmbientProcessCategory category) {
    switch (category) {
        case AmbientProcessCategory::widgetExtension:
            return {"A macOS widget extension kept alive for the Widgets board or glanceable data.",
                    "Good candidate if you never open Widgets or do not care about this glanceable surface.",
                    "Leave it alone if you use that widget for at-a-glance updates."};
        case AmbientProcessCategory::extensionService:
            return {"A background extension launched to support app shortcuts, intents, or widget surfaces.",
                    "Reasonable if the feature feels irrelevant and the process keeps lingering.",
                    "Leave it alone if you use related app features and do not want them to break."};
        case AmbientProcessCategory::browserHelper:
            return {"A browser helper used for tabs, notifications, media, or background web tasks.",
                    "Worth trimming only if the browser is idle and you are chasing memory headroom.",
                    "Leave it alone if you expect active tabs, notifications, or media controls to keep working."};
        case AmbientProcessCategory::backgroundAgent:
            return {"A resident helper process that keeps some app feature responsive in the background.",
                    "Suppress it if you know the parent app is not part of your workflow anymore.",
                    "Leave it alone if you are unsure which app feature depends on it."};
        // These categories are listed one by one, not under a default, so that an added category
        // can draw a compiler warning. All four share the cautious texts after the switch.
        case AmbientProcessCategory::application:
        case AmbientProcessCategory::systemUtility:
        case AmbientProcessCategory::dictationHelper:
        case AmbientProcessCategory::unknown: break;
    }
    return {"A resident process Velmora can observe but should treat cautiously.",
            "Only suppress it if you are confident it is disposable background clutter.",
            "Leave it alone if there is any uncertainty about what it powers."};
}

}  // namespace

// MARK: - Catalogue

std::string AmbientSuppressionCatalog::webSearchURL(std::string_view query) {
    // Takes plain text and encodes it here: "ssh-agent macOS" becomes the value
    // "ssh-agent%20macOS". Passing text that is already encoded would spoil it, since each "%"
    // would turn into "%25".
    return std::string(kWebSearchSite) + "/?q=" + percentEncodedQueryValue(query);
}

std::string AmbientSuppressionCatalog::appleSupportSearchURL(std::string_view query) {
    // The counterpart for the support site, with the same demand for unencoded input. The
    // ready-made search paths in the family table must go through site() instead, as they are
    // encoded already.
    return std::string(kSupportSite) + "/search?query=" + percentEncodedQueryValue(query);
}

const std::vector<AmbientSuppressionGuide>& AmbientSuppressionCatalog::knownGuidesStorage() {
    // A function-local static is built on the first call, and the language guarantees that this
    // happens once even when several threads arrive together. The random rule ids are therefore
    // drawn once: they stay the same for all callers during a run but differ in the next, so they
    // must not be stored as a lasting reference to a built-in guide.
    static const std::vector<AmbientSuppressionGuide> guides = [] {
        std::vector<AmbientSuppressionGuide> rows;
        rows.reserve(std::size(kKnownRows));
        for (const KnownRow& row : kKnownRows) {
            // All built-in rules match on the executable path, including those whose text looks
            // like a bundle identifier, such as "com.apple.Safari.SearchHelper". The rule lookup
            // in guide() compares kinds, so another kind here would stop remembered rules from
            // finding their row.
            AmbientSuppressionRule rule(platform::UUID::random(), std::string(row.title),
                                        AmbientSuppressionMatchKind::executableContains,
                                        std::string(row.technicalDetails), true);
            // The rule is moved in as the last use of the local; the other arguments read from the
            // row, so the order in which they are evaluated does not matter.
            rows.emplace_back(std::string(row.id), std::string(row.title), std::string(row.owner),
                              std::string(row.summary), std::string(row.whySuppress), std::string(row.whyKeep),
                              row.guidance, std::string(row.technicalDetails),
                              row.link ? linkText(*row.link) : webSearchURL(row.searchQuery), std::move(rule));
        }
        return rows;
    }();
    return guides;
}

// Finds a guide for a running process in three steps of falling precision: built-in row, keyword
// family, then generic texts for its category. There is a result for any process. Each step
// returns immediately, so a later one never alters what an earlier one found.
AmbientSuppressionGuide AmbientSuppressionCatalog::guide(const AmbientProcessSample& process) const {
    // The first matching row wins, so table order would matter if two values fitted one path. Full
    // file names keep variants apart: "JournalWidgets.appex" does not occur in
    // "JournalWidgetsSecure.appex".
    for (const auto& known : knownGuidesStorage()) {
        if (known.suggestedRule.isEnabled && process.matches(known.suggestedRule)) return known;
    }
    // Families are tried before the category. A widget whose path contains "icloud" is thus
    // answered with recommendKeep and does not reach the widget branch below, which would
    // recommend suppressing it.
    if (auto family = inferredFamilyGuide(process)) return *std::move(family);

    const GenericTexts texts = genericTexts(process.category);
    // Starting point from ownership alone: keep what belongs to the system, investigate the rest.
    // The switch below may replace it.
    AmbientSuppressionGuidance guidance =
        process.systemOwned ? AmbientSuppressionGuidance::recommendKeep : AmbientSuppressionGuidance::investigate;
    std::string link;
    // Category outranks ownership in two cases. A widget extension is recommended for suppression
    // even when system-owned, and a system-owned browser helper drops from recommendKeep to
    // investigate. A system-owned extension service, by contrast, stays at recommendKeep.
    switch (process.category) {
        case AmbientProcessCategory::widgetExtension:
            guidance = AmbientSuppressionGuidance::recommendSuppress;
            link = appleSupportSearchURL("use widgets on Mac");
            break;
        case AmbientProcessCategory::browserHelper: guidance = AmbientSuppressionGuidance::investigate; break;
        default: break;
    }
    const std::string name = process.displayName();
    const std::string details = technicalDetails(process);
    // An empty link means that the switch chose no page of its own; at present only widgets do.
    // Both forms of the query hold the readable name as well as a raw identity, and those for
    // processes outside the system prefer the bundle identifier to the derived details.
    if (link.empty()) {
        // The default link of a process: a web search on its name and identity.
        link = process.systemOwned
                   ? webSearchURL(name + " macOS " + details)
                   : webSearchURL(name + " " + process.bundleIdentifier.value_or(details) + " macOS process");
    }
    // Each call to recommendedSuppressionRule() makes a rule with a new id, so one object is kept
    // and used for both the guide's id and its suggested rule.
    AmbientSuppressionRule rule = process.recommendedSuppressionRule();
    // The key is read before the call below, not inside it. Arguments are evaluated in an
    // unspecified order, so the rule might already have been moved from when its key was asked
    // for. The key depends on kind and value, not on the rule's random id, so the guide id stays
    // the same from call to call.
    std::string id = rule.preferenceKey();
    return AmbientSuppressionGuide(std::move(id), name, owner(process), std::string(texts.summary),
                                   std::string(texts.whySuppress), std::string(texts.whyKeep), guidance, details,
                                   std::move(link), std::move(rule));
}

// Explains a stored rule when there may be no running process to look at. The steps mirror the
// process overload, but a built-in hit returns the catalogue's guide with its own suggested rule,
// whose id and enabled flag are not the caller's. The two later steps pass on the caller's rule.
AmbientSuppressionGuide AmbientSuppressionCatalog::guide(const AmbientSuppressionRule& rule) const {
    const std::string value = lowercased(rule.value);
    for (const auto& known : knownGuidesStorage()) {
        // Equality, not containment: a rule for "StocksWidget" does not find the
        // "StocksWidget.appex" row, though "stockswidget.APPEX" does. Since the built-in rules are
        // all of the executableContains kind, bundle identifier and name rules go straight on to
        // the families.
        if (known.suggestedRule.matchKind == rule.matchKind &&
            textEqual(lowercased(known.suggestedRule.value), value)) {
            return known;
        }
    }
    if (auto family = inferredFamilyGuide(rule)) return *std::move(family);

    // Defaults that fit any rule. The switch replaces all three for bundle identifiers and the
    // summary alone for names, while executable rules keep them as they are.
    std::string_view summary = "A remembered process-level suppression preference.";
    std::string_view whySuppress = "Suppress it if you already know the background process is disposable.";
    std::string_view whyKeep = "Leave it alone if you are unsure what feature depends on it.";
    switch (rule.matchKind) {
        case AmbientSuppressionMatchKind::bundleIdentifier:
            summary = "A remembered app-level suppression preference.";
            whySuppress = "Suppress it if that app or helper consistently wastes memory in the background.";
            whyKeep = "Leave it alone if you actively use that app and want its helpers to stay responsive.";
            break;
        case AmbientSuppressionMatchKind::executableContains: break;
        case AmbientSuppressionMatchKind::localizedNameContains:
            summary = "A remembered name-based suppression preference.";
            break;
    }
    const std::string title = ruleTitle(rule);
    // The rule is a const reference and is not moved from, so its key can be read within the same
    // call. Guidance is fixed at investigate because a rule tells neither the category nor the
    // owner of the processes it covers.
    return AmbientSuppressionGuide(
        rule.preferenceKey(), title, owner(rule), std::string(summary), std::string(whySuppress), std::string(whyKeep),
        AmbientSuppressionGuidance::investigate, rule.value, webSearchURL(title + " macOS " + rule.value), rule);
}

// Builds a guide from nothing but the text of an ignored target, for a program with no sample or
// rule at hand. It skips the table and the families, so the result has generic texts and an
// unknown owner even for a program the catalogue knows.
AmbientSuppressionGuide AmbientSuppressionCatalog::unknownProgramGuide(std::string_view ignoredTarget) {
    std::string name;
    // The offsets equal the prefix lengths, 7 for "bundle:" and 5 for "path:", and must change
    // with them. "path:/usr/local/bin/foo" is reduced to "foo" before humanizing. A bare prefix
    // leaves an empty remainder rather than throwing, and text without either prefix is humanized
    // whole.
    if (ignoredTarget.starts_with("bundle:")) {
        name = humanizeIdentifier(ignoredTarget.substr(7));
    } else if (ignoredTarget.starts_with("path:")) {
        name = humanizeIdentifier(health::lastPathComponent(ignoredTarget.substr(5)));
    } else {
        name = humanizeIdentifier(ignoredTarget);
    }
    // The humanized name serves as both label and match value, so the rule looks for that text
    // inside process names and no longer refers to the original identifier or path. A new id is
    // drawn on each call.
    AmbientSuppressionRule rule(platform::UUID::random(), name, AmbientSuppressionMatchKind::localizedNameContains,
                                name, true);
    // Taken out first for the same reason as in guide(): the rule is moved away in the call that
    // follows.
    std::string id = rule.preferenceKey();
    return AmbientSuppressionGuide(
        std::move(id), name, "Unknown owner", "A resident background item Velmora can leave alone.",
        "Suppress it only if it keeps coming back and you never use the feature it powers.",
        "Leave it alone if you are unsure what other app feature depends on it.",
        AmbientSuppressionGuidance::investigate, name, webSearchURL(name + " macOS process"), std::move(rule));
}

}  // namespace velmora
