/*
 * Pins down the value types of the speech recogniser: configuration limits, framing arithmetic,
 * results and their JSON form, word grouping and error texts. Results are compared whole after
 * toJSON and fromJSON, so a value lost or rounded on the way shows up as an inequality. Word
 * timings are built from token lists in time order, where each token gives its text, id, start,
 * end and confidence. The tests depend on no order among themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Ostrelline/Foundation/ASRConfig.hpp"
#include "Ostrelline/Foundation/ASRConstants.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/Foundation/WordTiming.hpp"
#include "platform/foundation/Json.hpp"

using namespace ostrelline;
using platform::json::JsonError;

namespace {

// Varies just the two arguments that the constructor clamps and holds the others fixed, so a
// difference in the result comes from the clamp.
ASRConfig configWith(std::int64_t concurrency, double minGap) {
    return ASRConfig(16000, TdtConfig::defaults(), 1024, concurrency, true, 480000, true, false, true, minGap);
}

}  // namespace

TEST(ASRConfig, DefaultsAndTheTwoClamps) {
    const ASRConfig& d = ASRConfig::defaults();
    EXPECT_EQ(d.sampleRate, 16000);
    EXPECT_EQ(d.parallelChunkConcurrency, 4);
    EXPECT_EQ(d.streamingThreshold, 480000);
    EXPECT_FALSE(d.dualDecodeArbitration);
    EXPECT_TRUE(d.melChunkContext);
    EXPECT_EQ(d.seamGapRepairMinGapSeconds, 1.5);
    EXPECT_EQ(d.tdtConfig, TdtConfig::defaults());
    EXPECT_EQ(TdtConfig::defaults().durationBins, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(TdtConfig::defaults().blankId, 8192);

    // Values below 1 are raised to 1, as 0 and -3 show; larger ones such as 9 pass unchanged.
    const std::pair<std::int64_t, std::int64_t> concurrency[] = {{0, 1}, {1, 1}, {-3, 1}, {2, 2}, {9, 9}};
    for (auto [given, held] : concurrency) EXPECT_EQ(configWith(given, 1.5).parallelChunkConcurrency, held);
    // The floor is 0.5 seconds. NaN must also end there, which depends on how the comparison is
    // written: std::max(0.5, nan) returns 0.5, but std::max(nan, 0.5) returns nan.
    const std::pair<double, double> gaps[] = {
        {0.2, 0.5}, {0.5, 0.5}, {3.0, 3.0}, {-1.0, 0.5}, {std::nan(""), 0.5}};
    for (auto [given, held] : gaps) EXPECT_EQ(configWith(4, given).seamGapRepairMinGapSeconds, held) << given;

    TdtConfig empty;
    empty.durationBins.clear();
    // An empty bin list is kept as given and not replaced by the default bins.
    EXPECT_TRUE(ASRConfig(16000, empty, 1024, 4, true, 1, true, false, true, 1.5).tdtConfig.durationBins.empty());
}

TEST(ASRConstants, FramingArithmetic) {
    // A frame covers 1280 samples and a partial frame counts as a whole one: 1281 gives 2, and
    // 240000 / 1280 = 187.5 gives 188.
    const std::pair<std::int64_t, std::int64_t> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
    for (auto [samples, count] : frames) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), count);
    // The minimum is 0.3 seconds at the given rate: 16000 * 0.3 = 4800 and 44100 * 0.3 = 13230.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
    EXPECT_EQ(ASRConstants::punctuationTokens[2], 7948);
}

TEST(ASRResult, RealTimeFactorAndRescoring) {
    ASRResult result{.text = "a", .confidence = 0.9f, .duration = 10.0, .processingTime = 0.5};
    EXPECT_EQ(result.rtfx(), 20.0f);
    result.processingTime = 0;
    // A zero processing time is not special-cased in the result: 10 / 0 follows floating-point
    // rules to infinity, and 0 / 0 below gives NaN, which needs isnan because NaN is unequal to
    // itself.
    EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());
    result.duration = 0;
    EXPECT_TRUE(std::isnan(result.rtfx()));

    ASRResult held{.text = "old", .confidence = 0.5f, .duration = 2, .processingTime = 1,
                   .tokenTimings = std::vector<TokenTiming>{{"\xE2\x96\x81old", 5, 0, 1, 0.5f}},
                   .ctcDetectedTerms = std::vector<std::string>{"x"},
                   .ctcAppliedTerms = std::vector<std::string>{"y"}};
    ASRResult rescored = held.withRescoring("new", std::vector<std::string>{"Term"}, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"Term"});
    // Passing nullopt clears the earlier applied terms; it does not mean "keep what was there".
    EXPECT_FALSE(rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.tokenTimings, held.tokenTimings);  // not adjusted to the new text
    EXPECT_EQ(rescored.confidence, 0.5f);
}

TEST(ASRResult, JSONRoundTripsWithAndWithoutOptionals) {
    ASRResult bare{.text = "hi", .confidence = 0.1f, .duration = 16000.0, .processingTime = 0.25};
    // Numbers use the shortest text that reads back to the same value in their own type, so the
    // float 0.1f is written as 0.1 and not with the digits it gains as a double. Whole doubles
    // keep ".0", and optionals without a value are left out.
    EXPECT_EQ(bare.toJSON(), R"({"text":"hi","confidence":0.1,"duration":16000.0,"processingTime":0.25})");
    EXPECT_EQ(ASRResult::fromJSON(bare.toJSON()), bare);

    ASRResult full = bare;
    full.tokenTimings = std::vector<TokenTiming>{{"\xE2\x96\x81hi", 42, 0.0, 0.08, 0.987654f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 26.7f, 512.5f, 12.34f};
    // An empty list differs from no list, and the comparison after the round trip requires that it
    // comes back as an empty list.
    full.ctcDetectedTerms = std::vector<std::string>{};
    full.ctcAppliedTerms = std::vector<std::string>{"K\xC3\xB6ln"};
    std::string text = full.toJSON();
    EXPECT_EQ(ASRResult::fromJSON(text), full);
    EXPECT_NE(text.find(R"("tokenTimings":[{"token":"▁hi","tokenId":42,"startTime":0.0,"endTime":0.08,"confidence":0.987654}])"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("rtfx\":20"), std::string::npos);  // the result's rtfx is derived, never written
    EXPECT_NE(text.find(R"("rtfx":26.7)"), std::string::npos);

    // Optionals may be null or absent when decoding.
    auto decoded = ASRResult::fromJSON(
        R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"tokenTimings":null,"extra":true})");
    EXPECT_FALSE(decoded.tokenTimings);
}

TEST(ASRResult, DecodingFailuresNameTheKey) {
    struct Case {
        const char* json;
        const char* key;
    };
    // Each row breaks one thing, and the message must name the innermost key at fault: a bad list
    // element is named with its index, and a missing member of a nested object by its own name. A
    // tokenId of 1.5 is refused, not truncated. The last row has no key to blame, so the type is
    // named.
    const Case cases[] = {
        {R"({"confidence":1,"duration":1,"processingTime":1})", "'text'"},
        {R"({"text":"x","confidence":"high","duration":1,"processingTime":1})", "'confidence'"},
        {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})", "'tokenTimings'"},
        {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"a","tokenId":1.5,"startTime":0,"endTime":0,"confidence":0}]})",
         "'tokenId'"},
        {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":["a",3]})",
         "'ctcAppliedTerms[1]'"},
        {R"({"text":"x","confidence":1,"duration":1,"processingTime":1,"performanceMetrics":{"preprocessorTime":0}})",
         "'encoderTime'"},
        {R"([1])", "ASRResult"},
    };
    for (const auto& c : cases) {
        try {
            ASRResult::fromJSON(c.json);
            ADD_FAILURE() << c.json;
        } catch (const JsonError& e) {
            EXPECT_NE(e.description().find(c.key), std::string::npos) << e.description();
        }
    }
    // JSON has no way to write infinity, so encoding throws and produces no text.
    ASRResult infinite{.text = "x", .confidence = 1, .duration = std::numeric_limits<double>::infinity()};
    EXPECT_THROW(infinite.toJSON(), JsonError);
}

TEST(ASRPerformanceMetrics, Summary) {
    // 512.25 is exact in binary, so printing one decimal is a tie that goes to the even digit,
    // 512.2. 26.66 rounds up to 26.7.
    ASRPerformanceMetrics metrics{0.1234, 0.5, 0.25, 0.8734, 26.66f, 512.25f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.123s\n- Encoder: 0.500s\n- Decoder: 0.250s\n"
              "- Total: 0.873s\n- RTFx: 26.7x real-time\n- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
    metrics.gpuUtilization = 12.34f;
    EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 12.3%"));
    EXPECT_EQ(ASRPerformanceMetrics::fromJSON(metrics.toJSON()), metrics);
    metrics.gpuUtilization.reset();
    // A missing GPU value is printed as N/A in the summary but leaves no key in the JSON.
    EXPECT_EQ(metrics.toJSON().find("gpuUtilization"), std::string::npos);
}

TEST(WordTimings, GroupTokensIntoWords) {
    const std::string mark = "\xE2\x96\x81";
    // The mark U+2581 opens a word and is dropped from its text; tokens without it extend the
    // current word. "cat", "s" and "." therefore join, taking the start of the first token, 0.2,
    // and the end of the last, 0.6.
    auto words = buildWordTimings({{mark + "The", 1, 0.0, 0.2, 1}, {mark + "cat", 2, 0.2, 0.4, 1},
                                   {"s", 3, 0.4, 0.5, 1}, {".", 4, 0.5, 0.6, 1}});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"The", 0.0, 0.2}, {"cats.", 0.2, 0.6}}));

    EXPECT_TRUE(buildWordTimings({}).empty());
    // Blanks and pads are skipped wherever they occur; a space also starts a word.
    words = buildWordTimings({{"<pad>", 0, 0, 0.1, 1}, {"Hi", 1, 0.1, 0.2, 1}, {"<blank>", 0, 0.2, 0.3, 1},
                              {",", 2, 0.3, 0.4, 1}, {" you", 3, 0.4, 0.5, 1}, {"", 0, 0.5, 0.6, 1}});
    // "Hi" opens a word without a mark because none is open yet. Skipped tokens add neither text
    // nor time: the first word starts at 0.1, after the pad, and the last ends at 0.5, before the
    // empty token.
    EXPECT_EQ(words, (std::vector<WordTiming>{{"Hi,", 0.1, 0.4}, {"you", 0.4, 0.5}}));
    // A lone mark opens an empty word whose times come from the next token.
    words = buildWordTimings({{mark + "a", 1, 0, 1, 1}, {mark, 2, 1, 2, 1}, {"b", 3, 2, 3, 1}});
    EXPECT_EQ(words, (std::vector<WordTiming>{{"a", 0, 1}, {"b", 2, 3}}));
    // Words are trimmed of spaces and tabs (not line breaks) and dropped when empty.
    words = buildWordTimings({{mark + " \t", 1, 0, 1, 1}, {mark + "x\xE3\x80\x80", 2, 1, 2, 1},
                              {mark + "y\n", 3, 2, 3, 1}});
    // The bytes E3 80 80 are U+3000, the ideographic space, which is trimmed like an ordinary one.
    // The first token leaves nothing after trimming, so no word is made of it.
    EXPECT_EQ(words, (std::vector<WordTiming>{{"x", 1, 2}, {"y\n", 2, 3}}));
    // A mark with a combining accent is another character: it does not start a word.
    words = buildWordTimings({{mark + "a", 1, 0, 1, 1}, {mark + "\xCC\x81", 2, 1, 2, 1}});
    // The second token does begin with the bytes of the mark, so a plain prefix test would split
    // here. The accent U+0301 joins the mark into one character, and the token extends "a" to the
    // end time 2.
    EXPECT_EQ(words, (std::vector<WordTiming>{{"a" + mark + "\xCC\x81", 0, 2}}));
    EXPECT_EQ(WordTiming::fromJSON(words[0].toJSON()), words[0]);
}

TEST(ASRError, Descriptions) {
    // The error holds this as an exception pointer, and its description has to draw the inner
    // message out of it.
    auto underlying = std::make_exception_ptr(std::runtime_error("disk on fire"));
    struct Case {
        ASRError error;
        const char* text;
    };
    // unsupportedPlatform gives its message alone, while the other cases with a message put fixed
    // text before it.
    const Case cases[] = {
        {ASRError::processingFailed("bad"), "ASR processing failed: bad"},
        {ASRError::unsupportedPlatform("x"), "x"},
        {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: disk on fire"},
        {ASRError::fileAccessFailed("/a/b.wav", underlying), "Failed to access audio file at /a/b.wav: disk on fire"},
        {ASRError::encoderInstantiationFailed("m"), "Encoder ANE program failed to instantiate: m"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    // Copyable and rethrowable as a platform error.
    try {
        // Throws a copy, so the text must survive copying and still be reachable through a
        // reference to the base class.
        throw ASRError(cases[0].error);
    } catch (const platform::Error& e) {
        EXPECT_EQ(platform::describe(e), "ASR processing failed: bad");
    }
}
