// The English Nemotron chunk pipeline on scripted models: greedy decoding
// per encoder frame, the carried decoder state and mel cache, token timings,
// the callback, outputs read through their strides, and chunks that fail
// leaving everything as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/Foundation/ASRError.hpp"
#include "Ostrelline/Streaming/NemotronMelExtractor.hpp"
#include "Ostrelline/Streaming/StreamingNemotronAsrManager.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedModelBase.hpp"
#include "tests/support/TemporaryDirectory.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureProvider;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testing::monoBuffer;
using velmora::testsupport::ScriptedModel;
using velmora::testsupport::TemporaryDirectory;

// The blank follows the 8 vocabulary entries 0 to 7, so a row of logits has 9 values.
constexpr int kBlank = 8;

// A geometry small enough to trace by hand. The sizes have to agree with the scripted models
// below: encoderDim with the 3 channels of "encoded", decoderHidden with the 4 values of
// "decoder_out".
NemotronStreamingConfig smallConfig() {
    NemotronStreamingConfig config;
    // 16 mel frames of 160 samples make a chunk of 2560 samples, which is 160 ms at 16 kHz.
    config.chunkMelFrames = 16;
    config.chunkMs = 160;
    // The 16 frames of the chunk plus 9 frames carried over from the chunk before.
    config.totalMelFrames = 25;
    config.vocabSize = 8;
    config.blankIdx = kBlank;
    config.encoderDim = 3;
    config.decoderHidden = 4;
    config.cacheChannelShape = {1, 2, 3, 4};
    config.cacheTimeShape = {1, 2, 4, 2};
    return config;
}

// Writes to a new array and leaves the input alone, so the inputs recorded by a scripted model
// still show what it was given. Adding a fixed amount on each call turns a state into a counter of
// the steps that were kept.
std::shared_ptr<MLMultiArray> plusOne(const MLMultiArray& input, float amount = 1.0f) {
    auto out = MLMultiArray::make(input.shape(), input.dataType());
    for (std::int64_t i = 0; i < input.count(); ++i) out->setValue(i, input.value(i) + amount);
    return out;
}

/// Encoder: "encoded" [1, 3, T] with the script's tokens (of the cache length
/// it was given) in channel 0; caches plus 1. `omit` leaves outputs out.
std::shared_ptr<ScriptedModel> scriptedEncoder(std::function<std::vector<int>(int cacheLength)> tokens,
                                               std::set<std::string> omit = {}) {
    return std::make_shared<ScriptedModel>([tokens = std::move(tokens), omit](const MLFeatureProvider& in) {
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        const auto length = in.multiArrayValue("cache_len");
        // The cache length starts at 1 and grows by 1 with each chunk kept, so a script sees 1 for
        // the first chunk and 2 for the second. That is how the tests choose tokens per chunk.
        const auto frames = tokens(length->intValue(0));
        // An empty script gives a time axis of length 0, which one test uses for an encoder that
        // returns no frames.
        auto encoded = MLMultiArray::make({1, 3, static_cast<std::int64_t>(frames.size())}, MLMultiArrayDataType::float32);
        for (std::size_t t = 0; t < frames.size(); ++t) encoded->setValue({0, 0, static_cast<std::int64_t>(t)}, frames[t]);
        const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> outputs{
            {"encoded", encoded},
            {"cache_channel_out", plusOne(*in.multiArrayValue("cache_channel"))},
            {"cache_time_out", plusOne(*in.multiArrayValue("cache_time"))},
            {"cache_len_out", plusOne(*length)}};
        for (const auto& [name, value] : outputs)
            if (!omit.count(name)) out->set(name, value);
        return out;
    });
}

/// Prediction network: "decoder_out" [1, 4, 1] holds the fed token;
/// h_out = h_in + 1, c_out = c_in + token.
std::shared_ptr<ScriptedModel> scriptedDecoder(std::set<std::string> omit = {}) {
    return std::make_shared<ScriptedModel>([omit](const MLFeatureProvider& in) {
        const float token = static_cast<float>(in.multiArrayValue("token")->value(std::int64_t{0}));
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        auto decoderOut = MLMultiArray::make({1, 4, 1}, MLMultiArrayDataType::float32);
        decoderOut->setValue(0, token);
        // The two states record different things: h counts the accepted steps, c sums the tokens
        // fed in them. After one accepted step that was fed the blank, h is 1 and c is 8.
        const std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>>> outputs{
            {"decoder_out", decoderOut},
            {"h_out", plusOne(*in.multiArrayValue("h_in"))},
            {"c_out", plusOne(*in.multiArrayValue("c_in"), token)}};
        for (const auto& [name, value] : outputs)
            if (!omit.count(name)) out->set(name, value);
        return out;
    });
}

/// The token a joint answers: what the encoder offers unless it was just fed.
int greedyChoice(int offered, int fed) { return offered == fed ? kBlank : offered; }

// The peak is 2 and the rest are -1, so the largest value is unique in full and in half precision.
std::shared_ptr<MLMultiArray> logitsPeakingAt(int token, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto logits = MLMultiArray::make({1, 1, 1, kBlank + 1}, type);
    for (int k = 0; k <= kBlank; ++k) logits->setValue(k, k == token ? 2.0 : -1.0);
    return logits;
}

using Choice = std::function<int(int offered, int fed)>;

/// Joint: logits peaking at `choice` of the encoder's and decoder's element 0.
std::shared_ptr<ScriptedModel> scriptedJoint(Choice choice = greedyChoice) {
    // Encoder and decoder each put their token in element 0, so the joint can compare what is
    // offered with what was fed. With the default choice a frame gives its token once and then the
    // blank, and a token equal to the last one emitted is not emitted again.
    return std::make_shared<ScriptedModel>([choice = std::move(choice)](const MLFeatureProvider& in) {
        const int offered = static_cast<int>(in.multiArrayValue("encoder")->value({0, 0, 0}));
        const int fed = static_cast<int>(in.multiArrayValue("decoder")->value({0, 0, 0}));
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        out->set("logits", logitsPeakingAt(choice(offered, fed)));
        return out;
    });
}

// One model that takes the inputs of both networks and answers with logits and new states. It has
// a private scripted decoder, so the call list of the fixture's own decoder stays empty unless the
// engine really calls that one.
std::shared_ptr<ScriptedModel> scriptedFused() {
    const auto decoder = scriptedDecoder();
    return std::make_shared<ScriptedModel>([decoder](const MLFeatureProvider& in) {
        const int fed = static_cast<int>(in.multiArrayValue("token")->value(std::int64_t{0}));
        const int offered = static_cast<int>(in.multiArrayValue("encoder")->value({0, 0, 0}));
        const auto state = decoder->prediction(in);
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        out->set("logits", logitsPeakingAt(greedyChoice(offered, fed)));
        out->set("h_out", state->multiArrayValue("h_out"));
        out->set("c_out", state->multiArrayValue("c_out"));
        return out;
    });
}

// Holds an engine together with the scripted models it was given, so that tests can inspect the
// recorded calls afterwards. A test that wants another joint or decoder must assign it before
// calling install, which hands over the current ones.
class StreamingNemotronChunkTest : public ::testing::Test {
protected:
    StreamingNemotronChunkTest() {
        // Ids 1 to 5 have words, each with the word-start marker. The literal is split before
        // "four" and "five" because a hex escape takes in every hex digit that follows, and the f
        // would become part of \x81.
        directory.write("tokenizer.json", "{\"1\": \"\xE2\x96\x81one\", \"2\": \"\xE2\x96\x81two\", \"3\": \"\xE2\x96\x81three\", "
                                          "\"4\": \"\xE2\x96\x81" "four\", \"5\": \"\xE2\x96\x81" "five\"}");
        tokenizer = std::make_shared<const Tokenizer>(directory.path() / "tokenizer.json");
    }

    void install(std::shared_ptr<ScriptedModel> encoderModel, const NemotronStreamingConfig& config = smallConfig(),
                 std::shared_ptr<ScriptedModel> fused = nullptr, bool withTokenizer = true) {
        encoder = std::move(encoderModel);
        // A null `fused` selects the separate decoder and joint; a null tokenizer leaves the
        // engine without a vocabulary.
        engine.installModels({encoder, decoder, joint, fused, withTokenizer ? tokenizer : nullptr}, config);
        engine.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }
    /// `chunks` chunks of silence (the scripted encoder ignores the audio).
    void feed(int chunks, const NemotronStreamingConfig& config = smallConfig()) {
        // A whole multiple of the chunk size (2560 samples for smallConfig), so nothing is left in
        // the buffer once the chunks have succeeded.
        engine.process(monoBuffer(std::vector<float>(static_cast<std::size_t>(config.chunkSamples() * chunks), 0.0f)));
    }
    // Reads the ids from the timings, so it shows the tokens the engine has kept, without those of
    // a failed chunk.
    std::vector<std::int64_t> ids() const {
        std::vector<std::int64_t> out;
        for (const auto& timing : engine.getTokenTimings()) out.push_back(timing.tokenId);
        return out;
    }

    TemporaryDirectory directory{"nemotron-chunks"};
    std::shared_ptr<const Tokenizer> tokenizer;
    std::shared_ptr<ScriptedModel> encoder;
    std::shared_ptr<ScriptedModel> decoder = scriptedDecoder();
    std::shared_ptr<ScriptedModel> joint = scriptedJoint();
    StreamingNemotronAsrManager engine;
    std::vector<std::string> partials;
};

TEST_F(StreamingNemotronChunkTest, ABlankLeavesTheDecoderStateAsItWas) {
    // Four steps in all: frame 0 gives the blank, frame 1 gives 3 and then the blank, and the
    // single frame of the second chunk gives the blank.
    install(scriptedEncoder([](int length) { return length == 1 ? std::vector<int>{kBlank, 3} : std::vector<int>{kBlank}; }));
    feed(2);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{3}));
    const auto calls = decoder->calls();
    ASSERT_EQ(calls.size(), 4u);
    // Frame 0 answers the blank: frame 1 starts from the same state.
    for (const int call : {0, 1}) {
        EXPECT_EQ(calls[call]->multiArrayValue("token")->intValue(0), kBlank);
        EXPECT_EQ(calls[call]->multiArrayValue("h_in")->floatValue(0), 0.0f);
        EXPECT_EQ(calls[call]->multiArrayValue("token_length")->intValue(0), 1);
    }
    // After 3 the state is that of the step that emitted it (fed the blank), also in the next chunk.
    for (const int call : {2, 3}) {
        EXPECT_EQ(calls[call]->multiArrayValue("token")->intValue(0), 3);
        // Index 7 is the last of the 2 × 1 × 4 state values, so the whole state was carried and
        // not just its first layer.
        EXPECT_EQ(calls[call]->multiArrayValue("h_in")->floatValue(7), 1.0f);
        EXPECT_EQ(calls[call]->multiArrayValue("c_in")->floatValue(7), static_cast<float>(kBlank));
    }
    EXPECT_EQ(calls[0]->multiArrayValue("h_in")->shape(), (std::vector<std::int64_t>{2, 1, 4}));
}

TEST_F(StreamingNemotronChunkTest, AFrameEmitsAtMostTenSymbols) {
    // This joint does not answer the blank at all, so nothing but the engine's own limit can end a
    // frame.
    joint = scriptedJoint([](int, int) { return 5; });
    install(scriptedEncoder([](int) { return std::vector<int>{1, 2}; }));
    feed(1);
    // Two frames with ten symbols each. Reaching the limit moves decoding on to the next frame; it
    // is not an error.
    EXPECT_EQ(ids(), std::vector<std::int64_t>(20, 5));
    EXPECT_EQ(joint->calls().size(), 20u);
    const auto timings = engine.getTokenTimings();
    EXPECT_DOUBLE_EQ(timings[9].startTime, 0.0);
    // Index 10 is the first symbol of frame 1, one frame of 80 ms later, so the limit holds per
    // frame and not per chunk.
    EXPECT_DOUBLE_EQ(timings[10].startTime, 0.08);
}

TEST_F(StreamingNemotronChunkTest, TokensAreTimedFromTheStreamsEncoderFrames) {
    install(scriptedEncoder([](int length) {
        std::vector<int> frames(28, kBlank);
        // Token 4 stands in frame 3 of the first chunk, token 5 in frame 0 of the second.
        frames[length == 1 ? 3 : 0] = length == 1 ? 4 : 5;
        return frames;
    }));
    feed(2);
    const auto timings = engine.getTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    // The end is the start plus one frame of 0.08 s; the two tolerant checks below give the plain
    // values 0.24 and 0.32.
    EXPECT_EQ(timings[0], (TokenTiming{"\xE2\x96\x81" "four", 4, 3 * 0.08, 3 * 0.08 + 0.08, 1.0f}));
    EXPECT_NEAR(timings[0].startTime, 0.24, 1e-12);
    EXPECT_NEAR(timings[0].endTime, 0.32, 1e-12);
    // The second chunk starts at stream frame 28, the number of frames the encoder returned for
    // the first, so its frame 0 is at 28 × 0.08 = 2.24 s.
    EXPECT_DOUBLE_EQ(timings[1].startTime, 28 * 0.08);
    EXPECT_NEAR(timings[1].startTime, 2.24, 1e-12);
    // The base already points at the next chunk: 2 × 28 frames.
    EXPECT_EQ(engine.absoluteFrameBase(), 56);
}

TEST_F(StreamingNemotronChunkTest, TheCallbackGetsTheWholeTranscriptOncePerChunkThatEmits) {
    install(scriptedEncoder([](int length) {
        // The second chunk has cache length 2 and gives blanks, so three chunks lead to two
        // callbacks. The two tokens of the first chunk arrive together in one call.
        if (length == 1) return std::vector<int>{1, 2};
        if (length == 3) return std::vector<int>{3, kBlank};
        return std::vector<int>{kBlank, kBlank};
    }));
    feed(3);
    EXPECT_EQ(partials, (std::vector<std::string>{"one two", "one two three"}));
}

TEST_F(StreamingNemotronChunkTest, WithoutAVocabularyTokensAreStillTimedButNotReported) {
    install(scriptedEncoder([](int) { return std::vector<int>{2, kBlank}; }), smallConfig(), nullptr, false);
    feed(1);
    ASSERT_EQ(engine.getTokenTimings().size(), 1u);
    // The timing keeps the id and leaves the text empty, since there is nothing to look the id up
    // in.
    EXPECT_EQ(engine.getTokenTimings()[0].token, "");
    EXPECT_EQ(engine.getTokenTimings()[0].tokenId, 2);
    EXPECT_TRUE(partials.empty());
    EXPECT_EQ(engine.getPartialTranscript(), "");
    // Partial results stay quietly empty without a vocabulary, but finish refuses to return a
    // transcript.
    EXPECT_THROW(engine.finish(), ASRError);
}

TEST_F(StreamingNemotronChunkTest, ACacheTheEncoderDoesNotReturnStaysAsItWas) {
    // Just the length is left out; the channel and time caches are returned and must still be
    // taken over, which the checks for 1.0 below confirm. Each cache is thus carried on its own.
    install(scriptedEncoder([](int) { return std::vector<int>{1, kBlank}; }, {"cache_len_out"}));
    feed(2);
    EXPECT_EQ(engine.cacheLength(), 1);
    const auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]->multiArrayValue("cache_len")->intValue(0), 1);
    EXPECT_EQ(calls[1]->multiArrayValue("cache_channel")->floatValue(0), 1.0f);
    EXPECT_EQ(calls[1]->multiArrayValue("cache_time")->floatValue(0), 1.0f);
    // The length covers the full input of 25 mel frames, including the 9 carried ones, even for
    // the first chunk.
    EXPECT_EQ(calls[0]->multiArrayValue("mel_length")->intValue(0), 25);
    // Both chunks offer token 1, but the second is fed 1 from the first and so answers the blank.
    // One id shows that the last token survives the chunk boundary.
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1}));
}

TEST_F(StreamingNemotronChunkTest, AnEncoderOutputWithoutFramesStillCountsTheChunk) {
    install(scriptedEncoder([](int) { return std::vector<int>{}; }));
    feed(2);
    EXPECT_EQ(engine.processedChunks(), 2);
    // The frame base grows by the frames returned, here 0, while the chunk counter and the caches
    // advance all the same: the cache length goes from 1 to 3 in two chunks.
    EXPECT_EQ(engine.absoluteFrameBase(), 0);
    EXPECT_TRUE(decoder->calls().empty());
    EXPECT_EQ(engine.cacheLength(), 3);
}

TEST_F(StreamingNemotronChunkTest, TheFusedModelReplacesThePredictionAndJointNetworks) {
    const auto fused = scriptedFused();
    install(scriptedEncoder([](int length) { return std::vector<int>{length, kBlank}; }), smallConfig(), fused);
    feed(2);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
    // Three calls per chunk: frame 0 emits and then answers the blank, and frame 1 answers the
    // blank.
    EXPECT_EQ(fused->calls().size(), 6u);
    EXPECT_TRUE(decoder->calls().empty());
    EXPECT_TRUE(joint->calls().empty());
    EXPECT_EQ(fused->calls()[1]->multiArrayValue("token")->intValue(0), 1);
    // The model gets one time step of the encoder output per call, not the whole chunk.
    EXPECT_EQ(fused->calls()[1]->multiArrayValue("encoder")->shape(), (std::vector<std::int64_t>{1, 3, 1}));
}

TEST_F(StreamingNemotronChunkTest, TheNextEncoderInputStartsWithTheLastMelFramesOfTheChunk) {
    // Uses the default geometry and not the small one: 224 mel frames per chunk, with 9 carried
    // frames in front, make the 233 of the input.
    const NemotronStreamingConfig config;
    // No frames to decode, because this test looks at the encoder's input alone.
    install(scriptedEncoder([](int) { return std::vector<int>{}; }), config);
    // 35840 samples are 224 × 160, exactly one chunk. The two sines differ in pitch and level, so
    // mel frames taken from the wrong chunk would not match.
    std::vector<float> first(35840), second(35840);
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        second[i] = 0.1f * static_cast<float>(std::sin(0.11 * static_cast<double>(i)));
    }
    engine.process(monoBuffer(first));
    engine.process(monoBuffer(second));
    const auto reference = NemotronMelExtractor::make(128);
    const auto firstMel = reference.melSpectrogram(first);
    const auto secondMel = reference.melSpectrogram(second);
    const auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 2u);
    const auto input0 = calls[0]->multiArrayValue("mel");
    const auto input1 = calls[1]->multiArrayValue("mel");
    ASSERT_EQ(input0->shape(), (std::vector<std::int64_t>{1, 128, 233}));
    // Counts the mismatches and checks once at the end; one expectation per value would mean
    // almost 60,000 of them.
    int wrong = 0;
    for (std::int64_t m = 0; m < 128; ++m) {
        for (std::int64_t j = 0; j < 9; ++j) {
            // Before the first chunk there is nothing to carry, so the leading 9 frames are zero.
            wrong += input0->value({0, m, j}) != 0.0;
            // The extractor gives 225 frames, and the carried ones are 216 to 224. The last of
            // them is the frame that did not fit into the first input, so it reaches the encoder
            // here for the first time.
            wrong += input1->value({0, m, j}) != firstMel->value({0, m, 216 + j});
        }
        // Frames 0 to 223 of the chunk follow; its frame 224 does not fit.
        for (std::int64_t t = 0; t < 224; ++t) {
            wrong += input0->value({0, m, 9 + t}) != firstMel->value({0, m, t});
            wrong += input1->value({0, m, 9 + t}) != secondMel->value({0, m, t});
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(StreamingNemotronChunkTest, OutputsAreReadThroughTheirStridesAndHalfPrecision) {
    // "encoded" time-major in memory, fp16; "decoder_out" with two positions; fp16 logits.
    auto encoderModel = std::make_shared<ScriptedModel>([](const MLFeatureProvider& in) {
        auto storage = std::make_shared<std::vector<std::uint16_t>>(6, platform::dsp::floatToHalf(0.0f));
        (*storage)[0] = platform::dsp::floatToHalf(static_cast<float>(kBlank));  // frame 0, channel 0
        (*storage)[3] = platform::dsp::floatToHalf(4.0f);                        // frame 1, channel 0
        // With strides {6, 1, 3} frame 1 of channel 0 lies at offset 3. Read as if packed it would
        // be taken from offset 1, which holds 0, and the 4 would be lost. The deleter frees
        // nothing itself; it captures `storage` so that the memory lives as long as the array.
        auto encoded = MLMultiArray::make(storage->data(), {1, 3, 2}, MLMultiArrayDataType::float16, {6, 1, 3},
                                          [storage](void*) {});
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        out->set("encoded", encoded);
        out->set("cache_len_out", plusOne(*in.multiArrayValue("cache_len")));
        return out;
    });
    decoder = std::make_shared<ScriptedModel>([](const MLFeatureProvider& in) {
        const double token = in.multiArrayValue("token")->value(std::int64_t{0});
        auto decoderOut = MLMultiArray::make({1, 4, 2}, MLMultiArrayDataType::float16);
        decoderOut->setValue({0, 0, 0}, token);
        // A marker in the second position: the joint is to get position 0, and a 99 in its input
        // would show that the positions were mixed.
        decoderOut->setValue({0, 0, 1}, 99.0);
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        out->set("decoder_out", decoderOut);
        out->set("h_out", plusOne(*in.multiArrayValue("h_in")));
        out->set("c_out", plusOne(*in.multiArrayValue("c_in")));
        return out;
    });
    joint = std::make_shared<ScriptedModel>([](const MLFeatureProvider& in) {
        const int offered = static_cast<int>(in.multiArrayValue("encoder")->value({0, 0, 0}));
        const int fed = static_cast<int>(in.multiArrayValue("decoder")->value({0, 0, 0}));
        auto out = std::make_shared<MLDictionaryFeatureProvider>();
        // Half-precision logits, so the search for the largest value must convert them and not
        // read the memory as float32.
        out->set("logits", logitsPeakingAt(greedyChoice(offered, fed), MLMultiArrayDataType::float16));
        return out;
    });
    install(encoderModel);
    feed(1);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{4}));
    // Call 0 is frame 0, which answers the blank; call 1 is frame 1, whose channels must arrive as
    // 4, 0, 0.
    EXPECT_EQ(joint->calls()[1]->multiArrayValue("encoder")->toFloats(), (std::vector<float>{4, 0, 0}));
    // Call 2 comes after the 4 was emitted and fed back: four values, all from position 0.
    EXPECT_EQ(joint->calls()[2]->multiArrayValue("decoder")->toFloats(), (std::vector<float>{4, 0, 0, 0}));
}

TEST_F(StreamingNemotronChunkTest, AFailedChunkChangesNothingAndItsRetryDecodesItOnce) {
    int jointCalls = 0;
    joint = scriptedJoint([&jointCalls](int offered, int fed) {
        // The sixth call is the second frame of the second chunk.
        if (++jointCalls == 6) throw std::runtime_error("joint broke");
        return greedyChoice(offered, fed);
    });
    install(scriptedEncoder([](int length) { return length == 1 ? std::vector<int>{1, kBlank} : std::vector<int>{2, 3}; }));
    EXPECT_THROW(feed(2), std::runtime_error);
    // Token 2 had been decoded before the failure and is gone again, and the callback was not told
    // of it.
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(partials, (std::vector<std::string>{"one"}));
    EXPECT_EQ(engine.processedChunks(), 1);
    EXPECT_EQ(engine.absoluteFrameBase(), 2);
    EXPECT_EQ(engine.cacheLength(), 2);
    // The failed chunk's audio is still buffered, which is what makes a retry possible without
    // feeding it again.
    EXPECT_EQ(engine.bufferedSampleCount(), 2560u);

    // Needs no new audio: it takes the kept chunk again from its beginning.
    engine.processBufferedAudio();
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(partials.back(), "one two three");
    EXPECT_EQ(engine.processedChunks(), 2);
    EXPECT_EQ(engine.cacheLength(), 3);
    const auto calls = encoder->calls();
    ASSERT_EQ(calls.size(), 3u);
    // The retry saw the caches and mel cache of the failed attempt.
    EXPECT_EQ(calls[2]->multiArrayValue("cache_len")->intValue(0), 2);
    EXPECT_EQ(calls[2]->multiArrayValue("mel")->toFloats(), calls[1]->multiArrayValue("mel")->toFloats());
    // The last step of the retry is fed the 3 just emitted and answers the blank.
    EXPECT_EQ(decoder->calls().back()->multiArrayValue("token")->intValue(0), 3);
    // Steps 0 to 2 belong to the first chunk and 3 to 5 to the failed attempt, so step 6 opens the
    // retry. It is fed 1, the last token that was kept, and not the dropped 2.
    EXPECT_EQ(decoder->calls()[6]->multiArrayValue("token")->intValue(0), 1);
}

// Each case removes one output that the engine needs, and the error must name the stage that
// failed. The chunk must then leave no trace, as with an exception thrown by a model.
TEST_F(StreamingNemotronChunkTest, MissingOutputsFailTheChunkWithTheirMessages) {
    struct Case {
        std::set<std::string> encoderOmits;
        std::set<std::string> decoderOmits;
        bool emptyLogits = false;
        bool fused = false;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"encoded"}, {}, false, false, "Encoder failed to produce output"},
        {{}, {"h_out"}, false, false, "Decoder failed"},
        {{}, {"decoder_out"}, false, false, "Decoder failed"},
        {{}, {}, true, false, "Joint failed"},
        {{}, {"c_out"}, false, true, "Fused decoder_joint failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh engine per case, so the state checked at the end cannot come from the case
        // before.
        StreamingNemotronAsrManager subject;
        auto emptyJoint = std::make_shared<ScriptedModel>([](const MLFeatureProvider&) {
            auto out = std::make_shared<MLDictionaryFeatureProvider>();
            // The output is there but has no values, so there is no largest logit to choose:
            // presence alone is not enough.
            out->set("logits", MLMultiArray::make({1, 1, 1, 0}, MLMultiArrayDataType::float32));
            return out;
        });
        auto partialDecoder = scriptedDecoder(c.decoderOmits);
        std::shared_ptr<ScriptedModel> fused;
        if (c.fused) {
            fused = std::make_shared<ScriptedModel>([partialDecoder](const MLFeatureProvider& in) {
                auto out = std::make_shared<MLDictionaryFeatureProvider>();
                const auto state = partialDecoder->prediction(in);
                out->set("logits", logitsPeakingAt(1));
                // Passes on h and leaves c out, so the fused model fails on an incomplete state
                // even though its logits are good.
                if (auto h = state->multiArrayValue("h_out")) out->set("h_out", h);
                return out;
            });
        }
        subject.installModels({scriptedEncoder([](int) { return std::vector<int>{1, 2}; }, c.encoderOmits),
                               c.fused ? scriptedDecoder() : partialDecoder, c.emptyLogits ? emptyJoint : scriptedJoint(),
                               fused, tokenizer},
                              smallConfig());
        try {
            subject.process(monoBuffer(std::vector<float>(2560, 0.0f)));
            // process returning normally is itself a failure; without this line the case would
            // pass with no message checked.
            ADD_FAILURE() << "decoded";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.description(), "ASR processing failed: " + c.message);
        }
        // Everything still stands at its starting value, and the 2560 samples of the chunk remain
        // buffered.
        EXPECT_EQ(subject.processedChunks(), 0);
        EXPECT_EQ(subject.bufferedSampleCount(), 2560u);
        EXPECT_EQ(subject.cacheLength(), 1);
        EXPECT_TRUE(subject.getTokenTimings().empty());
    }
}

TEST_F(StreamingNemotronChunkTest, AFailedFinishKeepsTheRestUnpadded) {
    int calls = 0;
    joint = scriptedJoint([&calls](int offered, int fed) {
        // Fails once, on the very first joint call, so the second finish can succeed with the same
        // models.
        if (++calls == 1) throw std::runtime_error("joint broke");
        return greedyChoice(offered, fed);
    });
    install(scriptedEncoder([](int) { return std::vector<int>{1, kBlank}; }));
    // Less than a chunk of 2560 samples, so it waits in the buffer until finish decodes it as the
    // last, padded chunk.
    engine.appendAudio(monoBuffer(std::vector<float>(1000, 0.0f)));
    EXPECT_THROW(engine.finish(), std::runtime_error);
    // 1000 and not 2560: padding that stayed in the buffer after the failure would count as audio
    // of the stream.
    EXPECT_EQ(engine.bufferedSampleCount(), 1000u);
    // The second call decodes the same rest and empties the buffer.
    EXPECT_EQ(engine.finish(), "one");
    EXPECT_EQ(engine.bufferedSampleCount(), 0u);
}

TEST_F(StreamingNemotronChunkTest, ResetLogsAStateItCannotMakeAndKeepsGoing) {
    install(scriptedEncoder([](int) { return std::vector<int>{1, kBlank}; }));
    feed(1);
    // A reload whose geometry cannot be allocated leaves reset without caches.
    NemotronStreamingConfig huge = smallConfig();
    // 2^62 elements are more than any allocation can hold, so making the caches is bound to throw.
    huge.cacheChannelShape = {1, 1, 1, std::int64_t{1} << 62};
    velmora::testsupport::LogCapture logs;
    EXPECT_ANY_THROW(engine.installModels({encoder, decoder, joint, nullptr, tokenizer}, huge));
    // Must not throw although the caches still cannot be made: the failure is logged, and the
    // timings and the chunk counter are cleared regardless.
    engine.reset();
    EXPECT_TRUE(logs.contains("Failed to reset states: "));
    EXPECT_TRUE(engine.getTokenTimings().empty());
    EXPECT_EQ(engine.processedChunks(), 0);
}

}  // namespace
}  // namespace ostrelline
