#pragma once

// Parakeet TDT networks written for tests, with the real feature names and
// shapes and weights that make every answer known.
//
// The prediction network embeds the token into 8 "slot" values (one-hot),
// projects them to the 640-wide `decoder` output and runs a two-layer LSTM
// with zero weights, so its state after n runs is known. The joint network
// reads a one-hot "event" from the first 16 values of each encoder frame
// and the slot of the last token; its linear weights make the winning token,
// its probability and the duration class known for every (event, last token).
// The front end turns audio whose frames hold the constant value event / 16
// into encoder frames one-hot at that event.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::testing::tdt {

using testsupport::Var;
using testsupport::lit::boolean;
using testsupport::lit::i32;
using testsupport::lit::ints;

constexpr int kBlank = 8192;
constexpr int kLogits = kBlank + 1;
constexpr int kEvents = 16;   // event values at the start of each encoder frame
constexpr int kSlots = 8;     // last-token features the joint network sees
constexpr int kFeatures = kEvents + kSlots;
constexpr int kWidth = 640;

// Tokens, each with a slot of the prediction network's embedding.
constexpr int kA = 10, kB = 11, kC = 12, kPeriod = 7883, kD = 20, kE = 21, kF = 22, kCyr = 30;
inline const std::vector<int> kSlotTokens{kA, kB, kC, kPeriod, kD, kE, kF, kCyr};

inline int slotOf(int token) {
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

/// The joint network's weights: logits = W [events; slot(last)] + bias;
/// duration logits = Wd events.
struct JointWeights {
    std::vector<double> weight = std::vector<double>(static_cast<std::size_t>(kLogits) * kFeatures, 0.0);
    std::vector<double> bias = std::vector<double>(kLogits, 0.0);
    std::vector<double> durationWeight = std::vector<double>(5 * kEvents, 0.0);

    double& w(int token, int feature) { return weight[static_cast<std::size_t>(token) * kFeatures + feature]; }
    void emit(Event e, int token, double logit) { w(token, e) += logit; }
    void duration(Event e, int durationClass) {
        durationWeight[static_cast<std::size_t>(durationClass) * kEvents + e] = 10;
    }
    void afterLast(int last, int token, double logit) { w(token, kEvents + slotOf(last)) += logit; }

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
            double v = bias[static_cast<std::size_t>(t)] + weight[static_cast<std::size_t>(t) * kFeatures + e];
            if (last && slotOf(*last) >= 0) {
                v += weight[static_cast<std::size_t>(t) * kFeatures + kEvents + slotOf(*last)];
            }
            logits[static_cast<std::size_t>(t)] = v;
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

/// h of the zero-weight LSTM after n runs from zero: c' = 0.5 c + 0.25, h = 0.5 tanh(c).
inline double lstmHidden(int steps) {
    double c = 0;
    for (int i = 0; i < steps; ++i) c = 0.5 * c + 0.25;
    return 0.5 * std::tanh(c);
}

/// The prediction network ("targets", "target_length", "h_in", "c_in" in;
/// "decoder" [1, 640, 1], "h_out", "c_out" out) for two layers.
inline std::filesystem::path writePredictor(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto targets = f.input("targets", "int32", {1, 1});
    f.input("target_length", "int32", {1});
    auto hIn = f.input("h_in", "fp32", {2, 1, kWidth});
    auto cIn = f.input("c_in", "fp32", {2, 1, kWidth});

    std::vector<double> table(static_cast<std::size_t>(kLogits) * kSlots, 0.0);
    for (int token : kSlotTokens) table[static_cast<std::size_t>(token) * kSlots + slotOf(token)] = 1.0;
    auto embeddingTable = f.constant("fp32", {kLogits, kSlots}, table);
    auto embedded =
        f.op("gather", {{"x", embeddingTable}, {"indices", targets}, {"axis", i32(0)}}, "fp32", {1, 1, kSlots});
    std::vector<double> identity(static_cast<std::size_t>(kWidth) * kSlots, 0.0);
    for (int s = 0; s < kSlots; ++s) identity[static_cast<std::size_t>(s) * kSlots + s] = 1.0;
    auto projection = f.op("linear", {{"x", embedded}, {"weight", f.constant("fp32", {kWidth, kSlots}, identity)}},
                           "fp32", {1, 1, kWidth});
    f.output(f.op("transpose", {{"x", projection}, {"perm", ints({0, 2, 1})}}, "fp32", {1, kWidth, 1}, "decoder"));

    // Two LSTM layers with zero weights: c' = 0.5 c + 0.5 tanh(bz), h = 0.5 tanh(c').
    const std::vector<double> zeros(static_cast<std::size_t>(4 * kWidth) * kWidth, 0.0);
    auto recurrent = f.op("cast",
                          {{"x", f.constant("fp16", {4 * kWidth, kWidth}, zeros)},
                           {"dtype", testsupport::lit::str("fp32")}},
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
        const std::string prefix = "lstm" + std::to_string(layer);
        auto results = f.ops("lstm",
                             {{"x", input},
                              {"initial_h", slice(hIn)},
                              {"initial_c", slice(cIn)},
                              {"weight_ih", inputWeights},
                              {"weight_hh", recurrent},
                              {"bias", lstmBias},
                              {"output_sequence", boolean(false)}},
                             {Var{prefix + "_y", "fp32", {1, 1, kWidth}}, Var{prefix + "_h", "fp32", {1, kWidth}},
                              Var{prefix + "_c", "fp32", {1, kWidth}}});
        input = results[0];
        inputWidth = kWidth;
        hiddens.push_back(f.op("reshape", {{"x", results[1]}, {"shape", ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth}));
        cells.push_back(f.op("reshape", {{"x", results[2]}, {"shape", ints({1, 1, kWidth})}}, "fp32", {1, 1, kWidth}));
    }
    f.output(f.op("concat", {{"values", hiddens}, {"axis", i32(0)}}, "fp32", {2, 1, kWidth}, "h_out"));
    f.output(f.op("concat", {{"values", cells}, {"axis", i32(0)}}, "fp32", {2, 1, kWidth}, "c_out"));
    return m.write(path);
}

/// The joint network ("encoder_step" [1, hidden, 1], "decoder_step" in;
/// "token_id", "token_prob", "duration" [1, 1, 1] and optionally the top 3
/// as "top_k_ids" and "top_k_logits" out).
inline std::filesystem::path writeJoint(const std::filesystem::path& path, int hidden, bool withTopK) {
    const JointWeights weights;
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto encoderStep = f.input("encoder_step", "fp32", {1, hidden, 1});
    auto decoderStep = f.input("decoder_step", "fp32", {1, kWidth, 1});
    auto events = f.op("slice_by_index",
                       {{"x", encoderStep}, {"begin", ints({0, 0, 0})}, {"end", ints({1, kEvents, 1})}}, "fp32",
                       {1, kEvents, 1});
    auto encoder = f.op("reshape", {{"x", events}, {"shape", ints({1, kEvents})}}, "fp32", {1, kEvents});
    auto slots = f.op("slice_by_index",
                      {{"x", decoderStep}, {"begin", ints({0, 0, 0})}, {"end", ints({1, kSlots, 1})}}, "fp32",
                      {1, kSlots, 1});
    auto last = f.op("reshape", {{"x", slots}, {"shape", ints({1, kSlots})}}, "fp32", {1, kSlots});
    auto features =
        f.op("concat", {{"values", std::vector<Var>{encoder, last}}, {"axis", i32(1)}}, "fp32", {1, kFeatures});
    auto logits = f.op("linear",
                       {{"x", features},
                        {"weight", f.constant("fp32", {kLogits, kFeatures}, weights.weight)},
                        {"bias", f.constant("fp32", {kLogits}, weights.bias)}},
                       "fp32", {1, kLogits});
    auto probs = f.op("softmax", {{"x", logits}, {"axis", i32(-1)}}, "fp32", {1, kLogits});
    auto best =
        f.op("reduce_argmax", {{"x", logits}, {"axis", i32(-1)}, {"keep_dims", boolean(true)}}, "int32", {1, 1});
    f.output(f.op("reshape", {{"x", best}, {"shape", ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
    auto bestProb =
        f.op("reduce_max", {{"x", probs}, {"axes", ints({-1})}, {"keep_dims", boolean(true)}}, "fp32", {1, 1});
    f.output(f.op("reshape", {{"x", bestProb}, {"shape", ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
    auto durationLogits = f.op(
        "linear", {{"x", encoder}, {"weight", f.constant("fp32", {5, kEvents}, weights.durationWeight)}}, "fp32",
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

/// An encoder output [1, hidden, frames] whose frame t is one-hot at events[t].
inline std::shared_ptr<coreml::MLMultiArray> encoderOutput(const std::vector<Event>& events, int hidden) {
    auto array = coreml::MLMultiArray::make({1, hidden, static_cast<int64_t>(events.size())},
                                            coreml::MLMultiArrayDataType::float32);
    for (std::size_t t = 0; t < events.size(); ++t) array->setValue({0, events[t], static_cast<int64_t>(t)}, 1.0);
    return array;
}

constexpr int kSamplesPerFrame = 1280;
constexpr int kWindowFrames = 187;  // whole frames of a 240000-sample window

/// Audio whose frame t holds the constant value events[t] / 16.
inline std::vector<float> eventAudio(const std::vector<Event>& events) {
    std::vector<float> samples;
    samples.reserve(events.size() * kSamplesPerFrame);
    for (Event e : events) samples.insert(samples.end(), kSamplesPerFrame, static_cast<float>(e) / kEvents);
    return samples;
}

/// "hello world. again" every 15 frames: A at 1, B at 2, C at 4, period at
/// 6 and D at 11, whose event lasts to frame 14, so the audio of every whole
/// group ends in speech.
inline std::vector<Event> sentenceEvents(int frames) {
    static const Event group[15] = {silence, tokenA,  tokenB,  silence, tokenC,     silence,    period,    silence,
                                    silence, silence, silence, tokenDLong, tokenDLong, tokenDLong, tokenDLong};
    std::vector<Event> events(static_cast<std::size_t>(frames));
    for (int a = 0; a < frames; ++a) events[static_cast<std::size_t>(a)] = group[a % 15];
    return events;
}

/// `eventAudio` with frame a raised by (a + 1) × 1e-6: too little to change
/// its event (or to make a silent frame audible), enough for a window's
/// first sample to tell the frame the window starts at.
inline std::vector<float> markedEventAudio(const std::vector<Event>& events) {
    std::vector<float> samples = eventAudio(events);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] += static_cast<float>(static_cast<double>(i / kSamplesPerFrame + 1) * 1e-6);
    }
    return samples;
}

/// The preprocessor ("audio_signal" [1, 240000], "audio_length" in; "mel"
/// [1, 187], each whole frame's mean, out).
inline std::filesystem::path writePreprocessor(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto audio = f.input("audio_signal", "fp32", {1, 240000});
    f.input("audio_length", "int32", {1});
    const int64_t whole = int64_t{kWindowFrames} * kSamplesPerFrame;
    auto sliced = f.op("slice_by_index", {{"x", audio}, {"begin", ints({0, 0})}, {"end", ints({1, whole})}}, "fp32",
                       {1, whole});
    auto frames = f.op("reshape", {{"x", sliced}, {"shape", ints({1, kWindowFrames, kSamplesPerFrame})}}, "fp32",
                       {1, kWindowFrames, kSamplesPerFrame});
    f.output(f.op("reduce_mean", {{"x", frames}, {"axes", ints({-1})}, {"keep_dims", boolean(false)}}, "fp32",
                  {1, kWindowFrames}, "mel"));
    return m.write(path);
}

/// The encoder ("mel" [1, 187] and, taken from the preprocessor's input,
/// "audio_length" in; "encoder" [1, hidden, 187] and "encoder_length" [1] =
/// min(ceil(audio_length / 1280), 187) out). Each frame is a sharp bump
/// around 16 × mel in the first 16 values.
inline std::filesystem::path writeEncoder(const std::filesystem::path& path, int hidden) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto mel = f.input("mel", "fp32", {1, kWindowFrames});
    auto audioLength = f.input("audio_length", "int32", {1});
    auto scaled = f.op("mul", {{"x", mel}, {"y", testsupport::lit::f32(kEvents)}}, "fp32", {1, kWindowFrames});
    auto column = f.op("reshape", {{"x", scaled}, {"shape", ints({1, kWindowFrames, 1})}}, "fp32",
                       {1, kWindowFrames, 1});
    std::vector<double> positions(kEvents);
    for (int k = 0; k < kEvents; ++k) positions[static_cast<std::size_t>(k)] = k;
    auto distance = f.op("sub", {{"x", column}, {"y", f.constant("fp32", {1, 1, kEvents}, positions)}}, "fp32",
                         {1, kWindowFrames, kEvents});
    auto squared = f.op("square", {{"x", distance}}, "fp32", {1, kWindowFrames, kEvents});
    auto exponent = f.op("mul", {{"x", squared}, {"y", testsupport::lit::f32(-4.0)}}, "fp32",
                         {1, kWindowFrames, kEvents});
    auto bumps = f.op("exp", {{"x", exponent}}, "fp32", {1, kWindowFrames, kEvents});
    std::vector<double> widen(static_cast<std::size_t>(hidden) * kEvents, 0.0);
    for (int k = 0; k < kEvents; ++k) widen[static_cast<std::size_t>(k) * kEvents + k] = 1.0;
    auto wide = f.op("linear", {{"x", bumps}, {"weight", f.constant("fp32", {hidden, kEvents}, widen)}}, "fp32",
                     {1, kWindowFrames, hidden});
    f.output(f.op("transpose", {{"x", wide}, {"perm", ints({0, 2, 1})}}, "fp32", {1, hidden, kWindowFrames},
                  "encoder"));
    auto length = f.op("cast", {{"x", audioLength}, {"dtype", testsupport::lit::str("fp32")}}, "fp32", {1});
    auto rounded = f.op("add", {{"x", length}, {"y", testsupport::lit::f32(kSamplesPerFrame - 1)}}, "fp32", {1});
    auto framesUp = f.op("floor", {{"x", f.op("real_div", {{"x", rounded}, {"y", testsupport::lit::f32(kSamplesPerFrame)}},
                                                "fp32", {1})}},
                         "fp32", {1});
    auto capped = f.op("minimum", {{"x", framesUp}, {"y", testsupport::lit::f32(kWindowFrames)}}, "fp32", {1});
    f.output(f.op("cast", {{"x", capped}, {"dtype", testsupport::lit::str("int32")}}, "int32", {1}, "encoder_length"));
    return m.write(path);
}

/// Writes a complete model folder: preprocessor, encoder (1024 wide),
/// decoder, joint ("JointDecisionv3.mlmodelc" for v3, else
/// "JointDecision.mlmodelc") and the vocabulary "▁hel", "lo", "▁world", "."
/// and "▁again" for the tokens A, B, C, period and D.
inline std::filesystem::path writeTdtModelFolder(const std::filesystem::path& folder, bool v3) {
    constexpr int hidden = 1024;
    std::filesystem::create_directories(folder);
    writePreprocessor(folder / "Preprocessor.mlmodelc");
    writeEncoder(folder / "Encoder.mlmodelc", hidden);
    writePredictor(folder / "Decoder.mlmodelc");
    writeJoint(folder / (v3 ? "JointDecisionv3.mlmodelc" : "JointDecision.mlmodelc"), hidden, false);
    std::ofstream(folder / "parakeet_vocab.json")
        << R"({"10": "\u2581hel", "11": "lo", "12": "\u2581world", "7883": ".", "20": "\u2581again"})";
    return folder;
}

inline std::filesystem::path writeV3ModelFolder(const std::filesystem::path& folder) {
    return writeTdtModelFolder(folder, true);
}

/// "hello world." with a pause, as the folders' models read it.
inline std::vector<float> helloWorldAudio() {
    return eventAudio({silence, silence, tokenA, tokenB, silence, tokenC, silence, period, silence, silence});
}

}  // namespace ostrelline::testing::tdt
