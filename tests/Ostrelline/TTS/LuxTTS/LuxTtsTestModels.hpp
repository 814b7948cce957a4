#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace luxtest {

struct ModelSetOptions {
    std::string variant = "gpu";
    /// Rows of "token_embeds" (256 normally; fewer to give a wrong layout).
    int64_t embedRows = 256;
    /// The vocoders repeat mel channel 0 of each frame 512 times (true) or
    /// give channel 0 once per frame (false).
    bool longVocoder = true;
    /// "tokens.txt" contents.
    std::string tokens = "_\t0\na\t1\nb\t2\n";
};

/// Writes <base>/luxtts with the six required names:
/// - text encoder: token_embeds[0, u, c] = tokens[u] + 0.5 × padding_mask[u];
/// - decoder: v = text_condition (so the final state is the noise plus the
///   frame's token embedding);
/// - vocoders: audio [1, B × 512] (or [1, B]) = 0.01 × mel channel 0 per frame.
std::filesystem::path writeModelSet(const std::filesystem::path& base, const ModelSetOptions& options = {});

}  // namespace luxtest
