#pragma once

#include <array>

namespace ostrelline {

struct VantrelConstants {
    /// Frame lengths of the synthesizer models, ascending.
    static constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
};

}  // namespace ostrelline
