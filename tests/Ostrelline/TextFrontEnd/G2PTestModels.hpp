#pragma once

// Grapheme-to-phoneme encoder and decoder directories with the real feature
// names and flexible shapes. The "copy" decoders read the encoder's rows in
// order, so the predicted ids are the input ids passed through a table the
// test chooses; the "constant" decoders always favour one id.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::g2ptest {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

using IdMap = std::function<int64_t(int64_t)>;

/// A [rows, columns] table whose row r is one-hot at `map(r)`.
inline std::vector<double> oneHotRows(int64_t rows, int64_t columns, const IdMap& map) {
    std::vector<double> values(static_cast<std::size_t>(rows * columns), 0.0);
    for (int64_t r = 0; r < rows; ++r) values[static_cast<std::size_t>(r * columns + map(r))] = 1.0;
    return values;
}

inline Var idInput(FunctionBuilder& f, const std::string& name) {
    auto v = f.input(name, "int32", {1, -1});
    f.rangeShape(name, {{1, 1}, {1, -1}});
    return v;
}

/// Rows of `table` for every id: [1, n, V].
inline Var lookUp(FunctionBuilder& f, const Var& idsVar, int64_t vocabulary, const IdMap& map,
                  const std::string& name = {}) {
    auto table = f.constant("fp32", {vocabulary, vocabulary}, oneHotRows(vocabulary, vocabulary, map));
    return f.op("gather", {{"x", table}, {"indices", idsVar}, {"axis", lit::i32(0)}}, "fp32", {1, -1, vocabulary},
                name);
}

enum class DecoderKind {
    copy,         // logits at step L: the encoder's row L
    constant,     // always favours `favoured`
    shortLogits,  // favours `favoured` but has logits for one position only
    wrongOutput,  // names its output "scores"
};

/// The logits of the decoders that do not copy.
inline void constantLogits(FunctionBuilder& f, const Var& decoderIds, int64_t vocabulary, DecoderKind kind,
                           int64_t favoured) {
    const IdMap always = [favoured](int64_t) { return favoured; };
    if (kind == DecoderKind::shortLogits) {
        auto rows = lookUp(f, decoderIds, vocabulary, always);
        f.output(f.op("reduce_max", {{"x", rows}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(true)}}, "fp32",
                      {1, 1, vocabulary}, "logits"));
        return;
    }
    f.output(lookUp(f, decoderIds, vocabulary, always, kind == DecoderKind::wrongOutput ? "scores" : "logits"));
}

/// English encoder: "encoder_hidden_states" [1, n, V], row k one-hot at
/// map(input_ids[k]).
inline std::filesystem::path writeEnglishEncoder(const std::filesystem::path& dir, int64_t vocabulary, const IdMap& map,
                                                 const std::string& outputName = "encoder_hidden_states") {
    ModelBuilder model;
    auto& f = model.function();
    f.output(lookUp(f, idInput(f, "input_ids"), vocabulary, map, outputName));
    return model.write(dir);
}

/// English decoder with its four inputs. The copy decoder picks encoder rows
/// by position_ids - 1 and adds causal_mask x one-hot(decoder ids), which
/// leaves the last row alone only when the mask hides later positions.
inline std::filesystem::path writeEnglishDecoder(const std::filesystem::path& dir, int64_t vocabulary, DecoderKind kind,
                                                 int64_t favoured = 0) {
    ModelBuilder model;
    auto& f = model.function();
    auto decoderIds = idInput(f, "decoder_input_ids");
    auto positions = idInput(f, "position_ids");
    auto mask = f.input("causal_mask", "fp32", {1, -1, -1});
    f.rangeShape("causal_mask", {{1, 1}, {1, -1}, {1, -1}});
    auto hidden = f.input("encoder_hidden_states", "fp32", {1, -1, vocabulary});
    f.rangeShape("encoder_hidden_states", {{1, 1}, {1, -1}, {vocabulary, vocabulary}});
    if (kind != DecoderKind::copy) {
        constantLogits(f, decoderIds, vocabulary, kind, favoured);
        return model.write(dir);
    }
    auto shifted = f.op("sub", {{"x", positions}, {"y", lit::i32(1)}}, "int32", {1, -1});
    auto rowsIndex = f.op("squeeze", {{"x", shifted}, {"axes", lit::ints({0})}}, "int32", {-1});
    auto picked = f.op("gather", {{"x", hidden}, {"indices", rowsIndex}, {"axis", lit::i32(1)}}, "fp32",
                       {1, -1, vocabulary});
    auto oneHot = lookUp(f, decoderIds, vocabulary, [](int64_t id) { return id; });
    auto masked = f.op("matmul", {{"x", mask}, {"y", oneHot}}, "fp32", {1, -1, vocabulary});
    f.output(f.op("add", {{"x", picked}, {"y", masked}}, "fp32", {1, -1, vocabulary}, "logits"));
    return model.write(dir);
}

/// Multilingual encoder: "last_hidden_state" [1, n + 1, V], row k one-hot at
/// map(input_ids[k]) times the attention mask, then one row one-hot at the
/// end id 1.
inline std::filesystem::path writeMultilingualEncoder(const std::filesystem::path& dir, int64_t vocabulary,
                                                      const IdMap& map) {
    ModelBuilder model;
    auto& f = model.function();
    auto input = idInput(f, "input_ids");
    auto attention = idInput(f, "attention_mask");
    auto rows = lookUp(f, input, vocabulary, map);
    auto maskFloat = f.op("cast", {{"x", attention}, {"dtype", lit::str("fp32")}}, "fp32", {1, -1});
    auto maskColumn = f.op("expand_dims", {{"x", maskFloat}, {"axes", lit::ints({-1})}}, "fp32", {1, -1, 1});
    auto kept = f.op("mul", {{"x", rows}, {"y", maskColumn}}, "fp32", {1, -1, vocabulary});
    std::vector<double> endRow(static_cast<std::size_t>(vocabulary), 0.0);
    endRow[1] = 1.0;
    auto end = f.constant("fp32", {1, 1, vocabulary}, endRow);
    f.output(f.op("concat", {{"values", std::vector<Var>{kept, end}}, {"axis", lit::i32(1)}}, "fp32",
                  {1, -1, vocabulary}, "last_hidden_state"));
    return model.write(dir);
}

/// Multilingual decoder: the copy decoder's logits at step L are the
/// encoder's row L - 1 (positions counted from the decoder ids).
inline std::filesystem::path writeMultilingualDecoder(const std::filesystem::path& dir, int64_t vocabulary,
                                                      DecoderKind kind, int64_t favoured = 0) {
    ModelBuilder model;
    auto& f = model.function();
    auto decoderIds = idInput(f, "decoder_input_ids");
    auto hidden = f.input("encoder_hidden_states", "fp32", {1, -1, vocabulary});
    f.rangeShape("encoder_hidden_states", {{1, 1}, {1, -1}, {vocabulary, vocabulary}});
    idInput(f, "encoder_attention_mask");
    if (kind != DecoderKind::copy) {
        constantLogits(f, decoderIds, vocabulary, kind, favoured);
        return model.write(dir);
    }
    auto zeros = f.op("mul", {{"x", decoderIds}, {"y", lit::i32(0)}}, "int32", {1, -1});
    auto ones = f.op("add", {{"x", zeros}, {"y", lit::i32(1)}}, "int32", {1, -1});
    auto positions = f.op("cumsum", {{"x", ones}, {"axis", lit::i32(1)}, {"exclusive", lit::boolean(true)}}, "int32",
                          {1, -1});
    auto rowsIndex = f.op("squeeze", {{"x", positions}, {"axes", lit::ints({0})}}, "int32", {-1});
    f.output(f.op("gather", {{"x", hidden}, {"indices", rowsIndex}, {"axis", lit::i32(1)}}, "fp32",
                  {1, -1, vocabulary}, "logits"));
    return model.write(dir);
}

}  // namespace ostrelline::g2ptest
