#pragma once

// SenseVoice and Paraformer networks written for tests, with the real
// feature names and shapes and weights that make every answer known.
//
// The preprocessor cuts the waveform (any length that is a whole number of
// 560-sample frames) into frames of 560 values, so value 0 of frame t is
// sample 560 t times 32768. Both encoders score or carry that value 0:
// - the SenseVoice encoder scores class v by -(x0 - 1000 v)^2 for every
//   frame of its bucket and adds four query frames that favour the blank;
// - the Paraformer encoder puts x0 in column 0 and 1 in column 1 of each
//   512-wide row, the CIF predictor weighs every row 0.5 (half of column 1),
//   and the decoder scores position k by -(c0 - 1000 v)^2 with c0 the
//   column 0 of embedding k. Pairs of frames of one value m thus fire one
//   embedding whose token is m.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"

namespace ostrelline::frametest {

using testsupport::Var;
using testsupport::lit::boolean;
using testsupport::lit::f32;
using testsupport::lit::i32;
using testsupport::lit::ints;
using testsupport::lit::str;

constexpr int kFrameSamples = 560;

/// Audio whose frame t carries `values[t]` (x0) in its first sample.
inline std::vector<float> framesAudio(const std::vector<double>& values) {
    std::vector<float> audio(values.size() * kFrameSamples, 0.0f);
    for (std::size_t t = 0; t < values.size(); ++t) {
        audio[t * kFrameSamples] = static_cast<float>(values[t] / 32768.0);
    }
    return audio;
}

inline void buildPreprocessor(testsupport::ModelBuilder& m) {
    auto& f = m.function();
    auto waveform = f.input("waveform", "fp32", {1, -1});
    f.rangeShape("waveform", {{1, 1}, {1, -1}});
    f.output(f.op("reshape", {{"x", waveform}, {"shape", ints({1, -1, kFrameSamples})}}, "fp32",
                  {1, -1, kFrameSamples}, "features"));
}

inline void writePreprocessor(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    buildPreprocessor(m);
    m.write(path);
}

inline void writePreprocessorPackage(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    buildPreprocessor(m);
    testsupport::writePackage(m, path);
}

/// Scores -(x - 1000 v)^2 for v < `classes` of the last axis of `x` ([..., 1]).
inline Var scoreByValue(testsupport::FunctionBuilder& f, const Var& value, std::vector<int64_t> shape, int classes) {
    std::vector<double> centres;
    for (int v = 0; v < classes; ++v) centres.push_back(1000.0 * v);
    std::vector<int64_t> wide = shape;
    wide.back() = classes;
    auto d = f.op("sub", {{"x", value}, {"y", f.constant("fp32", {classes}, centres)}}, "fp32", wide);
    return f.op("mul", {{"x", f.op("square", {{"x", d}}, "fp32", wide)}, {"y", f32(-1.0)}}, "fp32", wide);
}

/// Value 0 of each row of `x` ([1, n, width]) as [1, n, 1].
inline Var firstColumn(testsupport::FunctionBuilder& f, const Var& x, int64_t width, int64_t rows) {
    std::vector<double> pick(static_cast<std::size_t>(width), 0.0);
    pick[0] = 1.0;
    return f.op("linear", {{"x", x}, {"weight", f.constant("fp32", {1, width}, pick)}}, "fp32", {1, rows, 1});
}

inline const std::vector<std::vector<int64_t>> kBucketShapes{
    {1, 128, 560}, {1, 256, 560}, {1, 512, 560}, {1, 1024, 560}, {1, 1800, 560}};

/// `classes` scores; `halfLogits` writes "ctc_logits" as fp16.
inline void writeSenseVoiceEncoder(const std::filesystem::path& path, int classes, bool halfLogits = false) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto speech = f.input("speech", "fp32", {1, -1, 560});
    f.enumeratedShapes("speech", kBucketShapes);
    f.input("speech_lengths", "int32", {1});
    f.input("language", "int32", {1});
    f.input("textnorm", "int32", {1});
    auto scores = scoreByValue(f, firstColumn(f, speech, 560, -1), {1, -1, 1}, classes);
    std::vector<double> query(static_cast<std::size_t>(4 * classes), -1.0);
    for (int q = 0; q < 4; ++q) query[static_cast<std::size_t>(q * classes)] = 0.0;
    auto all = f.op("concat",
                    {{"values", std::vector<Var>{scores, f.constant("fp32", {1, 4, classes}, query)}},
                     {"axis", i32(1)},
                     {"interleave", boolean(false)}},
                    "fp32", {1, -1, classes}, halfLogits ? "" : "ctc_logits");
    f.output(halfLogits ? f.op("cast", {{"x", all}, {"dtype", str("fp16")}}, "fp16", {1, -1, classes}, "ctc_logits")
                        : all);
    m.write(path);
}

inline void buildParaformerEncoder(testsupport::ModelBuilder& m) {
    auto& f = m.function();
    auto speech = f.input("speech", "fp32", {1, -1, 560});
    f.enumeratedShapes("speech", kBucketShapes);
    f.input("speech_lengths", "int32", {1});
    std::vector<double> weight(512 * 560, 0.0);
    weight[0] = 1.0;
    std::vector<double> bias(512, 0.0);
    bias[1] = 1.0;
    f.output(f.op("linear",
                  {{"x", speech},
                   {"weight", f.constant("fp32", {512, 560}, weight)},
                   {"bias", f.constant("fp32", {512}, bias)}},
                  "fp32", {1, -1, 512}, "enc_out"));
}

inline void writeParaformerEncoderPackage(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    buildParaformerEncoder(m);
    testsupport::writePackage(m, path);
}

inline void writeParaformerEncoder(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    buildParaformerEncoder(m);
    m.write(path);
}

inline void writeParaformerCifAlphas(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    auto enc = f.input("enc_out", "fp32", {1, -1, 512});
    f.enumeratedShapes("enc_out", {{1, 128, 512}, {1, 256, 512}, {1, 512, 512}, {1, 1024, 512}, {1, 1800, 512}});
    std::vector<double> half(512, 0.0);
    half[1] = 0.5;
    auto weights = f.op("linear", {{"x", enc}, {"weight", f.constant("fp32", {1, 512}, half)}}, "fp32", {1, -1, 1});
    f.output(f.op("reshape", {{"x", weights}, {"shape", ints({1, -1})}}, "fp32", {1, -1}, "alphas"));
    m.write(path);
}

inline void writeParaformerDecoder(const std::filesystem::path& path, int classes) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    f.input("enc", "fp32", {1, 512, 512});
    f.input("elen", "int32", {1});
    auto ac = f.input("ac", "fp32", {1, 128, 512});
    f.input("tn", "int32", {1});
    auto scores = scoreByValue(f, firstColumn(f, ac, 512, 128), {1, 128, 1}, classes);
    f.output(f.op("identity", {{"x", scores}}, "fp32", {1, 128, classes}, "logits"));
    m.write(path);
}

}  // namespace ostrelline::frametest
