// Correction rules applied to a transcript before insertion.
#include "VelmoraCore/Corrections/TranscriptRepairEngine.hpp"

#include <exception>

#include "VelmoraCore/Corrections/CorrectionSupport.hpp"
#include "platform/foundation/Regex.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora {

RepairResult TranscriptRepairEngine::repair(const std::string& transcript,
                                            const std::optional<std::string>& bundleIdentifier,
                                            const std::vector<CorrectionRule>& rules) const {
    auto selected = corrections::selectActiveRules(rules, bundleIdentifier);
    corrections::sortByApplicationPriority(selected);

    RepairResult result{transcript, {}};
    for (const auto& rule : selected) {
        // An empty match would match between every two characters; such a
        // rule (possible only from an outside document) repairs nothing.
        if (rule.match.empty()) continue;
        std::string pattern = platform::text::escapeRegexLiteral(rule.match);
        if (rule.kind == RuleKind::wordBoundary) pattern = "\\b" + pattern + "\\b";
        std::string repaired;
        try {
            const platform::Regex regex(pattern, platform::Regex::Options{.caseInsensitive = true});
            repaired = regex.replacingMatches(result.text,
                                              platform::text::escapeRegexTemplate(rule.replacement));
        } catch (const std::exception&) {
            continue;  // a pattern that does not compile skips the rule
        }
        if (corrections::sameText(repaired, result.text)) continue;
        result.text = std::move(repaired);
        result.appliedRepairs.push_back({rule.id, rule.match, rule.replacement});
    }
    return result;
}

}  // namespace velmora
