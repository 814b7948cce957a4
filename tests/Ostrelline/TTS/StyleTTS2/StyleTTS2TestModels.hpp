#pragma once

// StyleTTS2 model directories with the real feature names and flexible axes,
// one channel of text features and small widths elsewhere (style 256, 80 mel
// bands, "x_pre" 512 × 2F kept), so every output is known:
//   text encoder   t_en[0, 0, j] = token j (half precision)
//   BERT (T)       bert_dur[0, t] = (token t, mask t) (half precision); d_en[0, 0, t] = token t
//   ref encoder    style[k] = mean over frames of mel band k % 80, plus k
//   sampler        s_pred[k] = noise_init[k] + Σ_i noises_aux[i, k] + Σ embedding (the padded tokens and the
//                  mask: Σ ids + N)
//   durations      d[0, j] = (d_en j, d_en j); logits[0, j] = 4 × d_en j (so token 0 lasts 2 frames,
//                  tokens of 10 and more 4)
//   F0/N/har       a_f0 = Σ_c en, b_n = mean_c en, c_har = a_f0 as [1, 1, F]
//   decoder pre    x_pre[0, r] = (asr, asr) for all 512 rows
//   decoder        audio = ref (128), har_source (F), x_pre (1024 F), flattened in that order

#include <filesystem>
#include <vector>

namespace styletts2test {

struct ModelOptions {
    /// BERT gets an output "e_extra" besides its two.
    bool bertThirdOutput = false;
    /// The decoder pre answers 512 × F values instead of 512 × 2F.
    bool shortXPre = false;
    /// Values of the reference style.
    int refStyleSize = 256;
};

/// The eight base models in `folder`.
void writeBaseModels(const std::filesystem::path& folder, const ModelOptions& options = {});
/// BERT and sampler of one token bucket.
void writeBucketModels(const std::filesystem::path& folder, int tokens);

/// The frames of each token as the written duration predictor gives them (ids 0 or ≥ 10).
std::vector<int> expectedDurations(const std::vector<int>& ids);

}  // namespace styletts2test
