// The guide that explains one background process.
#include "VelmoraCore/Health/AmbientSuppressionGuide.hpp"

#include <utility>

#include "VelmoraCore/Health/HealthJson.hpp"
#include "VelmoraCore/Health/HealthText.hpp"

namespace velmora {

// Each parameter has the same name as the member it fills. In the initializer list the name in
// parentheses is the parameter, so every string is moved from the caller's copy into the member. A
// constructor body added later would see the moved-from parameters under these names and would
// need this-> to reach the members.
AmbientSuppressionGuide::AmbientSuppressionGuide(std::string id, std::string title, std::string owner,
                                                 std::string summary, std::string whySuppress, std::string whyKeep,
                                                 AmbientSuppressionGuidance guidance, std::string technicalDetails,
                                                 std::optional<std::string> learnMoreURLString,
                                                 AmbientSuppressionRule suggestedRule)
    : id(std::move(id)),
      title(std::move(title)),
      owner(std::move(owner)),
      summary(std::move(summary)),
      whySuppress(std::move(whySuppress)),
      whyKeep(std::move(whyKeep)),
      guidance(guidance),
      technicalDetails(std::move(technicalDetails)),
      learnMoreURLString(std::move(learnMoreURLString)),
      suggestedRule(std::move(suggestedRule)) {}

// Works from the most specific answer to the least: an exact widget id, the "widget." prefix,
// three exact Safari ids, and finally the guidance. "widget.stocks", for example, is not in the
// table, so it gets the generic widget sentence whatever its guidance says.
std::string AmbientSuppressionGuide::impactStatement() const {
    static constexpr std::pair<std::string_view, std::string_view> kByIdentifier[] = {
        {"widget.find-my",
         "Widget only. Velmora suppresses the Find My widget helper, not the Find My app or the core Find My "
         "network helpers."},
        {"widget.batteries",
         "Widget only. Velmora suppresses the Batteries widget helper, not the battery menu bar item or the "
         "Control Center battery status."},
        {"widget.reminders",
         "Widget only. Velmora suppresses the Reminders widget helper, not the Reminders app or reminder "
         "notifications."},
        {"widget.print-center",
         "Widget only. Velmora suppresses the Print Center widget helper, not printer setup, print jobs, or the "
         "Print Center app itself."},
        {"widget.calendar-intents",
         "Widget only. Velmora suppresses the Calendar widget helper, not Calendar.app, calendar data, or normal "
         "calendar alerts."},
    };
    // The table has to be searched before the prefix test below, because its ids also start with
    // "widget." and would otherwise get the generic sentence. The match is exact and
    // case-sensitive.
    for (const auto& [identifier, statement] : kByIdentifier) {
        if (id == identifier) return std::string(statement);
    }
    if (id.starts_with("widget.")) return "Widget only. Velmora suppresses the widget helper, not the full app.";
    if (id == "safari.authentication-services-helper") {
        return "Can affect Safari sign-in, AutoFill, passkeys, and single sign-on flows.";
    }
    if (id == "safari.search-helper") {
        return "Can affect Safari suggestions, Quick Website Search, and search behavior.";
    }
    if (id == "safari.credential-provider-helper") {
        return "Can affect Passwords, third-party password managers, AutoFill, and passkeys.";
    }
    // There is no default case, so a compiler with switch warnings enabled can point out a newly
    // added guidance value that has no sentence here.
    switch (guidance) {
        case AmbientSuppressionGuidance::recommendSuppress:
            return "Usually disposable. Suppressing it should only remove an optional surface or convenience "
                   "feature.";
        case AmbientSuppressionGuidance::recommendKeep:
            return "System helper. Suppressing it can break the feature it supports.";
        case AmbientSuppressionGuidance::investigate:
            return "Mixed impact. Suppressing it may disable some related app or system behavior.";
    }
    // Reached only when guidance holds a value outside the enumerators above; the result is then
    // an empty string.
    return {};
}

// Compares every field by hand, so a field added to the struct must be added here too, or guides
// that differ only in it will compare equal. Equality of index entries relies on this operator as
// well.
bool operator==(const AmbientSuppressionGuide& lhs, const AmbientSuppressionGuide& rhs) {
    using health::textEqual;
    return textEqual(lhs.id, rhs.id) && textEqual(lhs.title, rhs.title) && textEqual(lhs.owner, rhs.owner) &&
           textEqual(lhs.summary, rhs.summary) && textEqual(lhs.whySuppress, rhs.whySuppress) &&
           textEqual(lhs.whyKeep, rhs.whyKeep) && lhs.guidance == rhs.guidance &&
           textEqual(lhs.technicalDetails, rhs.technicalDetails) &&
           health::optionalTextEqual(lhs.learnMoreURLString, rhs.learnMoreURLString) &&
           lhs.suggestedRule == rhs.suggestedRule;
}

// Goes through the shared health encoder, and fromJSON through decodeGuide, so the two helpers
// have to agree on the field names for a guide to survive a round trip.
std::string AmbientSuppressionGuide::toJSON() const { return platform::json::dump(health::encode(*this)); }

AmbientSuppressionGuide AmbientSuppressionGuide::fromJSON(std::string_view text) {
    return health::decodeGuide(platform::json::parse(text));
}

}  // namespace velmora
