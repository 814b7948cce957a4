/*
 * Checks the LuxTTS parts that run without a loaded model: error texts, mel extraction, token
 * parsing, the solver's arithmetic, and the synthesizer's bucket choice, noise and row copying.
 * Expected values are either worked out by hand or recomputed here by a slower, direct method. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "Ostrelline/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsError.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsSolver.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"

using namespace ostrelline;

// Texts are compared in full, so a change of wording or argument order fails here. The duration
// error takes the features length first and the token count second.
TEST(LuxTtsBasics, ErrorTexts) {
    EXPECT_EQ(LuxTtsError::notInitialized().description(), "LuxTTS is not initialized. Call initialize() first.");
    EXPECT_EQ(LuxTtsError::corruptedModel("a", "b").description(), "LuxTTS model a failed to load: b");
    EXPECT_EQ(LuxTtsError::inferenceFailed("Vocoder282", "no audio output").description(),
              "LuxTTS inference failed at Vocoder282: no audio output");
    EXPECT_EQ(LuxTtsError::degenerateDuration(5, 9).description(),
              "LuxTTS duration estimate is degenerate: features length 5 < token count 9 yields < 1 frame per token, "
              "which would collapse every frame onto the pad slot (prompt too short or too many tokens)");
    EXPECT_EQ(LuxTtsConstants::maxPromptSeconds * LuxTtsConstants::melSampleRate, 120000.0);
    // Buckets must be in ascending order; the bucket cases in the solver test expect the smallest
    // one that fits.
    EXPECT_LT(LuxTtsConstants::vocoderBuckets[0], LuxTtsConstants::vocoderBuckets[1]);
}

TEST(LuxTtsMel, FrameCountsSilenceAndFilterbankEdges) {
    LuxTtsMelExtractor extractor;
    // The counts fit (samples + 128) / 256 in whole numbers: 383 gives 511 / 256 = 1, 384 gives
    // 512 / 256 = 2, and 120000 gives 469. extract and frameCount must agree at each of these
    // edges.
    for (const auto& [samples, frames] :
         std::vector<std::pair<std::size_t, std::size_t>>{{127, 0}, {128, 1}, {383, 1}, {384, 2}, {120000, 469}}) {
        SCOPED_TRACE(samples);
        EXPECT_EQ(extractor.extract(std::vector<float>(samples, 0.0f)).size(), frames);
        EXPECT_EQ(LuxTtsMelExtractor::frameCount(static_cast<int64_t>(samples)), static_cast<int64_t>(frames));
    }
    // Silence has zero energy in each channel, so the floor of 1e-7 applies before the logarithm.
    // Comparing bits pins the exact float, not just a near value.
    const auto silent = extractor.extract(std::vector<float>(1000, 0.0f));
    EXPECT_EQ(std::bit_cast<uint32_t>(silent[1][37]), 0xC180F1DCu);  // ln(1e-7) = -16.118095

    const auto bank = LuxTtsMelExtractor::htkMelFilterbank(1024, 100, 24000);
    // The bank is flat, one row of 513 bins per channel, so channel m at bin k is at m * 513 + k.
    // Bins are 24000 / 1024 = 23.4375 Hz apart, which puts bin 512 at 12000 Hz.
    ASSERT_EQ(bank.size(), 100u * 513u);
    EXPECT_EQ(bank[0], 0.0f);              // channel 0 rises from 0 Hz
    EXPECT_GT(bank[1], 0.0f);
    EXPECT_NEAR(bank[99 * 513 + 512], 0.0f, 1e-6f);  // channel 99 ends at 12000 Hz
    EXPECT_GT(bank[99 * 513 + 505], 0.0f);
    const auto window = LuxTtsMelExtractor::periodicHannWindow(1024);
    EXPECT_EQ(window[0], 0.0f);
    // A periodic window divides by 1024, not 1023, so its peak falls exactly on sample 512.
    EXPECT_NEAR(window[512], 1.0f, 1e-6f);
}

// The 200 samples are shorter than the 512 of padding on each side, so mirroring alone would run
// past the signal. They give (200 + 128) / 256 = 1 frame, which is checked against a transform
// written straight from its definition.
TEST(LuxTtsMel, ShortSignalMatchesAReferenceWithClampedMirrorPadding) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> audio(200);
    for (float& s : audio) s = uniform(generator);
    const auto frames = LuxTtsMelExtractor().extract(audio);
    ASSERT_EQ(frames.size(), 1u);

    const int n = 200;
    std::vector<double> padded(static_cast<std::size_t>(n + 1024));
    // Mirror padding without repeating the edge sample, the mirrored index clamped to the signal.
    for (int i = 0; i < n + 1024; ++i) {
        // Position 511 maps to -1 and reads sample 1; position 0 maps to -512 and is clamped to
        // sample 199. On the right, 712 maps to 200 and reads 398 - 200 = 198, and far positions
        // are clamped to sample 0.
        int index = i - 512;
        if (index < 0) index = std::min(n - 1, -index);
        else if (index >= n) index = std::max(0, 2 * (n - 1) - index);
        padded[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(index)];
    }
    const auto bank = LuxTtsMelExtractor::htkMelFilterbank(1024, 100, 24000);
    std::vector<double> magnitude(513);
    for (int k = 0; k < 513; ++k) {
        // Sums the windowed first 1024 padded samples for one frequency. The filterbank is applied
        // to the magnitude, not to its square.
        std::complex<double> sum = 0;
        for (int j = 0; j < 1024; ++j) {
            const double w = 0.5 * (1 - std::cos(2 * M_PI * j / 1024));
            sum += padded[static_cast<std::size_t>(j)] * w * std::polar(1.0, -2 * M_PI * j * k / 1024);
        }
        magnitude[static_cast<std::size_t>(k)] = std::abs(sum);
    }
    for (int m = 0; m < 100; ++m) {
        double channel = 0;
        for (int k = 0; k < 513; ++k) channel += bank[static_cast<std::size_t>(m * 513 + k)] * magnitude[static_cast<std::size_t>(k)];
        // The tolerance applies to logarithms, so it allows a relative difference of about 0.2
        // percent in the channel value.
        EXPECT_NEAR(frames[0][static_cast<std::size_t>(m)], std::log(std::max(channel, 1e-7)), 2e-3) << m;
    }
}

TEST(LuxTtsTokenizer, ParsingAndConversion) {
    hubtest::TemporaryDirectory temp("lux-tokens");
    const auto file = temp.path() / "tokens.txt";
    hubtest::writeFile(file, "_\t0\na\t1\nb\t2\n");
    // Must exist before the tokenIds calls below, whose log lines it collects.
    velmora::testsupport::LogCapture logs;
    const LuxTtsTokenizer tokenizer(file);
    EXPECT_EQ(tokenizer.padId(), 0);
    EXPECT_EQ(tokenizer.vocabSize(), 3u);
    // A plain string is split into single characters, and unknown ones are dropped with a log
    // line. For "zyz" the line lists y and z once each, in sorted order.
    EXPECT_EQ(tokenizer.tokenIds(std::string_view("abc")), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(logs.count("Skipped OOV phoneme tokens: c"), 1u);
    EXPECT_TRUE(tokenizer.tokenIds(std::string_view("zyz")).empty());
    EXPECT_TRUE(logs.contains("Skipped OOV phoneme tokens: y z"));
    // With a vector, each element is looked up whole, so "zz" is one unknown token, and the order
    // of the known ones is kept.
    EXPECT_EQ(tokenizer.tokenIds(std::vector<std::string>{"b", "zz", "a"}), (std::vector<int64_t>{2, 1}));

    // Blank lines are skipped, a plus sign and negative ids are accepted, and two tokens may share
    // an id. The next check shows that a leading space belongs to the token.
    EXPECT_EQ(LuxTtsTokenizer::parse("\n_\t+7\n\n a b\t-3\nx\t-3\n\n").padId(), 7);
    EXPECT_EQ(LuxTtsTokenizer::parse("_\t0\n a b\t-3\n").tokenToId().at(" a b"), -3);
    struct Case {
        std::string contents, message;
    };
    // Each line needs exactly one tab and an id that is a whole number within range, without
    // spaces. With CRLF endings the message holds the entire contents, so such text is not split
    // into lines. Repeated tokens and a missing pad token are errors too.
    const std::vector<Case> cases = {
        {"_\t0\na 1\n", "malformed tokens.txt line: a 1"},
        {"_\t0\na\t1\t2\n", "malformed tokens.txt line: a\t1\t2"},
        {"_\t0\na\t\n", "malformed tokens.txt line: a\t"},
        {"_\t0\na\t 1\n", "malformed tokens.txt line: a\t 1"},
        {"_\t0\na\t99999999999999999999\n", "malformed tokens.txt line: a\t99999999999999999999"},
        {"_\t0\r\na\t1\r\n", "malformed tokens.txt line: _\t0\r\na\t1\r\n"},
        {"_\t0\na\t1\na\t2\n", "duplicate token: a"},
        {"a\t1\nb\t2\n", "tokens.txt has no pad token '_'"},
        {"", "tokens.txt has no pad token '_'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto error = hubtest::thrown<LuxTtsError>([&] { LuxTtsTokenizer::parse(c.contents); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "LuxTTS tokenizer failure: " + c.message);
    }
    const auto missing = hubtest::thrown<LuxTtsError>([&] { LuxTtsTokenizer(temp.path() / "none.txt"); });
    ASSERT_TRUE(missing);
    // rfind from position 0 tests only the start of the text; what follows the colon is left open.
    EXPECT_EQ(missing->text().rfind("cannot read " + (temp.path() / "none.txt").string() + ": ", 0), 0u);
}

TEST(LuxTtsSolver, ScheduleAlignmentDurationAndUpdate) {
    // Four steps give five times. With u = i / 4 they follow 0.5u / (1 - 0.5u): u = 0.5 gives 0.25
    // / 0.75 = 1/3, and u = 0.75 gives 0.375 / 0.625 = 0.6.
    const auto times = LuxTtsSolver::timeSteps(4, 0.5);
    const std::vector<double> expected{0, 1.0 / 7, 1.0 / 3, 0.6, 1};
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(times[i], expected[i], 1e-15);

    // Each token gets 10 / 3 = 3 frames, and the left-over frame gets index 3, one past the last
    // token. Nine tokens over 5 frames would get 0 each, which is refused.
    EXPECT_EQ(LuxTtsSolver::tokensIndex(3, 10), (std::vector<int64_t>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3}));
    const auto degenerate = hubtest::thrown<LuxTtsError>([] { LuxTtsSolver::tokensIndex(9, 5); });
    ASSERT_TRUE(degenerate);
    EXPECT_EQ(degenerate->kind(), LuxTtsError::Kind::degenerateDuration);
    EXPECT_EQ(degenerate->featuresLength(), 5);

    // The prompt's 100 frames over 20 tokens make 5 per token, so 30 tokens add 150, divided by
    // speed: 250 at speed 1 and 175 at speed 2. A speed of 1e-300 gives a length too large for an
    // integer, hence no value.
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 20, 30, 1.0), 250);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 20, 30, 2.0), 175);
    EXPECT_EQ(LuxTtsSolver::featuresLength(100, 20, 30, 1e-300), std::nullopt);
    for (const auto& [frames, bucket] : std::vector<std::pair<int64_t, std::optional<int64_t>>>{
             {150, 282}, {282, 282}, {283, 555}, {555, 555}, {556, std::nullopt}}) {
        EXPECT_EQ(LuxTtsSynthesizer::vocoderBucket(frames), bucket) << frames;
    }

    // The last step moves straight on by the remaining time: 1 + 0.4 * 0.5 = 1.2 and 2 - 0.4 =
    // 1.6.
    const auto last = LuxTtsSolver::anchorEulerUpdate({1, 2}, {0.5, -1}, 0.6, 1, true);
    EXPECT_EQ(last, (std::vector<double>{1 + 0.4 * 0.5, 2 - 0.4}));
    // Other steps estimate both ends of the path, 1 - 0.25 * 2 = 0.5 at time 0 and 1 + 0.75 * 2 =
    // 2.5 at time 1, and blend them at the next time, 0.5, to get 1.5.
    const auto step = LuxTtsSolver::anchorEulerUpdate({1}, {2}, 0.25, 0.5, false);
    EXPECT_DOUBLE_EQ(step[0], 0.5 * (1 - 0.25 * 2) + (1 + 0.75 * 2) * 0.5);

    // Seed 0 is replaced by a fixed non-zero seed, so it gives the same noise as passing that
    // seed.
    const auto zero = LuxTtsSynthesizer::initialNoise(0, 64);
    EXPECT_EQ(zero, LuxTtsSynthesizer::initialNoise(0xDEADBEEFCAFEBABEULL, 64));
    EXPECT_NE(zero, LuxTtsSynthesizer::initialNoise(42, 64));
    double sum = 0, squares = 0;
    const auto many = LuxTtsSynthesizer::initialNoise(7, 20000);
    for (float v : many) {
        sum += v;
        squares += double(v) * v;
    }
    // For 20000 standard normal values the mean strays by about 0.007 and the mean square by about
    // 0.01, so these limits leave room. The fixed seed makes the outcome repeatable.
    EXPECT_NEAR(sum / 20000, 0.0, 0.03);
    EXPECT_NEAR(squares / 20000, 1.0, 0.05);
}

TEST(LuxTtsSolver, RowCopyFollowsStridesAndRefusesOtherLayouts) {
    // A [1, 3, 4] float32 view with rows 6 apart (padded rows).
    std::vector<float> storage(18);
    // Each value equals its index, so the copied numbers show which elements were read: rows start
    // at 0 and 6, and the padding at 4 and 5 is skipped.
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
    const auto strided =
        coreml::MLMultiArray::make(storage.data(), {1, 3, 4}, coreml::MLMultiArrayDataType::float32, {18, 6, 1});
    std::vector<float> rows(8);
    LuxTtsSynthesizer::copyRows(*strided, rows.data(), 2, 4, "TextEncoder");
    EXPECT_EQ(rows, (std::vector<float>{0, 1, 2, 3, 6, 7, 8, 9}));

    // Here neighbours within a row are 3 elements apart, so a row is not contiguous and cannot be
    // copied as a block.
    const auto transposed =
        coreml::MLMultiArray::make(storage.data(), {1, 3, 4}, coreml::MLMultiArrayDataType::float32, {12, 1, 3});
    const auto half = coreml::MLMultiArray::make({1, 3, 4}, coreml::MLMultiArrayDataType::float16);
    const auto flat = coreml::MLMultiArray::make({12}, coreml::MLMultiArrayDataType::float32);
    struct Case {
        std::shared_ptr<coreml::MLMultiArray> array;
        int64_t rowCount, rowLength;
        std::string detail;
    };
    // The refusals cover a non-contiguous row, float16 data, a missing dimension, more rows than
    // the 3 present and rows longer than 4. The last is refused although the row stride of 6 would
    // hold 5 values, because the fifth is padding.
    for (const auto& c : std::vector<Case>{
             {transposed, 2, 4, "shape [1, 3, 4] strides [12, 1, 3] dtype 65568 for 2\u00D74 read"},
             {half, 2, 4, "shape [1, 3, 4] strides [12, 4, 1] dtype 65552 for 2\u00D74 read"},
             {flat, 1, 4, "shape [12] strides [1] dtype 65568 for 1\u00D74 read"},
             {strided, 4, 4, "shape [1, 3, 4] strides [18, 6, 1] dtype 65568 for 4\u00D74 read"},
             {strided, 2, 5, "shape [1, 3, 4] strides [18, 6, 1] dtype 65568 for 2\u00D75 read"}}) {
        SCOPED_TRACE(c.detail);
        std::vector<float> out(static_cast<std::size_t>(c.rowCount * c.rowLength));
        const auto error = hubtest::thrown<LuxTtsError>(
            [&] { LuxTtsSynthesizer::copyRows(*c.array, out.data(), c.rowCount, c.rowLength, "FmDecoder step 0"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "LuxTTS inference failed at FmDecoder step 0: unexpected output layout: " + c.detail);
    }
}
