#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// Runs the eight StyleTTS2 models over one token sequence and a reference
/// mel: text encoder, BERT on the padded token axis, reference encoder, the
/// fused diffusion sampler fed with seeded noise, the style blend, the
/// duration predictor, the hard alignment and its products, the one-frame
/// shift, the F0/noise/harmonic model and the two decoder halves; the last 50
/// samples are dropped. Models come from the store at the moment they are
/// needed. Keeps nothing of a call: calls may run at the same time.
class StyleTTS2Synthesizer {
public:
    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    /// 24 kHz samples. `referenceMel` is 80 rows of `referenceMelFrames`
    /// values; seed 0 is the fixed default seed. Empty tokens, no frame or
    /// a mel of another size are `invalidTensorShape` (stage "input") before
    /// any model runs; model outputs that contradict their stated sizes are
    /// `invalidTensorShape` naming the stage.
    std::vector<float> synthesize(std::span<const int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const;

    const std::shared_ptr<StyleTTS2ModelStore>& store() const { return store_; }

private:
    using Inputs = std::vector<std::pair<std::string, std::shared_ptr<coreml::MLMultiArray>>>;
    using Outputs = std::vector<std::shared_ptr<coreml::MLMultiArray>>;

    /// One prediction; its outputs in ascending name order, exactly `count` of them.
    Outputs predict(coreml::MLModel& model, const Inputs& inputs, const std::string& stage, std::size_t count) const;

    AppLogger logger_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace ostrelline
