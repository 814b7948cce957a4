#pragma once

#include "VelmoraCore/Health/AmbientHealthModels.hpp"

namespace velmora {

/// Turns one health sample of the machine into a verdict: a state, a
/// one-line summary, at most four causes and at most five recommended
/// actions. A pure computation: no state, no clock, no side effects.
class AmbientHealthAnalyzer {
public:
    AmbientHealthAnalyzer() = default;

    /// Of the settings only `autoUnloadDictationWorker`, `suppressionRules`
    /// and `ignoredTargets` are read, and only for the recommendations.
    AmbientHealthSnapshot analyze(Date capturedAt, const AmbientHealthMetrics& metrics,
                                  const std::vector<AmbientProcessSample>& processes,
                                  const AmbientHealthSettings& settings) const;
};

}  // namespace velmora
