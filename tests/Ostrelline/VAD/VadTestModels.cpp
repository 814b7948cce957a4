/*
 * Builds tiny models out of plain arithmetic, so that a test can work out their outputs by hand,
 * and writes them to disk. The Silero model is a single function of slices, a mean and additions.
 * The FSMN pair is assembled by two private helpers and saved by one function as compiled
 * directories or as packages. The two fit together: the preprocessor's 400 features per frame are
 * the scorer's input width.
 */
#include "tests/Ostrelline/VAD/VadTestModels.hpp"

#include <vector>

#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"

namespace ostrelline::vadtest {

using testsupport::ModelBuilder;
namespace lit = testsupport::lit;

void writeSileroModel(const std::filesystem::path& path, const std::set<std::string>& omitted,
                      const std::string& outputName) {
    ModelBuilder model;
    auto& f = model.function();
    auto audio = f.input("audio_input", "fp32", {1, 4160});
    auto hidden = f.input("hidden_state", "fp32", {1, 128});
    auto cell = f.input("cell_state", "fp32", {1, 128});
    // The end index is exclusive: samples 0 to 63 are context and 64 to 4159 the 4096-sample
    // chunk.
    auto chunk = f.op("slice_by_index", {{"x", audio}, {"begin", lit::ints({0, 64})}, {"end", lit::ints({1, 4160})}},
                      "fp32", {1, 4096});
    auto context = f.op("slice_by_index", {{"x", audio}, {"begin", lit::ints({0, 0})}, {"end", lit::ints({1, 64})}},
                        "fp32", {1, 64});
    // The key is the real output name even when outputName renames the output.
    if (!omitted.contains("vad_output")) {
        f.output(f.op("reduce_mean", {{"x", chunk}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(true)}},
                      "fp32", {1, 1}, outputName));
    }
    if (!omitted.contains("new_hidden_state")) {
        // Adding 1 per run makes the state count the runs: from zeros, three windows leave 3
        // everywhere, so a state that is not carried over shows up.
        f.output(f.op("add", {{"x", hidden}, {"y", lit::f32(1.0)}}, "fp32", {1, 128}, "new_hidden_state"));
    }
    if (!omitted.contains("new_cell_state")) {
        // The 64 context samples are repeated to fill the 128 cell values.
        auto twice = f.op("tile", {{"x", context}, {"reps", lit::ints({1, 2})}}, "fp32", {1, 128});
        f.output(f.op("add", {{"x", cell}, {"y", twice}}, "fp32", {1, 128}, "new_cell_state"));
    }
    model.write(path);
}

namespace {

void writePreprocessor(ModelBuilder& model) {
    auto& f = model.function();
    auto waveform = f.input("waveform", "fp32", {1, -1});
    // At least one full frame of 160 samples is required; -1 leaves the length without an upper
    // limit.
    f.rangeShape("waveform", {{1, 1}, {160, -1}});
    auto channels = f.op("expand_dims", {{"x", waveform}, {"axes", lit::ints({1})}}, "fp32", {1, 1, -1});
    // A kernel of 160 equal weights moved by 160 averages separate blocks. Without padding an
    // incomplete block is dropped: 400 samples give 2 frames and leave 80 out.
    auto means = f.op("conv",
                      {{"x", channels},
                       {"weight", f.constant("fp32", {1, 1, 160}, std::vector<double>(160, 1.0 / 160))},
                       {"strides", lit::ints({160})},
                       {"pad_type", lit::str("valid")}},
                      "fp32", {1, 1, -1});
    // Frames move to the middle axis, then the single mean per frame is repeated 400 times.
    auto frames = f.op("transpose", {{"x", means}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, -1, 1});
    f.output(f.op("tile", {{"x", frames}, {"reps", lit::ints({1, 1, 400})}}, "fp32", {1, -1, 400}, "features"));
}

void writeScorer(ModelBuilder& model) {
    auto& f = model.function();
    auto feats = f.input("feats", "fp32", {1, -1, 400});
    // Other frame counts are not declared, so a caller has to bring its features to one of these
    // four lengths.
    f.enumeratedShapes("feats", {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}});
    // Stored row by row, with two scores per feature. Just feature 0 has weights, so the other 399
    // do not affect the scores.
    std::vector<double> weight(400 * 2, 0.0);
    weight[0] = 1.0 / 32768;   // [0][0]
    weight[1] = -1.0 / 32768;  // [0][1]
    auto scores = f.op("matmul", {{"x", feats}, {"y", f.constant("fp32", {400, 2}, weight)}}, "fp32", {1, -1, 2});
    // The added 1 turns the negated second score into the complement: a feature of 8192 gives 0.25
    // and 0.75.
    f.output(f.op("add", {{"x", scores}, {"y", f.constant("fp32", {2}, {0.0, 1.0}, {}, true)}}, "fp32", {1, -1, 2},
                  "scores"));
}

}  // namespace

void writeFsmnModels(const std::filesystem::path& folder, bool packages) {
    ModelBuilder preprocessor;
    writePreprocessor(preprocessor);
    ModelBuilder scorer;
    writeScorer(scorer);
    if (packages) {
        testsupport::writePackage(preprocessor, folder / "FsmnVadPreprocessor.mlpackage");
        testsupport::writePackage(scorer, folder / "FsmnVad.mlpackage");
    } else {
        preprocessor.write(folder / "FsmnVadPreprocessor.mlmodelc");
        scorer.write(folder / "FsmnVad.mlmodelc");
    }
}

}  // namespace ostrelline::vadtest
