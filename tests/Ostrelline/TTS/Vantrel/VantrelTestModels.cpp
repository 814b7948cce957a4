// Writers of the Vantrel test model directories.
#include "VantrelTestModels.hpp"

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace vantreltest {

namespace {
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace names = ostrelline::ModelNames::Vantrel;
}  // namespace

// `x_mask` is declared as an input but no op reads it, so masked positions come out like the rest.
// A token of 250 becomes 2.5 in each channel.
void writeEncoder(const std::filesystem::path& folder, int channels, const EncoderOptions& options) {
    ModelBuilder model;
    auto& f = model.function();
    auto tokens = f.input("tokens", "int32", {1, 512});
    f.input("x_mask", "fp32", {1, 1, 512});
    auto values = f.op("cast", {{"x", tokens}, {"dtype", lit::str("fp32")}}, "fp32", {1, 512});
    auto row = f.op("expand_dims", {{"x", values}, {"axes", lit::ints({1})}}, "fp32", {1, 1, 512});
    auto scaled = f.op("mul", {{"x", row}, {"y", lit::f32(0.01)}}, "fp32", {1, 1, 512});
    f.output(f.op("tile", {{"x", scaled}, {"reps", lit::ints({1, channels, 1})}}, "fp32", {1, channels, 512}, "m_p"));
    auto zeros = f.op("mul", {{"x", scaled}, {"y", lit::f32(0)}}, "fp32", {1, 1, 512});
    f.output(f.op("tile", {{"x", zeros}, {"reps", lit::ints({1, channels, 1})}}, "fp32", {1, channels, 512},
                  "logs_p"));
    const int64_t positions = options.shortLogw ? 4 : 512;
    const std::string dtype = options.integerLogw ? "int32" : "fp32";
    // A constant, so the durations depend neither on the tokens nor on the mask; each position
    // holds the same `logw`.
    f.output(f.constant(dtype, {1, 1, positions}, std::vector<double>(static_cast<std::size_t>(positions), options.logw),
                        "logw"));
    model.write(folder / names::encoderFile);
}

// `channels` must be at least 2, because `weights[1]` is written even when `secondChannelWeight`
// is 0. `y_mask` has no effect on the audio.
void writeSynthesizer(const std::filesystem::path& folder, int channels, int frames, float secondChannelWeight) {
    ModelBuilder model;
    auto& f = model.function();
    auto z = f.input("z_p", "fp32", {1, channels, frames});
    f.input("y_mask", "fp32", {1, 1, frames});
    std::vector<double> weights(static_cast<std::size_t>(channels), 0.0);
    weights[0] = 1;
    weights[1] = secondChannelWeight;
    auto w = f.constant("fp32", {1, channels}, weights);
    // Row times matrix leaves one value per frame: with a second weight of 0.5, channel values 1
    // and 2 give 1 + 2 · 0.5 = 2.
    auto mixed = f.op("matmul", {{"x", w}, {"y", z}}, "fp32", {1, 1, frames});
    // Frames must come before the tiled axis so that the reshape puts the copies of one frame side
    // by side. Frames 1, 2 then read 1, 1, ..., 2, 2, ...; tiling the untransposed row would give
    // 1, 2, 1, 2, ...
    auto column = f.op("transpose", {{"x", mixed}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, frames, 1});
    auto tiled = f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 256})}}, "fp32", {1, frames, 256});
    f.output(f.op("reshape", {{"x", tiled}, {"shape", lit::ints({1, frames * 256})}}, "fp32", {1, frames * 256},
                  "audio"));
    model.write(folder / names::synthesizerFile(frames));
}

void writeModelSet(const std::filesystem::path& folder, int channels, const EncoderOptions& options) {
    writeEncoder(folder, channels, options);
    // The second channel's weight keeps its default of 0, so the audio follows channel 0 alone.
    for (int frames : names::frameBuckets) writeSynthesizer(folder, channels, frames);
}

}  // namespace vantreltest
