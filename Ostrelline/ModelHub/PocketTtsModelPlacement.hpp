#pragma once

#include <optional>
#include <string_view>

namespace ostrelline {

/// Where and in which form the PocketTTS models run.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

inline std::string_view rawValue(PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu: return "gpu";
        case PocketTtsModelPlacement::ane: return "ane";
        case PocketTtsModelPlacement::aneState: return "ane-state";
    }
    return "gpu";
}

/// Exact match of a raw value ("gpu", "ane", "ane-state").
inline std::optional<PocketTtsModelPlacement> parsePocketTtsModelPlacement(std::string_view raw) {
    if (raw == "gpu") return PocketTtsModelPlacement::gpu;
    if (raw == "ane") return PocketTtsModelPlacement::ane;
    if (raw == "ane-state") return PocketTtsModelPlacement::aneState;
    return std::nullopt;
}

}  // namespace ostrelline
