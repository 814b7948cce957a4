#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// Greedy RNN-T decoding for the Parakeet EOU streaming engine, with a
/// one-layer LSTM prediction network whose state runs on from chunk to
/// chunk and an end-of-utterance class that ends a chunk at once. Runs on
/// the prediction network and the joint network (two calls per step) or,
/// when it holds one, on the fused model alone (one call per step).
/// Not thread-safe: one owner, one caller at a time.
class RnntDecoder {
public:
    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    /// What one chunk decoded to.
    struct DecodeResult {
        std::vector<int> tokenIds;     ///< never the blank or the end-of-utterance id
        std::vector<int> tokenFrames;  ///< per token, its frame in the encoder output passed in
        bool eouDetected = false;      ///< the end-of-utterance token was emitted
    };

    /// The LSTM state and the last emitted token.
    struct State {
        std::shared_ptr<coreml::MLMultiArray> hState;
        std::shared_ptr<coreml::MLMultiArray> cState;
        std::int32_t lastToken = blankId;
    };

    /// Zero state and the blank as last token. `fusedModel` may be empty.
    RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                std::shared_ptr<coreml::MLModel> fusedModel);

    /// Back to a zero state and the blank; the models stay.
    void resetState();

    /// Decodes frames [skipFrames, min(validOutLen, T)) of `encoderOutput`
    /// ([1, H, T], float32 or float16, read through its strides), at most
    /// two tokens per frame, stopping the whole chunk at the end-of-utterance
    /// token. `timeOffset` has no effect. The state advances with every
    /// emitted token; on failure it stays as the last completed step left it.
    /// Throws what a prediction throws, `RnntDecoderError::missingOutput`,
    /// or `ASRError::processingFailed("Missing encoder output")` for an
    /// encoder output that `isDecodable` refuses.
    DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, int timeOffset, int skipFrames,
                               std::optional<int> validOutLen);

    /// Whether an encoder output has the rank, element type and extent the
    /// decoder reads.
    static bool isDecodable(const coreml::MLMultiArray& encoderOutput);

    State state() const { return state_; }
    void restoreState(State state) { state_ = std::move(state); }
    const std::shared_ptr<coreml::MLMultiArray>& hState() const { return state_.hState; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const { return state_.cState; }
    std::int32_t lastToken() const { return state_.lastToken; }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }

private:
    struct Step {
        std::int32_t token;
        std::shared_ptr<coreml::MLMultiArray> h;
        std::shared_ptr<coreml::MLMultiArray> c;
    };

    Step referenceStep(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;
    Step fusedStep(const std::shared_ptr<coreml::MLMultiArray>& encoderStep) const;
    static State zeroState();

    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointModel_;
    std::shared_ptr<coreml::MLModel> fusedModel_;
    State state_;
};

}  // namespace ostrelline
