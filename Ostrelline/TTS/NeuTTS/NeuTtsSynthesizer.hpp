#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/SplitMix64.hpp"
#include "Ostrelline/TTS/NeuTTS/NeuTtsModels.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// One NeuTTS synthesis: the prompt through the prefill model, its key/value
/// caches copied into a fresh decode state, speech tokens sampled one by one
/// with seeded top-k sampling until the stop token or the context limit, and
/// the codes through the codec. Holds only the shared models; every call
/// owns its state, so calls may overlap.
class NeuTtsSynthesizer {
public:
    struct Result {
        /// The codec's "audio", 24 kHz mono.
        std::vector<float> samples;
        /// Speech codes among the generated tokens (before the codec's 2000 cap).
        int64_t codeCount = 0;
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        /// Sampled tokens, the stop token included when drawn.
        int64_t generatedTokenCount = 0;
        double codecSeconds = 0;
    };

    class SynthesisError : public platform::Error {
    public:
        enum class Kind { missingOutput, noSpeechGenerated, invalidSampling };
        static SynthesisError missingOutput(std::string name) { return SynthesisError(Kind::missingOutput, std::move(name)); }
        static SynthesisError noSpeechGenerated() { return SynthesisError(Kind::noSpeechGenerated, {}); }
        /// Sampling settings or scores that admit no token.
        static SynthesisError invalidSampling(std::string detail) {
            return SynthesisError(Kind::invalidSampling, std::move(detail));
        }
        Kind kind() const { return kind_; }
        const std::string& text() const { return text_; }
        std::string description() const override;

    private:
        SynthesisError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

    /// Failures: `NeuTtsPrompt::PromptError`, `SynthesisError`, and the file,
    /// JSON and model errors of the steps, unchanged. `topK` below 1 fails
    /// before any model runs.
    Result synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                      float temperature, int topK, uint64_t seed) const;

    /// Draws one token among the k best scores (k clamped to the scores'
    /// count), never `excluding`; one generator draw unless the weights do not
    /// sum to a positive number. `k` below 1 and scores that leave no token
    /// (all -inf or NaN) are `invalidSampling`.
    static int64_t sampleTopK(std::span<const float> logits, int k, float temperature,
                              std::optional<int64_t> excluding, SplitMix64& rng);
    /// The same draw over `floatBuffer(logits)`, reading contiguous fp16 or
    /// fp32 scores in place (no copy of the vocabulary's scores per token);
    /// other element types are `floatBuffer`'s `missingOutput`.
    static int64_t sampleTopK(const coreml::MLMultiArray& logits, int k, float temperature, std::optional<int64_t> excluding,
                              SplitMix64& rng);

    /// Copies the prefill's caches (fp16 or fp32, contiguous, at least
    /// layerCount x kvElementsPerLayer values each) into the state buffers
    /// "kv_k_<i>" and "kv_v_<i>" (fp16, contiguous, kvElementsPerLayer each);
    /// any other layout is `missingOutput("kv_k/kv_v layout")`.
    static void seedState(coreml::MLState& state, const coreml::MLMultiArray& kvK, const coreml::MLMultiArray& kvV);

    /// The elements of an fp16 or fp32 array as floats; other types are
    /// `missingOutput("unexpected dataType <code>")`.
    static std::vector<float> floatBuffer(const coreml::MLMultiArray& array);

    const NeuTtsModels& models() const { return models_; }

private:
    std::vector<float> decodeCodes(const std::vector<int64_t>& codes) const;

    NeuTtsModels models_;
};

}  // namespace ostrelline
