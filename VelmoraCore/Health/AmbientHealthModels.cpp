// The health and suppression records and their raw values.
#include "VelmoraCore/Health/AmbientHealthModels.hpp"

#include <algorithm>
#include <utility>

#include "VelmoraCore/Health/HealthJson.hpp"
#include "VelmoraCore/Health/HealthText.hpp"
#include "VelmoraCore/Health/HumanizeIdentifier.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

using health::textEqual;

// MARK: - Enumerations

namespace {

// Each table is read in both directions, by rawValue and by parse, so one edit changes both. A new
// enumerator needs an entry here. label also relies on these names starting with a lowercase ASCII
// letter.
constexpr RawValueTable<AmbientHealthState, 4> healthStateNames{{
    {AmbientHealthState::healthy, "healthy"},
    {AmbientHealthState::busy, "busy"},
    {AmbientHealthState::stressed, "stressed"},
    {AmbientHealthState::wilted, "wilted"},
}};

constexpr RawValueTable<AmbientMemoryPressureLevel, 3> memoryPressureLevelNames{{
    {AmbientMemoryPressureLevel::normal, "normal"},
    {AmbientMemoryPressureLevel::warning, "warning"},
    {AmbientMemoryPressureLevel::critical, "critical"},
}};

constexpr RawValueTable<AmbientThermalState, 4> thermalStateNames{{
    {AmbientThermalState::nominal, "nominal"},
    {AmbientThermalState::fair, "fair"},
    {AmbientThermalState::serious, "serious"},
    {AmbientThermalState::critical, "critical"},
}};

constexpr RawValueTable<AmbientProcessCategory, 8> processCategoryNames{{
    {AmbientProcessCategory::application, "application"},
    {AmbientProcessCategory::widgetExtension, "widgetExtension"},
    {AmbientProcessCategory::extensionService, "extensionService"},
    {AmbientProcessCategory::browserHelper, "browserHelper"},
    {AmbientProcessCategory::systemUtility, "systemUtility"},
    {AmbientProcessCategory::dictationHelper, "dictationHelper"},
    {AmbientProcessCategory::backgroundAgent, "backgroundAgent"},
    {AmbientProcessCategory::unknown, "unknown"},
}};

constexpr RawValueTable<AmbientHealthRecommendationKind, 3> healthRecommendationKindNames{{
    {AmbientHealthRecommendationKind::quitProcess, "quitProcess"},
    {AmbientHealthRecommendationKind::suppressProcess, "suppressProcess"},
    {AmbientHealthRecommendationKind::unloadDictationWorker, "unloadDictationWorker"},
}};

// These names become the middle part of a preference key. Renaming one changes the keys that
// preferenceKey writes and makes fromPreferenceKey reject keys written earlier. A name must not
// contain a colon, because the key is split at the first two.
constexpr RawValueTable<AmbientSuppressionMatchKind, 3> suppressionMatchKindNames{{
    {AmbientSuppressionMatchKind::bundleIdentifier, "bundleIdentifier"},
    {AmbientSuppressionMatchKind::executableContains, "executableContains"},
    {AmbientSuppressionMatchKind::localizedNameContains, "localizedNameContains"},
}};

constexpr RawValueTable<AmbientSuppressionGuidance, 3> suppressionGuidanceNames{{
    {AmbientSuppressionGuidance::recommendSuppress, "recommendSuppress"},
    {AmbientSuppressionGuidance::recommendKeep, "recommendKeep"},
    {AmbientSuppressionGuidance::investigate, "investigate"},
}};

}  // namespace

// The overloads differ only in the table they search. The view is the enumerator's table name, the
// same spelling that parse takes back.
std::string_view rawValue(AmbientHealthState value) { return nameOfCase(healthStateNames, value); }
std::string_view rawValue(AmbientMemoryPressureLevel value) { return nameOfCase(memoryPressureLevelNames, value); }
std::string_view rawValue(AmbientThermalState value) { return nameOfCase(thermalStateNames, value); }
std::string_view rawValue(AmbientProcessCategory value) { return nameOfCase(processCategoryNames, value); }
std::string_view rawValue(AmbientHealthRecommendationKind value) { return nameOfCase(healthRecommendationKindNames, value); }
std::string_view rawValue(AmbientSuppressionMatchKind value) { return nameOfCase(suppressionMatchKindNames, value); }
std::string_view rawValue(AmbientSuppressionGuidance value) { return nameOfCase(suppressionGuidanceNames, value); }

// Each specialization searches the table of its own type, so the same text can be valid for
// several: "critical" names both a memory pressure level and a thermal state. Callers must test
// the optional, as fromPreferenceKey does, because the text may name no case.
template <>
std::optional<AmbientHealthState> parse<AmbientHealthState>(std::string_view raw) {
    return caseNamed(healthStateNames, raw);
}

template <>
std::optional<AmbientMemoryPressureLevel> parse<AmbientMemoryPressureLevel>(std::string_view raw) {
    return caseNamed(memoryPressureLevelNames, raw);
}

template <>
std::optional<AmbientThermalState> parse<AmbientThermalState>(std::string_view raw) {
    return caseNamed(thermalStateNames, raw);
}

template <>
std::optional<AmbientProcessCategory> parse<AmbientProcessCategory>(std::string_view raw) {
    return caseNamed(processCategoryNames, raw);
}

template <>
std::optional<AmbientHealthRecommendationKind> parse<AmbientHealthRecommendationKind>(std::string_view raw) {
    return caseNamed(healthRecommendationKindNames, raw);
}

template <>
std::optional<AmbientSuppressionMatchKind> parse<AmbientSuppressionMatchKind>(std::string_view raw) {
    return caseNamed(suppressionMatchKindNames, raw);
}

template <>
std::optional<AmbientSuppressionGuidance> parse<AmbientSuppressionGuidance>(std::string_view raw) {
    return caseNamed(suppressionGuidanceNames, raw);
}

// Shifts the first letter from lowercase to uppercase by ASCII arithmetic: 'b' - 'a' + 'A' is 'B',
// so "busy" becomes "Busy". It needs a nonempty name that starts with a to z, which the four
// entries of healthStateNames satisfy.
std::string label(AmbientHealthState state) {
    std::string text(rawValue(state));
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// The switch has no default, which lets a compiler warn when a new enumerator is not handled. A
// value outside the enumeration, such as one made by a cast, ends in the empty string below.
std::string label(AmbientSuppressionGuidance guidance) {
    switch (guidance) {
        case AmbientSuppressionGuidance::recommendSuppress: return "Usually suppress";
        case AmbientSuppressionGuidance::recommendKeep: return "Usually keep";
        case AmbientSuppressionGuidance::investigate: return "Investigate first";
    }
    return {};
}

// This is display text, separate from the raw value: quitProcess shows as "QUIT" but is named
// "quitProcess" in its table. The wording can change without affecting rawValue or parse.
std::string actionTitle(AmbientHealthRecommendationKind kind) {
    switch (kind) {
        case AmbientHealthRecommendationKind::quitProcess: return "QUIT";
        case AmbientHealthRecommendationKind::suppressProcess: return "SUPPRESS";
        case AmbientHealthRecommendationKind::unloadDictationWorker: return "UNLOAD";
    }
    return {};
}

// MARK: - Suppression rules

AmbientSuppressionRule::AmbientSuppressionRule(platform::UUID id, std::string label,
                                               AmbientSuppressionMatchKind matchKind, std::string value, bool isEnabled)
    : id(id), label(std::move(label)), matchKind(matchKind), value(std::move(value)), isEnabled(isEnabled) {}

// Identifies a rule by what it matches; id, label and enabled state are left out. A
// bundleIdentifier rule for "com.Example.Clock" gives "rule:bundleIdentifier:com.example.clock".
// Lowercasing the value gives rules that differ only in case the same key, in line with matches,
// which ignores case too.
std::string AmbientSuppressionRule::preferenceKey() const {
    std::string key = "rule:";
    key += rawValue(matchKind);
    key += ':';
    key += health::lowercased(value);
    return key;
}

// Rebuilds a rule from its key, but not the original one: the id is new, the label is derived from
// the value, the rule is enabled and the original letter case is gone. Two rules built from the
// same key therefore compare unequal, since equality includes the id. Anything without two colons,
// the "rule" prefix and a known kind gives no rule.
std::optional<AmbientSuppressionRule> AmbientSuppressionRule::fromPreferenceKey(std::string_view preferenceKey) {
    // Only the first two colons split; the value keeps any later ones.
    const auto first = preferenceKey.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = preferenceKey.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (preferenceKey.substr(0, first) != "rule") return std::nullopt;
    // The kind lies strictly between the two colons. In "rule:executableContains:a:b" they sit at
    // 4 and 23, so 18 characters are taken from position 5 and the value is "a:b".
    auto kind = parse<AmbientSuppressionMatchKind>(preferenceKey.substr(first + 1, second - first - 1));
    if (!kind) return std::nullopt;
    std::string value(preferenceKey.substr(second + 1));
    return AmbientSuppressionRule(platform::UUID::random(), humanizeIdentifier(value), *kind, value, true);
}

// Compares the whole record, id included. To ask whether two rules match the same thing, compare
// their preferenceKey instead. Text goes through textEqual, not the plain string operator.
bool operator==(const AmbientSuppressionRule& lhs, const AmbientSuppressionRule& rhs) {
    return lhs.id == rhs.id && textEqual(lhs.label, rhs.label) && lhs.matchKind == rhs.matchKind &&
           textEqual(lhs.value, rhs.value) && lhs.isEnabled == rhs.isEnabled;
}

// rulePreferenceKey ties the estimate to a rule through the text form of the key, so the link does
// not depend on the rule's id.
AmbientSuppressionEstimate::AmbientSuppressionEstimate(std::string rulePreferenceKey, double lastObservedResidentMB,
                                                       std::int64_t lastObservedResidentCount, Date lastUpdated)
    : rulePreferenceKey(std::move(rulePreferenceKey)),
      lastObservedResidentMB(lastObservedResidentMB),
      lastObservedResidentCount(lastObservedResidentCount),
      lastUpdated(lastUpdated) {}

// The megabyte figure is compared exactly, with no tolerance, and a NaN there makes an estimate
// unequal even to itself.
bool operator==(const AmbientSuppressionEstimate& lhs, const AmbientSuppressionEstimate& rhs) {
    return textEqual(lhs.rulePreferenceKey, rhs.rulePreferenceKey) &&
           lhs.lastObservedResidentMB == rhs.lastObservedResidentMB &&
           lhs.lastObservedResidentCount == rhs.lastObservedResidentCount && lhs.lastUpdated == rhs.lastUpdated;
}

// Stores the arguments as they come; intervals are neither clamped nor checked here, so a caller
// must supply usable values.
AmbientHealthSettings::AmbientHealthSettings(bool enabled, double sampleIntervalSeconds, bool autoUnloadDictationWorker,
                                             double workerIdleGraceSeconds,
                                             std::vector<AmbientSuppressionRule> suppressionRules,
                                             std::vector<std::string> ignoredTargets,
                                             std::vector<AmbientSuppressionEstimate> suppressionEstimates)
    : enabled(enabled),
      sampleIntervalSeconds(sampleIntervalSeconds),
      autoUnloadDictationWorker(autoUnloadDictationWorker),
      workerIdleGraceSeconds(workerIdleGraceSeconds),
      suppressionRules(std::move(suppressionRules)),
      ignoredTargets(std::move(ignoredTargets)),
      suppressionEstimates(std::move(suppressionEstimates)) {}

// Built on the first call and then shared, with initialization that the language makes
// thread-safe. The reference stays valid until static objects are destroyed at exit; copy it to
// change a field. Sampling runs at 10 seconds and the worker's idle grace is 120 seconds, with all
// three lists empty.
const AmbientHealthSettings& AmbientHealthSettings::defaults() {
    static const AmbientHealthSettings settings(true, 10, true, 120, {}, {}, {});
    return settings;
}

// Order counts in all three lists, so the same ignored targets in another order make the settings
// unequal. The form of std::equal with both end iterators also returns false for lists of
// different length, without reading past the shorter one.
bool operator==(const AmbientHealthSettings& lhs, const AmbientHealthSettings& rhs) {
    return lhs.enabled == rhs.enabled && lhs.sampleIntervalSeconds == rhs.sampleIntervalSeconds &&
           lhs.autoUnloadDictationWorker == rhs.autoUnloadDictationWorker &&
           lhs.workerIdleGraceSeconds == rhs.workerIdleGraceSeconds && lhs.suppressionRules == rhs.suppressionRules &&
           std::equal(lhs.ignoredTargets.begin(), lhs.ignoredTargets.end(), rhs.ignoredTargets.begin(),
                      rhs.ignoredTargets.end(),
                      [](const std::string& a, const std::string& b) { return textEqual(a, b); }) &&
           lhs.suppressionEstimates == rhs.suppressionEstimates;
}

// MARK: - Samples and verdicts

AmbientHealthMetrics::AmbientHealthMetrics(AmbientMemoryPressureLevel memoryPressure, double swapUsedMB,
                                           double swapTotalMB, double compressedMemoryMB, double freeMemoryPercent,
                                           double shellMemoryMB, double helperMemoryMB, bool helperLoaded,
                                           AmbientThermalState thermalState, bool lowPowerModeEnabled)
    : memoryPressure(memoryPressure),
      swapUsedMB(swapUsedMB),
      swapTotalMB(swapTotalMB),
      compressedMemoryMB(compressedMemoryMB),
      freeMemoryPercent(freeMemoryPercent),
      shellMemoryMB(shellMemoryMB),
      helperMemoryMB(helperMemoryMB),
      helperLoaded(helperLoaded),
      thermalState(thermalState),
      lowPowerModeEnabled(lowPowerModeEnabled) {}

// Measurements are compared exactly, and a NaN in one of them makes the metrics unequal even to a
// copy of themselves. Code that uses this to detect a change would then see one each time.
bool operator==(const AmbientHealthMetrics& lhs, const AmbientHealthMetrics& rhs) {
    return lhs.memoryPressure == rhs.memoryPressure && lhs.swapUsedMB == rhs.swapUsedMB &&
           lhs.swapTotalMB == rhs.swapTotalMB && lhs.compressedMemoryMB == rhs.compressedMemoryMB &&
           lhs.freeMemoryPercent == rhs.freeMemoryPercent && lhs.shellMemoryMB == rhs.shellMemoryMB &&
           lhs.helperMemoryMB == rhs.helperMemoryMB && lhs.helperLoaded == rhs.helperLoaded &&
           lhs.thermalState == rhs.thermalState && lhs.lowPowerModeEnabled == rhs.lowPowerModeEnabled;
}

// Nothing is derived or checked here: category, systemOwned and canTerminate are the caller's
// findings, and the analyzer filters on them as given. A missing bundle identifier is allowed and
// makes the path or the name stand in for it in the methods below.
AmbientProcessSample::AmbientProcessSample(std::int32_t pid, std::string localizedName,
                                           std::optional<std::string> bundleIdentifier, std::string executablePath,
                                           double rssMB, double cpuPercent, bool hidden, bool frontmost,
                                           AmbientProcessCategory category, bool systemOwned, bool canTerminate)
    : pid(pid),
      localizedName(std::move(localizedName)),
      bundleIdentifier(std::move(bundleIdentifier)),
      executablePath(std::move(executablePath)),
      rssMB(rssMB),
      cpuPercent(cpuPercent),
      hidden(hidden),
      frontmost(frontmost),
      category(category),
      systemOwned(systemOwned),
      canTerminate(canTerminate) {}

// The pid keeps two running copies of one program apart, as in "com.example.clock#42". It also
// makes the id change on restart, so use stableTargetID for anything that must last.
std::string AmbientProcessSample::id() const {
    return (bundleIdentifier ? *bundleIdentifier : executablePath) + "#" + std::to_string(pid);
}

// Leaves out the pid so that the same program keeps its id across restarts, and several running
// copies share it. The prefix keeps a bundle identifier and a path from being mistaken for each
// other in ignoredTargets, which also holds "rule:" keys. An empty bundle identifier counts as
// missing.
std::string AmbientProcessSample::stableTargetID() const {
    if (bundleIdentifier && !bundleIdentifier->empty()) return "bundle:" + *bundleIdentifier;
    return "path:" + executablePath;
}

std::string AmbientProcessSample::displayName() const { return humanizeIdentifier(localizedName); }

// Both sides are lowercased, so case does not matter. A bundle identifier must match as a whole,
// while the other two kinds look for a part: the value "Clock" matches the name "World Clock
// Widget". A sample without a bundle identifier cannot match a rule of that kind.
bool AmbientProcessSample::matches(const AmbientSuppressionRule& rule) const {
    if (!rule.isEnabled) return false;
    const std::string needle = health::lowercased(rule.value);
    switch (rule.matchKind) {
        case AmbientSuppressionMatchKind::bundleIdentifier:
            return bundleIdentifier && textEqual(health::lowercased(*bundleIdentifier), needle);
        case AmbientSuppressionMatchKind::executableContains:
            return health::containsText(health::lowercased(executablePath), needle);
        case AmbientSuppressionMatchKind::localizedNameContains:
            return health::containsText(health::lowercased(localizedName), needle);
    }
    return false;
}

// An entry may take either of two forms: the target id, such as "bundle:com.Example.Clock", or the
// key of the rule that would be proposed, such as "rule:bundleIdentifier:com.example.clock". The
// second carries a lowercased value because preferenceKey writes it so. The random id of the
// temporary rule has no effect, as the key leaves it out.
bool AmbientProcessSample::isIgnored(const std::vector<std::string>& ignoredTargets) const {
    auto listed = [&](const std::string& target) {
        return std::any_of(ignoredTargets.begin(), ignoredTargets.end(),
                           [&](const std::string& entry) { return textEqual(entry, target); });
    };
    return listed(stableTargetID()) || listed(recommendedSuppressionRule().preferenceKey());
}

// Picks the most specific trait available: the bundle identifier, then an extension bundle on the
// path, then the name. The value is taken from the sample's own fields and the rule is enabled, so
// the rule matches the sample it came from. Each call makes a new id, so compare results by
// preferenceKey.
AmbientSuppressionRule AmbientProcessSample::recommendedSuppressionRule() const {
    auto rule = [&](AmbientSuppressionMatchKind kind, std::string value) {
        return AmbientSuppressionRule(platform::UUID::random(), humanizeIdentifier(localizedName), kind,
                                      std::move(value), true);
    };
    if (bundleIdentifier && !bundleIdentifier->empty()) {
        return rule(AmbientSuppressionMatchKind::bundleIdentifier, *bundleIdentifier);
    }
    // The outermost extension bundle on the path wins.
    for (const auto& component : platform::text::split(executablePath, "/")) {
        // For "/Applications/Tool.app/Contents/PlugIns/Clock.appex/Contents/MacOS/Clock" the value
        // is "Clock.appex". Using one component instead of the full path keeps the rule matching
        // when the application is moved to another folder.
        if (!component.empty() && platform::text::endsWith(component, ".appex")) {
            return rule(AmbientSuppressionMatchKind::executableContains, component);
        }
    }
    // The last resort is also the broadest, because the name is matched as a part: a rule made
    // from "Helper" covers "Browser Helper" as well.
    return rule(AmbientSuppressionMatchKind::localizedNameContains, localizedName);
}

// Includes the live readings, so two samples of one process taken at different moments usually
// differ. Compare id to ask whether they describe the same process.
bool operator==(const AmbientProcessSample& lhs, const AmbientProcessSample& rhs) {
    return lhs.pid == rhs.pid && textEqual(lhs.localizedName, rhs.localizedName) &&
           health::optionalTextEqual(lhs.bundleIdentifier, rhs.bundleIdentifier) &&
           textEqual(lhs.executablePath, rhs.executablePath) && lhs.rssMB == rhs.rssMB &&
           lhs.cpuPercent == rhs.cpuPercent && lhs.hidden == rhs.hidden && lhs.frontmost == rhs.frontmost &&
           lhs.category == rhs.category && lhs.systemOwned == rhs.systemOwned && lhs.canTerminate == rhs.canTerminate;
}

// A higher severity is worse. The analyzer passes 2 to 4 and sorts by it in descending order, so a
// new cause must use the same scale to land in the right place.
AmbientHealthCause::AmbientHealthCause(std::string id, std::string title, std::string detail, int severity)
    : id(std::move(id)), title(std::move(title)), detail(std::move(detail)), severity(severity) {}

// The id takes part but does not decide alone: a swap cause whose detail shows a new number of
// megabytes is a different cause here, although its id is still "swap-usage".
bool operator==(const AmbientHealthCause& lhs, const AmbientHealthCause& rhs) {
    return textEqual(lhs.id, rhs.id) && textEqual(lhs.title, rhs.title) && textEqual(lhs.detail, rhs.detail) &&
           lhs.severity == rhs.severity;
}

// The process id, bundle identifier and path are optional because not every action aims at a
// sampled process: the unload action has none of them and is identified by kind and targetID. Keep
// estimatedSavingsMB and score apart, since the score carries ranking offsets and is not an amount
// of memory.
AmbientHealthRecommendation::AmbientHealthRecommendation(
    std::string id, std::string title, std::string detail, AmbientHealthRecommendationKind kind,
    std::optional<std::int32_t> targetProcessID, std::string targetID, std::optional<std::string> bundleIdentifier,
    std::optional<std::string> executablePath, double estimatedSavingsMB, double score)
    : id(std::move(id)),
      title(std::move(title)),
      detail(std::move(detail)),
      kind(kind),
      targetProcessID(targetProcessID),
      targetID(std::move(targetID)),
      bundleIdentifier(std::move(bundleIdentifier)),
      executablePath(std::move(executablePath)),
      estimatedSavingsMB(estimatedSavingsMB),
      score(score) {}

// The score is compared too, so the same proposal with a changed rank value counts as different.
// Missing optional texts are handled by optionalTextEqual.
bool operator==(const AmbientHealthRecommendation& lhs, const AmbientHealthRecommendation& rhs) {
    return textEqual(lhs.id, rhs.id) && textEqual(lhs.title, rhs.title) && textEqual(lhs.detail, rhs.detail) &&
           lhs.kind == rhs.kind && lhs.targetProcessID == rhs.targetProcessID &&
           textEqual(lhs.targetID, rhs.targetID) &&
           health::optionalTextEqual(lhs.bundleIdentifier, rhs.bundleIdentifier) &&
           health::optionalTextEqual(lhs.executablePath, rhs.executablePath) &&
           lhs.estimatedSavingsMB == rhs.estimatedSavingsMB && lhs.score == rhs.score;
}

// The lists are kept in the order given, without sorting or trimming; the analyzer has done both
// before it gets here.
AmbientHealthSnapshot::AmbientHealthSnapshot(Date capturedAt, AmbientHealthState state, std::string summary,
                                             AmbientHealthMetrics metrics, std::vector<AmbientHealthCause> topCauses,
                                             std::vector<AmbientHealthRecommendation> recommendations)
    : capturedAt(capturedAt),
      state(state),
      summary(std::move(summary)),
      metrics(metrics),
      topCauses(std::move(topCauses)),
      recommendations(std::move(recommendations)) {}

// The capture time is part of the comparison, so two samplings with identical findings at
// different times are unequal. To detect a change in the verdict, compare state or the lists
// instead. A NaN in the metrics makes the snapshot unequal to its own copy.
bool operator==(const AmbientHealthSnapshot& lhs, const AmbientHealthSnapshot& rhs) {
    return lhs.capturedAt == rhs.capturedAt && lhs.state == rhs.state && textEqual(lhs.summary, rhs.summary) &&
           lhs.metrics == rhs.metrics && lhs.topCauses == rhs.topCauses && lhs.recommendations == rhs.recommendations;
}

// MARK: - JSON text

namespace {
// The record's type selects the encode overload, so each toJSON below is the same one call. A new
// record type needs an encode function in health before it can be used here.
template <typename Record>
std::string toText(const Record& record) {
    return platform::json::dump(health::encode(record));
}
}  // namespace

std::string AmbientSuppressionRule::toJSON() const { return toText(*this); }
// Reading takes two steps that can each fail: parsing the text, then decoding the value into a
// record. Neither this function nor its counterparts below catch anything, so an exception from
// either step reaches the caller.
AmbientSuppressionRule AmbientSuppressionRule::fromJSON(std::string_view text) {
    return health::decodeRule(platform::json::parse(text));
}
std::string AmbientSuppressionEstimate::toJSON() const { return toText(*this); }
AmbientSuppressionEstimate AmbientSuppressionEstimate::fromJSON(std::string_view text) {
    return health::decodeEstimate(platform::json::parse(text));
}
std::string AmbientHealthSettings::toJSON() const { return toText(*this); }
// Unlike defaults, this returns an independent object by value, which the caller may change
// freely.
AmbientHealthSettings AmbientHealthSettings::fromJSON(std::string_view text) {
    return health::decodeSettings(platform::json::parse(text));
}
std::string AmbientHealthMetrics::toJSON() const { return toText(*this); }
AmbientHealthMetrics AmbientHealthMetrics::fromJSON(std::string_view text) {
    return health::decodeMetrics(platform::json::parse(text));
}
std::string AmbientProcessSample::toJSON() const { return toText(*this); }
AmbientProcessSample AmbientProcessSample::fromJSON(std::string_view text) {
    return health::decodeSample(platform::json::parse(text));
}
std::string AmbientHealthCause::toJSON() const { return toText(*this); }
AmbientHealthCause AmbientHealthCause::fromJSON(std::string_view text) {
    return health::decodeCause(platform::json::parse(text));
}
std::string AmbientHealthRecommendation::toJSON() const { return toText(*this); }
AmbientHealthRecommendation AmbientHealthRecommendation::fromJSON(std::string_view text) {
    return health::decodeRecommendation(platform::json::parse(text));
}
std::string AmbientHealthSnapshot::toJSON() const { return toText(*this); }
// The state, summary and lists come from the text and are not computed again from the metrics, so
// a loaded snapshot shows the verdict as it was stored, even if the analyzer's thresholds have
// changed since.
AmbientHealthSnapshot AmbientHealthSnapshot::fromJSON(std::string_view text) {
    return health::decodeSnapshot(platform::json::parse(text));
}

}  // namespace velmora
