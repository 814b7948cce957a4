/*
 * Runs voice cloning on small models written to disk: audio goes in, the encoder turns it into
 * frames of 1024 values, and a prompt with its frame count comes out, or an error whose exact text
 * is compared. A ramp signal and an encoder that repeats its input samples let a test trace one
 * prompt value back to one sample. The fixture also captures the log, so the reported counts can
 * be checked beside the results. Scripted models replace the encoder where a test needs output of
 * another shape or type.
 */
#include "Ostrelline/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"
#include "tests/support/AudioFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline {
namespace {

using pockettest::failure;
namespace fs = std::filesystem;
using Cloner = PocketTtsVoiceCloner;
using testsupport::TemporaryDirectory;
using velmora::testsupport::LogCapture;

// The values are multiples of 1/4096 below 1, which float holds exactly, so tests may compare them
// with EXPECT_EQ. Neighbouring samples differ, so an offset that is wrong by one shows up.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i % 4096) / 4096.0f;
    return samples;
}

class PocketTtsClonerTest : public ::testing::Test {
protected:
    // Must stay above encoder: members are initialised in declaration order, and encoder writes
    // its model under this path.
    TemporaryDirectory temp{"pocket-clone"};
    LogCapture logs;
    std::shared_ptr<coreml::MLModel> encoder =
        coreml::MLModel::load(pockettest::writeMimiEncoder(temp.path() / "mimi_encoderv2.mlmodelc"));
};

// Pins the frame arithmetic: a frame covers 1920 samples and a partly filled one counts, so 24000
// samples give 12.5, rounded up to 13.
TEST_F(PocketTtsClonerTest, DurationsAndFrames) {
    // One sample below the minimum; 23999 / 24000 prints as 1.0 with one decimal, hence the same
    // figure twice in the message.
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(std::vector<float>(23999), *encoder, std::nullopt); }),
              "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");

    const auto samples = ramp(24000);
    const auto one = Cloner::cloneVoice(samples, *encoder, std::nullopt);
    EXPECT_EQ(one.promptLength, 13);
    EXPECT_FALSE(one.cacheSnapshot);
    ASSERT_EQ(one.audioPrompt.size(), 13u * 1024);
    // Frames hold 1024 values but advance by 1920 samples, so value 5 of frame 1 comes from sample
    // 1925.
    EXPECT_EQ(one.audioPrompt[1024 + 5], samples[1920 + 5]);
    // Frame 12 starts at sample 23040, so its last value belongs to sample 24063, beyond the 24000
    // given.
    EXPECT_EQ(one.audioPrompt[12 * 1024 + 1023], 0.0f);  // past the audio: padding
    EXPECT_TRUE(logs.contains("Encoding 24000 samples (1.0s) padded/truncated to 240000"));
    // The encoder sees the padded 240000 samples and returns 125 frames; those that cover nothing
    // but padding are dropped.
    EXPECT_TRUE(logs.contains("Encoded to 125 frames, using 13"));

    // Cut to 240000 samples, which fill 125 frames of 1920. The 12.5s in the log is the length
    // before the cut.
    const auto longer = Cloner::cloneVoice(ramp(300000), *encoder, std::nullopt);
    EXPECT_EQ(longer.promptLength, 125);
    EXPECT_TRUE(logs.contains("Encoding 240000 samples (12.5s) padded/truncated to 240000"));

    // The flag makes this model answer in half precision, so the expected sample is rounded to
    // half as well.
    auto half = coreml::MLModel::load(pockettest::writeMimiEncoder(temp.path() / "half.mlmodelc", true));
    const auto converted = Cloner::cloneVoice(samples, *half, std::nullopt);
    EXPECT_EQ(converted.audioPrompt[1024 + 5], platform::dsp::roundToHalf(samples[1920 + 5]));
}

// Each matrix is 1024 rows by 32 columns, stored row by row. A frame is first reduced to 32 latent
// values with the first matrix, then expanded to 1024 with the second, which is read as its
// transpose.
TEST_F(PocketTtsClonerTest, ProjectionAgainstANaiveProduct) {
    Cloner::SpeakerProjection projection;
    projection.encoderRecoverPinv.resize(32768);
    projection.targetProj.resize(32768);
    for (std::size_t i = 0; i < 32768; ++i) {
        projection.encoderRecoverPinv[i] = std::sin(static_cast<float>(i)) * 0.01f;
        projection.targetProj[i] = std::cos(static_cast<float>(i) * 0.5f) * 0.02f;
    }
    const auto raw = Cloner::cloneVoice(ramp(24000), *encoder, std::nullopt);
    const auto projected = Cloner::cloneVoice(ramp(24000), *encoder, projection);
    ASSERT_EQ(projected.audioPrompt.size(), raw.audioPrompt.size());
    EXPECT_EQ(projected.promptLength, 13);
    // Frames 0, 6 and 12 cover the start, the middle and the partly padded end. The sums run in
    // double, and the tolerance leaves room for float rounding in the cloner.
    for (int f = 0; f < 13; f += 6) {
        double latent[32] = {};
        for (int j = 0; j < 32; ++j)
            for (int d = 0; d < 1024; ++d)
                latent[j] += static_cast<double>(raw.audioPrompt[static_cast<std::size_t>(f * 1024 + d)]) *
                             projection.encoderRecoverPinv[static_cast<std::size_t>(d * 32 + j)];
        for (int d = 0; d < 1024; d += 100) {
            double expected = 0;
            for (int j = 0; j < 32; ++j) expected += latent[j] * projection.targetProj[static_cast<std::size_t>(d * 32 + j)];
            EXPECT_NEAR(projected.audioPrompt[static_cast<std::size_t>(f * 1024 + d)], expected, 1e-4) << f << " " << d;
        }
    }

    // One value short is enough to be refused, and the message gives both sizes.
    projection.targetProj.pop_back();
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(ramp(24000), *encoder, projection); }),
              "Processing failed: Speaker projection needs 32768 values per matrix, got 32768 and 32767");
}

TEST_F(PocketTtsClonerTest, EncoderOutputsTheEngineCannotUse) {
    // Builds an encoder that ignores its input and returns an array of the given shape and type.
    // The inner lambda copies both, since it runs after this call has returned.
    const auto scripted = [](std::vector<std::int64_t> shape, coreml::MLMultiArrayDataType type) {
        return std::make_shared<velmora::testsupport::ScriptedModel>([=](const coreml::MLFeatureProvider&) {
            auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
            out->set("conditioning", coreml::MLMultiArray::make(shape, type));
            return out;
        });
    };
    const auto samples = ramp(24000);
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(samples, *scripted({1, 13, 512}, coreml::MLMultiArrayDataType::float32), std::nullopt); }),
              "Processing failed: Encoder conditioning has shape [1, 13, 512], expected [1, F, 1024]");
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(samples, *scripted({13, 1024}, coreml::MLMultiArrayDataType::float32), std::nullopt); }),
              "Processing failed: Encoder conditioning has shape [13, 1024], expected [1, F, 1024]");
    // The shape is right here, so the element type alone causes the refusal.
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(samples, *scripted({1, 13, 1024}, coreml::MLMultiArrayDataType::int32), std::nullopt); }),
              "Processing failed: Encoder conditioning holds Int32 values, expected Float16 or Float32");
    // Fewer encoded frames than the audio covers: the encoder's count.
    EXPECT_EQ(Cloner::cloneVoice(samples, *scripted({1, 5, 1024}, coreml::MLMultiArrayDataType::float32), std::nullopt).promptLength, 5);
    auto none = std::make_shared<velmora::testsupport::ScriptedModel>(
        [](const coreml::MLFeatureProvider&) { return std::make_shared<coreml::MLDictionaryFeatureProvider>(); });
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(samples, *none, std::nullopt); }),
              "Processing failed: Failed to get conditioning output from encoder");
}

TEST_F(PocketTtsClonerTest, AudioFiles) {
    const auto file = temp.path() / "voice.wav";
    // 96000 samples at 48000 Hz last 2 s; resampled to 24000 Hz they are 48000 samples, or 25
    // frames of 1920.
    velmora::testsupport::writeAudioFile(file, {velmora::testsupport::sineWave(200, 48000, 96000)}, 48000);
    const auto voice = Cloner::cloneVoice(file, *encoder, std::nullopt);
    EXPECT_EQ(voice.promptLength, 25);  // 2 s at 24 kHz

    const auto empty = temp.path() / "empty.wav";
    velmora::testsupport::writeAudioFile(empty, {std::vector<float>{}}, 24000);
    // The loader's own message is kept whole inside the cloner's, so the prefix appears twice.
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(empty, *encoder, std::nullopt); }),
              "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples");
    // rfind with position 0 matches at the start only, so the rest of the message is left open.
    EXPECT_EQ(failure([&] { Cloner::cloneVoice(temp.path() / "missing.wav", *encoder, std::nullopt) ; }).rfind(
                  "Processing failed: Failed to load audio file: ", 0),
              0u);
}

TEST_F(PocketTtsClonerTest, VoiceFiles) {
    PocketTtsVoiceData voice;
    voice.promptLength = 2;
    voice.audioPrompt = ramp(2048);
    const auto file = temp.path() / "mine.bin";
    Cloner::saveVoice(voice, file);
    // The file is the bare floats with no header: 2 * 1024 values of 4 bytes. The frame count is
    // therefore worked out from the size on loading.
    EXPECT_EQ(fs::file_size(file), 8192u);
    EXPECT_TRUE(logs.contains("Saved voice to mine.bin (8 KB)"));
    const auto loaded = Cloner::loadVoice(file);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 2);
    EXPECT_TRUE(logs.contains("Loaded voice from mine.bin: 2 frames (8 KB)"));

    // Sizes around the limits. 4097 bytes hold 1024 whole floats and the odd byte is ignored; 4095
    // hold 1023, which is no full frame. An empty file is refused although 0 divides evenly. 125
    // frames take 512000 bytes, and one more frame is too many.
    const struct {
        std::size_t bytes;
        std::string result;
    } sizes[] = {
        {4097, "1"},
        {4095, "Processing failed: Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {516096, "Processing failed: Voice file too large: 126 frames (max 125)"},
        {512000, "125"},
    };
    // A frame count and an error text share one string column, so accepted and refused sizes go
    // through the same check.
    for (const auto& row : sizes) {
        pockettest::writeFile(file, std::string(row.bytes, '\0'));
        std::string result;
        try {
            result = std::to_string(Cloner::loadVoice(file).promptLength);
        } catch (const PocketTTSError& error) {
            result = error.description();
        }
        EXPECT_EQ(result, row.result) << row.bytes;
    }
}

}  // namespace
}  // namespace ostrelline
