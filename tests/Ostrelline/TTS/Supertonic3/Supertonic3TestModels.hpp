#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace supertonictest {

/// A small configuration: 1024 Hz, 64 × 2 samples per frame (one frame is
/// 0.125 s), C = 2 latent channels.
inline ostrelline::Supertonic3Config smallConfig() { return {{1024, 64}, {2, 1}}; }

struct ModelSetOptions {
    ostrelline::Supertonic3Config config = smallConfig();
    /// Written as "tts.json"; none leaves the file out, a text replaces it.
    std::optional<std::string> configText{};
    /// The vocoder repeats each frame this many times along time.
    int64_t vocoderRepeat = 1;
    /// Leave these files out (names relative to the model set directory).
    std::vector<std::string> omit{};
};

/// Writes the model set of `option` into <base>/supertonic-3:
/// - duration predictor: style_dp[0] + sum(text_mask) × style_dp[1] seconds;
/// - text encoder: text_emb = 2 × text_mask, [1, 1, 128];
/// - vector estimator: (noisy_latent + current_step + bias) × latent_mask, the
///   bias a [1, C, 1] constant stored in the option's quantised form (1 for the
///   dynamic forms; the bucket models use 1, 2 and 3 for 128, 256 and 512);
/// - vocoder: "wav" = the latent flattened channel by channel, each frame
///   repeated `vocoderRepeat` times;
/// - unicode_indexer.json: 128 entries, id = scalar + 1000.
std::filesystem::path writeModelSet(const std::filesystem::path& base, ostrelline::Supertonic3VectorEstimator option,
                                    const ModelSetOptions& options = {});

/// A voice style with the right dims: ttl all 0.5, dp[0] = `duration`,
/// dp[1] = `perCharacter`, the rest 0.
ostrelline::Supertonic3VoiceStyle voiceStyle(float duration, float perCharacter = 0);

/// The text of a voice style file for these dims (values 0.25).
std::string voiceFileText(const std::vector<int64_t>& ttlDims, const std::vector<int64_t>& dpDims);

}  // namespace supertonictest
