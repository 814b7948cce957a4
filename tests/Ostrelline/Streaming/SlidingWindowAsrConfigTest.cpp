// The sliding-window configuration: presets, window sizes, the check at the
// start of a stream, the error texts and the update's token texts.
#include "Ostrelline/Streaming/SlidingWindowAsrConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/Streaming/SlidingWindowAsrError.hpp"
#include "Ostrelline/Streaming/SlidingWindowTranscriptionUpdate.hpp"

namespace ostrelline {
namespace {

using Config = SlidingWindowAsrConfig;
using Kind = SlidingWindowAsrError::Kind;

// Returns the text of the refusal, or an empty string when the configuration is accepted, so a
// check that fails to fire shows up as a text mismatch. An exception of another type is not caught
// and fails the test.
std::string refusal(const Config& config) {
    try {
        config.validate();
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.kind(), Kind::invalidConfiguration);
        return error.description();
    }
    return "";
}

TEST(SlidingWindowAsrConfigTest, PresetsAndCustomConfigurations) {
    struct Case {
        const char* name;
        Config config;
        double chunk, hypothesis, threshold;
    };
    // The custom rows fit a hypothesis of half the chunk with a ceiling of one second: 1.0 gives
    // 0.5, 4.0 gives 1.0 rather than 2.0, and a NaN chunk ends on the ceiling while the chunk
    // itself stays NaN for validation to refuse.
    const std::vector<Case> cases{
        {"default", Config::defaults(), 11.0, 2.0, 0.85},
        {"streaming", Config::streaming(), 11.0, 1.0, 0.8},
        {"custom 1 s", Config::custom(1.0, 0.7), 1.0, 0.5, 0.7},
        {"custom 4 s", Config::custom(4.0, 0.9), 4.0, 1.0, 0.9},
        {"custom NaN", Config::custom(std::nan(""), 0.9), std::nan(""), 1.0, 0.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NaN is unequal to itself, so EXPECT_EQ would fail here even when the value was kept
        // correctly.
        if (std::isnan(c.chunk)) EXPECT_TRUE(std::isnan(c.config.chunkSeconds));
        else EXPECT_EQ(c.config.chunkSeconds, c.chunk);
        EXPECT_EQ(c.config.hypothesisChunkSeconds, c.hypothesis);
        EXPECT_EQ(c.config.leftContextSeconds, 2.0);
        EXPECT_EQ(c.config.rightContextSeconds, 2.0);
        EXPECT_EQ(c.config.minContextForConfirmation, 10.0);
        EXPECT_EQ(c.config.confirmationThreshold, c.threshold);
        EXPECT_FALSE(c.config.tdtConfig);
        EXPECT_FALSE(c.config.language);
    }
    // 2 + 11 + 2 seconds at 16 kHz make 240000 samples. That is exactly the model's maximum, so
    // both presets sit on the limit and must still validate; a longer context in either would be
    // refused.
    EXPECT_EQ(Config::defaults().windowSamples(), 240000);
    EXPECT_EQ(Config::streaming().windowSamples(), 240000);
    EXPECT_NO_THROW(Config::defaults().validate());
    EXPECT_NO_THROW(Config::streaming().validate());
}

TEST(SlidingWindowAsrConfigTest, EachDurationIsTruncatedToSamplesOnItsOwn) {
    Config tiny = Config::defaults();
    // Each part is 0.00005 * 16000 = 0.8 samples and truncates to 0. Adding the seconds first
    // would give 2.4 samples and a window of 2.
    tiny.chunkSeconds = tiny.leftContextSeconds = tiny.rightContextSeconds = 0.00005;
    EXPECT_EQ(tiny.windowSamples(), 0);
    Config huge = Config::defaults();
    // The product lies far outside int64, where a plain cast is undefined in C++, and two such
    // parts would overflow when added. Both the conversion and the sum have to stop at the largest
    // value.
    huge.chunkSeconds = 1e300;
    huge.leftContextSeconds = 1e300;
    EXPECT_EQ(huge.windowSamples(), std::numeric_limits<std::int64_t>::max());
    // The chunk alone already reaches the limit; a NaN beside it must not pull the total away from
    // there.
    huge.leftContextSeconds = std::nan("");
    EXPECT_EQ(huge.windowSamples(), std::numeric_limits<std::int64_t>::max());
}

TEST(SlidingWindowAsrConfigTest, ValidationRefusesWindowsTheEngineCannotTakeOrThatNeverAdvance) {
    // Both contexts keep their 2 s, so a chunk of 11.5 s makes 15.5 s, or 248000 samples. The 16.0
    // s case below checks that a whole number of seconds is still printed with its decimal.
    EXPECT_EQ(refusal(Config::custom(11.5, 0.9)),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 samples) "
              "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    Config sixteen = Config::custom(12.0, 0.9);
    EXPECT_EQ(refusal(sixteen),
              "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) "
              "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");

    struct Case {
        const char* name;
        // A pointer to member, so that a row can name the one field it breaks.
        double Config::*field;
        double value;
        const char* message;
    };
    // An infinite right context also exceeds the 15 s limit, yet the expected text is the one
    // about that field: the durations are checked one by one before their sum. The chunk has a
    // further rule, as a window that moves by zero samples would not advance.
    const std::vector<Case> cases{
        {"zero chunk", &Config::chunkSeconds, 0.0, "chunkSeconds must hold at least one sample at 16 kHz, got 0.0"},
        {"sub-sample chunk", &Config::chunkSeconds, 0.00005,
         "chunkSeconds must hold at least one sample at 16 kHz, got 5e-05"},
        {"NaN chunk", &Config::chunkSeconds, std::nan(""),
         "chunkSeconds must be a finite duration of at least 0 seconds, got nan"},
        {"negative left", &Config::leftContextSeconds, -1.0,
         "leftContextSeconds must be a finite duration of at least 0 seconds, got -1.0"},
        {"infinite right", &Config::rightContextSeconds, INFINITY,
         "rightContextSeconds must be a finite duration of at least 0 seconds, got inf"},
        {"NaN confirmation", &Config::minContextForConfirmation, std::nan(""),
         "minContextForConfirmation must be a finite duration of at least 0 seconds, got nan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults pass validation, so the refusal can only come from the field replaced here.
        Config config = Config::defaults();
        config.*c.field = c.value;
        EXPECT_EQ(refusal(config), std::string("Invalid configuration: ") + c.message);
    }
    // The smallest chunk allowed: exactly one sample. Contexts may be zero, unlike the chunk.
    Config oneSample = Config::defaults();
    oneSample.chunkSeconds = 1.0 / 16000;
    oneSample.leftContextSeconds = oneSample.rightContextSeconds = 0.0;
    EXPECT_NO_THROW(oneSample.validate());
}

TEST(SlidingWindowAsrConfigTest, ApplyingReplacesOneFieldOnly) {
    TdtConfig tdt;
    tdt.boundarySearchFrames = 7;
    // The call returns a changed copy. It starts from the streaming preset so that the threshold
    // of 0.8 shows the other fields were carried over; the defaults would have 0.85.
    const Config withTdt = Config::streaming().applyingTdtConfig(tdt);
    EXPECT_EQ(withTdt.tdtConfig, tdt);
    EXPECT_EQ(withTdt.asrConfig().tdtConfig, tdt);
    EXPECT_EQ(withTdt.confirmationThreshold, 0.8);
    EXPECT_EQ(Config::defaults().asrConfig(), ASRConfig::defaults());

    const Config hinted = withTdt.applyingLanguage(Language::spanish);
    EXPECT_EQ(hinted.language, Language::spanish);
    EXPECT_EQ(hinted.tdtConfig, tdt);
    // An empty optional clears the hint. Equality with `withTdt` covers the remaining fields at
    // once.
    const Config cleared = hinted.applyingLanguage(std::nullopt);
    EXPECT_FALSE(cleared.language);
    EXPECT_EQ(cleared, withTdt);
}

TEST(SlidingWindowAsrConfigTest, ErrorTextsAndTokenTexts) {
    // The errors that wrap a cause take its text from the exception's what(), so the same words
    // must end three of the descriptions below.
    const auto cause = std::make_exception_ptr(std::runtime_error("encoder broke"));
    struct Case {
        SlidingWindowAsrError error;
        Kind kind;
        const char* text;
    };
    const std::vector<Case> cases{
        {SlidingWindowAsrError::streamAlreadyExists(AudioSource::system), Kind::streamAlreadyExists,
         "A stream already exists for source: system"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(cause), Kind::audioBufferProcessingFailed,
         "Audio buffer processing failed: encoder broke"},
        {SlidingWindowAsrError::audioConversionFailed(cause), Kind::audioConversionFailed,
         "Audio conversion failed: encoder broke"},
        {SlidingWindowAsrError::modelProcessingFailed(cause), Kind::modelProcessingFailed,
         "Model processing failed: encoder broke"},
        {SlidingWindowAsrError::invalidConfiguration("no"), Kind::invalidConfiguration, "Invalid configuration: no"},
        {SlidingWindowAsrError::modelsNotLoaded(), Kind::modelsNotLoaded, "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), Kind::bufferOverflow, "Audio buffer overflow occurred"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
    EXPECT_EQ(sourceName(AudioSource::microphone), "microphone");

    SlidingWindowTranscriptionUpdate update;
    update.tokenIds = {5, 6};
    // Token texts are taken from the timings, not from the ids: two ids without timings give no
    // texts.
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{"\xE2\x96\x81hi", 5, 0.0, 0.08, 0.9f}, {"!", 6, 0.08, 0.16, 0.8f}};
    // The texts come back in order and unchanged, including the marker bytes ahead of "hi".
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\xE2\x96\x81hi", "!"}));
}

}  // namespace
}  // namespace ostrelline
