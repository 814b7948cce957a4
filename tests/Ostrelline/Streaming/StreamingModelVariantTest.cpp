// The catalogue of streaming variants and the engines its factory builds.
#include "Ostrelline/Streaming/StreamingModelVariant.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Ostrelline/ASR/Unified/StreamingUnifiedAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedAsrManager.hpp"
#include "Ostrelline/Streaming/StreamingEouAsrManager.hpp"
#include "Ostrelline/Streaming/StreamingNemotronAsrManager.hpp"

namespace ostrelline {
namespace {

using Variant = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// One expected catalogue entry. At most one of `eou`, `nemotron` and `unified` is set, and the
// factory test uses that to pick the engine class it expects; a row with none of them stands for
// the offline engine.
struct Row {
    Variant variant;
    const char* rawValue;
    const char* displayName;
    Repo repo;
    Family family;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    std::optional<UnifiedConfig> unified;
};

// Builds the expected configuration from the two values that differ between the unified variants.
// A frame is 1280 samples, 80 ms at 16 kHz, and the latency is chunk plus right context:
// context(7, 1) gives 8 × 80 = 640 ms, context(13, 13) gives 26 × 80 = 2080 ms.
UnifiedConfig context(int chunk, int right) {
    return UnifiedConfig{.leftFrames = 70,
                         .chunkFrames = chunk,
                         .rightFrames = right,
                         .sampleRate = 16000,
                         .frameSamples = 1280,
                         .melFeatures = 128,
                         .decoderLayers = 2,
                         .decoderHidden = 640,
                         .blankIdx = 1024,
                         .maxSymbolsPerFrame = 10};
}

// The rows must stand in the order of Variant::allCases(), since the catalogue test compares the
// two by index.
const std::vector<Row>& table() {
    // A function-local static is built on the first call, while the tests run, so it does not
    // depend on the order in which constants of other translation units are initialised.
    static const std::vector<Row> rows{
        {Variant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160,
         Family::parakeetEou, StreamingChunkSize::ms160, std::nullopt, std::nullopt},
        {Variant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320,
         Family::parakeetEou, StreamingChunkSize::ms320, std::nullopt, std::nullopt},
        {Variant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280,
         Family::parakeetEou, StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
        {Variant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240,
         Family::nemotron, std::nullopt, NemotronChunkSize::ms2240, std::nullopt},
        {Variant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120,
         Family::nemotron, std::nullopt, NemotronChunkSize::ms1120, std::nullopt},
        {Variant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560,
         Family::nemotron, std::nullopt, NemotronChunkSize::ms560, std::nullopt},
        {Variant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
         Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, context(13, 13)},
        {Variant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
         Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, context(7, 7)},
        {Variant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
         Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, context(2, 2)},
        {Variant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
         Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, context(7, 1)},
        {Variant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
         Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
    };
    return rows;
}

TEST(StreamingModelVariantTest, EveryVariantHasTheValuesOfTheCatalogue) {
    // Fatal on a mismatch, because the loop below indexes allCases() with the positions of the
    // table.
    ASSERT_EQ(Variant::allCases().size(), 11u);
    std::unordered_set<Variant> seen;
    for (std::size_t i = 0; i < table().size(); ++i) {
        const Row& row = table()[i];
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(Variant::allCases()[i], row.variant);
        EXPECT_EQ(row.variant.rawValue(), row.rawValue);
        // Parsing has to give back the same variant, so raw values serve as stable identifiers in
        // both directions.
        EXPECT_EQ(Variant::parse(row.rawValue), row.variant);
        EXPECT_EQ(row.variant.displayName(), row.displayName);
        EXPECT_EQ(row.variant.repo(), row.repo);
        EXPECT_EQ(row.variant.engineFamily(), row.family);
        EXPECT_EQ(row.variant.eouChunkSize(), row.eou);
        EXPECT_EQ(row.variant.nemotronChunkSize(), row.nemotron);
        EXPECT_EQ(row.variant.unifiedConfig(), row.unified);
        // The latency computed from the frames must be the one printed in the name. The offline
        // variant has no streaming configuration and is passed over.
        if (const auto unified = row.variant.unifiedConfig()) {
            EXPECT_NE(std::string(row.displayName).find("(" + std::to_string(unified->latencyMs()) + "ms)"), std::string::npos);
        }
        seen.insert(row.variant);
    }
    // Eleven distinct variants from the table match the size of allCases(): a row entered twice or
    // left out would make the set smaller. It also exercises the hash and equality of the variant.
    EXPECT_EQ(seen.size(), 11u);
    EXPECT_EQ(Variant::allCases()[10], Variant::parakeetUnifiedOffline15s);
    // Parsing is exact: other case, surrounding spaces, a bare family name and a chunk length that
    // the family does not offer are refused, not mapped to a near match.
    for (const char* other : {"parakeet-eou-640ms", "Nemotron-560ms", "PARAKEET-EOU-160MS", "", " nemotron-560ms",
                              "nemotron-560ms ", "parakeet-unified"})
        EXPECT_FALSE(Variant::parse(other)) << other;
}

TEST(StreamingModelVariantTest, EngineFamiliesHaveTheirRawValues) {
    EXPECT_EQ(rawValue(Family::parakeetEou), "parakeet-eou");
    EXPECT_EQ(rawValue(Family::nemotron), "nemotron");
    EXPECT_EQ(rawValue(Family::parakeetUnified), "parakeet-unified");
    for (const Family family : {Family::parakeetEou, Family::nemotron, Family::parakeetUnified})
        EXPECT_EQ(parseEngineFamily(rawValue(family)), family);
    // The C++ spelling with an underscore and the shortened "unified" are refused too; the
    // family's raw value is the one accepted form.
    for (const char* other : {"Nemotron", "parakeet_eou", "", "unified"}) EXPECT_FALSE(parseEngineFamily(other)) << other;
}

/// The configuration an engine was built with.
std::shared_ptr<const coreml::MLModelConfiguration> configurationOf(const StreamingAsrManager& engine) {
    // The common interface gives no access to the configuration, so the concrete type is probed.
    // The last cast names the base shared by the streaming and the offline unified engine and so
    // serves both.
    if (const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(&engine)) return eou->configuration();
    if (const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(&engine)) return nemotron->configuration();
    if (const auto* unified = dynamic_cast<const UnifiedAsrEngine*>(&engine)) return unified->mlConfiguration();
    // An engine of an unknown type gives null, which the ASSERT_TRUE on `first` in the factory
    // test reports.
    return nullptr;
}

// Engines are built but no models are loaded, so the checks concern what the factory passes on and
// the defaults of each engine.
TEST(StreamingModelVariantTest, TheFactoryBuildsTheEngineOfEachFamily) {
    for (const Row& row : table()) {
        SCOPED_TRACE(row.rawValue);
        const auto engine = row.variant.createManager();
        ASSERT_TRUE(engine);
        if (row.eou) {
            const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(engine.get());
            // Fatal, because the checks after it dereference the result of the cast; the other
            // branches do the same.
            ASSERT_TRUE(eou);
            EXPECT_EQ(eou->chunkSize(), *row.eou);
            // The factory passes no debounce, so this pins the default of 1280 ms for the three
            // window sizes.
            EXPECT_EQ(eou->eouDebounceMs(), 1280);
            EXPECT_FALSE(eou->debugFeatures());
        } else if (row.nemotron) {
            const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(engine.get());
            ASSERT_TRUE(nemotron);
            EXPECT_EQ(nemotron->requestedChunkSize(), row.nemotron);
        } else if (row.unified) {
            const auto* unified = dynamic_cast<const StreamingUnifiedAsrManager*>(engine.get());
            ASSERT_TRUE(unified);
            EXPECT_EQ(unified->config(), *row.unified);
            EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
        } else {
            // The offline engine takes the context of the 2080 ms variant.
            const auto* offline = dynamic_cast<const UnifiedAsrManager*>(engine.get());
            ASSERT_TRUE(offline);
            EXPECT_EQ(offline->config(), context(13, 13));
            EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
        }
        // Without a configuration each engine gets a fresh default one.
        const auto first = configurationOf(*engine);
        // Both engines stay alive during the comparison, so different addresses really mean two
        // configurations and not one address used again. Engines that shared a default would
        // affect each other if it were changed.
        const auto second = row.variant.createManager();
        ASSERT_TRUE(first);
        EXPECT_NE(engine, second);
        EXPECT_NE(first, configurationOf(*second));
        EXPECT_EQ(first->computeUnits, coreml::MLComputeUnits::all);
        EXPECT_FALSE(first->allowLowPrecisionAccumulationOnGPU);

        const auto given = std::make_shared<const coreml::MLModelConfiguration>();
        // Compares pointers: the engine must hold the very object it was given, not an equal copy.
        // The engine is a temporary, but the shared pointer taken from it keeps the configuration
        // alive for the comparison.
        EXPECT_EQ(configurationOf(*row.variant.createManager(given)), given);
    }
}

// The variant's name and the engine's name are separate texts, so neither can stand in for the
// other. The engines here have loaded nothing: the 320 ms variant's engine says 630 ms and the 560
// ms Nemotron engine says 2240 ms.
TEST(StreamingModelVariantTest, AnEngineCanNameItsWindowOtherwiseThanItsVariant) {
    EXPECT_EQ(Variant(Variant::parakeetEou320ms).displayName(), "Parakeet EOU 120M (320ms)");
    EXPECT_EQ(Variant(Variant::parakeetEou320ms).createManager()->displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(Variant(Variant::nemotron560ms).createManager()->displayName(), "Nemotron 0.6B (2240ms)");
}

}  // namespace
}  // namespace ostrelline
