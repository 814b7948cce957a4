#pragma once

#include <cstdint>
#include <optional>

#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline {

/// The speaker counts a caller asks for, made consistent and clamped to the
/// number of embeddings of a recording.
struct SpeakerCountConstraints {
    /// Present whenever the two bounds are equal.
    std::optional<std::int64_t> numSpeakers{};
    /// 1 ≤ minSpeakers ≤ maxSpeakers.
    std::int64_t minSpeakers = 1;
    /// maxSpeakers ≤ max(number of embeddings, 1).
    std::int64_t maxSpeakers = 1;

    static const AppLogger& logger();

    /// An exact count wins over the bounds; both bounds are clamped to
    /// [1, numEmbeddings]; a lower bound above the upper one is lowered to it
    /// with a warning.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace ostrelline
