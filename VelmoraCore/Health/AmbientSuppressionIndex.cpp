// The suppression index and the user's decisions in it.
#include "VelmoraCore/Health/AmbientSuppressionIndex.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "VelmoraCore/Health/AmbientSuppressionCatalog.hpp"
#include "VelmoraCore/Health/HealthJson.hpp"
#include "VelmoraCore/Health/HealthText.hpp"

namespace velmora {

using health::textEqual;
using health::textLess;

// MARK: - Choice, entry, stats

namespace {
// One table serves both directions, rawValue and parse, so the two cannot drift apart. These
// strings are the raw form of a choice: after renaming one, text that holds the old name no longer
// matches the table.
constexpr RawValueTable<AmbientSuppressionChoice, 3> choiceNames{{
    {AmbientSuppressionChoice::undecided, "undecided"},
    {AmbientSuppressionChoice::yes, "yes"},
    {AmbientSuppressionChoice::no, "no"},
}};
}  // namespace

std::string_view rawValue(AmbientSuppressionChoice value) { return nameOfCase(choiceNames, value); }

template <>
std::optional<AmbientSuppressionChoice> parse<AmbientSuppressionChoice>(std::string_view raw) {
    return caseNamed(choiceNames, raw);
}

// Wording for display, kept apart from the raw names: yes has the raw value "yes" but is shown as
// "Suppress", and no is shown as "Keep".
std::string displayLabel(AmbientSuppressionChoice choice) {
    switch (choice) {
        case AmbientSuppressionChoice::undecided: return "Undecided";
        case AmbientSuppressionChoice::yes: return "Suppress";
        case AmbientSuppressionChoice::no: return "Keep";
    }
    return {};
}

AmbientSuppressionIndexEntry::AmbientSuppressionIndexEntry(std::string id, AmbientSuppressionGuide guide,
                                                           AmbientSuppressionChoice choice,
                                                           std::optional<double> residentMemoryMB,
                                                           std::optional<double> estimatedSavingsMB,
                                                           std::int64_t residentCount, std::string ignorePreferenceKey,
                                                           std::optional<std::string> targetID)
    : id(std::move(id)),
      guide(std::move(guide)),
      choice(choice),
      residentMemoryMB(residentMemoryMB),
      estimatedSavingsMB(estimatedSavingsMB),
      residentCount(residentCount),
      ignorePreferenceKey(std::move(ignorePreferenceKey)),
      targetID(std::move(targetID)) {}

namespace {
// A missing amount yields no label at all, which keeps "not known" distinct from a measured zero.
std::optional<std::string> megabytesLabel(std::optional<double> megabytes) {
    if (!megabytes) return std::nullopt;
    return "~" + health::wholeNumber(*megabytes) + " MB";
}
}  // namespace

// Entries built from a remembered rule or an ignored target carry no resident memory, so they have
// no label here, though estimatedSavingsLabel may still return one.
std::optional<std::string> AmbientSuppressionIndexEntry::memoryLabel() const {
    return megabytesLabel(residentMemoryMB);
}

std::optional<std::string> AmbientSuppressionIndexEntry::estimatedSavingsLabel() const {
    return megabytesLabel(estimatedSavingsMB);
}

// The memory figures are compared exactly, without a tolerance. Two absent values are equal, but a
// NaN is unequal even to itself, so an entry holding one does not equal its own copy.
bool operator==(const AmbientSuppressionIndexEntry& lhs, const AmbientSuppressionIndexEntry& rhs) {
    return textEqual(lhs.id, rhs.id) && lhs.guide == rhs.guide && lhs.choice == rhs.choice &&
           lhs.residentMemoryMB == rhs.residentMemoryMB && lhs.estimatedSavingsMB == rhs.estimatedSavingsMB &&
           lhs.residentCount == rhs.residentCount && textEqual(lhs.ignorePreferenceKey, rhs.ignorePreferenceKey) &&
           health::optionalTextEqual(lhs.targetID, rhs.targetID);
}

std::string AmbientSuppressionIndexEntry::toJSON() const { return platform::json::dump(health::encode(*this)); }

AmbientSuppressionIndexEntry AmbientSuppressionIndexEntry::fromJSON(std::string_view text) {
    return health::decodeIndexEntry(platform::json::parse(text));
}

AmbientSuppressionStats::AmbientSuppressionStats(std::int64_t proposedCount, double proposedResidentMB,
                                                 std::int64_t acceptedCount, double acceptedEstimatedMB)
    : proposedCount(proposedCount),
      proposedResidentMB(proposedResidentMB),
      acceptedCount(acceptedCount),
      acceptedEstimatedMB(acceptedEstimatedMB) {}

std::string AmbientSuppressionStats::toJSON() const { return platform::json::dump(health::encode(*this)); }

AmbientSuppressionStats AmbientSuppressionStats::fromJSON(std::string_view text) {
    return health::decodeStats(platform::json::parse(text));
}

// MARK: - Index

namespace {

// The sample pointer refers into the process list passed to index(), so a pair must not outlive
// that call. The guide is owned, and is later moved into the entry if this pair represents its
// group.
struct ResidentPair {
    const AmbientProcessSample* sample;
    AmbientSuppressionGuide guide;
};

// All processes whose guides suggest the same rule; key is that rule's preferenceKey, and totalMB
// is the running sum of their rssMB.
struct ResidentGroup {
    std::string key;
    std::vector<ResidentPair> pairs;  // candidate order
    double totalMB = 0;
};

// A process needs both one of the four listed categories and canTerminate. Any other category,
// including one added later, is left out by the default branch.
bool isSuppressibleCandidate(const AmbientProcessSample& sample) {
    switch (sample.category) {
        case AmbientProcessCategory::widgetExtension:
        case AmbientProcessCategory::extensionService:
        case AmbientProcessCategory::browserHelper:
        case AmbientProcessCategory::backgroundAgent: return sample.canTerminate;
        default: return false;
    }
}

// Rules are checked before ignored targets, so a process covered by both is reported as yes.
AmbientSuppressionChoice choiceForProcess(const AmbientProcessSample& sample,
                                          const std::vector<AmbientSuppressionRule>& suppressionRules,
                                          const std::vector<std::string>& ignoredTargets) {
    if (std::any_of(suppressionRules.begin(), suppressionRules.end(),
                    [&](const AmbientSuppressionRule& rule) { return sample.matches(rule); })) {
        return AmbientSuppressionChoice::yes;
    }
    if (sample.isIgnored(ignoredTargets)) return AmbientSuppressionChoice::no;
    return AmbientSuppressionChoice::undecided;
}

/// Heaviest group first (a NaN total last); equal totals by key.
void residentGroupSort(std::vector<ResidentGroup>& groups) {
    // The helper's result is negative when lhs goes first and zero on a tie. Comparing the doubles
    // directly with > would break the ordering that the sort requires as soon as a total is NaN.
    std::stable_sort(groups.begin(), groups.end(), [](const ResidentGroup& lhs, const ResidentGroup& rhs) {
        if (int order = health::compareHeaviestFirst(lhs.totalMB, rhs.totalMB)) return order < 0;
        return textLess(lhs.key, rhs.key);
    });
}

// Lower ranks are listed first. This is the leading criterion of indexSort, so it outweighs
// residency, choice and memory.
int guidanceRank(AmbientSuppressionGuidance guidance) {
    switch (guidance) {
        case AmbientSuppressionGuidance::recommendSuppress: return 0;
        case AmbientSuppressionGuidance::investigate: return 1;
        case AmbientSuppressionGuidance::recommendKeep: return 2;
    }
    return 3;
}

// Undecided entries rank first, ahead of those the user has already settled.
int choiceRank(AmbientSuppressionChoice choice) {
    switch (choice) {
        case AmbientSuppressionChoice::undecided: return 0;
        case AmbientSuppressionChoice::yes: return 1;
        case AmbientSuppressionChoice::no: return 2;
    }
    return 3;
}

// Each criterion matters only when the ones before it tie: guidance, residency, choice, memory,
// title. A recommendSuppress entry that is not running therefore precedes a running investigate
// entry of 500 MB. Missing memory counts as 0.
bool indexSort(const AmbientSuppressionIndexEntry& lhs, const AmbientSuppressionIndexEntry& rhs) {
    if (int l = guidanceRank(lhs.guide.guidance), r = guidanceRank(rhs.guide.guidance); l != r) return l < r;
    if (lhs.isResident() != rhs.isResident()) return lhs.isResident();
    if (int l = choiceRank(lhs.choice), r = choiceRank(rhs.choice); l != r) return l < r;
    const double lhsMB = lhs.residentMemoryMB.value_or(0);
    const double rhsMB = rhs.residentMemoryMB.value_or(0);
    if (int order = health::compareHeaviestFirst(lhsMB, rhsMB)) return order < 0;
    return textLess(lhs.guide.title, rhs.guide.title);
}

}  // namespace

// Entries are added in three passes: running groups, remembered rules, then ignored targets. The
// order matters, because later passes skip keys that earlier ones have covered, so a running
// group's measured figures win over an estimate and an accepted rule wins over an ignored target
// with the same key.
std::vector<AmbientSuppressionIndexEntry> AmbientSuppressionCatalog::index(
    const std::vector<AmbientProcessSample>& processes, const std::vector<AmbientSuppressionRule>& suppressionRules,
    const std::vector<std::string>& ignoredTargets,
    const std::vector<AmbientSuppressionEstimate>& suppressionEstimates) const {
    // The first estimate of a key wins.
    std::map<std::string, double> estimateByKey;
    for (const auto& estimate : suppressionEstimates) {
        // emplace leaves an existing key untouched, which is what makes the first estimate win.
        // The key is canonicalized here and again in estimateFor; both sides must do the same or
        // lookups will miss.
        estimateByKey.emplace(health::canonicalKey(estimate.rulePreferenceKey), estimate.lastObservedResidentMB);
    }
    auto estimateFor = [&](const std::string& key) -> std::optional<double> {
        auto it = estimateByKey.find(health::canonicalKey(key));
        if (it == estimateByKey.end()) return std::nullopt;
        return it->second;
    };

    // Group the suppressible candidates by the rule their guide suggests.
    std::vector<ResidentGroup> groups;
    // Iterating by reference is required: the address of sample is stored in the group, and a loop
    // copy would leave that pointer dangling.
    for (const auto& sample : processes) {
        if (!isSuppressibleCandidate(sample)) continue;
        AmbientSuppressionGuide candidateGuide = guide(sample);
        // Taken before candidateGuide is moved into the pair below.
        std::string key = candidateGuide.suggestedRule.preferenceKey();
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const ResidentGroup& existing) { return textEqual(existing.key, key); });
        if (group == groups.end()) {
            groups.push_back(ResidentGroup{std::move(key), {}, 0});
            // push_back may reallocate and invalidate the iterator, so it is fetched again before
            // use.
            group = std::prev(groups.end());
        }
        // Two processes of 40 MB and 60 MB that share a key become one group with totalMB 100 and
        // two pairs.
        group->totalMB += sample.rssMB;
        group->pairs.push_back(ResidentPair{&sample, std::move(candidateGuide)});
    }
    residentGroupSort(groups);

    std::vector<AmbientSuppressionIndexEntry> entries;
    // Searches the entries as they stand at the time of the call, so it also sees those added by
    // the later passes.
    auto hasEntry = [&](const std::string& id) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const AmbientSuppressionIndexEntry& entry) { return textEqual(entry.id, id); });
    };

    for (auto& group : groups) {
        // The largest process represents the group; the first among equals.
        auto representative = group.pairs.begin();
        // The strict comparison keeps the earlier process on a tie: with 40, 60 and 60 MB, the
        // second one represents the group.
        for (auto it = group.pairs.begin(); it != group.pairs.end(); ++it) {
            if (it->sample->rssMB > representative->sample->rssMB) representative = it;
        }
        const AmbientProcessSample& sample = *representative->sample;
        // The choice and targetID come from the representative alone, while the memory and count
        // cover the whole group. The group total also serves as the estimated savings, so stored
        // estimates are not consulted for running processes.
        entries.emplace_back(group.key, std::move(representative->guide),
                             choiceForProcess(sample, suppressionRules, ignoredTargets), group.totalMB, group.totalMB,
                             static_cast<std::int64_t>(group.pairs.size()), group.key, sample.stableTargetID());
    }
    // Fixed before the next loop appends to entries, so that rules are checked against running
    // groups and not against each other. A rule that occurs twice in the list and is not running
    // thus gets two entries.
    const std::size_t residentEntryCount = entries.size();

    // Remembered rules, compared only with the resident keys.
    for (const auto& rule : suppressionRules) {
        std::string key = rule.preferenceKey();
        const bool resident = std::any_of(entries.begin(), entries.begin() + residentEntryCount,
                                          [&](const AmbientSuppressionIndexEntry& e) { return textEqual(e.id, key); });
        if (resident) continue;
        // Nothing is running for this rule, so resident memory is absent and the count is 0; the
        // savings come from a stored estimate, if there is one.
        entries.emplace_back(key, guide(rule), AmbientSuppressionChoice::yes, std::nullopt, estimateFor(key), 0, key,
                             std::nullopt);
    }

    // Ignored targets: rule keys and programs the user chose to keep.
    for (const auto& target : ignoredTargets) {
        std::optional<AmbientSuppressionGuide> targetGuide;
        std::string id;
        // A target that parses as a rule key takes its id from the parsed rule, so it is compared
        // in the same form as the entries above. Any other target is used as written.
        if (auto rule = AmbientSuppressionRule::fromPreferenceKey(target)) {
            id = rule->preferenceKey();
            if (hasEntry(id)) continue;
            targetGuide = guide(*rule);
        } else {
            if (hasEntry(target)) continue;
            id = target;
            targetGuide = unknownProgramGuide(target);
        }
        // Both values are read before the guide is moved. Inside the call they could be evaluated
        // after the move, since argument order is unspecified.
        std::string key = targetGuide->suggestedRule.preferenceKey();
        std::optional<double> estimate = estimateFor(key);
        entries.emplace_back(std::move(id), std::move(*targetGuide), AmbientSuppressionChoice::no, std::nullopt,
                             estimate, 0, std::move(key), std::nullopt);
    }

    // The sort is stable, so entries that tie on every criterion keep the order of the passes
    // above.
    std::stable_sort(entries.begin(), entries.end(), indexSort);
    return entries;
}

// An entry adds to at most one of the two tallies, since each requires a different choice.
// Proposed totals use resident memory, accepted totals use estimated savings.
AmbientSuppressionStats AmbientSuppressionCatalog::stats(
    const std::vector<AmbientSuppressionIndexEntry>& entries) const {
    AmbientSuppressionStats stats(0, 0, 0, 0);
    for (const auto& entry : entries) {
        if (entry.choice == AmbientSuppressionChoice::undecided && entry.isResident() &&
            entry.guide.guidance != AmbientSuppressionGuidance::recommendKeep) {
            stats.proposedCount += 1;
            stats.proposedResidentMB += entry.residentMemoryMB.value_or(0);
        }
        // Unlike proposals, accepted entries count whether or not they are running. One without an
        // estimate raises the count by 1 and the total by 0.
        if (entry.choice == AmbientSuppressionChoice::yes) {
            stats.acceptedCount += 1;
            stats.acceptedEstimatedMB += entry.estimatedSavingsMB.value_or(0);
        }
    }
    return stats;
}

}  // namespace velmora
