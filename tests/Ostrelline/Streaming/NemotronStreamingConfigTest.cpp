// The English Nemotron geometry read from metadata.json: per-key fallbacks,
// the values it refuses, and files that are not a JSON object.
#include "Ostrelline/Streaming/NemotronStreamingConfig.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "platform/foundation/Json.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using velmora::testsupport::TemporaryDirectory;

/// The values of an empty file: the 1120 ms model.
NemotronStreamingConfig fallbacks() {
    // Starts from the default-constructed config, which describes the 2240 ms model, and changes
    // just the three fields that differ. The total stays 9 above the chunk in both: 121 - 112 and
    // 233 - 224.
    NemotronStreamingConfig config;
    config.chunkMelFrames = 112;
    config.chunkMs = 1120;
    config.totalMelFrames = 121;
    return config;
}

class NemotronStreamingConfigTest : public ::testing::Test {
protected:
    NemotronStreamingConfig read(const std::string& json) {
        // Every call reuses one file name, so a later read in the same test replaces the earlier
        // file. GoogleTest builds a new fixture, and with it a new directory, for each test.
        return NemotronStreamingConfig::fromFile(directory.write("metadata.json", json));
    }
    TemporaryDirectory directory{"nemotron-config"};
};

TEST_F(NemotronStreamingConfigTest, DefaultsDescribeTheLongestChunk) {
    const NemotronStreamingConfig config;
    // 224 mel frames of 160 samples each.
    EXPECT_EQ(config.chunkSamples(), 35840);
    EXPECT_EQ(config.chunkMs, 2240);
    EXPECT_EQ(config.totalMelFrames, 233);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<std::int64_t>{1, 24, 70, 1024}));
    EXPECT_EQ(config.cacheTimeShape, (std::vector<std::int64_t>{1, 24, 1024, 8}));
}

TEST_F(NemotronStreamingConfigTest, EachKeyFallsBackOnItsOwn) {
    struct Case {
        const char* json;
        NemotronStreamingConfig expected;
    };
    // Applies one change to a fresh copy of the fallbacks, so a case names only the fields it
    // expects to move. The whole config is compared, and a key that disturbs another field fails.
    const auto with = [](auto change) {
        NemotronStreamingConfig config = fallbacks();
        change(config);
        return config;
    };
    // A wrong type counts as a missing key: text, true, null and 112.5 take the fallback, while
    // 56.0 is whole and is accepted. One bad element drops an entire shape. Keys are not derived
    // from each other either: chunk_ms alone leaves the mel frame counts at 112 and 121.
    const std::vector<Case> cases{
        {"{}", fallbacks()},
        {R"({"chunk_mel_frames": 224, "chunk_ms": 2240, "total_mel_frames": 233})", NemotronStreamingConfig()},
        {R"({"chunk_ms": 2240})", with([](auto& c) { c.chunkMs = 2240; })},
        {R"({"sample_rate": "16000"})", fallbacks()},
        {R"({"chunk_mel_frames": 112.5})", fallbacks()},
        {R"({"chunk_mel_frames": 56.0})", with([](auto& c) { c.chunkMelFrames = 56; })},
        {R"({"chunk_mel_frames": true, "decoder_layers": null})", fallbacks()},
        {R"({"cache_channel_shape": [1, 24, "70", 1024]})", fallbacks()},
        {R"({"cache_time_shape": [1, 24, 1024, 4]})", with([](auto& c) { c.cacheTimeShape = {1, 24, 1024, 4}; })},
        {R"({"cache_time_shape": 8})", fallbacks()},
        // Past the signed 64-bit range a number does not convert: it takes the fallback.
        {R"({"chunk_ms": 18446744073709551615, "mel_features": 18446744073709551615})", fallbacks()},
        {R"({"cache_time_shape": [1, 24, 1024, 9223372036854775808]})", fallbacks()},
        {R"({"mel_features": 80, "vocab_size": 16, "blank_idx": 16, "encoder_dim": 4, "decoder_hidden": 8,
             "decoder_layers": 1, "pre_encode_cache": 0, "sample_rate": 8000, "unknown": [1]})",
         with([](auto& c) {
             // The chunk length, the total and both cache shapes are absent from this JSON and
             // stay at their fallbacks; the unknown key is ignored.
             c.melFeatures = 80;
             c.vocabSize = 16;
             c.blankIdx = 16;
             c.encoderDim = 4;
             c.decoderHidden = 8;
             c.decoderLayers = 1;
             c.preEncodeCache = 0;
             c.sampleRate = 8000;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read(c.json), c.expected);
    }
    // 112 * 160, computed from the fallback chunk length.
    EXPECT_EQ(read("{}").chunkSamples(), 17920);
}

TEST_F(NemotronStreamingConfigTest, ValuesTheEngineCannotRunWithAreRefused) {
    // Numbers of the right type but out of range raise an error instead of falling back.
    // 57646075230342349 is the first chunk length whose product with 160 exceeds a signed 64-bit
    // integer. A cache of 122 is more than the 121 total frames, and the blank ids lie one step
    // outside the signed 32-bit range. The last three texts are valid JSON but not objects.
    for (const char* json : {
             R"({"chunk_mel_frames": 0})",
             R"({"chunk_mel_frames": -112})",
             R"({"chunk_mel_frames": 57646075230342349})",
             R"({"mel_features": 0})",
             R"({"encoder_dim": -1})",
             R"({"decoder_hidden": 0})",
             R"({"decoder_layers": 0})",
             R"({"pre_encode_cache": -1})",
             R"({"pre_encode_cache": 122})",
             R"({"blank_idx": 2147483648})",
             R"({"blank_idx": -2147483649})",
             R"({"cache_channel_shape": [1, 0, 70, 1024]})",
             R"({"cache_time_shape": [1, 24, -1024, 8]})",
             R"({"cache_channel_shape": [65536, 32769]})",
             "[]",
             R"("metadata")",
             "42",
         }) {
        SCOPED_TRACE(json);
        try {
            read(json);
            // Reached only when read() returns normally; without it an accepted value would pass
            // unnoticed. An exception of another type leaves the handler and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(error.description(), "ASR processing failed: Invalid metadata.json format");
        }
    }
    // The largest values that still work are taken.
    const auto edge = read(R"({"pre_encode_cache": 121, "blank_idx": -2147483648, "cache_channel_shape": [65536, 32768]})");
    // 121 equals the fallback total, one below the refused 122. The shape multiplies to
    // 2147483648, where the refused 65536 x 32769 gives 2147549184.
    EXPECT_EQ(edge.preEncodeCache, 121);
    EXPECT_EQ(edge.blankIdx, -2147483648LL);
}

// Neither error is turned into the ASRError of the previous test: cut-off JSON surfaces as the
// parser's type and a missing file as the platform's.
TEST_F(NemotronStreamingConfigTest, FilesThatCannotBeReadOrParsedPassTheirErrorOn) {
    EXPECT_THROW(read("{\"chunk_ms\": "), platform::json::JsonError);
    EXPECT_THROW(NemotronStreamingConfig::fromFile(directory.path() / "missing.json"), platform::PlatformError);
}

}  // namespace
}  // namespace ostrelline
