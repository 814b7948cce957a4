// The multilingual geometry read from metadata.json (per-key fallbacks, the
// values it refuses) and the language-code → prompt lookup.
#include "Ostrelline/Multilingual/NemotronMultilingualStreamingConfig.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/ASRError.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

using Config = NemotronMultilingualStreamingConfig;
using velmora::testsupport::TemporaryDirectory;

// Each read goes through a real file on disk, so the cases cover loading as well as parsing.
class MultilingualConfigTest : public ::testing::Test {
protected:
    Config read(const std::string& json) { return Config::fromFile(directory.write("metadata.json", json)); }
    TemporaryDirectory directory{"multilingual-config"};
};

// Each expected value is a default Config with a few fields changed, and the whole struct is
// compared, so a key that disturbs an unrelated field fails its row.
TEST_F(MultilingualConfigTest, EachKeyFallsBackOnItsOwn) {
    const auto with = [](auto change) {
        Config config;
        change(config);
        return config;
    };
    // A value of the wrong type, or an integer too big for 64 signed bits (9223372036854775808 is
    // 2^63), leaves the default in place without an error. One bad element drops a whole list or
    // dictionary: [3, "x"] does not become {3}. Repeated tag ids collapse, so [3, 3, 5] gives {3,
    // 5}.
    const struct {
        const char* json;
        Config expected;
    } cases[] = {
        {"{}", Config()},
        {R"({"chunk_mel_frames": 56})", with([](Config& c) {
             // The duration and the total are derived from the chunk length when their own keys
             // are absent: 56 frames of 10 ms give 560, and 56 + 9 gives 65.
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
         })},
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", with([](Config& c) {
             // The total is still 65 here, not 56 + 4 = 60: the derived total does not follow a
             // pre_encode_cache given beside it.
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
             c.preEncodeCache = 4;
         })},
        {R"({"vocab_size": 200})", with([](Config& c) { c.vocabSize = c.blankIdx = 200; })},
        {R"({"vocab_size": 200, "blank_idx": 0})", with([](Config& c) {
             // Without blank_idx the blank follows vocab_size, as in the row above. An explicit 0
             // is a real index and must not be taken for a missing key.
             c.vocabSize = 200;
             c.blankIdx = 0;
         })},
        {R"({"vocab_size": "200", "blank_idx": "x"})", Config()},
        {R"({"vocab_size": 9223372036854775808, "chunk_ms": 18446744073709551615})", Config()},
        {R"({"sample_rate": "16000", "decoder_layers": 1.5})", Config()},
        {R"({"lang_tag_token_ids": [3, 3, 5]})", with([](Config& c) { c.langTagTokenIds = {3, 5}; })},
        {R"({"lang_tag_token_ids": [3, "x"]})", Config()},
        {R"({"prompt_dictionary": {"en": 1}})", with([](Config& c) { c.promptDictionary = {{"en", 1}}; })},
        {R"({"prompt_dictionary": {"en": 1, "fr": "2"}})", Config()},
        {R"({"cache_channel_shape": [1, 2, 3], "default_prompt_id": 7, "num_prompts": 9, "other": 1})",
         with([](Config& c) {
             c.cacheChannelShape = {1, 2, 3};
             c.defaultPromptId = 7;
             c.numPrompts = 9;
         })},
    };
    for (const auto& row : cases) EXPECT_EQ(read(row.json), row.expected) << row.json;
    // A mel frame is 160 samples: 56 * 160 = 8960, and the default 17920 is 112 frames.
    EXPECT_EQ(read(R"({"chunk_mel_frames": 56})").chunkSamples(), 8960);
    EXPECT_EQ(Config().chunkSamples(), 17920);
}

// Unlike a wrong type inside an object, a number of the right type but outside the usable range
// throws, as does a root that is not an object.
TEST_F(MultilingualConfigTest, RefusesWhatTheEngineCannotRun) {
    // Several values sit just past a limit: 57646075230342349 * 160 exceeds the signed 64-bit
    // maximum by 33, 65536 * 65536 is 2^32, and 2147483648 and -2147483649 are one step outside a
    // signed 32-bit integer.
    for (const char* json : {"[]", "3", R"({"chunk_mel_frames": 0})", R"({"chunk_mel_frames": 57646075230342349})",
                             R"({"pre_encode_cache": -1})", R"({"pre_encode_cache": 122})",
                             R"({"mel_features": 0})", R"({"encoder_dim": 0})", R"({"decoder_hidden": -4})",
                             R"({"decoder_layers": 0})", R"({"cache_time_shape": [1, 0, 8]})",
                             R"({"cache_channel_shape": [65536, 65536]})", R"({"blank_idx": 2147483648})",
                             R"({"default_prompt_id": -2147483649})",
                             R"({"prompt_dictionary": {"en": 4294967296}})"}) {
        try {
            read(json);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // inputs still run.
            ADD_FAILURE() << json << " was accepted";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: Invalid multilingual metadata.json format") << json;
        }
    }
    EXPECT_ANY_THROW(read("{not json"));
    EXPECT_ANY_THROW(Config::fromFile(directory.path() / "missing.json"));
}

// Matching ignores case and treats "_" like "-", so "en_us" finds "en-US". A code with no entry of
// its own falls back to its language: "PT-br" gives 7 and "zh-Hant" gives 12, while "zh-Hans-CN"
// takes its full entry, 11. Empty parts are skipped, so "-en" gives 8 and "---" the default.
TEST(MultilingualPromptLookup, FirstMatchWins) {
    Config config;
    // No dictionary entry has the value 99, so a fall to the default cannot be mistaken for a
    // match.
    config.defaultPromptId = 99;
    config.promptDictionary = {{"en-US", 5}, {"pt", 7}, {"en", 8}, {"zh-HANS-CN", 11}, {"zh", 12}};
    const struct {
        std::optional<std::string> code;
        std::int64_t expected;
    } cases[] = {
        {"en_us", 5},       {"PT-br", 7},  {"fr", 99},    {"-en", 8}, {"zh-Hans-CN", 11},
        {"zh-Hant", 12},    {"EN", 8},     {std::nullopt, 99}, {"", 99}, {"---", 99},
        {"en-US", 5},       {"pt-", 7},
    };
    for (const auto& row : cases) EXPECT_EQ(config.promptId(row.code), row.expected) << row.code.value_or("<none>");

    // A dictionary of its own replaces the built-in one: "auto" is then unknown.
    Config replaced;
    replaced.promptDictionary = {{"en", 1}};
    EXPECT_EQ(replaced.promptId("auto"), replaced.defaultPromptId);
    EXPECT_EQ(Config().promptId("auto"), 101);
}

}  // namespace
}  // namespace ostrelline
