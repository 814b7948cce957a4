#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// Where the Core ML stages of a speech synthesis engine run. Compared and
/// hashed by raw value.
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

namespace TtsComputeUnitPresets {

/// Every preset in declaration order.
const std::vector<TtsComputeUnitPreset>& allCases();
/// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
/// Exact, case-sensitive match of a raw value.
std::optional<TtsComputeUnitPreset> parse(std::string_view raw);
/// The command-line form: "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset);
/// Lower-cases the text, then accepts the command-line forms and their aliases.
std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text);
/// The one compute-unit value for every stage, or nothing when the preset
/// places stages differently (`default_`, `aneTailGpu`).
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace TtsComputeUnitPresets

}  // namespace ostrelline
