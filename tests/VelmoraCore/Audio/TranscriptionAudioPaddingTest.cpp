/*
 * Checks how trailing silence is appended to audio samples, and how the transcription engine value
 * maps to strings and JSON. The padding test compares both length and content, while the engine
 * tests cover accepted spellings and the error kind for each refused input. The two areas share no
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VelmoraCore/Audio/TranscriptionAudioPadding.hpp"
#include "VelmoraCore/Audio/TranscriptionEngine.hpp"
#include "platform/foundation/Json.hpp"

using velmora::TranscriptionAudioPadding;

TEST(TranscriptionAudioPadding, AppendsRoundedSilenceOrLeavesInputUnchanged) {
    struct Case {
        std::size_t inputCount;
        int sampleRate;
        double seconds;
        std::size_t expectedCount;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Half a second at 16000 samples per second adds 8000 zeros, so 10 samples become 8010. Empty
    // input stays empty rather than turning into pure silence. A rate or duration that is zero,
    // negative or NaN leaves the input as it was, and 0.4 of a sample rounds to none.
    const Case cases[] = {
        {10, 16000, 0.5, 8010}, {0, 16000, 0.5, 0}, {10, 0, 0.5, 10},   {10, -16000, 0.5, 10},
        {10, 16000, 0.0, 10},   {10, 16000, -1, 10}, {10, 16000, nan, 10}, {3, 1, 0.4, 3},
        {3, 1, 0.5, 4},  // halves round away from zero
    };
    for (const auto& c : cases) {
        std::vector<float> input(c.inputCount);
        // Samples count up from 1, so no original sample is zero and lost or shifted input cannot
        // pass for padding.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i + 1);
        const auto output = TranscriptionAudioPadding::appendingTrailingSilence(input, c.sampleRate, c.seconds);
        // The length is asserted first so that the loop compares contents only when the size is
        // right.
        ASSERT_EQ(output.size(), c.expectedCount) << c.inputCount << " @" << c.sampleRate << " " << c.seconds;
        for (std::size_t i = 0; i < output.size(); ++i) {
            EXPECT_EQ(output[i], i < input.size() ? input[i] : 0.0f);
        }
    }
}

TEST(TranscriptionEngine, RawValueIsExactAndCaseSensitive) {
    EXPECT_EQ(velmora::parseTranscriptionEngine("parakeet"), velmora::TranscriptionEngine::parakeet);
    EXPECT_EQ(velmora::parseTranscriptionEngine("Parakeet"), std::nullopt);
    EXPECT_EQ(velmora::helperName(velmora::TranscriptionEngine::parakeet), "VelmoraParakeetBridge");
    EXPECT_EQ(velmora::modelID(velmora::TranscriptionEngine::parakeet), "nvidia/parakeet");
    EXPECT_EQ(velmora::displayName(velmora::TranscriptionEngine::parakeet), "Parakeet");
}

TEST(TranscriptionEngine, EncodesAsItsRawValueAndDecodesNothingElse) {
    using platform::json::Json;
    using platform::json::JsonError;
    EXPECT_EQ(platform::json::dump(velmora::toJSON(velmora::TranscriptionEngine::parakeet)), "\"parakeet\"");
    EXPECT_EQ(velmora::transcriptionEngineFromJSON(platform::json::parse("\"parakeet\"")),
              velmora::TranscriptionEngine::parakeet);
    // A string that names no engine is corrupted data, including a wrong-case or empty one. A
    // value that is not a string, null included, is a type mismatch.
    const struct {
        const char* text;
        JsonError::Kind kind;
    } refused[] = {
        {"\"Parakeet\"", JsonError::Kind::dataCorrupted},
        {"\"\"", JsonError::Kind::dataCorrupted},
        {"\"whisper\"", JsonError::Kind::dataCorrupted},
        {"0", JsonError::Kind::typeMismatch},
        {"null", JsonError::Kind::typeMismatch},
    };
    for (const auto& c : refused) {
        try {
            velmora::transcriptionEngineFromJSON(platform::json::parse(c.text));
            // Reached only if decoding did not throw. It records the failure without stopping, so
            // the remaining inputs are still tried.
            ADD_FAILURE() << "decoded " << c.text;
        } catch (const JsonError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.text;
        }
    }
}
