#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

/// Where and in which form the PocketTTS models run.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline constexpr platform::RawValueTable<PocketTtsModelPlacement, 3> pocketTtsModelPlacementRawValues{{
    {PocketTtsModelPlacement::gpu, "gpu"},
    {PocketTtsModelPlacement::ane, "ane"},
    {PocketTtsModelPlacement::aneState, "ane-state"},
}};

inline std::string_view rawValue(PocketTtsModelPlacement placement) {
    return platform::nameOfCase(pocketTtsModelPlacementRawValues, placement);
}

/// Exact match of a raw value ("gpu", "ane", "ane-state").
inline std::optional<PocketTtsModelPlacement> parsePocketTtsModelPlacement(std::string_view raw) {
    return platform::caseNamed(pocketTtsModelPlacementRawValues, raw);
}

}  // namespace ostrelline
