#include "Ostrelline/TextFrontEnd/TtsComputeUnitPreset.hpp"

#include <utility>

#include "platform/foundation/Text.hpp"

namespace ostrelline::TtsComputeUnitPresets {

const std::vector<TtsComputeUnitPreset>& allCases() {
    static const std::vector<TtsComputeUnitPreset> cases = {
        TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
        TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};
    return cases;
}

std::string_view rawValue(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return "default";
        case TtsComputeUnitPreset::allAne: return "allAne";
        case TtsComputeUnitPreset::cpuAndGpu: return "cpuAndGpu";
        case TtsComputeUnitPreset::cpuOnly: return "cpuOnly";
        case TtsComputeUnitPreset::aneTailGpu: return "aneTailGpu";
    }
    return "default";
}

std::optional<TtsComputeUnitPreset> parse(std::string_view raw) {
    for (const auto preset : allCases()) {
        if (rawValue(preset) == raw) return preset;
    }
    return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::default_: return "default";
        case TtsComputeUnitPreset::allAne: return "all-ane";
        case TtsComputeUnitPreset::cpuAndGpu: return "cpu-and-gpu";
        case TtsComputeUnitPreset::cpuOnly: return "cpu-only";
        case TtsComputeUnitPreset::aneTailGpu: return "ane-tail-gpu";
    }
    return "default";
}

std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text) {
    static const std::pair<std::string_view, TtsComputeUnitPreset> accepted[] = {
        {"default", TtsComputeUnitPreset::default_},
        {"all-ane", TtsComputeUnitPreset::allAne},
        {"ane", TtsComputeUnitPreset::allAne},
        {"neural-engine", TtsComputeUnitPreset::allAne},
        {"cpu-and-gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
        {"gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"cpu-only", TtsComputeUnitPreset::cpuOnly},
        {"cpu", TtsComputeUnitPreset::cpuOnly},
        {"cpuonly", TtsComputeUnitPreset::cpuOnly},
        {"ane-tail-gpu", TtsComputeUnitPreset::aneTailGpu},
        {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
        {"m5", TtsComputeUnitPreset::aneTailGpu},
    };
    const std::string lowered = platform::text::lowercased(text);
    for (const auto& [form, preset] : accepted) {
        if (form == lowered) return preset;
    }
    return std::nullopt;
}

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::allAne: return coreml::MLComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return coreml::MLComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return coreml::MLComputeUnits::cpuOnly;
        case TtsComputeUnitPreset::default_:
        case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ostrelline::TtsComputeUnitPresets
