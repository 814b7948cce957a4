#pragma once

#include <array>

#include "Ostrelline/ModelHub/ModelNames.hpp"

namespace ostrelline {

struct VantrelConstants {
    /// Frame lengths of the synthesizer models, ascending (the catalogue's buckets).
    static constexpr std::array<int, 8> frameBuckets = ModelNames::Vantrel::frameBuckets;
};

}  // namespace ostrelline
