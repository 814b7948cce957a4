#pragma once

// Builders for health records in tests: every field has a quiet default and
// a test changes only what it is about.

#include <optional>
#include <string>

#include "VelmoraCore/Health/AmbientHealthModels.hpp"

namespace velmora::testing {

/// A machine at rest: normal pressure, nominal thermals, no swap or
/// compression, half the memory free, worker not loaded, low power off.
inline AmbientHealthMetrics restingMetrics() {
    return AmbientHealthMetrics(AmbientMemoryPressureLevel::normal, 0, 0, 0, 50, 120, 0, false,
                                AmbientThermalState::nominal, false);
}

struct SampleSpec {
    std::int32_t pid = 100;
    std::string localizedName = "Agent";
    std::optional<std::string> bundleIdentifier;
    std::string executablePath = "/usr/libexec/agentd";
    double rssMB = 10;
    double cpuPercent = 0;
    bool hidden = false;
    bool frontmost = false;
    AmbientProcessCategory category = AmbientProcessCategory::backgroundAgent;
    bool systemOwned = false;
    bool canTerminate = true;

    AmbientProcessSample build() const {
        return AmbientProcessSample(pid, localizedName, bundleIdentifier, executablePath, rssMB, cpuPercent, hidden,
                                    frontmost, category, systemOwned, canTerminate);
    }
};

inline AmbientProcessSample widget(std::int32_t pid, std::string appexName, double rssMB) {
    SampleSpec spec;
    spec.pid = pid;
    spec.localizedName = appexName.substr(0, appexName.find('.'));
    spec.executablePath =
        "/System/Library/ExtensionKit/Extensions/" + appexName + "/Contents/MacOS/" + spec.localizedName;
    spec.rssMB = rssMB;
    spec.category = AmbientProcessCategory::widgetExtension;
    return spec.build();
}

inline AmbientSuppressionRule rule(AmbientSuppressionMatchKind kind, std::string value, bool enabled = true,
                                   std::string label = "Rule") {
    return AmbientSuppressionRule(platform::UUID::random(), std::move(label), kind, std::move(value), enabled);
}

}  // namespace velmora::testing
