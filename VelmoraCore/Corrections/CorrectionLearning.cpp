// Learning and rule compilation: counting observations, feedback on applied
// rules, and rebuilding the learned rules from the counted entries.

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "VelmoraCore/Corrections/CorrectionModels.hpp"
#include "VelmoraCore/Corrections/CorrectionSupport.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace velmora {

using corrections::sameText;
using corrections::textKey;
using platform::saturatingAdd;
using platform::saturatingSubtract;

namespace {

// Counts how often one text was corrected to another, and compiles the counts into learned rules
// when one correction clearly dominates. Observations change just the entries; recompileRules then
// groups them by original, picks a winner for each and decides whether it applies everywhere or in
// one application. Feedback on applied rules moves a learned rule's score, whose sign switches the
// rule on or off. Recompiling reuses a rule with the same fingerprint, so that its id and feedback
// survive, and lets explicit rules block learned ones for the same original.
constexpr std::int64_t minimumEvidence = 2;
// Smallest part of an original's total count that the winner must hold: 3 of 5 is enough, 3 of 6
// is not.
constexpr double minimumShare = 0.6;
// Smallest part of the winner's count that must come from one application to limit the rule to it:
// 9 of 10 is enough, 8 of 10 is not.
constexpr double applicationShare = 0.85;
constexpr std::int64_t acceptanceScoreStep = 1;
// One correction outweighs three acceptances, so a rule that gets in the way is switched off
// quickly.
constexpr std::int64_t correctionScoreStep = 3;

/// The identity of a learned rule across recompilations (canonical keys of
/// match and replacement, and the scope).
struct RuleFingerprint {
    std::string match;
    std::string replacement;
    RuleScope::Kind scopeKind;
    std::string bundleIdentifier;

    // Build fingerprints through this function so that the texts are reduced to canonical keys;
    // raw texts would miss rules that differ just in form.
    static RuleFingerprint of(const std::string& match, const std::string& replacement,
                              const RuleScope& scope) {
        return {textKey(match), textKey(replacement), scope.kind(), textKey(scope.bundleIdentifier())};
    }

    // Supplies the ordering that std::map needs for its keys.
    auto operator<=>(const RuleFingerprint&) const = default;
};

/// One corrected text competing for one original.
struct CorrectionCandidate {
    std::string corrected;  // as first met
    std::string key;        // canonical key of `corrected`
    // Sum over all entries with this corrected text, including those without a bundle identifier,
    // so it can exceed the sum of `bundles`.
    std::int64_t count = 0;
    // Bundle identifier to count, in order of first appearance.
    std::vector<std::pair<std::string, std::int64_t>> bundles;
};

/// All candidates of one original, in order of first appearance.
struct OriginalGroup {
    std::string original;
    std::vector<CorrectionCandidate> candidates;
};

}  // namespace

// An entry is identified by original, corrected text and bundle identifier together, so the same
// correction in two applications is counted in two entries. A repeat raises the count and the date
// but keeps the texts as first stored.
void CorrectionTable::recordObservation(const std::string& original, const std::string& corrected,
                                        const std::optional<std::string>& bundleIdentifier) {
    for (auto& entry : entries) {
        if (sameText(entry.original, original) && sameText(entry.corrected, corrected) &&
            corrections::sameOptionalText(entry.bundleIdentifier, bundleIdentifier)) {
            entry.count = saturatingAdd<std::int64_t>(entry.count, 1);
            entry.lastSeen = corrections::now();
            return;
        }
    }
    entries.emplace_back(original, corrected, bundleIdentifier, 1, corrections::now());
}

// Leaves the rules as they are; recompileRules has to run afterwards for the new counts to take
// effect.
void CorrectionTable::recordObservations(const std::vector<CorrectionObservation>& observations) {
    for (const auto& observation : observations) {
        recordObservation(observation.original, observation.corrected, observation.bundleIdentifier);
    }
}

// Credits each listed rule once per occurrence of its id and skips ids no longer in the table.
// Explicit rules gain just the success count; their score and enabled state stay with the user.
void CorrectionTable::recordAcceptedApplications(const std::vector<platform::UUID>& ruleIDs) {
    for (const auto& id : ruleIDs) {
        auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
        if (rule == rules.end()) continue;
        rule->successCount = saturatingAdd<std::int64_t>(rule->successCount, 1);
        if (!rule->isExplicit()) {
            rule->score = saturatingAdd(rule->score, acceptanceScoreStep);
            // A score that climbs back to 0 switches the rule on again, for example from -1 after
            // one acceptance.
            if (rule->score >= 0) rule->isEnabled = true;
        }
        rule->lastUpdated = corrections::now();
    }
}

// Counts a repair as wrong when the user went on to change the text it had produced. For this, the
// repair's replacement is looked up among the originals of the observations.
void CorrectionTable::recordCorrectionAgainstApplications(
    const std::vector<AppliedRepair>& appliedRepairs,
    const std::vector<CorrectionObservation>& observations) {
    if (appliedRepairs.empty() || observations.empty()) return;
    std::set<std::string> rewritten;
    for (const auto& observation : observations) rewritten.insert(textKey(observation.original));
    for (const auto& repair : appliedRepairs) {
        if (!rewritten.contains(textKey(corrections::normalizePhrase(repair.replacement)))) continue;
        auto rule = std::find_if(rules.begin(), rules.end(),
                                 [&](const auto& r) { return r.id == repair.ruleID; });
        if (rule == rules.end()) continue;
        rule->correctedCount = saturatingAdd<std::int64_t>(rule->correctedCount, 1);
        if (!rule->isExplicit()) {
            rule->score = saturatingSubtract(rule->score, correctionScoreStep);
            // A score of 3 falls to 0 and the rule stays on; a score of 2 falls to -1 and switches
            // it off.
            if (rule->score < 0) rule->isEnabled = false;
        }
        rule->lastUpdated = corrections::now();
    }
}

// True when the table holds data that manualOnlySanitized would strip.
bool CorrectionTable::containsLegacyLearningData() const {
    return !entries.empty() ||
           std::any_of(rules.begin(), rules.end(), [](const auto& rule) { return !rule.isExplicit(); });
}

// Rebuilds the learned rules from the entries alone. Explicit rules are carried over unchanged,
// and a learned rule whose correction no longer wins disappears.
void CorrectionTable::recompileRules() {
    // Group the entries by original, then by corrected text. Originals are
    // visited, and candidates listed, in order of first appearance.
    std::vector<OriginalGroup> groups;
    std::unordered_map<std::string, std::size_t> groupIndex;
    for (const auto& entry : entries) {
        auto [slot, inserted] = groupIndex.try_emplace(textKey(entry.original), groups.size());
        if (inserted) groups.push_back({entry.original, {}});
        auto& candidates = groups[slot->second].candidates;
        const std::string key = textKey(entry.corrected);
        auto candidate = std::find_if(candidates.begin(), candidates.end(),
                                      [&](const auto& c) { return c.key == key; });
        if (candidate == candidates.end()) {
            candidates.push_back({entry.corrected, key, 0, {}});
            // The insertion may have moved the vector's storage, so the iterator is taken afresh.
            candidate = std::prev(candidates.end());
        }
        candidate->count = saturatingAdd(candidate->count, entry.count);
        if (entry.bundleIdentifier) {
            auto bundle = std::find_if(candidate->bundles.begin(), candidate->bundles.end(),
                                       [&](const auto& b) { return sameText(b.first, *entry.bundleIdentifier); });
            if (bundle == candidate->bundles.end()) {
                candidate->bundles.emplace_back(*entry.bundleIdentifier, entry.count);
            } else {
                bundle->second = saturatingAdd(bundle->second, entry.count);
            }
        }
    }

    const Date now = corrections::now();

    std::vector<CorrectionRule> compiled;
    std::set<std::string> blocked;
    for (const auto& rule : rules) {
        if (!rule.isExplicit()) continue;
        compiled.push_back(rule);
        blocked.insert(textKey(rule.match));
    }

    // A document from outside may hold two learned rules with one
    // fingerprint; the first in stored order is the one reused.
    std::map<RuleFingerprint, const CorrectionRule*> learned;
    for (const auto& rule : rules) {
        // The map points into `rules`, so that vector must not change until the new list is
        // complete.
        if (!rule.isExplicit()) learned.try_emplace(RuleFingerprint::of(rule.match, rule.replacement, rule.scope), &rule);
    }

    std::vector<CorrectionRule> produced;
    for (auto& group : groups) {
        if (blocked.contains(textKey(group.original))) continue;
        auto& candidates = group.candidates;
        // Equal counts are ordered by key, which is unique within a group, so the result does not
        // depend on the order of the entries.
        std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            if (a.count != b.count) return a.count > b.count;
            return a.key < b.key;
        });
        // A group is created together with its first candidate, so front() exists.
        const CorrectionCandidate& winner = candidates.front();
        std::int64_t total = 0;
        for (const auto& candidate : candidates) total = saturatingAdd(total, candidate.count);

        if (winner.count < minimumEvidence) continue;
        if (total != 0 && static_cast<double>(winner.count) / static_cast<double>(total) < minimumShare) {
            continue;
        }
        // Usually the share test has already ruled out a tie. If both counts are at the integer
        // limit, however, the total saturates to the same value and the share comes out as 1, so
        // the tie has to be caught here.
        if (candidates.size() > 1 && candidates[1].count != 0 && winner.count <= candidates[1].count) {
            continue;
        }

        RuleScope scope = RuleScope::global();
        if (!winner.bundles.empty()) {
            auto best = winner.bundles.begin();
            for (auto bundle = winner.bundles.begin(); bundle != winner.bundles.end(); ++bundle) {
                // The strict comparison leaves a tie with the application seen first.
                if (bundle->second > best->second) best = bundle;
            }
            if (static_cast<double>(best->second) / static_cast<double>(winner.count) >= applicationShare) {
                scope = RuleScope::bundleID(best->first);
            }
        }

        // The scope is part of the identity, so a rule that changes from global to one application
        // starts as a new rule without the old feedback.
        auto existing = learned.find(RuleFingerprint::of(group.original, winner.corrected, scope));
        if (existing != learned.end()) {
            // The copy keeps id, score, and success and corrected counts; the evidence is
            // replaced, not added, because the entries already hold the full count.
            CorrectionRule rule = *existing->second;
            rule.evidenceCount = winner.count;
            rule.kind = RuleKind::wordBoundary;
            rule.source = CorrectionRuleSource::learned;
            rule.lastUpdated = now;
            // With a negative score the stored enabled state is left alone, so recompiling does
            // not revive a rule that feedback switched off.
            if (rule.score >= 0) rule.isEnabled = true;
            produced.push_back(std::move(rule));
        } else {
            // Score starts at the evidence: a winner counted 4 times starts at 4, and two
            // corrections (1, then -2) switch it off.
            produced.emplace_back(platform::UUID::random(), group.original, winner.corrected,
                                  std::move(scope), RuleKind::wordBoundary, winner.count, 0, 0,
                                  winner.count, true, CorrectionRuleSource::learned, now);
        }
    }

    compiled.insert(compiled.end(), std::make_move_iterator(produced.begin()),
                    std::make_move_iterator(produced.end()));
    corrections::sortByListPriority(compiled);
    // Must come last, since it ends the life of the rules that `learned` points to.
    rules = std::move(compiled);
}

// Returns copies for one application, in the order in which they are to be applied, which is
// sorted separately from the stored list order.
std::vector<CorrectionRule> CorrectionTable::activeRules(
    const std::optional<std::string>& bundleIdentifier) const {
    auto active = corrections::selectActiveRules(rules, bundleIdentifier);
    corrections::sortByApplicationPriority(active);
    return active;
}

}  // namespace velmora
