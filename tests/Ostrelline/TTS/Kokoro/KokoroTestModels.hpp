#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kokorotest {

/// Writes the seven Kokoro stage models into `folder` (their bundle names,
/// each with flexible-shape metadata), with the real feature names, types and
/// shapes and arithmetic small enough to follow by hand (two channels):
///
/// - albert: bert_dur[n][h] = id[n] (h = 0, 1)
/// - postAlbert: duration[n] = id[n] / speed; d[n][c] = id[n] + style_s[c]; t_en = dᵀ
/// - alignment: frame f of token n(f) (durations in order): en[c][f] = d[n(f)][c], asr = 2 en
/// - prosody: F0[f] = (en[0][f] + en[1][f]) / 2 + style_s[2]; N = F0 / 2
/// - noise: x_source_0 = F0 + style_timbre[0]; x_source_1 = F0 · style_timbre[1]
/// - vocoder: x_pre[0] = asr[0] + asr[1] + F0; x_pre[1] = N + x_source_0 + x_source_1 + style_timbre[2]
/// - tail: audio[2f] = x_pre[0][f], audio[2f + 1] = x_pre[1][f]
///
/// `omitOutputs` leaves outputs out ("prosody/F0"); `omitStages` leaves
/// bundles out ("tail").
void writeStageModels(const std::filesystem::path& folder, const std::set<std::string>& omitOutputs = {},
                      const std::set<std::string>& omitStages = {});

/// The samples the stage models give for these ids, styles and speed
/// (what `writeStageModels` computes, with the same half-precision steps).
std::vector<float> expectedAudio(const std::vector<int32_t>& ids, const std::vector<float>& styleS,
                                 const std::vector<float>& styleTimbre, float speed);

/// The durations the stage models predict, after rounding and clamping.
std::vector<int32_t> expectedDurations(const std::vector<int32_t>& ids, float speed);

}  // namespace kokorotest
