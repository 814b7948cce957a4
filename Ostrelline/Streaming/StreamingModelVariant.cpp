// The catalogue of streaming variants and the factory of their engines.
#include "Ostrelline/Streaming/StreamingModelVariant.hpp"

#include "Ostrelline/ASR/Unified/StreamingUnifiedAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedAsrManager.hpp"
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"
#include "Ostrelline/Streaming/StreamingNemotronAsrManager.hpp"
#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// Maps the streaming variants to and from their string names and supplies, for a chosen one, its
// label, model repository, settings and engine. Three optional lookups carry the choice:
// eouChunkSize(), nemotronChunkSize() and unifiedConfig() hold a value just for their own
// variants. repo() tries the first two and createManager() all three before falling back to the
// Unified family. The table below also feeds parse(), rawValue() and allCases(), so a new variant
// needs a row here as well as its place in the switches.
constexpr platform::RawValueTable<Variant::Case, 11> kVariantRawValues{{
    {Variant::parakeetEou160ms, "parakeet-eou-160ms"},
    {Variant::parakeetEou320ms, "parakeet-eou-320ms"},
    {Variant::parakeetEou1280ms, "parakeet-eou-1280ms"},
    {Variant::nemotron2240ms, "nemotron-2240ms"},
    {Variant::nemotron1120ms, "nemotron-1120ms"},
    {Variant::nemotron560ms, "nemotron-560ms"},
    {Variant::parakeetUnified2080ms, "parakeet-unified-2080ms"},
    {Variant::parakeetUnified1120ms, "parakeet-unified-1120ms"},
    {Variant::parakeetUnified320ms, "parakeet-unified-320ms"},
    {Variant::parakeetUnified640ms, "parakeet-unified-640ms"},
    {Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s"},
}};

// A family name is the part that its variants' names share, as nemotron in nemotron-560ms, but no
// code here derives one from the other, so both tables have to be kept in step by hand.
constexpr platform::RawValueTable<Family, 3> kFamilyRawValues{{
    {Family::parakeetEou, "parakeet-eou"},
    {Family::nemotron, "nemotron"},
    {Family::parakeetUnified, "parakeet-unified"},
}};

// Equals the default of the engine's own constructor, so an engine from the factory and one built
// directly start with the same debounce.
constexpr int kEouDebounceMs = 1280;

}  // namespace

std::optional<StreamingModelVariant> StreamingModelVariant::parse(std::string_view rawValue) {
    const auto found = platform::caseNamed(kVariantRawValues, rawValue);
    if (!found) return std::nullopt;
    return StreamingModelVariant(*found);
}

const std::vector<StreamingModelVariant>& StreamingModelVariant::allCases() {
    // Filled once, on the first call, even when several threads arrive together; the returned
    // reference then stays valid while the program runs. The order is that of the table rows,
    // which therefore have to follow the enum.
    static const std::vector<StreamingModelVariant> cases = [] {
        std::vector<StreamingModelVariant> all;
        for (const auto& [value, name] : kVariantRawValues) all.emplace_back(value);
        return all;
    }();
    return cases;
}

std::string_view StreamingModelVariant::rawValue() const { return platform::nameOfCase(kVariantRawValues, value_); }

std::string StreamingModelVariant::displayName() const {
    // There is no default label, so a compiler that checks enum switches can point out a new case
    // without a name. The return after the switch serves only a value outside the enum.
    switch (value_) {
        case parakeetEou160ms: return "Parakeet EOU 120M (160ms)";
        case parakeetEou320ms: return "Parakeet EOU 120M (320ms)";
        case parakeetEou1280ms: return "Parakeet EOU 120M (1280ms)";
        case nemotron2240ms: return "Nemotron 0.6B (2240ms)";
        case nemotron1120ms: return "Nemotron 0.6B (1120ms)";
        case nemotron560ms: return "Nemotron 0.6B (560ms)";
        case parakeetUnified2080ms: return "Parakeet Unified 0.6B (2080ms)";
        case parakeetUnified1120ms: return "Parakeet Unified 0.6B (1120ms)";
        case parakeetUnified320ms: return "Parakeet Unified 0.6B (320ms)";
        case parakeetUnified640ms: return "Parakeet Unified 0.6B (640ms)";
        case parakeetUnifiedOffline15s: return "Parakeet Unified 0.6B (offline 15s batch)";
    }
    return {};
}

Repo StreamingModelVariant::repo() const {
    if (const auto eou = eouChunkSize()) return StreamingEouAsrManager::repo(*eou);
    if (const auto nemotron = nemotronChunkSize()) return nemotron->repo();
    // The five Unified variants, the offline one included, share this repository; they differ in
    // configuration and engine class.
    return Repo::parakeetUnified;
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
    switch (value_) {
        case parakeetEou160ms:
        case parakeetEou320ms:
        case parakeetEou1280ms: return Family::parakeetEou;
        case nemotron2240ms:
        case nemotron1120ms:
        case nemotron560ms: return Family::nemotron;
        case parakeetUnified2080ms:
        case parakeetUnified1120ms:
        case parakeetUnified320ms:
        case parakeetUnified640ms:
        case parakeetUnifiedOffline15s: return Family::parakeetUnified;
    }
    return Family::parakeetUnified;
}

std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
    switch (value_) {
        case parakeetEou160ms: return StreamingChunkSize::ms160;
        case parakeetEou320ms: return StreamingChunkSize::ms320;
        case parakeetEou1280ms: return StreamingChunkSize::ms1280;
        default: return std::nullopt;
    }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
    switch (value_) {
        case nemotron2240ms: return NemotronChunkSize::ms2240;
        case nemotron1120ms: return NemotronChunkSize::ms1120;
        case nemotron560ms: return NemotronChunkSize::ms560;
        default: return std::nullopt;
    }
}

// The offline variant gets none, and createManager() relies on that to reach its batch engine. In
// the other four the two arguments add up to the milliseconds in the name divided by 80: 7 + 1 = 8
// for 640ms, 13 + 13 = 26 for 2080ms. Their order matters, as 640ms shows.
std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
    switch (value_) {
        case parakeetUnified2080ms: return UnifiedConfig::english(13, 13);
        case parakeetUnified1120ms: return UnifiedConfig::english(7, 7);
        case parakeetUnified320ms: return UnifiedConfig::english(2, 2);
        case parakeetUnified640ms: return UnifiedConfig::english(7, 1);
        default: return std::nullopt;
    }
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::shared_ptr<const coreml::MLModelConfiguration> configuration) const {
    // The Nemotron engine falls back to its own default only when it is given null, so an engine
    // made here runs with this plain configuration instead.
    if (!configuration) configuration = std::make_shared<const coreml::MLModelConfiguration>();
    // At most one of the three lookups holds a value, so their order does not affect the result.
    // Each branch returns, so the configuration is moved from only once.
    if (const auto eou = eouChunkSize())
        return std::make_shared<StreamingEouAsrManager>(std::move(configuration), *eou, kEouDebounceMs, false);
    if (const auto nemotron = nemotronChunkSize())
        return std::make_shared<StreamingNemotronAsrManager>(std::move(configuration), *nemotron);
    if (const auto unified = unifiedConfig())
        return std::make_shared<StreamingUnifiedAsrManager>(std::move(configuration), *unified,
                                                            UnifiedEncoderPrecision::int8);
    // Only the offline variant gets this far.
    return std::make_shared<UnifiedAsrManager>(std::move(configuration), UnifiedConfig::englishOffline(),
                                               UnifiedEncoderPrecision::int8);
}

std::string_view rawValue(StreamingModelVariant::EngineFamily family) {
    return platform::nameOfCase(kFamilyRawValues, family);
}

std::optional<StreamingModelVariant::EngineFamily> parseEngineFamily(std::string_view rawValue) {
    return platform::caseNamed(kFamilyRawValues, rawValue);
}

}  // namespace ostrelline
