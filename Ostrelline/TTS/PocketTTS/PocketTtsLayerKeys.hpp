#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Output names of the per-layer caches and position counters of a
/// conditioning or flow-LM model (and the flow LM's transformer output and
/// end-of-speech logit): discovered from a model's outputs, or the fixed
/// Neural Engine names.
struct PocketTtsLayerKeys {
    enum class ModelKind { cond, flowLM };

    class DiscoveryError : public platform::Error {
    public:
        enum class Kind { shapeMismatch, positionMismatch, missingFlowLMOutputs };
        static DiscoveryError shapeMismatch(std::string modelName, int expectedLayers, int actualCaches);
        static DiscoveryError positionMismatch(std::string modelName, int cacheCount, int positionCount);
        static DiscoveryError missingFlowLMOutputs(std::string modelName, bool hasTransformer, bool hasEos);
        Kind kind() const { return kind_; }
        std::string description() const override { return text_; }

    private:
        DiscoveryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
        Kind kind_;
        std::string text_;
    };

    /// Per layer, layer 0 first; in the split layout the key caches.
    std::vector<std::string> cacheKeys;
    /// Split layout only: the value caches.
    std::optional<std::vector<std::string>> vCacheKeys;
    std::vector<std::string> positionKeys;
    /// Flow LM only: [1, 1, 1024].
    std::optional<std::string> transformerOut;
    /// Flow LM only: [1, 1, 1].
    std::optional<std::string> eosLogit;

    bool operator==(const PocketTtsLayerKeys&) const = default;

    /// The keys of a model's outputs, read in declaration order. Throws DiscoveryError.
    static PocketTtsLayerKeys discover(const coreml::MLModel& model, ModelKind kind, int expectedLayers,
                                       const std::string& modelName);
    static PocketTtsLayerKeys discover(const coreml::MLModelDescription& description, ModelKind kind,
                                       int expectedLayers, const std::string& modelName);
    /// new_k_cache<i>, new_v_cache<i>, new_position<i> (and transformer_out, is_eos for the flow LM).
    static PocketTtsLayerKeys aneKeys(int layers, ModelKind kind);
    /// The number the name's trailing Unicode digits form, if any and within 64 bits.
    static std::optional<std::int64_t> trailingNumber(const std::string& name);
    /// The layer of a "new_cache_<N>_..." name: (N - 1) / 2.
    static std::optional<std::int64_t> cacheLayerIndex(const std::string& name);
};

}  // namespace ostrelline
