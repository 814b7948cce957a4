// Greedy TDT decoding through the model runtime, on prediction and joint
// networks written by the test with the real feature names and shapes.
//
// The prediction network embeds the token into 8 "slot" values (one-hot),
// projects them to the 640-wide `decoder` output and runs a two-layer LSTM
// with zero weights, so its state after n runs is known. The joint network
// reads a one-hot "event" from each 16-wide encoder frame and the slot of
// the last token; its linear weights make the winning token, its
// probability and the duration class known for every (event, last token).

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Ostrelline/ASR/TDT/TdtDecoderV3.hpp"
#include "platform/coreml/CoreML.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline {
namespace {

using testsupport::Var;
using testsupport::lit::boolean;
using testsupport::lit::i32;
using testsupport::lit::ints;

constexpr int kBlank = 8192;
constexpr int kLogits = kBlank + 1;
constexpr int kHidden = 16;   // encoder width of these tests
constexpr int kSlots = 8;     // last-token features the joint network sees
constexpr int kFeatures = kHidden + kSlots;
constexpr int kWidth = 640;

// Tokens, each with a slot of the prediction network's embedding.
constexpr int kA = 10, kB = 11, kC = 12, kPeriod = 7883, kD = 20, kE = 21, kF = 22, kCyr = 30;
const std::vector<int> kSlotTokens{kA, kB, kC, kPeriod, kD, kE, kF, kCyr};

int slotOf(int token) {
    for (std::size_t s = 0; s < kSlotTokens.size(); ++s) {
        if (kSlotTokens[s] == token) return static_cast<int>(s);
    }
    return -1;
}

// Encoder events (the one-hot position in a frame).
enum Event {
    silence = 0,       // blank, 1 frame
    longSilence = 1,   // blank, 3 frames
    tokenA = 2,        // A, 1 frame
    tokenB = 3,        // B, 1 frame
    tokenC = 4,        // C, 2 frames
    period = 5,        // ".", 1 frame
    tokenDLong = 6,    // D, 4 frames
    alternateEF = 7,   // E after anything but E, else F; 0 frames
    latinOrCyr = 8,    // A narrowly ahead of a Cyrillic token; 1 frame
};

/// The joint network's weights: logits = W [enc; slot(last)] + bias;
/// duration logits = Wd enc.
struct JointWeights {
    std::vector<double> weight = std::vector<double>(static_cast<std::size_t>(kLogits) * kFeatures, 0.0);
    std::vector<double> bias = std::vector<double>(kLogits, 0.0);
    std::vector<double> durationWeight = std::vector<double>(5 * kHidden, 0.0);

    double& w(int token, int feature) { return weight[static_cast<std::size_t>(token) * kFeatures + feature]; }
    void emit(Event e, int token, double logit) { w(token, e) += logit; }
    void duration(Event e, int durationClass) { durationWeight[static_cast<std::size_t>(durationClass) * kHidden + e] = 10; }
    void afterLast(int last, int token, double logit) { w(token, kHidden + slotOf(last)) += logit; }

    JointWeights() {
        bias[kBlank] = 5;
        // A token is never emitted right after itself.
        for (int token : kSlotTokens) afterLast(token, token, -20);
        duration(silence, 1);
        duration(longSilence, 3);
        emit(tokenA, kA, 10);
        duration(tokenA, 1);
        emit(tokenB, kB, 10);
        duration(tokenB, 1);
        emit(tokenC, kC, 10);
        duration(tokenC, 2);
        emit(period, kPeriod, 10);
        duration(period, 1);
        emit(tokenDLong, kD, 10);
        duration(tokenDLong, 4);
        emit(alternateEF, kE, 10);
        emit(alternateEF, kF, 8);
        afterLast(kE, kF, 20);
        emit(silence, kF, -30);  // keeps that boost from leaking into silence
        duration(alternateEF, 0);
        emit(latinOrCyr, kA, 10);
        emit(latinOrCyr, kCyr, 9);
        duration(latinOrCyr, 1);
    }

    /// The (token, probability) the network answers, computed here in double.
    std::pair<int, double> answer(Event e, std::optional<int> last) const {
        std::vector<double> logits(kLogits);
        double best = -1e300;
        int bestToken = 0;
        for (int t = 0; t < kLogits; ++t) {
            double v = bias[t] + weight[static_cast<std::size_t>(t) * kFeatures + e];
            if (last && slotOf(*last) >= 0) v += weight[static_cast<std::size_t>(t) * kFeatures + kHidden + slotOf(*last)];
            logits[t] = v;
            if (v > best) {
                best = v;
                bestToken = t;
            }
        }
        double sum = 0;
        for (double v : logits) sum += std::exp(v - best);
        return {bestToken, 1.0 / sum};
    }
};

/// c after n steps of c' = 0.5 c + 0.25 from 0; the LSTM's h is 0.5 tanh(c).
double lstmHidden(int steps) {
    double c = 0;
    for (int i = 0; i < steps; ++i) c = 0.5 * c + 0.25;
    return 0.5 * std::tanh(c);
}

class TdtDecoderModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new testsupport::TemporaryDirectory();
        decoderModel_ = coreml::MLModel::load(writePredictor(directory_->path() / "Decoder.mlmodelc"));
        jointModel_ = coreml::MLModel::load(writeJoint(directory_->path() / "JointDecisionv3.mlmodelc", false));
        jointTopKModel_ = coreml::MLModel::load(writeJoint(directory_->path() / "JointTopK.mlmodelc", true));
    }
    static void TearDownTestSuite() {
        decoderModel_.reset();
        jointModel_.reset();
        jointTopKModel_.reset();
        delete directory_;
    }

    static std::filesystem::path writePredictor(const std::filesystem::path& path) {
        testsupport::ModelBuilder m;
        auto& f = m.function();
        auto targets = f.input("targets", "int32", {1, 1});
        f.input("target_length", "int32", {1});
        auto hIn = f.input("h_in", "fp32", {2, 1, kWidth});
        auto cIn = f.input("c_in", "fp32", {2, 1, kWidth});

        std::vector<double> table(static_cast<std::size_t>(kLogits) * kSlots, 0.0);
        for (int token : kSlotTokens) table[static_cast<std::size_t>(token) * kSlots + slotOf(token)] = 1.0;
        auto embeddingTable = f.constant("fp32", {kLogits, kSlots}, table);
        auto embedded = f.op("gather", {{"x", embeddingTable}, {"indices", targets}, {"axis", i32(0)}}, "fp32",
                             {1, 1, kSlots});
        std::vector<double> identity(static_cast<std::size_t>(kWidth) * kSlots, 0.0);
        for (int s = 0; s < kSlots; ++s) identity[static_cast<std::size_t>(s) * kSlots + s] = 1.0;
        auto projection = f.op("linear", {{"x", embedded}, {"weight", f.constant("fp32", {kWidth, kSlots}, identity)}},
                               "fp32", {1, 1, kWidth});
        f.output(f.op("transpose", {{"x", projection}, {"perm", ints({0, 2, 1})}}, "fp32", {1, kWidth, 1},
                      "decoder"));

        // Two LSTM layers with zero weights: c' = 0.5 c + 0.5 tanh(bz), h = 0.5 tanh(c').
        const std::vector<double> zeros16(static_cast<std::size_t>(4 * kWidth) * kWidth, 0.0);
        auto recurrent = f.op("cast", {{"x", f.constant("fp16", {4 * kWidth, kWidth}, zeros16)}, {"dtype", testsupport::lit::str("fp32")}},
                              "fp32", {4 * kWidth, kWidth});
        std::vector<double> bias(4 * kWidth, 0.0);
        for (int j = 3 * kWidth; j < 4 * kWidth; ++j) bias[static_cast<std::size_t>(j)] = std::atanh(0.5);
        auto lstmBias = f.constant("fp32", {4 * kWidth}, bias);
        Var input = embedded;
        int inputWidth = kSlots;
        std::vector<Var> hiddens, cells;
        for (int layer = 0; layer < 2; ++layer) {
            auto slice = [&](const Var& state) {
                auto one = f.op("slice_by_index",
                                {{"x", state}, {"begin", ints({layer, 0, 0})}, {"end", ints({layer + 1, 1, kWidth})}},
                                "fp32", {1, 1, kWidth});
                return f.op("reshape", {{"x", one}, {"shape", ints({1, kWidth})}}, "fp32", {1, kWidth});
            };
            auto inputWeights = f.constant("fp32", {4 * kWidth, inputWidth},
                                           std::vector<double>(static_cast<std::size_t>(4 * kWidth) * inputWidth, 0.0));
            auto results = f.ops("lstm",
                                 {{"x", input},
                                  {"initial_h", slice(hIn)},
                                  {"initial_c", slice(cIn)},
                                  {"weight_ih", inputWeights},
                                  {"weight_hh", recurrent},
                                  {"bias", lstmBias},
                                  {"output_sequence", boolean(false)}},
                                 {Var{"lstm" + std::to_string(layer) + "_y", "fp32", {1, 1, kWidth}},
                                  Var{"lstm" + std::to_string(layer) + "_h", "fp32", {1, kWidth}},
                                  Var{"lstm" + std::to_string(layer) + "_c", "fp32", {1, kWidth}}});
            input = results[0];
            inputWidth = kWidth;
            hiddens.push_back(f.op("reshape", {{"x", results[1]}, {"shape", ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth}));
            cells.push_back(f.op("reshape", {{"x", results[2]}, {"shape", ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth}));
        }
        f.output(f.op("concat", {{"values", hiddens}, {"axis", i32(0)}}, "fp32", {2, 1, kWidth}, "h_out"));
        f.output(f.op("concat", {{"values", cells}, {"axis", i32(0)}}, "fp32", {2, 1, kWidth}, "c_out"));
        return m.write(path);
    }

    static std::filesystem::path writeJoint(const std::filesystem::path& path, bool withTopK) {
        const JointWeights weights;
        testsupport::ModelBuilder m;
        auto& f = m.function();
        auto encoderStep = f.input("encoder_step", "fp32", {1, kHidden, 1});
        auto decoderStep = f.input("decoder_step", "fp32", {1, kWidth, 1});
        auto encoder = f.op("reshape", {{"x", encoderStep}, {"shape", ints({1, kHidden})}}, "fp32", {1, kHidden});
        auto slots = f.op("slice_by_index",
                          {{"x", decoderStep}, {"begin", ints({0, 0, 0})}, {"end", ints({1, kSlots, 1})}}, "fp32",
                          {1, kSlots, 1});
        auto last = f.op("reshape", {{"x", slots}, {"shape", ints({1, kSlots})}}, "fp32", {1, kSlots});
        auto features = f.op("concat", {{"values", std::vector<Var>{encoder, last}}, {"axis", i32(1)}}, "fp32",
                             {1, kFeatures});
        auto logits = f.op("linear",
                           {{"x", features},
                            {"weight", f.constant("fp32", {kLogits, kFeatures}, weights.weight)},
                            {"bias", f.constant("fp32", {kLogits}, weights.bias)}},
                           "fp32", {1, kLogits});
        auto probs = f.op("softmax", {{"x", logits}, {"axis", i32(-1)}}, "fp32", {1, kLogits});
        auto best = f.op("reduce_argmax", {{"x", logits}, {"axis", i32(-1)}, {"keep_dims", boolean(true)}}, "int32",
                         {1, 1});
        f.output(f.op("reshape", {{"x", best}, {"shape", ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
        auto bestProb = f.op("reduce_max", {{"x", probs}, {"axes", ints({-1})}, {"keep_dims", boolean(true)}},
                             "fp32", {1, 1});
        f.output(f.op("reshape", {{"x", bestProb}, {"shape", ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
        auto durationLogits = f.op(
            "linear", {{"x", encoder}, {"weight", f.constant("fp32", {5, kHidden}, weights.durationWeight)}}, "fp32",
            {1, 5});
        auto duration = f.op("reduce_argmax", {{"x", durationLogits}, {"axis", i32(-1)}, {"keep_dims", boolean(true)}},
                             "int32", {1, 1});
        f.output(f.op("reshape", {{"x", duration}, {"shape", ints({1, 1, 1})}}, "int32", {1, 1, 1}, "duration"));
        if (withTopK) {
            auto top = f.ops("topk", {{"x", logits}, {"k", i32(3)}, {"axis", i32(-1)}},
                             {Var{"top_k_logits", "fp32", {1, 3}}, Var{"top_k_ids", "int32", {1, 3}}});
            f.output(top[1]);
            f.output(top[0]);
        }
        return m.write(path);
    }

    /// An encoder output [1, 16, frames] whose frame t is one-hot at events[t].
    static std::shared_ptr<coreml::MLMultiArray> encoderOutput(const std::vector<Event>& events) {
        auto array = coreml::MLMultiArray::make({1, kHidden, static_cast<int64_t>(events.size())},
                                                coreml::MLMultiArrayDataType::float32);
        for (std::size_t t = 0; t < events.size(); ++t) array->setValue({0, events[t], static_cast<int64_t>(t)}, 1.0);
        return array;
    }

    TdtDecoderV3::Window window(const std::vector<Event>& events, bool isLastChunk = false) {
        events_ = events;
        TdtDecoderV3::Window w;
        w.encoderOutput = encoderOutput(events);
        w.encoderSequenceLength = static_cast<int>(events.size());
        w.actualAudioFrames = w.encoderSequenceLength;
        w.isLastChunk = isLastChunk;
        return w;
    }

    TdtHypothesis decode(const TdtDecoderV3::Window& w, coreml::MLModel* joint = nullptr) {
        TdtDecoderV3 decoder{AppLogger("TDT"), config_, TdtModelInference{}};
        return decoder.decodeWithTimings(w, *decoderModel_, joint ? *joint : *jointModel_, state_);
    }

    /// The expected confidence of `token` emitted at `frame` after `last`.
    float confidence(int frame, std::optional<int> last) const {
        return static_cast<float>(JointWeights().answer(events_[static_cast<std::size_t>(frame)], last).second);
    }

    static testsupport::TemporaryDirectory* directory_;
    static std::shared_ptr<coreml::MLModel> decoderModel_;
    static std::shared_ptr<coreml::MLModel> jointModel_;
    static std::shared_ptr<coreml::MLModel> jointTopKModel_;

    ASRConfig config_ = [] {
        ASRConfig c = ASRConfig::defaults();
        c.encoderHiddenSize = kHidden;
        return c;
    }();
    TdtDecoderState state_{2};
    std::vector<Event> events_;
};

testsupport::TemporaryDirectory* TdtDecoderModelTest::directory_ = nullptr;
std::shared_ptr<coreml::MLModel> TdtDecoderModelTest::decoderModel_;
std::shared_ptr<coreml::MLModel> TdtDecoderModelTest::jointModel_;
std::shared_ptr<coreml::MLModel> TdtDecoderModelTest::jointTopKModel_;

TEST_F(TdtDecoderModelTest, WeightsGiveTheExpectedAnswers) {
    const JointWeights weights;
    EXPECT_EQ(weights.answer(silence, std::nullopt).first, kBlank);
    EXPECT_EQ(weights.answer(tokenA, std::nullopt).first, kA);
    EXPECT_EQ(weights.answer(tokenA, kA).first, kBlank);
    EXPECT_EQ(weights.answer(alternateEF, kB).first, kE);
    EXPECT_EQ(weights.answer(alternateEF, kE).first, kF);
    EXPECT_EQ(weights.answer(alternateEF, kF).first, kE);
    EXPECT_EQ(weights.answer(tokenC, kF).first, kC);
    EXPECT_EQ(weights.answer(silence, kE).first, kBlank);
}

TEST_F(TdtDecoderModelTest, DecodesTokensTimingsAndConfidences) {
    auto w = window({silence, tokenA, tokenB, longSilence, silence, silence, tokenC, silence, period, silence, silence,
                     silence});
    w.globalFrameOffset = 40;
    const TdtHypothesis h = decode(w);
    EXPECT_EQ(h.ySequence, (std::vector<int>{kA, kB, kC, kPeriod}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{41, 42, 46, 48}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{1, 1, 2, 1}));
    ASSERT_EQ(h.tokenConfidences.size(), 4u);
    EXPECT_NEAR(h.tokenConfidences[0], confidence(1, std::nullopt), 1e-5);
    EXPECT_NEAR(h.tokenConfidences[1], confidence(2, kA), 1e-5);
    EXPECT_NEAR(h.tokenConfidences[2], confidence(6, kB), 1e-5);
    EXPECT_NEAR(h.tokenConfidences[3], confidence(8, kC), 1e-5);
    EXPECT_NEAR(h.score, h.tokenConfidences[0] + h.tokenConfidences[1] + h.tokenConfidences[2] + h.tokenConfidences[3],
                1e-5);
    // Priming and four tokens ran the LSTM five times, in the state's own tensors.
    EXPECT_NEAR(state_.hiddenState->value({0, 0, 7}), lstmHidden(5), 1e-6);
    EXPECT_NEAR(state_.hiddenState->value({1, 0, 639}), lstmHidden(5), 1e-6);
    EXPECT_NEAR(state_.cellState->value({1, 0, 0}), 0.5 - 0.5 / 32, 1e-6);
    EXPECT_EQ(state_.lastToken, kPeriod);
    EXPECT_FALSE(state_.predictorOutput);
    EXPECT_EQ(state_.timeJump, 0);
}

TEST_F(TdtDecoderModelTest, CarriedStateAcrossWindows) {
    decode(window({tokenA, tokenDLong, silence}));
    // D would run past the end: dropped, not fed; the jump is carried.
    EXPECT_EQ(state_.lastToken, kA);
    EXPECT_EQ(state_.timeJump, 5 - 3);

    // The next window starts at the carried jump and re-runs the predictor
    // on the carried token (nothing is cached across calls): A is not
    // repeated right after itself.
    const TdtHypothesis next = decode(window({tokenB, silence, tokenA, tokenC, silence, silence}, true));
    EXPECT_EQ(next.ySequence, (std::vector<int>{kC}));
    EXPECT_EQ(next.timestamps, (std::vector<int>{3}));
    EXPECT_FALSE(state_.timeJump.has_value());
    // Priming and A in the first call; A again and C in the second.
    EXPECT_NEAR(state_.hiddenState->value({0, 0, 0}), lstmHidden(4), 1e-6);
}

TEST_F(TdtDecoderModelTest, TwoSymbolsPerFrameAndTheSymbolCap) {
    const std::vector<Event> events{silence, silence, alternateEF, alternateEF, alternateEF, silence, silence, silence};
    struct Case {
        int maxSymbolsPerStep;
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<int> durations;
    };
    const Case cases[] = {
        {10, {kE, kF, kE, kF, kE, kF}, {2, 2, 3, 3, 4, 4}, {0, 1, 0, 1, 0, 1}},
        {2, {kE, kF, kE, kF}, {2, 2, 4, 4}, {0, 1, 0, 1}},
        {1, {kE, kF, kE}, {2, 3, 4}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxSymbolsPerStep);
        state_.reset();
        config_.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
        const TdtHypothesis h = decode(window(events));
        EXPECT_EQ(h.ySequence, c.tokens);
        EXPECT_EQ(h.timestamps, c.timestamps);
        EXPECT_EQ(h.tokenDurations, c.durations);
    }
}

TEST_F(TdtDecoderModelTest, TokensPerChunkCap) {
    config_.tdtConfig.maxTokensPerChunk = 3;
    const TdtHypothesis h = decode(window({tokenA, tokenB, tokenA, tokenB, tokenA, tokenB}));
    EXPECT_EQ(h.ySequence, (std::vector<int>{kA, kB, kA}));
    EXPECT_EQ(state_.timeJump, 4 - 6);
}

TEST_F(TdtDecoderModelTest, FinalFlushRecoversATokenCutOffByTheWindowEnd) {
    const std::vector<Event> events{silence, silence, silence, tokenDLong};
    const TdtHypothesis cut = decode(window(events));
    EXPECT_TRUE(cut.ySequence.empty());
    EXPECT_EQ(state_.timeJump, 7 - 4);

    state_.reset();
    auto last = window(events, /*isLastChunk=*/true);
    last.globalFrameOffset = 10;
    const TdtHypothesis flushed = decode(last);
    EXPECT_EQ(flushed.ySequence, (std::vector<int>{kD}));
    EXPECT_EQ(flushed.timestamps, (std::vector<int>{13}));
    EXPECT_EQ(flushed.tokenDurations, (std::vector<int>{4}));
    EXPECT_FALSE(state_.timeJump.has_value());
    EXPECT_EQ(state_.lastToken, kD);
}

TEST_F(TdtDecoderModelTest, ScriptFilterChoosesAmongTheTopK) {
    const TokenVocabulary vocabulary{{kA, "\xE2\x96\x81" "abc"}, {kCyr, "\xE2\x96\x81\xD0\xB4\xD0\xB0"}};
    auto w = window({silence, latinOrCyr, silence});
    w.vocabulary = &vocabulary;
    EXPECT_EQ(decode(w, jointTopKModel_.get()).ySequence, (std::vector<int>{kA}));

    state_.reset();
    w.language = Language::russian;
    const TdtHypothesis h = decode(w, jointTopKModel_.get());
    ASSERT_EQ(h.ySequence, (std::vector<int>{kCyr}));
    // Softmax over the top three logits: 10, 9 and the blank's 5.
    const double expected = std::exp(-1.0) / (1.0 + std::exp(-1.0) + std::exp(-5.0));
    EXPECT_NEAR(h.tokenConfidences[0], expected, 1e-5);
}

}  // namespace
}  // namespace ostrelline
