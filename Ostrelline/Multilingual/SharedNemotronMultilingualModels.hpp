#pragma once

#include <memory>

#include "Ostrelline/Multilingual/NemotronMultilingualStreamingConfig.hpp"
#include "Ostrelline/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// A multilingual variant loaded once for several engines: the models,
/// tokenizer and base configuration are shared by reference, never changed
/// after the preload. A preloaded value holds at most one fused decoder
/// model, a decode layout (a fused model, or the bare decoder and joint),
/// and the batched joint only together with both bare models.
struct SharedNemotronMultilingualModels {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    std::shared_ptr<coreml::MLModel> joint;
    /// Fused decoder and joint (B1).
    std::shared_ptr<coreml::MLModel> decoderJoint;
    /// Fused decoder, joint and arg-max returning the token id (B2).
    std::shared_ptr<coreml::MLModel> decoderJointArgmax;
    /// Fused decoder and joint fed the projected encoder frame (B3).
    std::shared_ptr<coreml::MLModel> decoderJointNoEncProj;
    /// The joint over a window of projected frames (speculative blank decoding).
    std::shared_ptr<coreml::MLModel> jointNoEncProjBatched;
    /// The encoder declares states: each engine makes its own.
    bool encoderIsStateful = false;
    NemotronMultilingualStreamingConfig config;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration;
};

}  // namespace ostrelline
