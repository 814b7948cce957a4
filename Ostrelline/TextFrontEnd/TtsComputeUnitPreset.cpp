// Where the stages of a speech synthesis engine run: the presets, their raw and command-line forms.
#include "Ostrelline/TextFrontEnd/TtsComputeUnitPreset.hpp"

#include <utility>

#include "platform/foundation/RawValue.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline::TtsComputeUnitPresets {

// The list is written out by hand, so a new preset must be added here as well as to both tables
// below. The returned reference stays valid until program exit.
const std::vector<TtsComputeUnitPreset>& allCases() {
    static const std::vector<TtsComputeUnitPreset> cases = {
        TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
        TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};
    return cases;
}

namespace {

using P = TtsComputeUnitPreset;

// The size in the type has to match the number of rows.
constexpr platform::RawValueTable<P, 5> rawValues{{
    {P::default_, "default"},
    {P::allAne, "allAne"},
    {P::cpuAndGpu, "cpuAndGpu"},
    {P::cpuOnly, "cpuOnly"},
    {P::aneTailGpu, "aneTailGpu"},
}};

constexpr platform::RawValueTable<P, 5> cliValues{{
    {P::default_, "default"},
    {P::allAne, "all-ane"},
    {P::cpuAndGpu, "cpu-and-gpu"},
    {P::cpuOnly, "cpu-only"},
    {P::aneTailGpu, "ane-tail-gpu"},
}};

}  // namespace

std::string_view rawValue(TtsComputeUnitPreset preset) { return platform::nameOfCase(rawValues, preset); }

// Takes "allAne" but not "all-ane", which belongs to the command-line table.
std::optional<TtsComputeUnitPreset> parse(std::string_view raw) { return platform::caseNamed(rawValues, raw); }

std::string_view cliValue(TtsComputeUnitPreset preset) { return platform::nameOfCase(cliValues, preset); }

std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text) {
    // Each form must be in lower case, because it is compared with lower-cased text and would
    // otherwise never match.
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
    // "CPU" and "Cpu" both become "cpu" and give `cpuOnly`; spaces are not trimmed, so " cpu"
    // gives nothing.
    const std::string lowered = platform::text::lowercased(text);
    for (const auto& [form, preset] : accepted) {
        if (form == lowered) return preset;
    }
    return std::nullopt;
}

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) {
    switch (preset) {
        // Core ML has no setting for the Neural Engine alone, so the CPU remains allowed here.
        case TtsComputeUnitPreset::allAne: return coreml::MLComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu: return coreml::MLComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly: return coreml::MLComputeUnits::cpuOnly;
        // An empty result is a valid answer, not a failure: the caller must then choose units
        // stage by stage.
        case TtsComputeUnitPreset::default_:
        case TtsComputeUnitPreset::aneTailGpu: return std::nullopt;
    }
    // Reached only for a value outside the enumeration.
    return std::nullopt;
}

}  // namespace ostrelline::TtsComputeUnitPresets
