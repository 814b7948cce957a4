#pragma once

// Canary networks written for tests, with the real feature names and shapes
// and weights that make every answer known.
//
// The preprocessor averages the window over 188 frames of 1276 samples
// ("processed" [1, 1, 188]) and counts the frames holding audio; the encoder
// puts that row into hidden value 0 of its [1, 1024, 188] output and passes
// the count on. The decoder's hidden state at every position holds two
// values: the number of filled positions (value 0) and the mean of hidden
// value 0 over the valid encoder frames, the window's "level" (value 1). The
// projection scores a table of cells (filled count, level) -> token with a
// sharp bump and gives the end token a constant 0.5, so the token of the
// matching cell wins and the end follows where no cell matches.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"

namespace ostrelline::canarytest {

using testsupport::Var;
using testsupport::lit::boolean;
using testsupport::lit::f32;
using testsupport::lit::i32;
using testsupport::lit::ints;
using testsupport::lit::str;

constexpr int kFrameSamples = 1276;
constexpr int kFrames = 188;
constexpr int kHidden = 1024;
constexpr int kVocab = 16384;

/// One table entry: after `filled` positions, at window level `level`, `token` wins.
struct Cell {
    int filled;
    double level;
    int token;
};

/// The level the decoder sees for a window: the mean, over the frames that
/// hold audio (at least one, at most 188), of the 1276-sample frame means.
inline double windowLevel(const std::vector<float>& window) {
    const std::size_t frames =
        std::clamp<std::size_t>((window.size() + kFrameSamples - 1) / kFrameSamples, 1, std::size_t{kFrames});
    double level = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t i = f * kFrameSamples; i < (f + 1) * kFrameSamples && i < window.size(); ++i) sum += window[i];
        level += sum / kFrameSamples;
    }
    return level / static_cast<double>(frames);
}

inline void writePreprocessor(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto audio = f.input("audio_signal", "fp32", {1, 240000});
    auto length = f.input("audio_length", "int32", {1});
    const int64_t whole = int64_t{kFrames} * kFrameSamples;
    auto sliced =
        f.op("slice_by_index", {{"x", audio}, {"begin", ints({0, 0})}, {"end", ints({1, whole})}}, "fp32", {1, whole});
    auto frames = f.op("reshape", {{"x", sliced}, {"shape", ints({1, kFrames, kFrameSamples})}}, "fp32",
                       {1, kFrames, kFrameSamples});
    auto means = f.op("reduce_mean", {{"x", frames}, {"axes", ints({-1})}, {"keep_dims", boolean(true)}}, "fp32",
                      {1, kFrames, 1});
    f.output(f.op("reshape", {{"x", means}, {"shape", ints({1, 1, kFrames})}}, "fp32", {1, 1, kFrames}, "processed"));
    auto samples = f.op("cast", {{"x", length}, {"dtype", str("fp32")}}, "fp32", {1});
    auto up = f.op("add", {{"x", samples}, {"y", f32(kFrameSamples - 1)}}, "fp32", {1});
    auto count =
        f.op("floor", {{"x", f.op("real_div", {{"x", up}, {"y", f32(kFrameSamples)}}, "fp32", {1})}}, "fp32", {1});
    f.output(f.op("cast", {{"x", count}, {"dtype", str("int32")}}, "int32", {1}, "processed_length"));
    m.write(path);
}

/// `withLength` false leaves "encoder_length" out.
inline void writeEncoder(const std::filesystem::path& path, bool withLength = true) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto features = f.input("features", "fp32", {1, 1, kFrames});
    auto length = f.input("features_length", "int32", {1});
    auto column = f.op("transpose", {{"x", features}, {"perm", ints({0, 2, 1})}}, "fp32", {1, kFrames, 1});
    std::vector<double> weight(kHidden, 0.0);
    weight[0] = 1.0;
    auto wide = f.op("linear", {{"x", column}, {"weight", f.constant("fp32", {kHidden, 1}, weight)}}, "fp32",
                     {1, kFrames, kHidden});
    f.output(f.op("transpose", {{"x", wide}, {"perm", ints({0, 2, 1})}}, "fp32", {1, kHidden, kFrames}, "encoder"));
    if (withLength) f.output(f.op("identity", {{"x", length}}, "int32", {1}, "encoder_length"));
    m.write(path);
}

/// `sequence` is L, the length "input_ids" declares.
inline void writeDecoder(const std::filesystem::path& path, int sequence = 128) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    f.input("input_ids", "int32", {1, sequence});
    auto decoderMask = f.input("decoder_mask", "fp32", {1, sequence});
    auto embeddings = f.input("encoder_embeddings", "fp32", {1, kFrames, kHidden});
    auto encoderMask = f.input("encoder_mask", "fp32", {1, kFrames});
    auto filled =
        f.op("reduce_sum", {{"x", decoderMask}, {"axes", ints({1})}, {"keep_dims", boolean(true)}}, "fp32", {1, 1});
    auto first = f.op("slice_by_index", {{"x", embeddings}, {"begin", ints({0, 0, 0})}, {"end", ints({1, kFrames, 1})}},
                      "fp32", {1, kFrames, 1});
    auto row = f.op("reshape", {{"x", first}, {"shape", ints({1, kFrames})}}, "fp32", {1, kFrames});
    auto masked = f.op("mul", {{"x", row}, {"y", encoderMask}}, "fp32", {1, kFrames});
    auto sum = f.op("reduce_sum", {{"x", masked}, {"axes", ints({1})}, {"keep_dims", boolean(true)}}, "fp32", {1, 1});
    auto valid =
        f.op("reduce_sum", {{"x", encoderMask}, {"axes", ints({1})}, {"keep_dims", boolean(true)}}, "fp32", {1, 1});
    auto level = f.op("real_div", {{"x", sum}, {"y", valid}}, "fp32", {1, 1});
    auto pair =
        f.op("concat", {{"values", std::vector<Var>{filled, level}}, {"axis", i32(1)}, {"interleave", boolean(false)}},
             "fp32", {1, 2});
    std::vector<double> spread(std::size_t{kHidden} * 2, 0.0);
    spread[0] = 1.0;      // hidden 0 <- filled
    spread[2 + 1] = 1.0;  // hidden 1 <- level
    auto hidden =
        f.op("linear", {{"x", pair}, {"weight", f.constant("fp32", {kHidden, 2}, spread)}}, "fp32", {1, kHidden});
    auto one = f.op("reshape", {{"x", hidden}, {"shape", ints({1, 1, kHidden})}}, "fp32", {1, 1, kHidden});
    f.output(f.op("tile", {{"x", one}, {"reps", ints({1, sequence, 1})}}, "fp32", {1, sequence, kHidden}, "decoder"));
    m.write(path);
}

/// `halfLogits` writes "logits" as fp16.
inline void buildProjection(testsupport::ModelBuilder& m, const std::vector<Cell>& cells, bool halfLogits) {
    auto& f = m.function();
    auto hidden = f.input("hidden", "fp32", {1, kHidden});
    const int64_t n = static_cast<int64_t>(cells.size());
    std::vector<double> filledAt, levelAt, toToken(static_cast<std::size_t>(n) * kVocab, 0.0);
    for (std::size_t j = 0; j < cells.size(); ++j) {
        filledAt.push_back(cells[j].filled);
        levelAt.push_back(cells[j].level);
        toToken[j * kVocab + static_cast<std::size_t>(cells[j].token)] = 1.0;
    }
    auto filled =
        f.op("slice_by_index", {{"x", hidden}, {"begin", ints({0, 0})}, {"end", ints({1, 1})}}, "fp32", {1, 1});
    auto level =
        f.op("slice_by_index", {{"x", hidden}, {"begin", ints({0, 1})}, {"end", ints({1, 2})}}, "fp32", {1, 1});
    auto d1 = f.op("sub", {{"x", filled}, {"y", f.constant("fp32", {1, n}, filledAt)}}, "fp32", {1, n});
    auto d2 = f.op("sub", {{"x", level}, {"y", f.constant("fp32", {1, n}, levelAt)}}, "fp32", {1, n});
    auto distance = f.op(
        "add",
        {{"x", f.op("square", {{"x", d1}}, "fp32", {1, n})},
         {"y", f.op("mul", {{"x", f.op("square", {{"x", d2}}, "fp32", {1, n})}, {"y", f32(1e4)}}, "fp32", {1, n})}},
        "fp32", {1, n});
    auto bumps =
        f.op("exp", {{"x", f.op("mul", {{"x", distance}, {"y", f32(-20.0)}}, "fp32", {1, n})}}, "fp32", {1, n});
    std::vector<double> endBias(kVocab, 0.0);
    endBias[3] = 0.5;
    auto scores = f.op("linear",
                       {{"x", bumps},
                        {"weight", f.constant("fp32", {kVocab, n},
                                              [&] {
                                                  std::vector<double> w(static_cast<std::size_t>(n) * kVocab);
                                                  for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j)
                                                      for (std::size_t k = 0; k < kVocab; ++k)
                                                          w[k * n + j] = toToken[j * kVocab + k];
                                                  return w;
                                              }())},
                        {"bias", f.constant("fp32", {kVocab}, endBias)}},
                       "fp32", {1, kVocab}, halfLogits ? "" : "logits");
    f.output(halfLogits ? f.op("cast", {{"x", scores}, {"dtype", str("fp16")}}, "fp16", {1, kVocab}, "logits")
                        : scores);
}

inline void writeProjection(const std::filesystem::path& path, const std::vector<Cell>& cells,
                            bool halfLogits = false) {
    testsupport::ModelBuilder m;
    buildProjection(m, cells, halfLogits);
    m.write(path);
}

/// The projection as a model package ("Projection.mlpackage").
inline void writeProjectionPackage(const std::filesystem::path& path, const std::vector<Cell>& cells) {
    testsupport::ModelBuilder m;
    buildProjection(m, cells, false);
    testsupport::writePackage(m, path);
}

/// A whole Canary folder of one precision's names (suffix "", "Int4" or "Int8"), with `vocab.json`.
inline void writeFolder(const std::filesystem::path& folder, const std::string& suffix, const std::vector<Cell>& cells,
                        const std::string& vocabulary) {
    std::filesystem::create_directories(folder);
    writePreprocessor(folder / "Preprocessor.mlmodelc");
    writeEncoder(folder / ("Encoder" + suffix + ".mlmodelc"));
    writeDecoder(folder / ("Decoder" + suffix + ".mlmodelc"));
    writeProjection(folder / "Projection.mlmodelc", cells);
    std::ofstream(folder / "vocab.json") << vocabulary;
}

}  // namespace ostrelline::canarytest
