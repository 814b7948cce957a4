#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLState.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The two functions of the stateful PocketTTS model ("pocket_state.mlmodelc").
struct PocketTtsStateModels {
    std::shared_ptr<coreml::MLModel> prefill;
    std::shared_ptr<coreml::MLModel> generate;
};

/// The flow LM of the stateful placement: its key/value cache lives in
/// model state ("k_cache<i>", "v_cache<i>", fp16), prefilled with
/// conditioning, advanced one frame per call, saved and restored as half
/// precision buffers. Public methods take the engine's lock.
class PocketTtsStateEngine {
public:
    struct Fp16Snapshot {
        /// Per layer: 524288 half-precision bit patterns, rows outermost.
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
        bool operator==(const Fp16Snapshot&) const = default;
    };

    class StateError : public platform::Error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual) {
            return {Kind::stateBufferMismatch, std::move(name), expected, actual};
        }
        static StateError unsupportedStateLayout(std::string name) { return {Kind::unsupportedStateLayout, std::move(name), 0, 0}; }
        static StateError missingOutput(std::string name) { return {Kind::missingOutput, std::move(name), 0, 0}; }
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }
        /// The case and its payload: "missingOutput(latent_final)".
        std::string description() const override;

    private:
        StateError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual)
            : kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
        Kind kind_;
        std::string name_;
        std::int64_t expected_, actual_;
    };

    struct Frame {
        std::vector<float> latent;
        float eosLogit = 0;
    };

    /// Makes the state from the `generate` function's model.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);

    /// Every buffer is checked before any is written.
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    /// Feeds `tokenCount` conditioning vectors in blocks of 256; fails when
    /// they would pass the 512 rows of the cache.
    void prefill(std::span<const float> flatConditioning, int tokenCount);
    /// The voice's snapshot: restored from its cache snapshot, or made by
    /// prefilling the bos-before-voice vector and its prompt from zero.
    Fp16Snapshot prepareVoice(const PocketTtsVoiceData& voice, const std::optional<std::vector<float>>& bosBeforeVoice);
    /// One latent frame from the previous latent (or the BOS embedding) and 32 noise values.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);
    float position() const;

    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
    /// Strides are the row-major ones of the shape (size-1 axes included).
    static bool isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides);

    static constexpr std::size_t bufferValues = 512 * 16 * 64;

private:
    void writeStateBufferUnlocked(std::span<const std::uint16_t> buffer, const std::string& name);
    std::vector<std::uint16_t> readStateBufferUnlocked(const std::string& name);
    void resetUnlocked(const Fp16Snapshot& snapshot);
    void prefillUnlocked(std::span<const float> flatConditioning, int tokenCount);
    Fp16Snapshot captureSnapshotUnlocked();

    mutable std::mutex mutex_;
    PocketTtsStateModels models_;
    std::shared_ptr<coreml::MLState> mlState_;
    int layers_;
    float position_ = 0;
};

}  // namespace ostrelline
