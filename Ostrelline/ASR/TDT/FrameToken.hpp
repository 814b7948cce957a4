#pragma once

namespace ostrelline {

/// One decoded token of a chunk. `timestamp` is a global encoder-frame index
/// (80 ms frames); lists of these are in decoding (time) order.
struct FrameToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;
    int duration = 0;

    bool operator==(const FrameToken&) const = default;
};

}  // namespace ostrelline
