#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Greedy RNN-T decoding of Unified encoder frames with the prediction
/// network (the decoder model) and the single-step joint network. Keeps the
/// LSTM state and the last emitted token between calls, so a stream can be
/// decoded piece by piece. Not thread-safe: one owner, one caller at a time.
class UnifiedRnntDecoder {
public:
    struct Emission {
        int token = 0;   ///< token id
        int frame = 0;   ///< global encoder-frame index
        float prob = 0;  ///< the joint network's probability for it
        bool operator==(const Emission&) const = default;
    };

    /// Zero state, blank as last token. Throws when an array cannot be made.
    UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                       std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config);

    /// Back to the state of creation.
    void reset();

    /// Decodes local frames [frameBegin, frameEnd) of `encoded` ([1, D, T],
    /// time on axis 2; the range is clamped to the time axis); emission
    /// frames are local frame + `globalFrameOffset`. On failure the stored
    /// state is left as it was and nothing is returned.
    std::vector<Emission> decode(const coreml::MLMultiArray& encoded, int frameBegin, int frameEnd,
                                 int globalFrameOffset);

    const std::shared_ptr<coreml::MLModel>& decoderModel() const { return decoderModel_; }
    const std::shared_ptr<coreml::MLModel>& jointDecisionModel() const { return jointDecisionModel_; }
    const UnifiedConfig& config() const { return config_; }
    const std::shared_ptr<coreml::MLMultiArray>& hState() const { return hState_; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }

    /// One encoder frame t of `encoded` as a [1, D, 1] float array, read
    /// through the array's strides (float32 or float16 elements).
    static std::shared_ptr<coreml::MLMultiArray> extractEncoderStep(const coreml::MLMultiArray& encoded, int64_t t);

private:
    struct DecoderStep {
        std::shared_ptr<coreml::MLMultiArray> output;
        std::shared_ptr<coreml::MLMultiArray> h;
        std::shared_ptr<coreml::MLMultiArray> c;
    };

    DecoderStep runDecoder(std::int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                           const std::shared_ptr<coreml::MLMultiArray>& c) const;
    static std::shared_ptr<coreml::MLMultiArray> zeroState(const UnifiedConfig& config);

    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_;
};

}  // namespace ostrelline
