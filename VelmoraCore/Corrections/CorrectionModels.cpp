// The correction store's records and their stored forms.
#include "VelmoraCore/Corrections/CorrectionModels.hpp"

#include <cmath>

#include "VelmoraCore/Corrections/CorrectionSupport.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora {

using corrections::sameOptionalText;
using corrections::sameText;
using platform::json::Json;
using platform::json::JsonError;

// --- Equality ------------------------------------------------------------------

bool operator==(const RuleScope& a, const RuleScope& b) {
    // Texts in these operators are compared with sameText, the test the table also uses to find
    // rules and entries, so equality and lookup agree on what the same text is.
    return a.kind_ == b.kind_ && sameText(a.bundleIdentifier_, b.bundleIdentifier_);
}

// Compares the whole record, including id, counters and date; two rules that rewrite the same text
// in the same way can still be unequal.
bool operator==(const CorrectionRule& a, const CorrectionRule& b) {
    return a.id == b.id && sameText(a.match, b.match) && sameText(a.replacement, b.replacement) &&
           a.scope == b.scope && a.kind == b.kind && a.evidenceCount == b.evidenceCount &&
           a.successCount == b.successCount && a.correctedCount == b.correctedCount &&
           a.score == b.score && a.isEnabled == b.isEnabled && a.source == b.source &&
           a.lastUpdated == b.lastUpdated;
}

// The count and date take part too, so an entry differs from its former self after another
// observation.
bool operator==(const CorrectionEntry& a, const CorrectionEntry& b) {
    return sameText(a.original, b.original) && sameText(a.corrected, b.corrected) &&
           sameOptionalText(a.bundleIdentifier, b.bundleIdentifier) && a.count == b.count &&
           a.lastSeen == b.lastSeen;
}

bool operator==(const CorrectionObservation& a, const CorrectionObservation& b) {
    return sameText(a.original, b.original) && sameText(a.corrected, b.corrected) &&
           sameOptionalText(a.bundleIdentifier, b.bundleIdentifier);
}

bool operator==(const AppliedRepair& a, const AppliedRepair& b) {
    return a.ruleID == b.ruleID && sameText(a.match, b.match) &&
           sameText(a.replacement, b.replacement);
}

bool operator==(const CorrectionTombstone& a, const CorrectionTombstone& b) {
    return sameText(a.match, b.match) && a.deletedAt == b.deletedAt;
}

// The list of repairs is compared in order, through the operator for AppliedRepair.
bool operator==(const RepairResult& a, const RepairResult& b) {
    return sameText(a.text, b.text) && a.appliedRepairs == b.appliedRepairs;
}

// The vectors are compared element by element, so two tables with the same records in a different
// order are unequal. Code that changes a table therefore has to restore its sort order for
// comparisons to be meaningful.
bool operator==(const CorrectionTable& a, const CorrectionTable& b) {
    return a.entries == b.entries && a.rules == b.rules && a.tombstones == b.tombstones;
}

// --- Enumerations ----------------------------------------------------------------

constexpr RawValueTable<RuleKind, 2> ruleKindNames{{
    {RuleKind::exact, "exact"},
    {RuleKind::wordBoundary, "wordBoundary"},
}};

// These names are written to and read from stored documents, so changing one makes existing
// documents fail to decode. The enumerator has a trailing underscore because `explicit` is a C++
// keyword; the stored name has none.
constexpr RawValueTable<CorrectionRuleSource, 2> sourceNames{{
    {CorrectionRuleSource::learned, "learned"},
    {CorrectionRuleSource::explicit_, "explicit"},
}};

std::string_view rawValue(RuleKind kind) { return nameOfCase(ruleKindNames, kind); }

// The specializations of parse must be declared before decodeEnumeration is instantiated with
// their type, so they stand ahead of the JSON code.
template <>
std::optional<RuleKind> parse<RuleKind>(std::string_view raw) {
    return caseNamed(ruleKindNames, raw);
}

std::string_view rawValue(CorrectionRuleSource source) { return nameOfCase(sourceNames, source); }

template <>
std::optional<CorrectionRuleSource> parse<CorrectionRuleSource>(std::string_view raw) {
    return caseNamed(sourceNames, raw);
}

// --- JSON record -----------------------------------------------------------------
//
// Dates are numbers of seconds since 2001-01-01 00:00:00 UTC, the platform
// coder's default; UUIDs are their 36-character text.

namespace {

/// Runs `body`, prefixing the message of a decoding error with `context`
/// ("rules[2]") so that the failing record can be found in the document.
template <typename Body>
auto withContext(const std::string& context, Body body) {
    // Calls can nest, and the prefixes build up from the inside out: an error in the scope of the
    // third rule reads "rules[2]: scope: " and then the message. The error kind is kept, and
    // exceptions of other types pass through untouched.
    try {
        return body();
    } catch (const JsonError& error) {
        throw JsonError(error.kind(), context + ": " + error.description());
    }
}

JsonError corrupted(std::string message) {
    return JsonError(JsonError::Kind::dataCorrupted, std::move(message));
}

// Inverse of decodeDate; the two must keep the same reference date and unit.
Json encodeDate(Date date) { return platform::dates::timeIntervalSinceReferenceDate(date); }

Date decodeDate(const Json& object, std::string_view key) {
    const double seconds = platform::json::requireDouble(object, key);
    // Rejected before conversion, because infinity and NaN name no moment and NaN has no place in
    // an ordering, while rules and tombstones are compared by date.
    if (!std::isfinite(seconds)) {
        throw corrupted("'" + std::string(key) + "' is not a finite date");
    }
    return platform::dates::fromTimeIntervalSinceReferenceDate(seconds);
}

// A malformed id is an error and is not replaced by a new one, since applied repairs refer to
// rules by id.
platform::UUID decodeUUID(const Json& object, std::string_view key) {
    const std::string text = platform::json::requireString(object, key);
    auto uuid = platform::UUID::parse(text);
    if (!uuid) throw corrupted("'" + std::string(key) + "' is not a valid UUID: \"" + text + "\"");
    return *uuid;
}

// An unknown name throws, unlike an unknown scope type, which decodeScope reads as global.
template <typename Enumeration>
Enumeration decodeEnumeration(const Json& object, std::string_view key) {
    const std::string text = platform::json::requireString(object, key);
    auto value = parse<Enumeration>(text);
    if (!value) {
        throw corrupted("'" + std::string(key) + "' has an unknown value: \"" + text + "\"");
    }
    return *value;
}

/// An optional array member: absent or null gives an empty array.
template <typename Element, typename Decode>
std::vector<Element> decodeArray(const Json& object, const std::string& key, bool required,
                                 Decode decode) {
    std::vector<Element> result;
    auto member = object.find(key);
    // For a required array, null counts as missing and gives the same error as an absent key.
    if (member == object.end() || member->is_null()) {
        if (required) {
            throw JsonError(JsonError::Kind::keyNotFound, "keyNotFound: '" + key + "'");
        }
        return result;
    }
    // A member that is present with another type is an error even where the array is optional;
    // leniency covers just absence and null.
    if (!member->is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "typeMismatch at '" + key + "': expected array");
    }
    result.reserve(member->size());
    for (std::size_t index = 0; index < member->size(); ++index) {
        const Json& element = (*member)[index];
        // One bad element ends the decoding of the whole array, so a caller gets either a complete
        // list or an error that names the index, never a shortened list.
        result.push_back(withContext(key + "[" + std::to_string(index) + "]", [&] {
            // Checked first so that the decoders can look up members without testing the type
            // themselves.
            platform::json::requireObject(element, key);
            return decode(element);
        }));
    }
    return result;
}

// A global scope is written without a bundle identifier; decodeScope asks for one just when the
// type is "bundleID".
Json encodeScope(const RuleScope& scope) {
    Json json = Json::object();
    if (scope.isGlobal()) {
        json["type"] = "global";
    } else {
        json["type"] = "bundleID";
        json["bundleIdentifier"] = scope.bundleIdentifier();
    }
    return json;
}

RuleScope decodeScope(const Json& object) {
    const Json& json = platform::json::require(object, "scope");
    platform::json::requireObject(json, "scope");
    return withContext("scope", [&] {
        // Any type other than "bundleID" reads as global.
        if (platform::json::requireString(json, "type") != "bundleID") return RuleScope::global();
        // The identifier is mandatory here: a scope for one application without it is an error and
        // does not widen to global.
        return RuleScope::bundleID(platform::json::requireString(json, "bundleIdentifier"));
    });
}

Json encodeEntry(const CorrectionEntry& entry) {
    Json json = Json::object();
    json["original"] = entry.original;
    json["corrected"] = entry.corrected;
    // Without an identifier the key is left out, not written as null; decodeEntry reads it as
    // optional.
    if (entry.bundleIdentifier) json["bundleIdentifier"] = *entry.bundleIdentifier;
    json["count"] = entry.count;
    json["lastSeen"] = encodeDate(entry.lastSeen);
    return json;
}

// Original, corrected text, count and date are mandatory; the bundle identifier is the one member
// that may be absent.
CorrectionEntry decodeEntry(const Json& json) {
    using namespace platform::json;
    return CorrectionEntry(requireString(json, "original"), requireString(json, "corrected"),
                           optionalString(json, "bundleIdentifier"), requireInt(json, "count"),
                           decodeDate(json, "lastSeen"));
}

// The member names must stay in step with decodeRule. With the exception of the source, a name
// changed on one side alone makes decoding fail on a missing member.
Json encodeRule(const CorrectionRule& rule) {
    Json json = Json::object();
    json["id"] = rule.id.uuidString();
    json["match"] = rule.match;
    json["replacement"] = rule.replacement;
    json["scope"] = encodeScope(rule.scope);
    // The names come as string views, so they are copied into strings for the JSON value.
    json["kind"] = std::string(rawValue(rule.kind));
    json["evidenceCount"] = rule.evidenceCount;
    json["successCount"] = rule.successCount;
    json["correctedCount"] = rule.correctedCount;
    json["score"] = rule.score;
    json["isEnabled"] = rule.isEnabled;
    json["source"] = std::string(rawValue(rule.source));
    json["lastUpdated"] = encodeDate(rule.lastUpdated);
    return json;
}

// Members are read in separate statements, which fixes the order: when several are bad, the error
// reports the first one in this sequence.
CorrectionRule decodeRule(const Json& json) {
    using namespace platform::json;
    auto id = decodeUUID(json, "id");
    auto match = requireString(json, "match");
    auto replacement = requireString(json, "replacement");
    auto scope = decodeScope(json);
    auto kind = decodeEnumeration<RuleKind>(json, "kind");
    auto evidenceCount = requireInt(json, "evidenceCount");
    auto successCount = requireInt(json, "successCount");
    auto correctedCount = requireInt(json, "correctedCount");
    auto score = requireInt(json, "score");
    auto isEnabled = requireBool(json, "isEnabled");
    // A rule without a source, or with null, counts as learned. recompileRules may then replace or
    // drop it and manualOnlySanitized removes it, so explicit rules depend on their source being
    // written. A source that is present but unknown is still an error.
    auto source = CorrectionRuleSource::learned;
    if (auto member = json.find("source"); member != json.end() && !member->is_null()) {
        source = decodeEnumeration<CorrectionRuleSource>(json, "source");
    }
    auto lastUpdated = decodeDate(json, "lastUpdated");
    // The four counters are passed by position and share one type, so the compiler would not
    // notice if two were swapped; the order is evidence, success, corrected, score.
    return CorrectionRule(id, std::move(match), std::move(replacement), std::move(scope), kind,
                          evidenceCount, successCount, correctedCount, score, isEnabled, source,
                          lastUpdated);
}

// Holds the match as stored in the table and the deletion date that mergedForSync compares with a
// rule's last change.
Json encodeTombstone(const CorrectionTombstone& tombstone) {
    Json json = Json::object();
    json["match"] = tombstone.match;
    json["deletedAt"] = encodeDate(tombstone.deletedAt);
    return json;
}

CorrectionTombstone decodeTombstone(const Json& json) {
    return CorrectionTombstone{platform::json::requireString(json, "match"),
                               decodeDate(json, "deletedAt")};
}

}  // namespace

// Entries are required, while absent or null rules and tombstones give empty lists, so {"entries":
// []} is a complete, empty table. The arrays are handed on in stored order, and a JsonError from
// any record leaves no table behind.
CorrectionTable CorrectionTable::fromJSON(const Json& json) {
    platform::json::requireObject(json, "correction table");
    auto entries = decodeArray<CorrectionEntry>(json, "entries", true, decodeEntry);
    auto rules = decodeArray<CorrectionRule>(json, "rules", false, decodeRule);
    auto tombstones = decodeArray<CorrectionTombstone>(json, "tombstones", false, decodeTombstone);
    return CorrectionTable(std::move(entries), std::move(rules), std::move(tombstones));
}

// Errors from parsing the text and from decoding the records both reach the caller as exceptions.
CorrectionTable CorrectionTable::fromJSONText(std::string_view text) {
    return fromJSON(platform::json::parse(text));
}

// Writes all three arrays even when they are empty; fromJSON would reject a document without
// "entries".
Json CorrectionTable::toJSON() const {
    Json json = Json::object();
    // Assigned before the loop so that an empty table still gives an empty array and not a missing
    // member.
    json["entries"] = Json::array();
    for (const auto& entry : entries) json["entries"].push_back(encodeEntry(entry));
    json["rules"] = Json::array();
    for (const auto& rule : rules) json["rules"].push_back(encodeRule(rule));
    json["tombstones"] = Json::array();
    for (const auto& tombstone : tombstones) json["tombstones"].push_back(encodeTombstone(tombstone));
    return json;
}

// Counterpart of fromJSONText, which reads this text back.
std::string CorrectionTable::toJSONText() const { return platform::json::dump(toJSON()); }

}  // namespace velmora
