/*
 * Builds seven tiny MIL models that chain like the real Kokoro stages, and works out in plain C++
 * what that chain gives. Each writer adds operations to the main function of its own ModelBuilder
 * and writes one bundle; writeStageModels picks the writers from a table. A stage's outputs feed
 * later stages, at times under another feature name, such as F0 into F0_curve and N into N_pred.
 * expectedDurations and expectedAudio repeat the same arithmetic with the same half-precision
 * rounding, so a change to a writer's formula or number type must be made there too.
 */
#include "KokoroTestModels.hpp"

#include <algorithm>
#include <cmath>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "platform/dsp/Float16.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace kokorotest {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace names = ostrelline::ModelNames::KokoroAne;

namespace {

// Marks a dimension whose length is known only at run time: the token count in the early stages,
// the frame count after alignment.
constexpr int64_t flexible = -1;


// The dtype goes in twice, as the operation's parameter and as the declared type of the result,
// and the two must agree. A name is needed only when the result becomes a model output; steps in
// between leave it empty.
Var cast(FunctionBuilder& f, const Var& x, const std::string& dtype, const std::string& name = {}) {
    return f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape, name);
}

/// A [1, 1] slice of column `column` of a [1, 128] style.
Var styleValue(FunctionBuilder& f, const Var& style, int64_t column) {
    // The end index is exclusive: column 2 gives begin {0, 2} and end {1, 3}. The [1, 1] result
    // then broadcasts over every frame of a [1, frames] row.
    return f.op("slice_by_index", {{"x", style}, {"begin", lit::ints({0, column})}, {"end", lit::ints({1, column + 1})}},
                style.dtype, {1, 1});
}

// Keys have the form "prosody/F0", with the stage key from the table in writeStageModels and not
// the bundle name. A key that matches nothing has no effect.
bool keep(const std::set<std::string>& omitted, const std::string& stage, const std::string& output) {
    return !omitted.contains(stage + "/" + output);
}

// The variable's own name is the feature name, so callers must name the operation they pass. An
// omitted output is still computed in the graph; it is just not declared as an output.
void output(FunctionBuilder& f, const std::set<std::string>& omitted, const std::string& stage, const Var& v) {
    if (keep(omitted, stage, v.name)) f.output(v);
}

void writeAlbert(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    auto ids = testsupport::flexibleInput(f, "input_ids", "int32", {1, flexible});
    auto mask = testsupport::flexibleInput(f, "attention_mask", "int32", {1, flexible});
    // A mask of 0 turns the id into 0, and 1 keeps it. Ids {5, 7} with mask {1, 1} leave here as
    // {5, 7} and are tiled to {{5, 5}, {7, 7}}.
    auto masked = f.op("mul", {{"x", cast(f, ids, "fp32")}, {"y", cast(f, mask, "fp32")}}, "fp32", {1, flexible});
    auto column = f.op("expand_dims", {{"x", masked}, {"axes", lit::ints({-1})}}, "fp32", {1, flexible, 1});
    output(f, omitted, "albert",
           f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 2})}}, "fp32", {1, flexible, 2}, "bert_dur"));
    model.write(path);
}

void writePostAlbert(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    auto bert = testsupport::flexibleInput(f, "bert_dur", "fp16", {1, flexible, 2});
    auto ids = testsupport::flexibleInput(f, "input_ids", "int32", {1, flexible});
    auto style = f.input("style_s", "fp16", {1, 128});
    auto speed = f.input("speed", "fp16", {1});
    auto mask = testsupport::flexibleInput(f, "attention_mask", "int32", {1, flexible});
    // Both channels hold the same id, so their mean is the id again: (5 + 5) / 2 = 5.
    auto mean = f.op("reduce_mean", {{"x", bert}, {"axes", lit::ints({-1})}, {"keep_dims", lit::boolean(false)}},
                     "fp16", {1, flexible});
    auto masked = f.op("mul", {{"x", mean}, {"y", cast(f, mask, "fp16")}}, "fp16", {1, flexible});
    // The ids enter with weight 0, so the model reads every input it is given.
    auto zeroIds = f.op("mul", {{"x", cast(f, ids, "fp16")}, {"y", lit::f16(0)}}, "fp16", {1, flexible});
    // Id 5 at speed 2 gives 2.5. The model returns this raw quotient; rounding to whole frames
    // happens outside it, as expectedDurations shows.
    auto duration = f.op("real_div", {{"x", f.op("add", {{"x", masked}, {"y", zeroIds}}, "fp16", {1, flexible})},
                                      {"y", speed}},
                         "fp16", {1, flexible});
    // The division ran in fp16, so the fp32 output carries a value already rounded to half
    // precision.
    output(f, omitted, "postAlbert", cast(f, duration, "fp32", "duration"));
    // The first two style columns, as [1, 2], broadcast over the tokens, so channel c of each
    // token gets style_s[c] added.
    auto head = f.op("slice_by_index", {{"x", style}, {"begin", lit::ints({0, 0})}, {"end", lit::ints({1, 2})}}, "fp16",
                     {1, 2});
    auto d = f.op("add", {{"x", bert}, {"y", head}}, "fp16", {1, flexible, 2});
    output(f, omitted, "postAlbert", cast(f, d, "fp32", "d"));
    // t_en holds the same values as d with channels before tokens, the layout the matmul in the
    // alignment stage needs.
    output(f, omitted, "postAlbert",
           f.op("transpose", {{"x", d}, {"perm", lit::ints({0, 2, 1})}}, "fp16", {1, 2, flexible}, "t_en"));
    model.write(path);
}

void writeAlignment(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    auto predDur = testsupport::flexibleInput(f, "pred_dur", "int32", {1, flexible});
    auto d = testsupport::flexibleInput(f, "d", "fp16", {1, flexible, 2});
    auto tEn = testsupport::flexibleInput(f, "t_en", "fp16", {1, 2, flexible});
    // Durations {2, 1, 3} give ends {2, 3, 6}, starts {0, 2, 3} and a total of 6, hence frames 0
    // to 5.
    auto durations = f.op("squeeze", {{"x", predDur}, {"axes", lit::ints({0})}}, "int32", {flexible});
    auto ends = f.op("cumsum", {{"x", durations}, {"axis", lit::i32(0)}}, "int32", {flexible});
    auto starts = f.op("sub", {{"x", ends}, {"y", durations}}, "int32", {flexible});
    auto total = f.op("reduce_sum", {{"x", durations}, {"axes", lit::ints({0})}, {"keep_dims", lit::boolean(false)}},
                      "int32", {});
    auto frames = f.op("range_1d", {{"start", lit::i32(0)}, {"end", total}, {"step", lit::i32(1)}}, "int32", {flexible});
    auto row = f.op("expand_dims", {{"x", frames}, {"axes", lit::ints({0})}}, "int32", {1, flexible});
    auto from = f.op("expand_dims", {{"x", starts}, {"axes", lit::ints({1})}}, "int32", {flexible, 1});
    auto to = f.op("expand_dims", {{"x", ends}, {"axes", lit::ints({1})}}, "int32", {flexible, 1});
    // Frames as a [1, F] row against bounds as [T, 1] columns broadcast to a [T, F] table. The
    // ranges are half-open, so with non-negative durations each frame belongs to exactly one
    // token: frame 2 in the example above is outside token 0 (0 to 2) and inside token 1 (2 to 3).
    auto inside = f.op("logical_and",
                       {{"x", f.op("greater_equal", {{"x", row}, {"y", from}}, "bool", {flexible, flexible})},
                        {"y", f.op("less", {{"x", row}, {"y", to}}, "bool", {flexible, flexible})}},
                       "bool", {flexible, flexible});
    auto alignment = cast(f, inside, "fp16");
    // Each column of the table has a single 1, so the product copies token values to frames
    // without blending them. Durations {2, 1, 3} turn a, b, c into a, a, b, c, c, c.
    auto en = f.op("matmul", {{"x", tEn}, {"y", alignment}}, "fp16", {1, 2, flexible});
    output(f, omitted, "alignment", cast(f, en, "fp32", "en"));
    auto dT = f.op("transpose", {{"x", d}, {"perm", lit::ints({0, 2, 1})}}, "fp16", {1, 2, flexible});
    auto aligned = f.op("matmul", {{"x", dT}, {"y", alignment}}, "fp16", {1, 2, flexible});
    // d and t_en carry the same values, so without the factor 2 asr would equal en and a mix-up of
    // the two would not show in the audio.
    output(f, omitted, "alignment", f.op("mul", {{"x", aligned}, {"y", lit::f16(2)}}, "fp16", {1, 2, flexible}, "asr"));
    model.write(path);
}

void writeProsody(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    auto en = testsupport::flexibleInput(f, "en", "fp16", {1, 2, flexible});
    auto style = f.input("style_s", "fp16", {1, 128});
    auto mean = f.op("reduce_mean", {{"x", en}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}}, "fp16",
                     {1, flexible});
    // Column 2 is used because columns 0 and 1 are already part of d. Channel values 6 and 7 with
    // style 0.5 give F0 = 7 and N = 3.5.
    auto f0 = f.op("add", {{"x", mean}, {"y", styleValue(f, style, 2)}}, "fp16", {1, flexible});
    output(f, omitted, "prosody", cast(f, f0, "fp32", "F0"));
    output(f, omitted, "prosody", f.op("mul", {{"x", f0}, {"y", lit::f16(0.5)}}, "fp16", {1, flexible}, "N"));
    model.write(path);
}

void writeNoise(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    // This stage works in fp32 throughout, unlike its neighbours, so its style values are not
    // rounded to half precision before use.
    auto f0 = testsupport::flexibleInput(f, "F0_curve", "fp32", {1, flexible});
    auto timbre = f.input("style_timbre", "fp32", {1, 128});
    auto shifted = f.op("add", {{"x", f0}, {"y", styleValue(f, timbre, 0)}}, "fp32", {1, flexible});
    auto scaled = f.op("mul", {{"x", f0}, {"y", styleValue(f, timbre, 1)}}, "fp32", {1, flexible});
    output(f, omitted, "noise",
           f.op("expand_dims", {{"x", shifted}, {"axes", lit::ints({1})}}, "fp32", {1, 1, flexible}, "x_source_0"));
    output(f, omitted, "noise",
           f.op("expand_dims", {{"x", scaled}, {"axes", lit::ints({1})}}, "fp32", {1, 1, flexible}, "x_source_1"));
    model.write(path);
}

void writeVocoder(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    auto asr = testsupport::flexibleInput(f, "asr", "fp16", {1, 2, flexible});
    auto f0 = testsupport::flexibleInput(f, "F0_curve", "fp16", {1, flexible});
    auto n = testsupport::flexibleInput(f, "N_pred", "fp16", {1, flexible});
    auto source0 = testsupport::flexibleInput(f, "x_source_0", "fp16", {1, 1, flexible});
    auto source1 = testsupport::flexibleInput(f, "x_source_1", "fp16", {1, 1, flexible});
    auto timbre = f.input("style_timbre", "fp16", {1, 128});
    const std::vector<int64_t> rowShape = {1, 1, flexible};
    // Keeping the summed axis gives [1, 1, F], the same rank as the other rows, which the concat
    // below relies on.
    auto asrSum = f.op("reduce_sum", {{"x", asr}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(true)}}, "fp16",
                       rowShape);
    auto f0Row = f.op("expand_dims", {{"x", f0}, {"axes", lit::ints({1})}}, "fp16", rowShape);
    auto nRow = f.op("expand_dims", {{"x", n}, {"axes", lit::ints({1})}}, "fp16", rowShape);
    auto first = f.op("add", {{"x", asrSum}, {"y", f0Row}}, "fp16", rowShape);
    auto sources = f.op("add", {{"x", source0}, {"y", source1}}, "fp16", rowShape);
    // The grouping matters: fp16 addition rounds after each step, so another order could change
    // the last bits. expectedAudio adds in this same order.
    auto second = f.op("add", {{"x", f.op("add", {{"x", nRow}, {"y", sources}}, "fp16", rowShape)},
                               {"y", styleValue(f, timbre, 2)}},
                       "fp16", rowShape);
    output(f, omitted, "vocoder",
           f.op("concat", {{"values", std::vector<Var>{first, second}}, {"axis", lit::i32(1)}}, "fp16",
                {1, 2, flexible}, "x_pre"));
    model.write(path);
}

void writeTail(const std::filesystem::path& path, const std::set<std::string>& omitted) {
    ModelBuilder model;
    auto& f = model.function();
    auto xPre = testsupport::flexibleInput(f, "x_pre", "fp32", {1, 2, flexible});
    // The transpose puts the two values of a frame side by side before flattening. Rows {1, 2} and
    // {10, 20} become 1, 10, 2, 20; a reshape alone would give 1, 2, 10, 20. The -1 in the reshape
    // lets the length follow from the input.
    auto frames = f.op("transpose", {{"x", xPre}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, flexible, 2});
    output(f, omitted, "tail",
           f.op("reshape", {{"x", frames}, {"shape", lit::ints({1, -1})}}, "fp32", {1, flexible}, "audio"));
    model.write(path);
}

float half(float value) { return platform::dsp::roundToHalf(value); }

}  // namespace

// Leaving a stage out only skips its write; a bundle already in the folder stays there.
void writeStageModels(const std::filesystem::path& folder, const std::set<std::string>& omitOutputs,
                      const std::set<std::string>& omitStages) {
    using Writer = void (*)(const std::filesystem::path&, const std::set<std::string>&);
    // The first string is the key the omit sets use, while the name beside it is the bundle's path
    // under the folder.
    const std::pair<const char*, std::pair<std::string_view, Writer>> stages[] = {
        {"albert", {names::albert, writeAlbert}},          {"postAlbert", {names::postAlbert, writePostAlbert}},
        {"alignment", {names::alignment, writeAlignment}}, {"prosody", {names::prosody, writeProsody}},
        {"noise", {names::noise, writeNoise}},             {"vocoder", {names::vocoder, writeVocoder}},
        {"tail", {names::tail, writeTail}},
    };
    for (const auto& [stage, bundleAndWriter] : stages) {
        if (omitStages.contains(stage)) continue;
        bundleAndWriter.second(folder / bundleAndWriter.first, omitOutputs);
    }
}

std::vector<int32_t> expectedDurations(const std::vector<int32_t>& ids, float speed) {
    std::vector<int32_t> durations;
    for (int32_t id : ids) {
        // Inputs and quotient are rounded to half precision one by one, as the fp16 model does.
        // The attention mask is taken to be 1 for each id.
        const float predicted = half(half(static_cast<float>(id)) / half(speed));
        // std::round takes halves away from zero, so 2.5 becomes 3 frames. Results of 1 or less,
        // negatives included, become 1, and the upper limit is 2000.
        const double rounded = std::round(predicted);
        durations.push_back(rounded <= 1 ? 1 : static_cast<int32_t>(std::min(rounded, 2000.0)));
    }
    return durations;
}

// Both style vectors need at least three values. The result has two samples per frame, so its size
// is twice the sum of the durations; speed changes only how often a pair repeats.
std::vector<float> expectedAudio(const std::vector<int32_t>& ids, const std::vector<float>& styleS,
                                 const std::vector<float>& styleTimbre, float speed) {
    const std::vector<int32_t> durations = expectedDurations(ids, speed);
    std::vector<float> audio;
    for (std::size_t n = 0; n < ids.size(); ++n) {
        const float id = half(static_cast<float>(ids[n]));
        // With id 5, styleS {1, 2, 0.5} and styleTimbre {1, 2, 3}: d0 = 6, d1 = 7, f0 = 6.5 + 0.5
        // = 7, noise = 3.5, source0 = 8, source1 = 14, first = 12 + 14 + 7 = 33 and second = 3.5 +
        // 22 + 3 = 28.5.
        const float d0 = half(id + half(styleS[0]));
        const float d1 = half(id + half(styleS[1]));
        const float f0 = half(half(half(d0 + d1) / 2) + half(styleS[2]));
        const float noise = half(f0 * 0.5f);
        // The timbre values enter unrounded because the noise stage is fp32; rounding comes when
        // the fp16 vocoder reads the sources. The vocoder's own timbre value, below, is rounded
        // first.
        const float source0 = half(half(f0 + styleTimbre[0]));
        const float source1 = half(half(f0 * styleTimbre[1]));
        const float first = half(half(half(2 * d0) + half(2 * d1)) + f0);
        const float second = half(half(noise + half(source0 + source1)) + half(styleTimbre[2]));
        for (int32_t frame = 0; frame < durations[n]; ++frame) {
            audio.push_back(first);
            audio.push_back(second);
        }
    }
    return audio;
}

}  // namespace kokorotest
