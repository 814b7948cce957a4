/*
 * Checks the plain records of diarization: configuration defaults, segment identity, derived
 * timings and the JSON form of timings and chunk embeddings. The JSON tests compare the exact text
 * first, then decode it and compare again, and finally damage a parsed copy to see decoding refuse
 * it. Both record types go through one shared helper that removes a single key at a time. Values
 * that JSON cannot express, such as infinity and NaN, must be refused when encoding.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/ChunkEmbedding.hpp"
#include "Ostrelline/Diarization/DiarizationResult.hpp"
#include "Ostrelline/Diarization/DiarizerConfig.hpp"
#include "Ostrelline/Diarization/PipelineTimings.hpp"
#include "platform/foundation/Json.hpp"

using namespace ostrelline;
namespace json = platform::json;

namespace {
// The names are collected up front, so callers can loop over them while changing separate parsed
// copies of the object.
std::vector<std::string> keysOf(const std::string& text) {
    std::vector<std::string> keys;
    const json::Json object = json::parse(text);
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

/// Decoding `text` with any one key removed fails with an error naming it.
template <typename Decode>
void expectEveryKeyRequired(const std::string& text, Decode decode) {
    for (const std::string& key : keysOf(text)) {
        // The text is parsed anew for each key, so exactly one key is missing each time and the
        // error can only be about that one.
        json::Json missing = json::parse(text);
        missing.erase(key);
        try {
            decode(json::dump(missing));
            // This is reached only when decoding returned normally, which means the missing key
            // went unnoticed.
            ADD_FAILURE() << key;
        } catch (const json::JsonError& error) {
            EXPECT_EQ(error.kind(), json::JsonError::Kind::keyNotFound) << key;
            EXPECT_NE(error.description().find(key), std::string::npos) << error.description();
        }
    }
}
}  // namespace

TEST(DiarizerConfig, Defaults) {
    const DiarizerConfig& d = DiarizerConfig::defaults();
    EXPECT_EQ(d.clusteringThreshold, 0.7f);
    EXPECT_EQ(d.minSpeechDuration, 1.0f);
    EXPECT_EQ(d.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(d.minSilenceGap, 0.5f);
    EXPECT_EQ(d.numClusters, -1);
    EXPECT_EQ(d.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(d.debugMode);
    EXPECT_EQ(d.chunkDuration, 10.0f);
    EXPECT_EQ(d.chunkOverlap, 0.0f);
}

TEST(TimedSpeakerSegment, EverySegmentIsDistinct) {
    // Both segments are built from equal values, so the identifier must come from the construction
    // and not from the content.
    const TimedSpeakerSegment a("S1", {0.5f}, 1.0f, 3.5f, 0.9f);
    const TimedSpeakerSegment b("S1", {0.5f}, 1.0f, 3.5f, 0.9f);
    EXPECT_NE(a.id, b.id);
    // Index 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and another
    // hyphen come before it.
    EXPECT_EQ(a.id.uuidString()[14], '4');  // version 4
    EXPECT_EQ(a.durationSeconds(), 2.5f);
    const DiarizationResult result{.segments = {a, b}};
    EXPECT_FALSE(result.speakerDatabase || result.chunkEmbeddings || result.timings);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
    // Inference covers segmentation, embedding and clustering: 2 + 3 + 4 = 9. The processing total
    // adds compilation, loading and post processing: 9 + 1 + 0 + 0 = 10, so each second is 10
    // percent.
    const PipelineTimings t(1, 0, 2, 3, 4, 0);
    EXPECT_EQ(t.totalInferenceSeconds, 9);
    EXPECT_EQ(t.totalProcessingSeconds, 10);
    const std::map<std::string, double> expected = {
        {"Model Compilation", 10}, {"Audio Loading", 0},      {"Segmentation", 20},
        {"Embedding Extraction", 30}, {"Speaker Clustering", 40}, {"Post Processing", 0},
    };
    EXPECT_EQ(t.stagePercentages(), expected);
    EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");

    struct Case {
        PipelineTimings timings;
        const char* bottleneck;
        bool percentages;
    };
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    // Percentages need a positive total: with 0, −1 or NaN the map is empty. A bottleneck is named
    // even then. With −1 for compilation the first stage at 0 is larger, whereas a NaN in first
    // place is kept because no value compares greater than it.
    const Case cases[] = {
        {PipelineTimings(0, 0, 0, 0, 0, 0), "Model Compilation", false},
        {PipelineTimings(0, 2, 0, 2, 1, 0), "Audio Loading", true},  // ties go to the earlier stage
        {PipelineTimings(0, 0, 0, 0, 0, 5), "Post Processing", true},
        {PipelineTimings(-1, 0, 0, 0, 0, 0), "Audio Loading", false},
        {PipelineTimings(kNaN, 1, 0, 0, 0, 0), "Model Compilation", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.timings.bottleneckStage(), c.bottleneck);
        EXPECT_EQ(c.timings.stagePercentages().size(), c.percentages ? 6u : 0u) << c.bottleneck;
    }
}

TEST(PipelineTimings, JSONRoundTripAndRequiredKeys) {
    const PipelineTimings t(0.5, 0.25, 2.0, 3.0, 1.0, 0.125);
    const std::string text = t.toJSON();
    // The stage values are exact binary fractions, so the text is predictable to the digit: 2 + 3
    // + 1 = 6 and 6 + 0.5 + 0.25 + 0.125 = 6.875. The order of the keys is part of the comparison.
    EXPECT_EQ(text,
              R"({"modelCompilationSeconds":0.5,"audioLoadingSeconds":0.25,"segmentationSeconds":2.0,)"
              R"("embeddingExtractionSeconds":3.0,"speakerClusteringSeconds":1.0,"postProcessingSeconds":0.125,)"
              R"("totalInferenceSeconds":6.0,"totalProcessingSeconds":6.875})");
    const PipelineTimings back = PipelineTimings::fromJSON(text);
    EXPECT_EQ(back.toJSON(), text);

    // Stored totals are taken as they are.
    json::Json edited = json::parse(text);
    edited["totalProcessingSeconds"] = 99.0;
    EXPECT_EQ(PipelineTimings::fromJSON(json::dump(edited)).totalProcessingSeconds, 99.0);

    expectEveryKeyRequired(text, [](const std::string& t) { (void)PipelineTimings::fromJSON(t); });
    for (const std::string& key : keysOf(text)) {
        json::Json wrong = json::parse(text);
        wrong[key] = "fast";
        EXPECT_THROW((void)PipelineTimings::fromJSON(json::dump(wrong)), json::JsonError) << key;
    }

    PipelineTimings infinite(0, 0, 0, 0, 0, 0);
    // The field is set after construction, so the totals are still 0 and the infinite stage value
    // alone makes encoding fail.
    infinite.segmentationSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW((void)infinite.toJSON(), json::JsonError);
}

TEST(ChunkEmbedding, JSONRoundTripAndRequiredKeys) {
    const ChunkEmbedding e{.speakerId = "S2",
                           .chunkIndex = 7,
                           .speakerIndex = 1,
                           .startTimeSeconds = 14.0,
                           .endTimeSeconds = 24.0,
                           .embedding256 = {0.1f, -2.5f},
                           .rho128 = {0.1, 3.0}};
    const std::string text = e.toJSON();
    // The float 0.1f must appear as 0.1. Widened to double before printing it would read
    // 0.10000000149011612.
    EXPECT_EQ(text, R"({"speakerId":"S2","chunkIndex":7,"speakerIndex":1,"startTimeSeconds":14.0,)"
                    R"("endTimeSeconds":24.0,"embedding256":[0.1,-2.5],"rho128":[0.1,3.0]})");
    const ChunkEmbedding back = ChunkEmbedding::fromJSON(text);
    EXPECT_EQ(back.speakerId, "S2");
    EXPECT_EQ(back.chunkIndex, 7);
    EXPECT_EQ(back.speakerIndex, 1);
    EXPECT_EQ(back.startTimeSeconds, 14.0);
    EXPECT_EQ(back.endTimeSeconds, 24.0);
    EXPECT_EQ(back.embedding256, e.embedding256);
    EXPECT_EQ(back.rho128, e.rho128);

    expectEveryKeyRequired(text, [](const std::string& t) { (void)ChunkEmbedding::fromJSON(t); });
    json::Json wrong = json::parse(text);
    // The first element is a valid number and the second is not, so the decoder has to check
    // beyond the start of the array.
    wrong["embedding256"] = json::Json::array({0.5, "x"});
    EXPECT_THROW((void)ChunkEmbedding::fromJSON(json::dump(wrong)), json::JsonError);

    ChunkEmbedding nanValue = e;
    nanValue.rho128[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW((void)nanValue.toJSON(), json::JsonError);
}
