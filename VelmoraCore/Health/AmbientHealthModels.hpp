#pragma once

// Records of system health and background-process suppression: the
// machine-wide metrics and per-process samples the application measures, the
// causes, recommendations and snapshot the analyzer derives from them, and the
// user's suppression rules, estimates and health settings.
//
// Every record is a plain value. Texts compare by canonical equivalence,
// numbers numerically (a NaN is never equal), lists element by element.
// `toJSON()` / `fromJSON()` use the default coder form: one key per stored
// field, optionals written only when present, dates as seconds since
// 2001-01-01 00:00:00 UTC; decoding failures throw `platform::json::JsonError`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraCore/RawValue.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Uuid.hpp"

namespace velmora {

using Date = platform::dates::Date;

// MARK: - Enumerations

/// The analyzer's verdict on the machine, from light to overloaded.
enum class AmbientHealthState { healthy, busy, stressed, wilted };
inline constexpr std::array<AmbientHealthState, 4> AmbientHealthStateAllCases{
    AmbientHealthState::healthy, AmbientHealthState::busy, AmbientHealthState::stressed, AmbientHealthState::wilted};

enum class AmbientMemoryPressureLevel { normal, warning, critical };
enum class AmbientThermalState { nominal, fair, serious, critical };
enum class AmbientProcessCategory {
    application,
    widgetExtension,
    extensionService,
    browserHelper,
    systemUtility,
    dictationHelper,
    backgroundAgent,
    unknown
};
enum class AmbientHealthRecommendationKind { quitProcess, suppressProcess, unloadDictationWorker };
enum class AmbientSuppressionMatchKind { bundleIdentifier, executableContains, localizedNameContains };
enum class AmbientSuppressionGuidance { recommendSuppress, recommendKeep, investigate };

std::string_view rawValue(AmbientHealthState value);
std::string_view rawValue(AmbientMemoryPressureLevel value);
std::string_view rawValue(AmbientThermalState value);
std::string_view rawValue(AmbientProcessCategory value);
std::string_view rawValue(AmbientHealthRecommendationKind value);
std::string_view rawValue(AmbientSuppressionMatchKind value);
std::string_view rawValue(AmbientSuppressionGuidance value);

template <>
std::optional<AmbientHealthState> parse<AmbientHealthState>(std::string_view raw);
template <>
std::optional<AmbientMemoryPressureLevel> parse<AmbientMemoryPressureLevel>(std::string_view raw);
template <>
std::optional<AmbientThermalState> parse<AmbientThermalState>(std::string_view raw);
template <>
std::optional<AmbientProcessCategory> parse<AmbientProcessCategory>(std::string_view raw);
template <>
std::optional<AmbientHealthRecommendationKind> parse<AmbientHealthRecommendationKind>(std::string_view raw);
template <>
std::optional<AmbientSuppressionMatchKind> parse<AmbientSuppressionMatchKind>(std::string_view raw);
template <>
std::optional<AmbientSuppressionGuidance> parse<AmbientSuppressionGuidance>(std::string_view raw);

/// "Healthy", "Busy", "Stressed", "Wilted".
std::string label(AmbientHealthState state);
/// "Usually suppress", "Usually keep", "Investigate first".
std::string label(AmbientSuppressionGuidance guidance);
/// Caption of the action button: "QUIT", "SUPPRESS", "UNLOAD".
std::string actionTitle(AmbientHealthRecommendationKind kind);

// MARK: - Suppression rules

/// Names a set of processes by bundle identifier, by a text inside the
/// executable path or by a text inside the process name.
struct AmbientSuppressionRule {
    platform::UUID id;
    std::string label;
    AmbientSuppressionMatchKind matchKind;
    std::string value;  // matched ignoring case; kept as entered
    bool isEnabled;

    AmbientSuppressionRule(platform::UUID id, std::string label, AmbientSuppressionMatchKind matchKind,
                           std::string value, bool isEnabled);

    /// Rebuilds a rule from its key ("rule:<matchKind>:<value>"): a fresh id,
    /// the humanized value as label, enabled. No rule for a malformed key.
    static std::optional<AmbientSuppressionRule> fromPreferenceKey(std::string_view preferenceKey);

    /// "rule:" + raw match kind + ":" + lower-cased value; the rule's name in
    /// ignored targets and suppression estimates.
    std::string preferenceKey() const;

    std::string toJSON() const;
    static AmbientSuppressionRule fromJSON(std::string_view text);

    friend bool operator==(const AmbientSuppressionRule& lhs, const AmbientSuppressionRule& rhs);
};

/// How much memory the processes of a rule held when last seen.
struct AmbientSuppressionEstimate {
    std::string rulePreferenceKey;  // identity
    double lastObservedResidentMB;
    std::int64_t lastObservedResidentCount;
    Date lastUpdated;

    AmbientSuppressionEstimate(std::string rulePreferenceKey, double lastObservedResidentMB,
                               std::int64_t lastObservedResidentCount, Date lastUpdated);

    std::string toJSON() const;
    static AmbientSuppressionEstimate fromJSON(std::string_view text);

    friend bool operator==(const AmbientSuppressionEstimate& lhs, const AmbientSuppressionEstimate& rhs);
};

/// The health settings record the application stores.
struct AmbientHealthSettings {
    bool enabled;
    double sampleIntervalSeconds;
    bool autoUnloadDictationWorker;
    double workerIdleGraceSeconds;
    std::vector<AmbientSuppressionRule> suppressionRules;
    /// A sample's `stableTargetID` or a rule's `preferenceKey`.
    std::vector<std::string> ignoredTargets;
    std::vector<AmbientSuppressionEstimate> suppressionEstimates;

    AmbientHealthSettings(bool enabled, double sampleIntervalSeconds, bool autoUnloadDictationWorker,
                          double workerIdleGraceSeconds, std::vector<AmbientSuppressionRule> suppressionRules,
                          std::vector<std::string> ignoredTargets,
                          std::vector<AmbientSuppressionEstimate> suppressionEstimates);

    /// Enabled, every 10 s, auto-unload on after 120 s idle, empty lists.
    static const AmbientHealthSettings& defaults();

    std::string toJSON() const;
    /// Missing or null keys take the default values; a wrong type or one bad
    /// list element fails the whole record.
    static AmbientHealthSettings fromJSON(std::string_view text);

    friend bool operator==(const AmbientHealthSettings& lhs, const AmbientHealthSettings& rhs);
};

// MARK: - Samples and verdicts

/// One machine-wide measurement.
struct AmbientHealthMetrics {
    AmbientMemoryPressureLevel memoryPressure;
    double swapUsedMB;
    double swapTotalMB;
    double compressedMemoryMB;
    double freeMemoryPercent;  // 0 to 100
    double shellMemoryMB;
    double helperMemoryMB;  // the dictation worker
    bool helperLoaded;
    AmbientThermalState thermalState;
    bool lowPowerModeEnabled;

    AmbientHealthMetrics(AmbientMemoryPressureLevel memoryPressure, double swapUsedMB, double swapTotalMB,
                         double compressedMemoryMB, double freeMemoryPercent, double shellMemoryMB,
                         double helperMemoryMB, bool helperLoaded, AmbientThermalState thermalState,
                         bool lowPowerModeEnabled);

    std::string toJSON() const;
    static AmbientHealthMetrics fromJSON(std::string_view text);

    friend bool operator==(const AmbientHealthMetrics& lhs, const AmbientHealthMetrics& rhs);
};

/// One resident process at the time of sampling.
struct AmbientProcessSample {
    std::int32_t pid;
    std::string localizedName;
    std::optional<std::string> bundleIdentifier;
    std::string executablePath;
    double rssMB;
    double cpuPercent;
    bool hidden;
    bool frontmost;
    AmbientProcessCategory category;
    bool systemOwned;
    bool canTerminate;

    AmbientProcessSample(std::int32_t pid, std::string localizedName, std::optional<std::string> bundleIdentifier,
                         std::string executablePath, double rssMB, double cpuPercent, bool hidden, bool frontmost,
                         AmbientProcessCategory category, bool systemOwned, bool canTerminate);

    /// Bundle identifier (when present, even empty) or executable path, "#", pid.
    std::string id() const;
    /// "bundle:<identifier>" when a non-empty bundle identifier exists, else
    /// "path:<executable path>"; names the program across restarts.
    std::string stableTargetID() const;
    /// The humanized localized name.
    std::string displayName() const;
    /// Whether `rule` is enabled and covers this process (tests ignore case).
    bool matches(const AmbientSuppressionRule& rule) const;
    /// Whether the list holds this process's `stableTargetID` or the key of its
    /// recommended rule (exact text equality).
    bool isIgnored(const std::vector<std::string>& ignoredTargets) const;
    /// The rule that would suppress this program, built afresh (new id) on every call.
    AmbientSuppressionRule recommendedSuppressionRule() const;

    std::string toJSON() const;
    static AmbientProcessSample fromJSON(std::string_view text);

    friend bool operator==(const AmbientProcessSample& lhs, const AmbientProcessSample& rhs);
};

/// One reason why the machine is not healthy.
struct AmbientHealthCause {
    std::string id;
    std::string title;
    std::string detail;
    int severity;  // larger is more severe

    AmbientHealthCause(std::string id, std::string title, std::string detail, int severity);

    std::string toJSON() const;
    static AmbientHealthCause fromJSON(std::string_view text);

    friend bool operator==(const AmbientHealthCause& lhs, const AmbientHealthCause& rhs);
};

/// One proposed action.
struct AmbientHealthRecommendation {
    std::string id;
    std::string title;
    std::string detail;
    AmbientHealthRecommendationKind kind;
    std::optional<std::int32_t> targetProcessID;
    std::string targetID;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> executablePath;
    double estimatedSavingsMB;
    double score;  // ranking weight, highest first

    AmbientHealthRecommendation(std::string id, std::string title, std::string detail,
                                AmbientHealthRecommendationKind kind, std::optional<std::int32_t> targetProcessID,
                                std::string targetID, std::optional<std::string> bundleIdentifier,
                                std::optional<std::string> executablePath, double estimatedSavingsMB, double score);

    std::string actionTitle() const { return velmora::actionTitle(kind); }

    std::string toJSON() const;
    static AmbientHealthRecommendation fromJSON(std::string_view text);

    friend bool operator==(const AmbientHealthRecommendation& lhs, const AmbientHealthRecommendation& rhs);
};

/// The analyzer's result for one sample.
struct AmbientHealthSnapshot {
    Date capturedAt;
    AmbientHealthState state;
    std::string summary;
    AmbientHealthMetrics metrics;
    std::vector<AmbientHealthCause> topCauses;                 // most severe first
    std::vector<AmbientHealthRecommendation> recommendations;  // highest score first

    AmbientHealthSnapshot(Date capturedAt, AmbientHealthState state, std::string summary, AmbientHealthMetrics metrics,
                          std::vector<AmbientHealthCause> topCauses,
                          std::vector<AmbientHealthRecommendation> recommendations);

    std::string toJSON() const;
    static AmbientHealthSnapshot fromJSON(std::string_view text);

    friend bool operator==(const AmbientHealthSnapshot& lhs, const AmbientHealthSnapshot& rhs);
};

}  // namespace velmora
