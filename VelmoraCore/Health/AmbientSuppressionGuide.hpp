#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VelmoraCore/Health/AmbientHealthModels.hpp"

namespace velmora {

/// Explains one resident background process before the user decides whether
/// to suppress it: what it is, who owns it, reasons either way, a
/// recommendation, its technical identity, a link and the rule that would
/// catch it.
struct AmbientSuppressionGuide {
    /// A built-in row identifier ("widget.stocks"), or the `preferenceKey` of
    /// the suggested rule for guides built on demand.
    std::string id;
    std::string title;
    std::string owner;
    std::string summary;
    std::string whySuppress;
    std::string whyKeep;
    AmbientSuppressionGuidance guidance;
    std::string technicalDetails;
    std::optional<std::string> learnMoreURLString;
    AmbientSuppressionRule suggestedRule;

    AmbientSuppressionGuide(std::string id, std::string title, std::string owner, std::string summary,
                            std::string whySuppress, std::string whyKeep, AmbientSuppressionGuidance guidance,
                            std::string technicalDetails, std::optional<std::string> learnMoreURLString,
                            AmbientSuppressionRule suggestedRule);

    /// One sentence on what suppressing the process affects.
    std::string impactStatement() const;

    std::string toJSON() const;
    static AmbientSuppressionGuide fromJSON(std::string_view text);

    friend bool operator==(const AmbientSuppressionGuide& lhs, const AmbientSuppressionGuide& rhs);
};

}  // namespace velmora
