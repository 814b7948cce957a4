#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VelmoraCore/Corrections/CorrectionModels.hpp"

namespace velmora {

/// Applies correction rules to a transcript before it is inserted. Holds no
/// state; one call is a pure function of its arguments.
class TranscriptRepairEngine {
public:
    TranscriptRepairEngine() = default;

    /// Selects the enabled rules for the application, applies them in order
    /// (explicit first, then application-scoped, then longer match) and
    /// reports each rule that changed the text. Never fails: a rule whose
    /// pattern does not compile, or whose match is empty, is skipped.
    RepairResult repair(const std::string& transcript,
                        const std::optional<std::string>& bundleIdentifier,
                        const std::vector<CorrectionRule>& rules) const;
};

}  // namespace velmora
