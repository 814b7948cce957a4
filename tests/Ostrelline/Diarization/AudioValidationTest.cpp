// Audio and embedding validation of the chunked diarizer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Ostrelline/Diarization/AudioValidation.hpp"

namespace ostrelline {
namespace {

using Issues = std::vector<std::string>;

// Durations assume 16000 samples per second, and exactly one second is long enough. The checks do
// not stop at the first problem: empty input reports all three issues, and their order is part of
// the comparison.
TEST(AudioValidationTest, LengthsAndLevels) {
    struct Case {
        const char* name;
        std::size_t samples;
        float amplitude;
        bool valid;
        float duration;
        Issues issues;
    };
    const Case cases[] = {
        {"one sample short", 15999, 0.5f, false, 15999.0f / 16000.0f, {"Audio too short (minimum 1 second)"}},
        {"one second", 16000, 0.5f, true, 1.0f, {}},
        {"silence", 32000, 0.0f, false, 2.0f, {"Audio too quiet or silent"}},
        {"quiet but enough", 16000, 0.02f, true, 1.0f, {}},
        {"too quiet", 16000, 0.005f, false, 1.0f, {"Audio too quiet or silent"}},
        {"empty", 0, 0.0f, false, 0.0f,
         {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
    };
    const AudioValidation validation;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A constant signal has equal mean, RMS and peak level, so the amplitude is the level by
        // any of these measures.
        const std::vector<float> samples(c.samples, c.amplitude);
        const AudioValidationResult result = validation.validateAudio(samples);
        EXPECT_EQ(result.isValid, c.valid);
        EXPECT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
    }
}

// An embedding passes only if its values are finite and its norm is greater than 0.1; a norm equal
// to the limit fails.
TEST(AudioValidationTest, Embeddings) {
    const AudioValidation validation;
    std::vector<float> atLimit(256, 0.0f);
    atLimit[3] = 0.1f;  // norm exactly 0.1
    // The other 255 values are 1, so the norm without the NaN would be far above the limit and
    // only the NaN can cause the rejection.
    std::vector<float> withNaN(256, 1.0f);
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    // An infinite norm would pass a plain comparison with 0.1, so this case needs a check for
    // finite values.
    std::vector<float> withInfinity(256, 0.0f);
    withInfinity[0] = std::numeric_limits<float>::infinity();
    std::vector<float> justAbove(256, 0.0f);
    // The next float above 0.1f, the smallest step past the limit.
    justAbove[3] = std::nextafter(0.1f, 1.0f);

    EXPECT_FALSE(validation.validateEmbedding({}));
    EXPECT_FALSE(validation.validateEmbedding(std::vector<float>(256, 0.0f)));
    EXPECT_FALSE(validation.validateEmbedding(atLimit));
    EXPECT_FALSE(validation.validateEmbedding(withNaN));
    EXPECT_FALSE(validation.validateEmbedding(withInfinity));
    EXPECT_TRUE(validation.validateEmbedding(justAbove));
}

}  // namespace
}  // namespace ostrelline
