// Explicit rules (stated or confirmed by the user), their tombstones and the
// merge of two tables for sync.

#include <algorithm>
#include <set>
#include <unordered_map>

#include "VelmoraCore/Corrections/CorrectionModels.hpp"
#include "VelmoraCore/Corrections/CorrectionSupport.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

using corrections::sameText;
using corrections::textKey;
using platform::saturatingAdd;

namespace {

// Turns corrections that a user states or confirms into explicit rules that displace learned ones,
// and records deletions as dated tombstones so that a sync does not bring a deleted rule back.
// Adding, confirming or renaming to a match clears its tombstone; removing an explicit rule or
// renaming away from a match creates one. Rules and tombstones are plain vectors kept in sorted
// order, so code that appends to one sorts it again. The merge strips both tables to explicit
// rules and tombstones, then lets the later of deletion and edit decide for a match.
CorrectionRule makeExplicitRule(std::string match, std::string replacement, bool isEnabled, Date now) {
    return CorrectionRule(platform::UUID::random(), std::move(match), std::move(replacement),
                          RuleScope::global(), RuleKind::wordBoundary, 1, 0, 0, 1, isEnabled,
                          CorrectionRuleSource::explicit_, now);
}

/// Combines two explicit rules with the same match; `a` wins equal dates.
CorrectionRule mergeExplicitRules(const CorrectionRule& a, const CorrectionRule& b) {
    // In mergedForSync `a` is the rule entered earlier, so the local rule wins a tie when both
    // sides have the match.
    const bool aIsNewer = a.lastUpdated >= b.lastUpdated;
    const CorrectionRule& newer = aIsNewer ? a : b;
    // Different replacements are competing decisions, so the newer rule is taken whole, with its
    // own counters.
    if (!sameText(a.replacement, b.replacement)) return newer;
    // The copy keeps the newer rule's id, scope and enabled state. Counters take the larger value,
    // not the sum, so repeating a sync does not inflate them: 3 and 5 give 5, and merging 5 with 5
    // again still gives 5.
    CorrectionRule merged = newer;
    merged.evidenceCount = std::max(a.evidenceCount, b.evidenceCount);
    merged.successCount = std::max(a.successCount, b.successCount);
    merged.correctedCount = std::max(a.correctedCount, b.correctedCount);
    merged.score = std::max(a.score, b.score);
    merged.source = CorrectionRuleSource::explicit_;
    merged.lastUpdated = std::max(a.lastUpdated, b.lastUpdated);
    return merged;
}

// Keeps the order of the remaining rules. Iterators at or after the first erased rule are invalid
// afterwards, so callers must finish with theirs first.
template <typename Predicate>
void eraseIf(std::vector<CorrectionRule>& rules, Predicate predicate) {
    rules.erase(std::remove_if(rules.begin(), rules.end(), predicate), rules.end());
}

}  // namespace

// Replaces whatever the table holds for the confirmed matches. Learned rules go in one pass for
// the whole batch, explicit ones observation by observation.
void CorrectionTable::recordExplicitObservations(const std::vector<CorrectionObservation>& observations) {
    if (observations.empty()) return;
    const Date now = corrections::now();
    std::set<std::string> confirmed;
    for (const auto& observation : observations) confirmed.insert(textKey(observation.original));

    // A confirmed match is in use again, so its record of deletion has to go.
    std::erase_if(tombstones, [&](const auto& t) { return confirmed.contains(textKey(t.match)); });
    eraseIf(rules, [&](const auto& rule) {
        return !rule.isExplicit() && confirmed.contains(textKey(rule.match));
    });
    // Erasing before each insertion also removes a rule added earlier in this loop, so the last
    // observation of a match wins: "a" to "b" followed by "a" to "c" leaves one rule, giving "c".
    // The new rule starts with a new id and evidence 1; the history of the one it replaces is not
    // carried over.
    for (const auto& observation : observations) {
        eraseIf(rules, [&](const auto& rule) {
            return rule.isExplicit() && sameText(rule.match, observation.original);
        });
        rules.push_back(makeExplicitRule(observation.original, observation.corrected, true, now));
    }
    corrections::sortByListPriority(rules);
    sortTombstones();
}

// Adds a rule, or updates the explicit rule that already has this match. Returns false, with the
// table unchanged, when either text is empty after clean-up.
bool CorrectionTable::addExplicitRule(const std::string& match, const std::string& replacement,
                                      bool isEnabled) {
    std::string key = corrections::normalizePhrase(match);
    std::string trimmed = platform::text::trimmingWhitespaceAndNewlines(replacement);
    if (key.empty() || trimmed.empty()) return false;

    removeExplicitTombstone(key);
    // An explicit rule takes the place of learned rules for the same match, whatever their
    // replacement or scope.
    eraseIf(rules, [&](const auto& rule) { return !rule.isExplicit() && sameText(rule.match, key); });
    auto existing = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) {
        return rule.isExplicit() && sameText(rule.match, key);
    });
    if (existing != rules.end()) {
        // The id is copied because updateExplicitRule takes it by reference and compares against
        // it while erasing and moving rules; a reference into the vector could change its value
        // midway.
        const platform::UUID id = existing->id;
        return updateExplicitRule(id, key, trimmed, isEnabled);
    }
    rules.push_back(makeExplicitRule(std::move(key), std::move(trimmed), isEnabled, corrections::now()));
    corrections::sortByListPriority(rules);
    return true;
}

// Edits an explicit rule in place, keeping its id and adding to its history that of other explicit
// rules with the new match. Returns false before changing anything if the id is unknown, belongs
// to a learned rule, or a text is empty after clean-up.
bool CorrectionTable::updateExplicitRule(const platform::UUID& id, const std::string& match,
                                         const std::string& replacement, bool isEnabled) {
    auto target = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) {
        return rule.id == id && rule.isExplicit();
    });
    if (target == rules.end()) return false;
    std::string newMatch = corrections::normalizePhrase(match);
    std::string newReplacement = platform::text::trimmingWhitespaceAndNewlines(replacement);
    if (newMatch.empty() || newReplacement.empty()) return false;

    const Date now = corrections::now();
    // Copied now because the match is overwritten below, while the tombstone still needs the old
    // text.
    const std::string oldMatch = target->match;

    // Fold every other explicit rule with the new match into this one.
    std::int64_t evidence = 0;
    std::int64_t success = 0;
    std::int64_t corrected = 0;
    // Stays empty when there is no duplicate. A default of 0 would wrongly raise a negative score:
    // a target at -3 without duplicates must remain at -3.
    std::optional<std::int64_t> duplicateScore;
    for (auto rule = rules.begin(); rule != rules.end(); ++rule) {
        if (rule == target || !rule->isExplicit() || !sameText(rule->match, newMatch)) continue;
        evidence = saturatingAdd(evidence, rule->evidenceCount);
        success = saturatingAdd(success, rule->successCount);
        corrected = saturatingAdd(corrected, rule->correctedCount);
        duplicateScore = std::max(duplicateScore.value_or(rule->score), rule->score);
    }

    target->match = newMatch;
    target->replacement = std::move(newReplacement);
    target->scope = RuleScope::global();
    target->kind = RuleKind::wordBoundary;
    // Counts are added but the score takes the maximum. A target with evidence 1 and score 1,
    // folded with duplicates of evidence 2 and 3 and scores 4 and 2, ends with evidence 6 and
    // score 4.
    target->evidenceCount = saturatingAdd(target->evidenceCount, evidence);
    target->successCount = saturatingAdd(target->successCount, success);
    target->correctedCount = saturatingAdd(target->correctedCount, corrected);
    target->score = std::max(target->score, duplicateScore.value_or(target->score));
    target->isEnabled = isEnabled;
    target->source = CorrectionRuleSource::explicit_;
    target->lastUpdated = now;

    // A rename counts as deleting the old match, so that a sync drops another table's rule under
    // that name if it was last changed at or before `now`. A change that sameText treats as equal
    // leaves no tombstone.
    if (!sameText(oldMatch, newMatch)) recordExplicitTombstone(oldMatch, now);
    removeExplicitTombstone(newMatch);
    // The duplicates' counts are already folded in, so they can go; the id test spares the updated
    // rule. `target` must not be used from here on.
    eraseIf(rules, [&](const auto& rule) {
        return rule.isExplicit() && sameText(rule.match, newMatch) && rule.id != id;
    });
    corrections::sortByListPriority(rules);
    sortTombstones();
    return true;
}

// Removes a rule of either source, but leaves a tombstone just for explicit ones, since learned
// rules take no part in the sync. An unknown id is ignored.
void CorrectionTable::removeRule(const platform::UUID& id) {
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.id == id; });
    if (rule == rules.end()) return;
    const bool wasExplicit = rule->isExplicit();
    // Both values are saved first because erasing invalidates `rule`.
    const std::string match = rule->match;
    rules.erase(rule);
    if (wasExplicit) recordExplicitTombstone(match, corrections::now());
}

// Keeps one tombstone per match, under its normalized text. A match that normalizes to nothing is
// not recorded.
void CorrectionTable::recordExplicitTombstone(const std::string& match, Date deletedAt) {
    std::string key = corrections::normalizePhrase(match);
    if (key.empty()) return;
    auto existing = std::find_if(tombstones.begin(), tombstones.end(),
                                 [&](const auto& t) { return sameText(t.match, key); });
    if (existing != tombstones.end()) {
        // The date moves forward only, so recording an older deletion cannot weaken a newer one.
        existing->deletedAt = std::max(existing->deletedAt, deletedAt);
    } else {
        tombstones.push_back({std::move(key), deletedAt});
    }
    sortTombstones();
}

void CorrectionTable::removeExplicitTombstone(const std::string& match) {
    const std::string key = corrections::normalizePhrase(match);
    std::erase_if(tombstones, [&](const auto& t) { return sameText(t.match, key); });
}

void CorrectionTable::sortTombstones() {
    // Newest first; equal dates by match, ascending.
    std::stable_sort(tombstones.begin(), tombstones.end(), [](const auto& a, const auto& b) {
        if (a.deletedAt != b.deletedAt) return a.deletedAt > b.deletedAt;
        return corrections::textLess(a.match, b.match);
    });
}

// Returns a copy without counted entries and learned rules; tombstones are kept, and this table is
// not changed.
CorrectionTable CorrectionTable::manualOnlySanitized() const {
    std::vector<CorrectionRule> explicitRules;
    for (const auto& rule : rules) {
        if (rule.isExplicit()) explicitRules.push_back(rule);
    }
    corrections::sortByListPriority(explicitRules);
    CorrectionTable sanitized({}, std::move(explicitRules), tombstones);
    sanitized.sortTombstones();
    return sanitized;
}

// Builds a new table and leaves both inputs untouched. Tombstones are reduced first, because the
// newest deletion of a match decides which rules may enter.
CorrectionTable CorrectionTable::mergedForSync(const CorrectionTable& other) const {
    const CorrectionTable local = manualOnlySanitized();
    const CorrectionTable remote = other.manualOnlySanitized();

    // The newest tombstone of each match, in order of first appearance.
    std::vector<CorrectionTombstone> newest;
    std::unordered_map<std::string, std::size_t> newestIndex;
    for (const auto* side : {&local, &remote}) {
        for (const auto& tombstone : side->tombstones) {
            // The map stores positions in `newest`, which stay valid as that vector grows, where
            // pointers might not.
            auto [slot, inserted] = newestIndex.try_emplace(textKey(tombstone.match), newest.size());
            if (inserted) {
                newest.push_back(tombstone);
            } else if (tombstone.deletedAt > newest[slot->second].deletedAt) {
                newest[slot->second] = tombstone;
            }
        }
    }
    // A deletion at or after the rule's last change wins.
    auto deleted = [&](const CorrectionRule& rule) {
        auto slot = newestIndex.find(textKey(rule.match));
        // With a deletion at time 10, a rule last changed at 10 is dropped and one changed at 11
        // survives.
        return slot != newestIndex.end() && newest[slot->second].deletedAt >= rule.lastUpdated;
    };

    // Rules keyed by match, in order of first entry (so that rules which tie
    // on every test of the list order come out in a fixed order).
    std::vector<CorrectionRule> entered;
    std::unordered_map<std::string, std::size_t> enteredIndex;
    for (const auto& rule : local.rules) {
        if (deleted(rule)) continue;
        auto [slot, inserted] = enteredIndex.try_emplace(textKey(rule.match), entered.size());
        if (inserted) {
            entered.push_back(rule);
        } else {
            // When the local table repeats a match, the later rule in list order replaces the
            // earlier one but keeps its position.
            entered[slot->second] = rule;
        }
    }
    for (const auto& rule : remote.rules) {
        if (deleted(rule)) continue;
        auto [slot, inserted] = enteredIndex.try_emplace(textKey(rule.match), entered.size());
        if (inserted) {
            entered.push_back(rule);
        } else {
            // The match is already entered, so the two rules are combined; the position stays that
            // of the first entry.
            entered[slot->second] = mergeExplicitRules(entered[slot->second], rule);
        }
    }

    std::vector<CorrectionTombstone> keptTombstones;
    for (const auto& tombstone : newest) {
        // A surviving rule is newer than the deletion of its match, so that tombstone is dropped.
        // Those without a rule are kept, so that the deletion reaches later merges.
        if (!enteredIndex.contains(textKey(tombstone.match))) keptTombstones.push_back(tombstone);
    }
    corrections::sortByListPriority(entered);
    CorrectionTable merged({}, std::move(entered), std::move(keptTombstones));
    merged.sortTombstones();
    return merged;
}

}  // namespace velmora
