#pragma once

// Cohere networks written for tests, with the real feature names and shapes
// and weights that make every answer known.
//
// The encoder puts "feature_length" into every value of its [1, 438, 4]
// "hidden_states". The decoder reads two numbers: a step counter and the
// number of open encoder frames of "cross_attention_mask". With the fixed
// shapes of v2 the counter is element 0 of "k_cache_0", which every step
// returns plus one in "k_cache_0_out" (so it counts steps only when the
// caches are fed back); with v1's growing "attention_mask" it is the mask's
// length minus one. A table of cells (counter, open frames) -> token scores a
// sharp bump, and the end token gets a constant 0.5, so the token of the
// matching cell wins and the end follows where no cell matches.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::coheretest {

using testsupport::Var;
using testsupport::lit::boolean;
using testsupport::lit::f16;
using testsupport::lit::f32;
using testsupport::lit::i32;
using testsupport::lit::ints;
using testsupport::lit::str;

constexpr int kSequence = 438;
constexpr int kVocab = 64;

/// After `step` steps, with `open` encoder frames, `token` wins.
struct Cell {
    int step;
    int open;
    int token;
};

inline void writeEncoder(const std::filesystem::path& path) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    f.input("input_features", "fp32", {1, 128, 3500});
    auto length = f.input("feature_length", "int32", {1});
    auto value = f.op("cast", {{"x", length}, {"dtype", str("fp32")}}, "fp32", {1});
    auto cube = f.op("reshape", {{"x", value}, {"shape", ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    f.output(f.op("tile", {{"x", cube}, {"reps", ints({1, kSequence, 4})}}, "fp32", {1, kSequence, 4},
                  "hidden_states"));
    m.write(path);
}

/// `dynamicMask` writes the v1 decoder (a flexible "attention_mask" of 1 to
/// 108 positions), else the v2 one with fixed shapes. `withCaches` false
/// writes a decoder without caches, counting by "position_id".
inline void writeDecoder(const std::filesystem::path& path, const std::vector<Cell>& cells, bool dynamicMask,
                         bool withCaches = true) {
    testsupport::ModelBuilder m;
    auto& f = m.function();
    f.input("input_id", "int32", {1, 1});
    auto position = f.input("position_id", "int32", {1, 1});
    f.input("encoder_hidden_states", "fp32", {1, kSequence, 4});
    auto cross = f.input("cross_attention_mask", "fp16", {1, 1, 1, kSequence});
    auto self = f.input("attention_mask", "fp16", {1, 1, 1, dynamicMask ? -1 : 108});
    if (dynamicMask) f.rangeShape("attention_mask", {{1, 1}, {1, 1}, {1, 1}, {1, 108}});
    std::vector<Var> keys, values;
    if (withCaches) {
        for (int i = 0; i < 8; ++i) {
            keys.push_back(f.input("k_cache_" + std::to_string(i), "fp16", {1, 8, 108, 128}));
            values.push_back(f.input("v_cache_" + std::to_string(i), "fp16", {1, 8, 108, 128}));
        }
    }

    // Open encoder frames: 438 + sum(mask) / 10000.
    auto crossWide = f.op("cast", {{"x", cross}, {"dtype", str("fp32")}}, "fp32", {1, 1, 1, kSequence});
    auto closed = f.op("reduce_sum", {{"x", crossWide}, {"axes", ints({3})}, {"keep_dims", boolean(false)}}, "fp32",
                       {1, 1, 1});
    auto open = f.op("add", {{"x", f.op("real_div", {{"x", closed}, {"y", f32(10000.0)}}, "fp32", {1, 1, 1})},
                             {"y", f32(kSequence)}},
                     "fp32", {1, 1, 1});
    Var counter;
    if (dynamicMask) {
        auto wide = f.op("cast", {{"x", self}, {"dtype", str("fp32")}}, "fp32", {1, 1, 1, -1});
        auto ones = f.op("add", {{"x", wide}, {"y", f32(1.0)}}, "fp32", {1, 1, 1, -1});
        auto length = f.op("reduce_sum", {{"x", ones}, {"axes", ints({3})}, {"keep_dims", boolean(false)}}, "fp32",
                           {1, 1, 1});
        counter = f.op("sub", {{"x", length}, {"y", f32(1.0)}}, "fp32", {1, 1, 1});
    } else if (keys.empty()) {
        counter = f.op("reshape", {{"x", f.op("cast", {{"x", position}, {"dtype", str("fp32")}}, "fp32", {1, 1})},
                                   {"shape", ints({1, 1, 1})}},
                       "fp32", {1, 1, 1});
    } else {
        auto first = f.op("slice_by_index",
                          {{"x", keys[0]}, {"begin", ints({0, 0, 0, 0})}, {"end", ints({1, 1, 1, 1})}}, "fp16",
                          {1, 1, 1, 1});
        counter = f.op("reshape", {{"x", f.op("cast", {{"x", first}, {"dtype", str("fp32")}}, "fp32", {1, 1, 1, 1})},
                                   {"shape", ints({1, 1, 1})}},
                       "fp32", {1, 1, 1});
    }

    const int64_t n = static_cast<int64_t>(cells.size());
    std::vector<double> stepAt, openAt, weight(static_cast<std::size_t>(kVocab * n), 0.0);
    for (std::size_t j = 0; j < cells.size(); ++j) {
        stepAt.push_back(cells[j].step);
        openAt.push_back(cells[j].open);
        weight[static_cast<std::size_t>(cells[j].token) * static_cast<std::size_t>(n) + j] = 1.0;
    }
    auto d1 = f.op("sub", {{"x", counter}, {"y", f.constant("fp32", {1, 1, n}, stepAt)}}, "fp32", {1, 1, n});
    auto d2 = f.op("sub", {{"x", open}, {"y", f.constant("fp32", {1, 1, n}, openAt)}}, "fp32", {1, 1, n});
    auto distance = f.op("add",
                         {{"x", f.op("square", {{"x", d1}}, "fp32", {1, 1, n})},
                          {"y", f.op("square", {{"x", d2}}, "fp32", {1, 1, n})}},
                         "fp32", {1, 1, n});
    auto bumps =
        f.op("exp", {{"x", f.op("mul", {{"x", distance}, {"y", f32(-20.0)}}, "fp32", {1, 1, n})}}, "fp32", {1, 1, n});
    std::vector<double> endBias(kVocab, 0.0);
    endBias[3] = 0.5;
    f.output(f.op("linear",
                  {{"x", bumps},
                   {"weight", f.constant("fp32", {kVocab, n}, weight)},
                   {"bias", f.constant("fp32", {kVocab}, endBias)}},
                  "fp32", {1, 1, kVocab}, "logits"));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string layer = std::to_string(i);
        if (i == 0) {
            f.output(f.op("add", {{"x", keys[i]}, {"y", f16(1.0)}}, "fp16", {1, 8, 108, 128}, "k_cache_0_out"));
        } else {
            f.output(f.op("identity", {{"x", keys[i]}}, "fp16", {1, 8, 108, 128}, "k_cache_" + layer + "_out"));
        }
        f.output(f.op("identity", {{"x", values[i]}}, "fp16", {1, 8, 108, 128}, "v_cache_" + layer + "_out"));
    }
    m.write(path);
}

}  // namespace ostrelline::coheretest
