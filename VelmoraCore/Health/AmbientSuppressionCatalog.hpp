#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "VelmoraCore/Health/AmbientHealthModels.hpp"
#include "VelmoraCore/Health/AmbientSuppressionGuide.hpp"
#include "VelmoraCore/Health/AmbientSuppressionIndex.hpp"

namespace velmora {

/// The built-in guides for known background processes, the guide lookup for
/// any process or rule, and the suppression index. Stateless: the built-in
/// table is built once per process, on first use, and never changes.
class AmbientSuppressionCatalog {
public:
    AmbientSuppressionCatalog() = default;

    /// The first built-in row whose rule covers the process, else a keyword
    /// family guide, else a generic guide from the process category.
    AmbientSuppressionGuide guide(const AmbientProcessSample& process) const;
    /// The first built-in row with the same match kind and value (ignoring
    /// case), else a keyword family guide, else a remembered-rule guide.
    AmbientSuppressionGuide guide(const AmbientSuppressionRule& rule) const;

    /// One entry per resident group of suppressible processes, per remembered
    /// rule and per ignored target, sorted for display.
    std::vector<AmbientSuppressionIndexEntry> index(
        const std::vector<AmbientProcessSample>& processes, const std::vector<AmbientSuppressionRule>& suppressionRules,
        const std::vector<std::string>& ignoredTargets,
        const std::vector<AmbientSuppressionEstimate>& suppressionEstimates) const;
    /// Counts and memory totals of the proposed and accepted entries.
    AmbientSuppressionStats stats(const std::vector<AmbientSuppressionIndexEntry>& entries) const;

private:
    static const std::vector<AmbientSuppressionGuide>& knownGuidesStorage();
    /// A general web search for `query`.
    static std::string webSearchURL(std::string_view query);
    /// A search of the operating-system vendor's support site.
    static std::string appleSupportSearchURL(std::string_view query);
    /// The guide of an ignored target that names no rule.
    static AmbientSuppressionGuide unknownProgramGuide(std::string_view ignoredTarget);
};

}  // namespace velmora
