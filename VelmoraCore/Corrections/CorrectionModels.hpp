#pragma once

// The correction store of the dictation core: learning data gathered from the
// user's edits, the rules that repair later transcripts, tombstones of deleted
// user rules and the result of one repair. All types are plain values.
//
// String comparisons in the correction code are exact and case-sensitive but
// treat canonically equivalent Unicode texts as equal; string ordering compares
// the Unicode scalars of the canonically composed texts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "VelmoraCore/RawValue.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Uuid.hpp"

namespace velmora {

using Date = platform::dates::Date;

/// Where a rule applies: to every application, or only to the one whose
/// bundle identifier equals the payload.
class RuleScope {
public:
    enum class Kind { global, bundleID };

    static RuleScope global() { return RuleScope(Kind::global, {}); }
    static RuleScope bundleID(std::string bundleIdentifier) {
        return RuleScope(Kind::bundleID, std::move(bundleIdentifier));
    }

    Kind kind() const { return kind_; }
    bool isGlobal() const { return kind_ == Kind::global; }
    /// The application of a `bundleID` scope; empty for `global`.
    const std::string& bundleIdentifier() const { return bundleIdentifier_; }

    friend bool operator==(const RuleScope& a, const RuleScope& b);

private:
    RuleScope(Kind kind, std::string bundleIdentifier)
        : kind_(kind), bundleIdentifier_(std::move(bundleIdentifier)) {}

    Kind kind_;
    std::string bundleIdentifier_;
};

enum class RuleKind { exact, wordBoundary };
std::string_view rawValue(RuleKind kind);
template <>
std::optional<RuleKind> parse<RuleKind>(std::string_view raw);

enum class CorrectionRuleSource { learned, explicit_ };
std::string_view rawValue(CorrectionRuleSource source);
template <>
std::optional<CorrectionRuleSource> parse<CorrectionRuleSource>(std::string_view raw);

/// One repair rule, learned from counted observations or stated by the user.
struct CorrectionRule {
    platform::UUID id;
    std::string match;
    std::string replacement;
    RuleScope scope;
    RuleKind kind;
    std::int64_t evidenceCount;
    std::int64_t successCount;
    std::int64_t correctedCount;
    std::int64_t score;
    bool isEnabled;
    CorrectionRuleSource source;
    Date lastUpdated;

    CorrectionRule(platform::UUID id, std::string match, std::string replacement, RuleScope scope,
                   RuleKind kind, std::int64_t evidenceCount, std::int64_t successCount,
                   std::int64_t correctedCount, std::int64_t score, bool isEnabled,
                   CorrectionRuleSource source, Date lastUpdated)
        : id(id), match(std::move(match)), replacement(std::move(replacement)),
          scope(std::move(scope)), kind(kind), evidenceCount(evidenceCount),
          successCount(successCount), correctedCount(correctedCount), score(score),
          isEnabled(isEnabled), source(source), lastUpdated(lastUpdated) {}

    bool isExplicit() const { return source == CorrectionRuleSource::explicit_; }

    friend bool operator==(const CorrectionRule& a, const CorrectionRule& b);
};

/// One counted correction observed in the user's edits.
struct CorrectionEntry {
    std::string original;
    std::string corrected;
    std::optional<std::string> bundleIdentifier;
    std::int64_t count;
    Date lastSeen;

    CorrectionEntry(std::string original, std::string corrected,
                    std::optional<std::string> bundleIdentifier, std::int64_t count, Date lastSeen)
        : original(std::move(original)), corrected(std::move(corrected)),
          bundleIdentifier(std::move(bundleIdentifier)), count(count), lastSeen(lastSeen) {}

    friend bool operator==(const CorrectionEntry& a, const CorrectionEntry& b);
};

/// One correction found in one edit, before it is counted.
struct CorrectionObservation {
    std::string original;   // normalised phrase
    std::string corrected;  // the user's words, capitals kept
    std::optional<std::string> bundleIdentifier;

    friend bool operator==(const CorrectionObservation& a, const CorrectionObservation& b);
};

/// One rule that changed a transcript.
struct AppliedRepair {
    platform::UUID ruleID;
    std::string match;
    std::string replacement;

    friend bool operator==(const AppliedRepair& a, const AppliedRepair& b);
};

/// The memory of a deleted explicit rule.
struct CorrectionTombstone {
    std::string match;
    Date deletedAt;

    friend bool operator==(const CorrectionTombstone& a, const CorrectionTombstone& b);
};

/// The outcome of one repair.
struct RepairResult {
    std::string text;
    std::vector<AppliedRepair> appliedRepairs;  // in the order the rules were applied

    friend bool operator==(const RepairResult& a, const RepairResult& b);
};

/// The correction store. The order of `rules` is significant: it is kept in
/// list order (explicit first, then enabled, then higher score, then longer
/// match).
class CorrectionTable {
public:
    std::vector<CorrectionEntry> entries;
    std::vector<CorrectionRule> rules;
    std::vector<CorrectionTombstone> tombstones;

    CorrectionTable(std::vector<CorrectionEntry> entries, std::vector<CorrectionRule> rules,
                    std::vector<CorrectionTombstone> tombstones)
        : entries(std::move(entries)), rules(std::move(rules)), tombstones(std::move(tombstones)) {}

    friend bool operator==(const CorrectionTable& a, const CorrectionTable& b);

    // --- Learning and rule compilation ---------------------------------------

    /// Counts one observation into `entries` (exact comparison, nothing
    /// normalised). Takes effect on the next `recompileRules()`.
    void recordObservation(const std::string& original, const std::string& corrected,
                           const std::optional<std::string>& bundleIdentifier);
    void recordObservations(const std::vector<CorrectionObservation>& observations);
    /// The user kept the output of these rules (an id given twice counts twice).
    void recordAcceptedApplications(const std::vector<platform::UUID>& ruleIDs);
    /// The user corrected the output of applied rules again.
    void recordCorrectionAgainstApplications(const std::vector<AppliedRepair>& appliedRepairs,
                                             const std::vector<CorrectionObservation>& observations);
    /// Whether the table holds learning data (entries or learned rules).
    bool containsLegacyLearningData() const;
    /// Rebuilds the learned rules from `entries`, keeping the identity and
    /// counters of rules that come out the same.
    void recompileRules();
    /// The enabled rules for one application, in the order a repair applies them.
    std::vector<CorrectionRule> activeRules(const std::optional<std::string>& bundleIdentifier) const;

    // --- Explicit rules, tombstones and the sync merge -----------------------

    /// The user confirmed these corrections as rules.
    void recordExplicitObservations(const std::vector<CorrectionObservation>& observations);
    /// Adds (or edits the existing) explicit rule for the normalised match.
    /// False, changing nothing, when the match or replacement is empty.
    bool addExplicitRule(const std::string& match, const std::string& replacement,
                         bool isEnabled = true);
    /// Edits the explicit rule `id`, folding other explicit rules with the new
    /// match into it. False, changing nothing, when no explicit rule has the id
    /// or the match or replacement is empty.
    bool updateExplicitRule(const platform::UUID& id, const std::string& match,
                            const std::string& replacement, bool isEnabled);
    /// Removes the first rule with this id; an explicit rule leaves a tombstone.
    void removeRule(const platform::UUID& id);
    /// Explicit rules and tombstones only, both in list order.
    CorrectionTable manualOnlySanitized() const;
    /// The user-rule content shared between two copies (the receiver is the
    /// local one): explicit rules and tombstones, resolved by time.
    CorrectionTable mergedForSync(const CorrectionTable& other) const;

    // --- JSON record ----------------------------------------------------------

    /// Throws `platform::json::JsonError` for a malformed document, a missing
    /// key, a wrong type, a bad UUID or an unknown enumeration value.
    static CorrectionTable fromJSON(const nlohmann::ordered_json& json);
    static CorrectionTable fromJSONText(std::string_view text);
    nlohmann::ordered_json toJSON() const;
    std::string toJSONText() const;

private:
    void recordExplicitTombstone(const std::string& match, Date deletedAt);
    void removeExplicitTombstone(const std::string& match);
    void sortTombstones();
};

}  // namespace velmora
