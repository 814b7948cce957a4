#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Ostrelline/TTS/Vantrel/VantrelModelStore.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelVariant.hpp"

namespace ostrelline {

/// One Vantrel chunk: the encoder over 512 token positions, frame counts from
/// the predicted log-durations, the latent of each token's frames drawn
/// around its mean with seeded noise, the synthesizer of the smallest frame
/// bucket, then the real length, an edge fade and clamping to [−1, 1]. Keeps
/// nothing of a call; copies share the store.
class VantrelSynthesizer {
public:
    VantrelSynthesizer(std::shared_ptr<VantrelModelStore> store, VantrelVariant variant);

    /// `tokens` already interspersed (1 to 512 of them). A speed that is not
    /// positive and finite is `inputProcessingFailed`; a duration that is not
    /// finite or passes 2048 frames, or a total over 2048, `durationOverflow`.
    std::vector<float> synthesize(std::span<const int32_t> tokens, float noiseScale, float speed,
                                  std::uint64_t noiseSeed) const;

    /// Fades min(120, n / 2) samples in and out; fewer than 2 samples stay.
    static void edgeFade(std::vector<float>& samples);
    /// Frames per token: ceil(exp(logw) / speed), negative results 0.
    static std::vector<int> durations(std::span<const float> logw, float speed);

    const std::shared_ptr<VantrelModelStore>& store() const { return store_; }
    VantrelVariant variant() const { return variant_; }

private:
    std::shared_ptr<VantrelModelStore> store_;
    VantrelVariant variant_;
};

}  // namespace ostrelline
