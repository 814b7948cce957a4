/*
 * Pins down how the health records behave as values and as JSON: enum texts, derived identities,
 * equality, and encoding and decoding. Each record starts from quiet defaults and is then compared
 * directly or sent through toJSON and back through fromJSON. Where the written form itself
 * matters, the text is also parsed into a generic Json object, so keys can be inspected, changed
 * or removed before decoding. The tests share builders but no mutable state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VelmoraCore/Health/AmbientHealthModels.hpp"
#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/VelmoraCore/Health/HealthFixtures.hpp"

using namespace velmora;
using platform::json::Json;
using platform::json::JsonError;
using velmora::testing::restingMetrics;
using velmora::testing::SampleSpec;

namespace {

// Seconds count from the Foundation reference date, not the Unix epoch, and may be negative for
// earlier moments.
Date referenceDate(double seconds) { return platform::dates::fromTimeIntervalSinceReferenceDate(seconds); }

// Leaves the process ID, bundle identifier and executable path empty, which lets the JSON test
// check that their keys are left out.
AmbientHealthRecommendation bareRecommendation() {
    return AmbientHealthRecommendation("unload-whisper", "Unload the dictation worker", "Frees memory.",
                                       AmbientHealthRecommendationKind::unloadDictationWorker, std::nullopt,
                                       "helper:whisper", std::nullopt, std::nullopt, 600, 10600);
}

}  // namespace

TEST(HealthEnumerations, LabelsCasesAndRawValues) {
    std::vector<std::string> labels;
    // Labels are collected in case order, so reordering the enumeration fails here even if each
    // label is still right.
    for (auto state : AmbientHealthStateAllCases) labels.push_back(label(state));
    EXPECT_EQ(labels, (std::vector<std::string>{"Healthy", "Busy", "Stressed", "Wilted"}));
    EXPECT_EQ(AmbientHealthStateAllCases.front(), AmbientHealthState::healthy);
    EXPECT_EQ(AmbientHealthStateAllCases.back(), AmbientHealthState::wilted);

    EXPECT_EQ(actionTitle(AmbientHealthRecommendationKind::quitProcess), "QUIT");
    EXPECT_EQ(actionTitle(AmbientHealthRecommendationKind::suppressProcess), "SUPPRESS");
    EXPECT_EQ(actionTitle(AmbientHealthRecommendationKind::unloadDictationWorker), "UNLOAD");
    EXPECT_EQ(bareRecommendation().actionTitle(), "UNLOAD");

    EXPECT_EQ(label(AmbientSuppressionGuidance::recommendSuppress), "Usually suppress");
    EXPECT_EQ(label(AmbientSuppressionGuidance::recommendKeep), "Usually keep");
    EXPECT_EQ(label(AmbientSuppressionGuidance::investigate), "Investigate first");

    EXPECT_EQ(parse<AmbientProcessCategory>("widgetExtension"), AmbientProcessCategory::widgetExtension);
    EXPECT_EQ(rawValue(AmbientProcessCategory::dictationHelper), "dictationHelper");
    // Parsing takes raw values, not display labels: "Healthy" is what label() returns, and it
    // yields no value instead of throwing.
    EXPECT_FALSE(parse<AmbientHealthState>("Healthy").has_value());
    EXPECT_FALSE(parse<AmbientThermalState>("").has_value());
}

TEST(AmbientProcessSample, IdentityAndStableTarget) {
    struct Case {
        std::optional<std::string> bundle;
        std::int32_t pid;
        std::string id;
        std::string stableTarget;
    };
    // The two identities treat an empty bundle identifier differently. id() falls back to the path
    // only when the bundle is absent, so an empty one gives "#42", while stableTargetID() falls
    // back in both cases. The stable target also leaves out the pid, so it stays the same when a
    // process restarts under a new one.
    const Case cases[] = {
        {std::nullopt, 42, "/usr/libexec/agentd#42", "path:/usr/libexec/agentd"},
        {"", 42, "#42", "path:/usr/libexec/agentd"},
        {"org.sample.Agent", 42, "org.sample.Agent#42", "bundle:org.sample.Agent"},
        {std::nullopt, -7, "/usr/libexec/agentd#-7", "path:/usr/libexec/agentd"},
    };
    for (const auto& c : cases) {
        SampleSpec spec;
        spec.pid = c.pid;
        spec.bundleIdentifier = c.bundle;
        const auto sample = spec.build();
        EXPECT_EQ(sample.id(), c.id);
        EXPECT_EQ(sample.stableTargetID(), c.stableTarget);
    }
}

TEST(HealthRecordEquality, FieldByField) {
    SampleSpec spec;
    auto a = spec.build();
    // The first sample was built before this change and keeps 0, so the two differ in this field
    // alone.
    spec.cpuPercent = 3;
    EXPECT_FALSE(a == spec.build());
    EXPECT_TRUE(a == SampleSpec{}.build());

    // Canonically equivalent names are the same text.
    SampleSpec composed, decomposed;
    // The accent is one code point here and a plain e plus a combining mark below, 5 against 6
    // bytes in UTF-8, so a bytewise string comparison would fail.
    composed.localizedName = "Caf\u00e9";
    decomposed.localizedName = "Cafe\u0301";
    EXPECT_TRUE(composed.build() == decomposed.build());

    // NaN is unequal to itself, and the record follows its fields. A shortcut in operator== that
    // returned true for the same address would break this.
    auto nanMetrics = restingMetrics();
    nanMetrics.swapUsedMB = std::nan("");
    EXPECT_FALSE(nanMetrics == nanMetrics);
    EXPECT_TRUE(restingMetrics() == restingMetrics());
}

TEST(HealthRecordJSON, SampleRoundTripsAndOmitsAbsentBundle) {
    SampleSpec spec;
    spec.pid = -3;
    spec.rssMB = 812.25;
    spec.cpuPercent = 1.5;
    spec.category = AmbientProcessCategory::browserHelper;
    const auto bare = spec.build();
    const Json json = platform::json::parse(bare.toJSON());
    // An absent bundle must leave no key at all, not a null. The two identities are computed from
    // other fields, so they are not written either.
    EXPECT_FALSE(json.contains("bundleIdentifier"));
    EXPECT_FALSE(json.contains("id"));
    EXPECT_FALSE(json.contains("stableTargetID"));
    EXPECT_EQ(json.at("category"), "browserHelper");
    EXPECT_EQ(json.at("pid"), -3);
    EXPECT_TRUE(AmbientProcessSample::fromJSON(bare.toJSON()) == bare);

    spec.bundleIdentifier = "org.sample.Helper";
    const auto withBundle = spec.build();
    EXPECT_TRUE(AmbientProcessSample::fromJSON(withBundle.toJSON()) == withBundle);
}

TEST(HealthRecordJSON, RecommendationOptionalsAreOmittedAndNullReadsAbsent) {
    const auto recommendation = bareRecommendation();
    Json json = platform::json::parse(recommendation.toJSON());
    for (const char* key : {"targetProcessID", "bundleIdentifier", "executablePath"}) {
        EXPECT_FALSE(json.contains(key)) << key;
    }
    EXPECT_FALSE(json.contains("actionTitle"));
    EXPECT_TRUE(AmbientHealthRecommendation::fromJSON(recommendation.toJSON()) == recommendation);

    // Absent optionals are never written as null, but a reader must accept null as absent and skip
    // keys it does not know. Both edits must therefore decode to the unchanged record.
    json["targetProcessID"] = nullptr;
    json["unknownKey"] = "ignored";
    EXPECT_TRUE(AmbientHealthRecommendation::fromJSON(platform::json::dump(json)) == recommendation);

    // Fills all three optionals, covering the branch where their keys are written and read back.
    const AmbientHealthRecommendation full("quit-9", "Editor", "Idle.", AmbientHealthRecommendationKind::quitProcess, 9,
                                           "bundle:org.sample.Editor", "org.sample.Editor",
                                           "/Applications/Editor.app/Contents/MacOS/Editor", 400, 560);
    EXPECT_TRUE(AmbientHealthRecommendation::fromJSON(full.toJSON()) == full);
}

TEST(HealthRecordJSON, SnapshotRoundTripsWithDateAndNestedRecords) {
    const AmbientHealthSnapshot empty(referenceDate(757000000.5), AmbientHealthState::busy, "Busy.", restingMetrics(),
                                      {}, {});
    const Json json = platform::json::parse(empty.toJSON());
    // Empty lists are written as empty arrays, not dropped, because decoding fails when the
    // recommendations key is missing.
    EXPECT_EQ(json.at("topCauses"), Json::array());
    EXPECT_EQ(json.at("recommendations"), Json::array());
    // The date is stored as a plain number of seconds since the reference date, with its fraction
    // kept.
    EXPECT_DOUBLE_EQ(json.at("capturedAt").get<double>(), 757000000.5);
    EXPECT_EQ(json.at("metrics").at("memoryPressure"), "normal");
    EXPECT_TRUE(AmbientHealthSnapshot::fromJSON(empty.toJSON()) == empty);

    // A negative, fractional time and one entry in each list check dates before the reference date
    // and the nested records.
    const AmbientHealthSnapshot full(
        referenceDate(-12.25), AmbientHealthState::wilted, "Memory pressure is critical", restingMetrics(),
        {AmbientHealthCause("swap-usage", "Swap is in use", "256 MB.", 2)}, {bareRecommendation()});
    EXPECT_TRUE(AmbientHealthSnapshot::fromJSON(full.toJSON()) == full);
}

TEST(HealthRecordJSON, DecodingFailures) {
    const Json metrics = platform::json::parse(restingMetrics().toJSON());
    // Both helpers take the object by value, so each edit works on a copy and the base stays valid
    // for the next check.
    auto withKey = [](Json json, const char* key, Json value) {
        json[key] = std::move(value);
        return platform::json::dump(json);
    };
    auto withoutKey = [](Json json, const char* key) {
        json.erase(key);
        return platform::json::dump(json);
    };
    EXPECT_THROW(AmbientHealthMetrics::fromJSON(withKey(metrics, "memoryPressure", "elevated")), JsonError);
    // Null stands for absent only in optional fields; a required number rejects it.
    EXPECT_THROW(AmbientHealthMetrics::fromJSON(withKey(metrics, "swapUsedMB", nullptr)), JsonError);
    EXPECT_THROW(AmbientHealthMetrics::fromJSON(withKey(metrics, "helperLoaded", "true")), JsonError);
    EXPECT_THROW(AmbientHealthMetrics::fromJSON(withoutKey(metrics, "thermalState")), JsonError);

    const AmbientHealthSnapshot snapshot(referenceDate(0), AmbientHealthState::healthy, "Healthy.", restingMetrics(),
                                         {}, {});
    const Json snapshotJson = platform::json::parse(snapshot.toJSON());
    EXPECT_THROW(AmbientHealthSnapshot::fromJSON(withoutKey(snapshotJson, "recommendations")), JsonError);
    // An error inside a nested record must fail the whole snapshot, not leave a default in its
    // place.
    Json badNested = snapshotJson;
    badNested["metrics"]["thermalState"] = "hot";
    EXPECT_THROW(AmbientHealthSnapshot::fromJSON(platform::json::dump(badNested)), JsonError);

    const Json sample = platform::json::parse(SampleSpec{}.build().toJSON());
    // The pid is 32-bit signed with a maximum of 2147483647, so 3000000000 must throw; a plain
    // narrowing would wrap it to -1294967296.
    EXPECT_THROW(AmbientProcessSample::fromJSON(withKey(sample, "pid", 3000000000LL)), JsonError);
    // Optional covers a missing or null value, not one of the wrong type.
    EXPECT_THROW(AmbientProcessSample::fromJSON(withKey(sample, "bundleIdentifier", 5)), JsonError);
    EXPECT_THROW(AmbientProcessSample::fromJSON("not json"), JsonError);
}

TEST(HealthRecordJSON, NonFiniteNumbersDoNotEncode) {
    auto metrics = restingMetrics();
    // JSON has no literal for infinity, so encoding has to throw instead of writing a substitute.
    metrics.freeMemoryPercent = std::numeric_limits<double>::infinity();
    EXPECT_THROW(metrics.toJSON(), JsonError);
}
