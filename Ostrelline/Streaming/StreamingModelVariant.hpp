#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/ASR/StreamingAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/Streaming/NemotronChunkSize.hpp"
#include "Ostrelline/Streaming/StreamingChunkSize.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The live recognizers a caller can choose: eleven variants in three
/// engine families, each with its display name, repository and the chunk
/// geometry or attention context its engine needs, and the factory that
/// builds its engine. A plain value; `StreamingModelVariant::nemotron560ms`
/// names a case, and a value converts to its `Case` for `switch`.
class StreamingModelVariant {
public:
    enum Case : std::uint8_t {
        parakeetEou160ms,
        parakeetEou320ms,
        parakeetEou1280ms,
        nemotron2240ms,
        nemotron1120ms,
        nemotron560ms,
        parakeetUnified2080ms,
        parakeetUnified1120ms,
        parakeetUnified320ms,
        parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };

    enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

    constexpr StreamingModelVariant(Case value) : value_(value) {}  // NOLINT: implicit like a Swift case
    constexpr operator Case() const { return value_; }              // NOLINT: switch over cases

    /// The case whose raw value is exactly `rawValue` ("nemotron-560ms").
    static std::optional<StreamingModelVariant> parse(std::string_view rawValue);
    /// The eleven cases in declaration order.
    static const std::vector<StreamingModelVariant>& allCases();

    std::string_view rawValue() const;
    std::string displayName() const;
    Repo repo() const;
    EngineFamily engineFamily() const;
    /// The window geometry of an EOU variant; none for the other families.
    std::optional<StreamingChunkSize> eouChunkSize() const;
    /// The chunk length of a Nemotron variant; none for the other families.
    std::optional<NemotronChunkSize> nemotronChunkSize() const;
    /// The attention context of a streaming Unified variant; none for the
    /// offline one and the other families.
    std::optional<UnifiedConfig> unifiedConfig() const;

    /// A new engine of the variant's family, loading nothing. Without a
    /// configuration a new default one is made and handed to the engine.
    std::shared_ptr<StreamingAsrManager> createManager(
        std::shared_ptr<const coreml::MLModelConfiguration> configuration = nullptr) const;

    friend constexpr bool operator==(StreamingModelVariant a, StreamingModelVariant b) { return a.value_ == b.value_; }
    friend constexpr bool operator==(StreamingModelVariant a, Case b) { return a.value_ == b; }

private:
    Case value_;
};

/// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(StreamingModelVariant::EngineFamily family);
std::optional<StreamingModelVariant::EngineFamily> parseEngineFamily(std::string_view rawValue);

}  // namespace ostrelline

template <>
struct std::hash<ostrelline::StreamingModelVariant> {
    std::size_t operator()(ostrelline::StreamingModelVariant variant) const noexcept {
        return std::hash<std::string_view>()(variant.rawValue());
    }
};
