// The JSON forms of the health records.
#include "VelmoraCore/Health/HealthJson.hpp"

#include <limits>

#include "platform/foundation/Dates.hpp"

namespace velmora::health {

namespace pj = platform::json;
using Kind = pj::JsonError::Kind;

namespace {

// A date is stored as a plain number, its interval from the platform's reference date, not as
// text. requireDate applies the inverse call, so the two must change together.
Json encodeDate(Date date) { return platform::dates::timeIntervalSinceReferenceDate(date); }

Date requireDate(const Json& object, std::string_view key) {
    return platform::dates::fromTimeIntervalSinceReferenceDate(pj::requireDouble(object, key));
}

// Checks the wide value before the cast, since a bare cast would keep only the low 32 bits:
// 4294967297 would turn into 1, a valid-looking process id. Both limits are accepted, so
// 2147483647 passes and 2147483648 throws.
std::int32_t toInt32(long long value, std::string_view key) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw pj::JsonError(Kind::dataCorrupted, "dataCorrupted at '" + std::string(key) + "': " +
                                                     std::to_string(value) + " does not fit in a 32-bit integer");
    }
    return static_cast<std::int32_t>(value);
}

// Reads the member at full width first, so the range check sees the number as it was written.
std::int32_t requireInt32(const Json& object, std::string_view key) {
    return toInt32(pj::requireInt(object, key), key);
}

// Only absence gives nothing. A value that is present but does not fit still throws, so a damaged
// number is not mistaken for a missing one.
std::optional<std::int32_t> optionalInt32(const Json& object, std::string_view key) {
    auto value = pj::optionalInt(object, key);
    if (!value) return std::nullopt;
    return toInt32(*value, key);
}

/// The array member `key`; each element decoded by `decodeElement`.
template <typename Element, typename Decode>
std::vector<Element> decodeArray(const Json& array, std::string_view key, Decode decodeElement) {
    // The check sits here because decodeSettings hands over members straight from a look-up, with
    // no type test before this one.
    if (!array.is_array()) {
        throw pj::JsonError(Kind::typeMismatch, "typeMismatch at '" + std::string(key) + "': expected array");
    }
    std::vector<Element> elements;
    elements.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        // Only JsonError gets the prefix, and its kind is kept for callers that tell kinds apart.
        // An error in the third rule starts with "suppressionRules[2]: ", followed by the
        // element's own description. The rethrow abandons the whole list; no partial result is
        // returned.
        try {
            elements.push_back(decodeElement(array[i]));
        } catch (const pj::JsonError& error) {
            // Name the element, so one bad entry of a long list is easy to find.
            throw pj::JsonError(error.kind(), std::string(key) + "[" + std::to_string(i) + "]: " + error.description());
        }
    }
    return elements;
}

// For lists that belong to a complete record. The settings lists go through `member` instead,
// because they may be left out.
template <typename Element, typename Decode>
std::vector<Element> requireArray(const Json& object, std::string_view key, Decode decodeElement) {
    return decodeArray<Element>(pj::require(object, key), key, decodeElement);
}

/// A present, non-null member, or nothing.
const Json* member(const Json& object, std::string_view key) {
    // An explicit null counts as absent. The result points into `object`, so it must not outlive
    // that value or be kept across a change to it.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Leaves the key out instead of writing null. An optional that holds an empty string is still
// written, so "" and absent stay distinct.
void putOptional(Json& object, const char* key, const std::optional<std::string>& value) {
    if (value) object[key] = *value;
}

}  // namespace

// MARK: - Rules, estimates, settings

Json encode(const AmbientSuppressionRule& rule) {
    Json json = Json::object();
    // JSON has no UUID type, so the id travels as text and decodeRule parses it back.
    json["id"] = rule.id.uuidString();
    json["label"] = rule.label;
    // Enumerations are stored by raw value, which requireEnum looks up again. Changing a raw value
    // makes records written earlier undecodable.
    json["matchKind"] = rawValue(rule.matchKind);
    json["value"] = rule.value;
    json["isEnabled"] = rule.isEnabled;
    return json;
}

// The id is parsed before the other members are read, so a malformed UUID is reported ahead of
// errors in them.
AmbientSuppressionRule decodeRule(const Json& json) {
    pj::requireObject(json, "AmbientSuppressionRule");
    std::string idText = pj::requireString(json, "id");
    auto id = platform::UUID::parse(idText);
    if (!id) throw pj::JsonError(Kind::dataCorrupted, "dataCorrupted at 'id': invalid UUID \"" + idText + "\"");
    // C++ leaves the evaluation order of constructor arguments open, so when several of these
    // members are bad, which one gets reported is not fixed. The same holds for the other decoders
    // that read members inside the constructor call.
    return AmbientSuppressionRule(*id, pj::requireString(json, "label"),
                                  requireEnum<AmbientSuppressionMatchKind>(json, "matchKind"),
                                  pj::requireString(json, "value"), pj::requireBool(json, "isEnabled"));
}

Json encode(const AmbientSuppressionEstimate& estimate) {
    Json json = Json::object();
    json["rulePreferenceKey"] = estimate.rulePreferenceKey;
    json["lastObservedResidentMB"] = estimate.lastObservedResidentMB;
    json["lastObservedResidentCount"] = estimate.lastObservedResidentCount;
    json["lastUpdated"] = encodeDate(estimate.lastUpdated);
    return json;
}

// Reads its members with the require calls, although the list that holds the estimates is optional
// in the settings. One incomplete estimate therefore fails the whole of decodeSettings.
AmbientSuppressionEstimate decodeEstimate(const Json& json) {
    pj::requireObject(json, "AmbientSuppressionEstimate");
    return AmbientSuppressionEstimate(
        pj::requireString(json, "rulePreferenceKey"), pj::requireDouble(json, "lastObservedResidentMB"),
        pj::requireInt(json, "lastObservedResidentCount"), requireDate(json, "lastUpdated"));
}

// Writes each member even when it equals its default, so saved settings keep their values if the
// defaults change later.
Json encode(const AmbientHealthSettings& settings) {
    Json json = Json::object();
    json["enabled"] = settings.enabled;
    json["sampleIntervalSeconds"] = settings.sampleIntervalSeconds;
    json["autoUnloadDictationWorker"] = settings.autoUnloadDictationWorker;
    json["workerIdleGraceSeconds"] = settings.workerIdleGraceSeconds;
    // An empty list is written as [] and decodes to an empty list. Leaving the member out would
    // bring back the list from the defaults.
    Json rules = Json::array();
    for (const auto& rule : settings.suppressionRules) rules.push_back(encode(rule));
    json["suppressionRules"] = std::move(rules);
    json["ignoredTargets"] = Json(settings.ignoredTargets);
    Json estimates = Json::array();
    for (const auto& estimate : settings.suppressionEstimates) estimates.push_back(encode(estimate));
    json["suppressionEstimates"] = std::move(estimates);
    return json;
}

// Starts from the defaults and replaces only what the object supplies, so {"enabled": false}
// yields the defaults with that one flag off. This lets settings saved before a member existed
// still load.
AmbientHealthSettings decodeSettings(const Json& json) {
    pj::requireObject(json, "AmbientHealthSettings");
    AmbientHealthSettings settings = AmbientHealthSettings::defaults();
    if (auto value = pj::optionalBool(json, "enabled")) settings.enabled = *value;
    if (auto value = pj::optionalDouble(json, "sampleIntervalSeconds")) settings.sampleIntervalSeconds = *value;
    if (auto value = pj::optionalBool(json, "autoUnloadDictationWorker")) {
        settings.autoUnloadDictationWorker = *value;
    }
    if (auto value = pj::optionalDouble(json, "workerIdleGraceSeconds")) settings.workerIdleGraceSeconds = *value;
    // A list that is present replaces the default list as a whole; nothing is merged. Null keeps
    // the default, while a value of another type throws in decodeArray.
    if (const Json* rules = member(json, "suppressionRules")) {
        settings.suppressionRules = decodeArray<AmbientSuppressionRule>(*rules, "suppressionRules", decodeRule);
    }
    if (const Json* targets = member(json, "ignoredTargets")) {
        // A wrong element is reported as JsonError, the type decodeArray catches to add the
        // position. A number as the second target gives a message starting with
        // "ignoredTargets[1]: ".
        settings.ignoredTargets = decodeArray<std::string>(*targets, "ignoredTargets", [](const Json& element) {
            if (!element.is_string()) {
                throw pj::JsonError(Kind::typeMismatch, "typeMismatch at 'ignoredTargets': expected string");
            }
            return element.get<std::string>();
        });
    }
    // Optional as a list, strict inside: each element goes through decodeEstimate.
    if (const Json* estimates = member(json, "suppressionEstimates")) {
        settings.suppressionEstimates =
            decodeArray<AmbientSuppressionEstimate>(*estimates, "suppressionEstimates", decodeEstimate);
    }
    return settings;
}

// MARK: - Samples and verdicts

Json encode(const AmbientHealthMetrics& metrics) {
    Json json = Json::object();
    json["memoryPressure"] = rawValue(metrics.memoryPressure);
    json["swapUsedMB"] = metrics.swapUsedMB;
    json["swapTotalMB"] = metrics.swapTotalMB;
    json["compressedMemoryMB"] = metrics.compressedMemoryMB;
    json["freeMemoryPercent"] = metrics.freeMemoryPercent;
    json["shellMemoryMB"] = metrics.shellMemoryMB;
    json["helperMemoryMB"] = metrics.helperMemoryMB;
    json["helperLoaded"] = metrics.helperLoaded;
    json["thermalState"] = rawValue(metrics.thermalState);
    json["lowPowerModeEnabled"] = metrics.lowPowerModeEnabled;
    return json;
}

// None of the members has a fallback here, unlike in decodeSettings, so a partial set of metrics
// is an error and not a reading of zeros.
AmbientHealthMetrics decodeMetrics(const Json& json) {
    pj::requireObject(json, "AmbientHealthMetrics");
    // Arguments go by position, and six doubles stand in a row from swapUsedMB to helperMemoryMB.
    // Swapping two of them still compiles, so keep this order in step with the constructor.
    return AmbientHealthMetrics(
        requireEnum<AmbientMemoryPressureLevel>(json, "memoryPressure"), pj::requireDouble(json, "swapUsedMB"),
        pj::requireDouble(json, "swapTotalMB"), pj::requireDouble(json, "compressedMemoryMB"),
        pj::requireDouble(json, "freeMemoryPercent"), pj::requireDouble(json, "shellMemoryMB"),
        pj::requireDouble(json, "helperMemoryMB"), pj::requireBool(json, "helperLoaded"),
        requireEnum<AmbientThermalState>(json, "thermalState"), pj::requireBool(json, "lowPowerModeEnabled"));
}

Json encode(const AmbientProcessSample& sample) {
    Json json = Json::object();
    json["pid"] = sample.pid;
    json["localizedName"] = sample.localizedName;
    // Written only when the process has an identifier; decodeSample reads it back as optional.
    putOptional(json, "bundleIdentifier", sample.bundleIdentifier);
    json["executablePath"] = sample.executablePath;
    json["rssMB"] = sample.rssMB;
    json["cpuPercent"] = sample.cpuPercent;
    json["hidden"] = sample.hidden;
    json["frontmost"] = sample.frontmost;
    json["category"] = rawValue(sample.category);
    json["systemOwned"] = sample.systemOwned;
    json["canTerminate"] = sample.canTerminate;
    return json;
}

AmbientProcessSample decodeSample(const Json& json) {
    pj::requireObject(json, "AmbientProcessSample");
    // The pid goes through the 32-bit check, so an oversized number fails instead of naming
    // another process. The flags are adjacent pairs of booleans, hidden with frontmost and
    // systemOwned with canTerminate, which the compiler cannot tell apart if swapped.
    return AmbientProcessSample(requireInt32(json, "pid"), pj::requireString(json, "localizedName"),
                                pj::optionalString(json, "bundleIdentifier"), pj::requireString(json, "executablePath"),
                                pj::requireDouble(json, "rssMB"), pj::requireDouble(json, "cpuPercent"),
                                pj::requireBool(json, "hidden"), pj::requireBool(json, "frontmost"),
                                requireEnum<AmbientProcessCategory>(json, "category"),
                                pj::requireBool(json, "systemOwned"), pj::requireBool(json, "canTerminate"));
}

Json encode(const AmbientHealthCause& cause) {
    Json json = Json::object();
    json["id"] = cause.id;
    json["title"] = cause.title;
    json["detail"] = cause.detail;
    json["severity"] = cause.severity;
    return json;
}

// The severity is narrowed with the same check as a pid, so a number outside 32 bits rejects the
// cause.
AmbientHealthCause decodeCause(const Json& json) {
    pj::requireObject(json, "AmbientHealthCause");
    return AmbientHealthCause(pj::requireString(json, "id"), pj::requireString(json, "title"),
                              pj::requireString(json, "detail"), requireInt32(json, "severity"));
}

Json encode(const AmbientHealthRecommendation& recommendation) {
    Json json = Json::object();
    json["id"] = recommendation.id;
    json["title"] = recommendation.title;
    json["detail"] = recommendation.detail;
    json["kind"] = rawValue(recommendation.kind);
    // Written by hand because putOptional takes only strings. A recommendation without a target
    // process has no such key.
    if (recommendation.targetProcessID) json["targetProcessID"] = *recommendation.targetProcessID;
    json["targetID"] = recommendation.targetID;
    putOptional(json, "bundleIdentifier", recommendation.bundleIdentifier);
    putOptional(json, "executablePath", recommendation.executablePath);
    json["estimatedSavingsMB"] = recommendation.estimatedSavingsMB;
    json["score"] = recommendation.score;
    return json;
}

// The process id, bundle identifier and executable path may be absent, matching the three members
// that encode writes conditionally. An oversized process id still throws.
AmbientHealthRecommendation decodeRecommendation(const Json& json) {
    pj::requireObject(json, "AmbientHealthRecommendation");
    return AmbientHealthRecommendation(
        pj::requireString(json, "id"), pj::requireString(json, "title"), pj::requireString(json, "detail"),
        requireEnum<AmbientHealthRecommendationKind>(json, "kind"), optionalInt32(json, "targetProcessID"),
        pj::requireString(json, "targetID"), pj::optionalString(json, "bundleIdentifier"),
        pj::optionalString(json, "executablePath"), pj::requireDouble(json, "estimatedSavingsMB"),
        pj::requireDouble(json, "score"));
}

// Builds the nested objects with the encoders above, so a change to one of those forms changes the
// snapshot's form too. Arrays keep the order of the causes and recommendations.
Json encode(const AmbientHealthSnapshot& snapshot) {
    Json json = Json::object();
    json["capturedAt"] = encodeDate(snapshot.capturedAt);
    json["state"] = rawValue(snapshot.state);
    json["summary"] = snapshot.summary;
    json["metrics"] = encode(snapshot.metrics);
    Json causes = Json::array();
    for (const auto& cause : snapshot.topCauses) causes.push_back(encode(cause));
    json["topCauses"] = std::move(causes);
    Json recommendations = Json::array();
    for (const auto& recommendation : snapshot.recommendations) recommendations.push_back(encode(recommendation));
    json["recommendations"] = std::move(recommendations);
    return json;
}

// Errors inside the two lists gain the list's name and the element's position. Those from
// decodeMetrics pass through as they are, without mention of "metrics".
AmbientHealthSnapshot decodeSnapshot(const Json& json) {
    pj::requireObject(json, "AmbientHealthSnapshot");
    return AmbientHealthSnapshot(
        requireDate(json, "capturedAt"), requireEnum<AmbientHealthState>(json, "state"),
        pj::requireString(json, "summary"), decodeMetrics(pj::require(json, "metrics")),
        requireArray<AmbientHealthCause>(json, "topCauses", decodeCause),
        requireArray<AmbientHealthRecommendation>(json, "recommendations", decodeRecommendation));
}

// MARK: - Guides and the index

Json encode(const AmbientSuppressionGuide& guide) {
    Json json = Json::object();
    json["id"] = guide.id;
    json["title"] = guide.title;
    json["owner"] = guide.owner;
    json["summary"] = guide.summary;
    json["whySuppress"] = guide.whySuppress;
    json["whyKeep"] = guide.whyKeep;
    json["guidance"] = rawValue(guide.guidance);
    json["technicalDetails"] = guide.technicalDetails;
    putOptional(json, "learnMoreURLString", guide.learnMoreURLString);
    // The rule is embedded whole, with its own id, so a decoded guide suggests a rule with the
    // same identity.
    json["suggestedRule"] = encode(guide.suggestedRule);
    return json;
}

// Six strings in a row are passed by position. Exchanging whySuppress and whyKeep would compile
// and turn the advice around, so check the order against the constructor after any change.
AmbientSuppressionGuide decodeGuide(const Json& json) {
    pj::requireObject(json, "AmbientSuppressionGuide");
    return AmbientSuppressionGuide(
        pj::requireString(json, "id"), pj::requireString(json, "title"), pj::requireString(json, "owner"),
        pj::requireString(json, "summary"), pj::requireString(json, "whySuppress"), pj::requireString(json, "whyKeep"),
        requireEnum<AmbientSuppressionGuidance>(json, "guidance"), pj::requireString(json, "technicalDetails"),
        pj::optionalString(json, "learnMoreURLString"), decodeRule(pj::require(json, "suggestedRule")));
}

Json encode(const AmbientSuppressionIndexEntry& entry) {
    Json json = Json::object();
    json["id"] = entry.id;
    json["guide"] = encode(entry.guide);
    json["choice"] = rawValue(entry.choice);
    // Absent and zero mean different things here: without resident processes there is no figure,
    // while a measured 0 is written as a number.
    if (entry.residentMemoryMB) json["residentMemoryMB"] = *entry.residentMemoryMB;
    if (entry.estimatedSavingsMB) json["estimatedSavingsMB"] = *entry.estimatedSavingsMB;
    json["residentCount"] = entry.residentCount;
    json["ignorePreferenceKey"] = entry.ignorePreferenceKey;
    putOptional(json, "targetID", entry.targetID);
    return json;
}

// The two optional figures are neighbours of the same type, resident memory first and estimated
// savings second. residentCount needs no narrowing, because the field is 64 bits wide.
AmbientSuppressionIndexEntry decodeIndexEntry(const Json& json) {
    pj::requireObject(json, "AmbientSuppressionIndexEntry");
    return AmbientSuppressionIndexEntry(
        pj::requireString(json, "id"), decodeGuide(pj::require(json, "guide")),
        requireEnum<AmbientSuppressionChoice>(json, "choice"), pj::optionalDouble(json, "residentMemoryMB"),
        pj::optionalDouble(json, "estimatedSavingsMB"), pj::requireInt(json, "residentCount"),
        pj::requireString(json, "ignorePreferenceKey"), pj::optionalString(json, "targetID"));
}

// The figures are stored as computed, so a decoded record repeats them without needing the entries
// behind them.
Json encode(const AmbientSuppressionStats& stats) {
    Json json = Json::object();
    json["proposedCount"] = stats.proposedCount;
    json["proposedResidentMB"] = stats.proposedResidentMB;
    json["acceptedCount"] = stats.acceptedCount;
    json["acceptedEstimatedMB"] = stats.acceptedEstimatedMB;
    return json;
}

// Counts and megabyte totals alternate in the constructor. A swapped count and total could convert
// implicitly, so the order matters here as well.
AmbientSuppressionStats decodeStats(const Json& json) {
    pj::requireObject(json, "AmbientSuppressionStats");
    return AmbientSuppressionStats(pj::requireInt(json, "proposedCount"), pj::requireDouble(json, "proposedResidentMB"),
                                   pj::requireInt(json, "acceptedCount"),
                                   pj::requireDouble(json, "acceptedEstimatedMB"));
}

}  // namespace velmora::health
