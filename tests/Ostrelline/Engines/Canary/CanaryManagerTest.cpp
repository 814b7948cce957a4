// The Canary recognizer: window plan and seam merge, decoding through the
// model runtime on written model folders (text, merge of windows, empty
// audio, the declared sequence length, half-precision logits), and scripted
// models for masks, prompts and missing or misshapen outputs.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/Engines/Canary/CanaryManager.hpp"
#include "Ostrelline/Engines/MultiArrayFloatReader.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Foundation/AudioWAV.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Text.hpp"
#include "tests/Ostrelline/Engines/Canary/CanaryTestModels.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace ostrelline {
namespace {

namespace fs = std::filesystem;
using namespace canarytest;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using velmora::testsupport::ScriptedModel;
using velmora::testsupport::TemporaryDirectory;

std::vector<float> constant(std::size_t samples, float value) { return std::vector<float>(samples, value); }

std::vector<float> concatenated(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// The window a manager gives the preprocessor: at most 240000 samples from `start`.
std::vector<float> windowAt(const std::vector<float>& audio, std::size_t start) {
    const std::size_t end = std::min(audio.size(), start + 240000);
    return std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(start),
                              audio.begin() + static_cast<std::ptrdiff_t>(end));
}

// Audio of the runtime tests.
const std::vector<float> kShort = constant(80000, 0.5f);                                        // 5 s
// 432000 samples give two windows. The first holds 192000 samples at 1.0 and 48000 at 0.2, the
// second only 0.2, so the two have different levels and can be given different tokens.
const std::vector<float> kLong = concatenated(constant(192000, 1.0f), constant(240000, 0.2f));  // 27 s
const std::vector<float> kRun = constant(240000, 0.6f);                                         // 15 s

// One cell for each decoding step at a given window level. Steps count from 10 because the default
// prompt takes the first 10 positions; of the tokens {30, 20}, 30 belongs to step 10 and 20 to
// step 11.
std::vector<Cell> sequenceCells(double level, const std::vector<int>& tokens) {
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < tokens.size(); ++i) cells.push_back(Cell{10 + static_cast<int>(i), level, tokens[i]});
    return cells;
}

// The audio level is what tells the written models which transcript to give, so the four windows
// used here need distinct levels. The second window of the long audio repeats 42 to 45 from the
// first, a run of four for the merge to find.
std::vector<Cell> allCells() {
    std::vector<Cell> cells = sequenceCells(windowLevel(kShort), {30, 20, 21, 31});
    for (const auto& c : sequenceCells(windowLevel(windowAt(kLong, 0)), {40, 41, 42, 43, 44, 45})) cells.push_back(c);
    for (const auto& c : sequenceCells(windowLevel(windowAt(kLong, 192000)), {42, 43, 44, 45, 46, 47})) {
        cells.push_back(c);
    }
    std::vector<int> run;
    // 61 tokens after 10 prompt ids need 71 positions: too many for a decoder of 64, few enough
    // for one of 128.
    for (int i = 0; i < 61; ++i) run.push_back(100 + i);
    for (const auto& c : sequenceCells(windowLevel(kRun), run)) cells.push_back(c);
    return cells;
}

std::string vocabularyJSON() {
    std::string json = R"({"3": "<|endoftext|>", "20": "\u2581hello", "21": "\u2581world", "30": "<|en|>",)"
                       R"( "31": "<|nopnc|>")";
    const char* letters = "abcdefgh";
    for (int i = 0; i < 8; ++i) json += ", \"" + std::to_string(40 + i) + "\": \"\\u2581" + letters[i] + "\"";
    for (int i = 0; i < 61; ++i) json += ", \"" + std::to_string(100 + i) + "\": \"\\u2581w\"";
    return json + "}";
}

class CanaryManagerModelTest : public ::testing::Test {
protected:
    // The models are written once for the suite. Each variant is a copy of the complete folder
    // with one model replaced, so the copy has to come before the replacement: short gets a
    // decoder of 64 positions, half a projection with half-precision logits.
    static void SetUpTestSuite() {
        root = new TemporaryDirectory("canary-models");
        const auto cells = allCells();
        writeFolder(root->path() / "full", "", cells, vocabularyJSON());
        fs::copy(root->path() / "full", root->path() / "short", fs::copy_options::recursive);
        writeDecoder(root->path() / "short" / "Decoder.mlmodelc", 64);
        fs::copy(root->path() / "full", root->path() / "half", fs::copy_options::recursive);
        writeProjection(root->path() / "half" / "Projection.mlmodelc", cells, true);
    }
    static void TearDownTestSuite() {
        delete root;
        root = nullptr;
    }
    static CanaryManager manager(const std::string& folder) {
        return CanaryManager(CanaryModels::load(root->path() / folder, CanaryPrecision::fp16));
    }
    // Static because the suite-level set-up and tear-down are static functions, and a pointer so
    // that the directory lives exactly from one to the other.
    static inline TemporaryDirectory* root = nullptr;
};

TEST(CanaryManager, WindowsStartEvery192000SamplesUntilOneReachesTheEnd) {
    using W = CanaryManager::Window;
    struct Case {
        std::size_t samples;
        std::vector<W> windows;
    };
    // A window ends at the latest 240000 samples after its start, and the next begins 192000 after
    // it, so neighbours share up to 48000 samples. One sample more than 240000 opens a second
    // window {192000, 240001}; no samples at all still give one empty window.
    for (const Case& c :
         {Case{0, {W{0, 0}}}, Case{240000, {W{0, 240000}}}, Case{240001, {W{0, 240000}, W{192000, 240001}}},
          Case{432000, {W{0, 240000}, W{192000, 432000}}},
          Case{432001, {W{0, 240000}, W{192000, 432000}, W{384000, 432001}}}}) {
        SCOPED_TRACE(c.samples);
        EXPECT_EQ(CanaryManager::windowPlan(c.samples), c.windows);
    }
}

TEST(CanaryManager, MergeJoinsTheTokenListsAtTheirLongestCommonRun) {
    struct Case {
        std::vector<int> prefix, suffix, merged;
    };
    // When a run is found, the whole first list stays and only what follows the run in the second
    // is added. In the third case 1 2 3 4 matches, so the 9 stays, the 0 before the run is dropped
    // and 5 is added. The second case shares only 3 4 5, less than the minimum of four, and the
    // lists are simply joined.
    const std::vector<Case> cases{
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 9}, {1, 2, 3, 4, 5, 6, 3, 4, 5, 9}},
        {{7, 1, 2, 3, 4, 9}, {0, 1, 2, 3, 4, 5}, {7, 1, 2, 3, 4, 9, 5}},
        {{}, {1, 2}, {1, 2}},
        {{1, 2}, {}, {1, 2}},
        // Of two runs of four, the first met in the tail wins.
        {{1, 2, 3, 4, 0, 5, 6, 7, 8}, {5, 6, 7, 8, 9, 1, 2, 3, 4, 10}, {1, 2, 3, 4, 0, 5, 6, 7, 8, 10}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CanaryManager::mergeTokenStreams(c.prefix, c.suffix, 32, 4), c.merged);
    }
    // Only the last and first 32 tokens are compared.
    std::vector<int> prefix{1, 2, 3, 4};
    // Pushes 1 2 3 4 out of reach: the last 32 of the 36 tokens are 100 to 131. The second list
    // shares nothing with them and is appended in full, 36 + 5 = 41.
    for (int i = 0; i < 32; ++i) prefix.push_back(100 + i);
    EXPECT_EQ(CanaryManager::mergeTokenStreams(prefix, {1, 2, 3, 4, 5}, 32, 4).size(), prefix.size() + 5);
}

TEST_F(CanaryManagerModelTest, OneWindowDecodesToTextWithoutSpecialTokens) {
    CanaryManager canary = manager("full");
    // The cells also yield 30 and 31, `<|en|>` and `<|nopnc|>`, around the two words, and neither
    // may appear in the text.
    EXPECT_EQ(canary.transcribe(kShort), "hello world");
    // Empty audio is one window of zeros: its level matches no cell, so the end comes first.
    EXPECT_EQ(canary.transcribe(std::vector<float>{}), "");
}

TEST_F(CanaryManagerModelTest, LongAudioMergesItsWindowsAtTheOverlap) {
    CanaryManager canary = manager("full");
    // The windows yield a to f and c to h. Without the merge, c d e f would appear twice.
    EXPECT_EQ(canary.transcribe(kLong), "a b c d e f g h");
}

TEST_F(CanaryManagerModelTest, TheDeclaredSequenceLengthEndsDecoding) {
    EXPECT_EQ(CanaryManager::decoderSequenceLength(*manager("short").models().decoder), 64);
    EXPECT_EQ(CanaryManager::decoderSequenceLength(*manager("full").models().decoder), 128);
    auto words = [](const std::string& text) { return platform::text::splitWhitespace(text).size(); };
    // 61 cells, but 64 positions hold the 10 prompt ids and 54 tokens.
    EXPECT_EQ(words(manager("short").transcribe(kRun)), 54u);
    EXPECT_EQ(words(manager("full").transcribe(kRun)), 61u);
}

TEST_F(CanaryManagerModelTest, HalfPrecisionLogitsAndAnAudioFileDecodeAlike) {
    CanaryManager canary = manager("half");
    EXPECT_EQ(canary.transcribe(kShort), "hello world");
    TemporaryDirectory audio("canary-audio");
    const fs::path file = audio.path() / "short.wav";
    const std::vector<std::uint8_t> wav = AudioWAV::data(kShort, 16000, false);
    audio.write("short.wav", std::string(wav.begin(), wav.end()));
    // Goes through the overload that takes a path: the file has to decode to samples whose window
    // still matches the cells of the short audio.
    EXPECT_EQ(canary.transcribe(file), "hello world");
    EXPECT_THROW(canary.transcribe(audio.path() / "missing.wav"), platform::Error);
}

TEST(MultiArrayFloatReader, ReadsEveryTypeThroughTheStridesAndNaNNeverWins) {
    auto half = MLMultiArray::make({1, 3}, MLMultiArrayDataType::float16);
    // Writes the raw 16-bit pattern, since the element type is half precision; the reader has to
    // convert it back to 0.5, a value that half precision holds exactly.
    half->data<std::uint16_t>()[1] = platform::dsp::floatToHalf(0.5f);
    EXPECT_EQ(MultiArrayFloatReader(*half).atLinear(1), 0.5f);
    EXPECT_EQ(MultiArrayFloatReader(*half).argmax(), 1);

    struct Case {
        std::vector<float> values;
        MLMultiArrayDataType type;
        std::int64_t argmax;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On equal values the first index wins, so {2, 2, 2} gives 0 and {1, 7, 7} gives 1. NaN is
    // passed over wherever it stands, and where no number can win, with all NaN or with an empty
    // array, the result is 0.
    const std::vector<Case> cases{
        {{2, 2, 2}, MLMultiArrayDataType::float32, 0},
        {{nan, 1, nan}, MLMultiArrayDataType::float32, 1},
        {{nan, nan}, MLMultiArrayDataType::float32, 0},
        {{-std::numeric_limits<float>::infinity(), -5}, MLMultiArrayDataType::float16, 1},
        {{1, 7, 7}, MLMultiArrayDataType::int32, 1},
        {{0.25, -1, 3}, MLMultiArrayDataType::float64, 2},
        {{}, MLMultiArrayDataType::float32, 0},
    };
    for (const Case& c : cases) {
        const auto array = MLMultiArray::fromValues({static_cast<std::int64_t>(c.values.size())}, c.type, c.values);
        EXPECT_EQ(MultiArrayFloatReader(*array).argmax(), c.argmax);
    }

    // A transposed view: element (i, j) lies at i + 2 j.
    std::vector<float> storage{0, 1, 2, 3, 4, 5};
    const auto view = MLMultiArray::make(storage.data(), {2, 3}, MLMultiArrayDataType::float32, {1, 2});
    const std::array<std::int64_t, 2> index{1, 2};
    // 1 + 2 * 2 = 5 in storage. Linear index 1 counts in logical row-major order, so it means
    // element (0, 1) and reads storage[2], not storage[1].
    EXPECT_EQ(MultiArrayFloatReader(*view).at(index), 5.0f);
    EXPECT_EQ(MultiArrayFloatReader(*view).atLinear(1), 2.0f);
}

// MARK: Scripted models

std::shared_ptr<coreml::MLFeatureProvider> outputs(
    std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> values) {
    // A name left out of the list is a feature the provider does not have, which is how the
    // scripts below stage a missing output.
    auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
    for (auto& [name, array] : values) provider->set(name, array);
    return provider;
}

std::shared_ptr<MLMultiArray> ints(std::vector<float> values) {
    return MLMultiArray::fromValues({static_cast<std::int64_t>(values.size())}, MLMultiArrayDataType::int32, values);
}

/// Scripted Canary models: every output as the fields say, the decoder's
/// hidden state at each position filled with the position's index, and the
/// projection's logits picking `tokens` in turn (then the end).
struct Script {
    bool processed = true, processedLength = true, encoderOutput = true;
    std::vector<std::int64_t> encoderShape{1, 1024, 188};
    std::optional<std::int64_t> encoderLength = 188;
    std::optional<int> declaredLength;       // "input_ids" [1, L] in the decoder's description
    std::vector<std::int64_t> decoderShape;  // empty: [1, L, 1024]
    bool logits = true;
    std::vector<int> tokens;

    // The model lambdas hold a pointer to this script and read its fields at each call, so the
    // script must outlive the models and stay at its address. `declaredLength` is the exception:
    // it is read here, once, and has to be set before this call.
    CanaryModels models(const fs::path& vocabulary) {
        CanaryModels m;
        m.preprocessor = std::make_shared<ScriptedModel>([this](const coreml::MLFeatureProvider&) {
            std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> out;
            if (processed)
                out.emplace_back("processed", MLMultiArray::make({1, 1, 188}, MLMultiArrayDataType::float32));
            if (processedLength) out.emplace_back("processed_length", ints({188}));
            return outputs(out);
        });
        m.encoder = std::make_shared<ScriptedModel>([this](const coreml::MLFeatureProvider&) {
            std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> out;
            if (encoderOutput) {
                auto encoded = MLMultiArray::make(encoderShape, MLMultiArrayDataType::float32);
                // Element (0, h, t) = h * 1000 + t, where the shape holds it.
                if (encoderShape.size() == 3) {
                    // Gives each element a value that names its place, so a swap of axes shows up.
                    // The largest, 1023187, is still exact in float32.
                    for (std::int64_t h = 0; h < encoderShape[1]; ++h)
                        for (std::int64_t t = 0; t < encoderShape[2]; ++t)
                            encoded->setValue({0, h, t}, static_cast<double>(h * 1000 + t));
                }
                out.emplace_back("encoder", encoded);
            }
            if (encoderLength) out.emplace_back("encoder_length", ints({static_cast<float>(*encoderLength)}));
            return outputs(out);
        });
        coreml::MLModelDescription description;
        // With no declared input the description stays empty, and the manager falls back to 128
        // positions.
        if (declaredLength) {
            coreml::MLFeatureDescription input;
            input.name = "input_ids";
            input.type = coreml::MLFeatureType::multiArray;
            input.multiArrayConstraint = coreml::MLMultiArrayConstraint{};
            input.multiArrayConstraint->shape = {1, *declaredLength};
            input.multiArrayConstraint->dataType = MLMultiArrayDataType::int32;
            description.inputs.push_back(input);
        }
        m.decoder = std::make_shared<ScriptedModel>(description, [this](const coreml::MLFeatureProvider& in) {
            // Sized from the input it was given, so the hidden states fit whichever length the
            // manager chose, unless a test forces a shape.
            const std::int64_t length = in.multiArrayValue("input_ids")->shape()[1];
            const auto shape = decoderShape.empty() ? std::vector<std::int64_t>{1, length, 1024} : decoderShape;
            auto states = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
            if (shape.size() == 3) {
                for (std::int64_t p = 0; p < shape[1]; ++p) states->setValue({0, p, 0}, static_cast<double>(p));
            }
            return outputs({{"decoder", states}});
        });
        m.projection = std::make_shared<ScriptedModel>([this](const coreml::MLFeatureProvider&) {
            if (!logits) return outputs({});
            auto scores = MLMultiArray::make({1, 16384}, MLMultiArrayDataType::float32);
            // One count for the life of the script, raised on each projection call that gives
            // logits. Past the last token the highest score goes to id 3, which ends decoding; a
            // second transcription with the same script would carry on from there.
            const std::size_t step = projectionCalls++;
            scores->setValue(step < tokens.size() ? tokens[step] : 3, 1.0);
            return outputs({{"logits", scores}});
        });
        m.tokenizer = std::make_shared<const Tokenizer>(vocabulary);
        return m;
    }
    std::size_t projectionCalls = 0;
};

class CanaryManagerScriptTest : public ::testing::Test {
protected:
    void SetUp() override { vocabulary = directory.write("vocab.json", R"({"5": "\u2581five", "6": "\u2581six"})"); }
    static std::vector<std::shared_ptr<coreml::MLDictionaryFeatureProvider>> calls(
        const std::shared_ptr<coreml::MLModel>& model) {
        return std::static_pointer_cast<ScriptedModel>(model)->calls();
    }
    TemporaryDirectory directory{"canary-script"};
    fs::path vocabulary;
};

TEST_F(CanaryManagerScriptTest, MissingOrMisshapenOutputsFailWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(Script&)> change;
        std::string message;
    };
    const std::string pre = "ASR processing failed: Canary preprocessor produced no `processed`";
    const std::string enc = "ASR processing failed: Canary encoder produced no `encoder`";
    const std::string dec = "ASR processing failed: Canary decoder produced no `decoder`";
    // Two shapes fail by one: 187 encoder frames where 188 are needed, and 127 decoder positions
    // where the sequence has 128. The rank-2 shapes hold enough elements but lack the leading
    // batch axis.
    const std::vector<Case> cases{
        {"no processed", [](Script& s) { s.processed = false; }, pre},
        {"no processed_length", [](Script& s) { s.processedLength = false; }, pre},
        {"no encoder", [](Script& s) { s.encoderOutput = false; }, enc},
        {"encoder too short",
         [](Script& s) {
             s.encoderShape = {1, 1024, 187};
         },
         enc},
        {"encoder of rank 2",
         [](Script& s) {
             s.encoderShape = {1024, 188};
         },
         enc},
        {"decoder of rank 2",
         [](Script& s) {
             s.decoderShape = {128, 1024};
         },
         dec},
        {"decoder too short",
         [](Script& s) {
             s.decoderShape = {1, 127, 1024};
         },
         dec},
        {"no logits", [](Script& s) { s.logits = false; },
         "ASR processing failed: Canary projection produced no `logits`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.change(script);
        CanaryManager canary(script.models(vocabulary));
        try {
            canary.transcribe(std::vector<float>(100, 0.1f));
            ADD_FAILURE() << "transcribed";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
}

TEST_F(CanaryManagerScriptTest, TheEncoderFramesAndTheMaskReachTheDecoder) {
    struct Case {
        std::optional<std::int64_t> frames;
        int valid;
    };
    // The encoder's frame count is held between 1 and 188: 0 becomes 1, 500 becomes 188, and a
    // missing count means that all 188 are valid.
    for (const Case& c : {Case{0, 1}, Case{500, 188}, Case{7, 7}, Case{std::nullopt, 188}}) {
        SCOPED_TRACE(c.frames.value_or(-1));
        Script script;
        script.encoderLength = c.frames;
        const CanaryModels models = script.models(vocabulary);
        CanaryManager canary(models);
        EXPECT_EQ(canary.transcribe(std::vector<float>(300, 0.1f)), "");
        const auto decoderCalls = calls(models.decoder);
        ASSERT_EQ(decoderCalls.size(), 1u);
        const auto mask = decoderCalls[0]->multiArrayValue("encoder_mask")->toFloats();
        ASSERT_EQ(mask.size(), 188u);
        for (int t = 0; t < 188; ++t) EXPECT_EQ(mask[static_cast<std::size_t>(t)], t < c.valid ? 1.0f : 0.0f) << t;
        const auto embeddings = decoderCalls[0]->multiArrayValue("encoder_embeddings");
        EXPECT_EQ(embeddings->shape(), (std::vector<std::int64_t>{1, 188, 1024}));
        // The encoder gives (batch, channel, frame) and the decoder takes (batch, frame, channel):
        // frame 5 of channel 7 was set to 7 * 1000 + 5.
        EXPECT_EQ(embeddings->value({0, 5, 7}), 7005.0);
        const auto preprocessorCalls = calls(models.preprocessor);
        // The signal is filled up to the full window, while the length still tells the 300 real
        // samples.
        EXPECT_EQ(preprocessorCalls[0]->multiArrayValue("audio_length")->value(0), 300.0);
        EXPECT_EQ(preprocessorCalls[0]->multiArrayValue("audio_signal")->shape(),
                  (std::vector<std::int64_t>{1, 240000}));
    }
}

TEST_F(CanaryManagerScriptTest, GreedyDecodingFromThePromptUntilTheEnd) {
    Script script;
    script.tokens = {5, 6, 5};
    const CanaryModels models = script.models(vocabulary);
    CanaryManager canary(models, {16053, 7});
    EXPECT_EQ(canary.transcribe(std::vector<float>(10, 0.0f)), "five six five");
    const auto decoderCalls = calls(models.decoder);
    ASSERT_EQ(decoderCalls.size(), 4u);
    // Undeclared: 128 positions; the prompt, then each token as it was decoded.
    const auto ids = decoderCalls[0]->multiArrayValue("input_ids");
    EXPECT_EQ(ids->shape(), (std::vector<std::int64_t>{1, 128}));
    const auto filled = ids->toInt32s();
    EXPECT_EQ(std::vector<std::int32_t>(filled.begin(), filled.begin() + 6),
              (std::vector<std::int32_t>{16053, 7, 5, 6, 5, 0}));
    const auto mask = decoderCalls[0]->multiArrayValue("decoder_mask")->toFloats();
    EXPECT_EQ(std::vector<float>(mask.begin(), mask.begin() + 6), (std::vector<float>{1, 1, 1, 1, 1, 0}));
    // Each step reads the hidden state of the last filled position.
    const auto projectionCalls = calls(models.projection);
    ASSERT_EQ(projectionCalls.size(), 4u);
    EXPECT_EQ(projectionCalls[0]->multiArrayValue("hidden")->shape(), (std::vector<std::int64_t>{1, 1024}));
}

TEST_F(CanaryManagerScriptTest, APromptThatFillsTheSequenceRunsNoDecoder) {
    struct Case {
        const char* name;
        std::optional<int> declared;
        std::size_t promptLength;
    };
    // No free position means nothing can be decoded, and an empty prompt has no last position
    // whose hidden state could be read. Both give empty text without an error.
    for (const Case& c : {Case{"L of 64", 64, 64}, Case{"longer than L", 64, 70},
                          Case{"128 undeclared", std::nullopt, 128}, Case{"empty", std::nullopt, 0}}) {
        SCOPED_TRACE(c.name);
        Script script;
        script.declaredLength = c.declared;
        script.tokens = {5};
        const CanaryModels models = script.models(vocabulary);
        CanaryManager canary(models, std::vector<std::int32_t>(c.promptLength, 7));
        EXPECT_EQ(canary.transcribe(std::vector<float>(10, 0.0f)), "");
        EXPECT_TRUE(calls(models.decoder).empty());
        EXPECT_EQ(calls(models.encoder).size(), 1u);
    }
    // One position short of L: one token, then the sequence is full.
    Script script;
    script.declaredLength = 64;
    script.tokens = {5, 6};
    const CanaryModels models = script.models(vocabulary);
    // 63 ids leave one position. The 5 takes it, and the 6 is not asked for, since one decoder
    // call is all that the 64 positions allow.
    CanaryManager canary(models, std::vector<std::int32_t>(63, 7));
    EXPECT_EQ(canary.transcribe(std::vector<float>(10, 0.0f)), "five");
    EXPECT_EQ(calls(models.decoder).size(), 1u);
}

}  // namespace
}  // namespace ostrelline
