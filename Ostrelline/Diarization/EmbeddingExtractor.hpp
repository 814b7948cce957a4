#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Ostrelline/Foundation/ANEMemoryOptimizer.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// The WeSpeaker embedding model of the chunked diarizer: "waveform"
/// [3, 160000] and "mask" [3, frames] in, "embedding" [3, 256] out; only row
/// 0 of the mask is set and only row 0 of the output read. Holds no mutable
/// state and takes no lock: callers serialise their calls.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t batchRows = 3;
    static constexpr std::size_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);

    /// One 256-value embedding per mask, in mask order, as the model gives it.
    /// The audio fills the waveform from its start (short audio repeated up to
    /// 160,000 samples); each mask's frames that cover real audio are repeated
    /// over its length. A mask whose sum is below `minActivityThreshold`
    /// gets 256 zeros without a model run, as does a run without an
    /// "embedding" output. Masks of different lengths and an output under
    /// 256 values are `DiarizerError` processingFailed; allocation and
    /// prediction errors pass unchanged.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

    const std::shared_ptr<coreml::MLModel>& wespeakerModel() const { return wespeakerModel_; }

private:
    /// Copies the audio from the start of the waveform and repeats audio
    /// shorter than one window until the window is full.
    static void fillWaveformBuffer(std::span<const float> audio, coreml::MLMultiArray& buffer);

    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
};

}  // namespace ostrelline
