/*
 * Writes tiny Core ML models whose outputs follow from their inputs by simple arithmetic, so tests
 * can predict results exactly. Each writer builds a graph with a ModelBuilder and saves it to the
 * path it is given. writeModelSet calls the writers in turn and adds the token list and
 * configuration, giving a complete model folder.
 */
#include "LuxTtsTestModels.hpp"

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace luxtest {

using testsupport::ModelBuilder;
namespace lit = testsupport::lit;
namespace names = ostrelline::ModelNames::LuxTts;
namespace fs = std::filesystem;

namespace {

void writeTextEncoder(const fs::path& path, int64_t rows) {
    ModelBuilder model;
    auto& f = model.function();
    auto tokens = f.input("tokens", "int32", {1, 256});
    auto mask = f.input("padding_mask", "fp32", {1, 256});
    auto ids = f.op("cast", {{"x", tokens}, {"dtype", lit::str("fp32")}}, "fp32", {1, 256});
    auto half = f.op("mul", {{"x", mask}, {"y", lit::f32(0.5)}}, "fp32", {1, 256});
    auto value = f.op("add", {{"x", ids}, {"y", half}}, "fp32", {1, 256});
    // Keeps positions 0 to rows - 1. At 256 nothing is cut; at 200 the output becomes 1 x 200 x
    // 100. The input has 256 positions, so rows must not exceed that.
    auto head = f.op("slice_by_index", {{"x", value}, {"begin", lit::ints({0, 0})}, {"end", lit::ints({1, rows})}},
                     "fp32", {1, rows});
    auto column = f.op("expand_dims", {{"x", head}, {"axes", lit::ints({-1})}}, "fp32", {1, rows, 1});
    f.output(f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 100})}}, "fp32", {1, rows, 100}, "token_embeds"));
    model.write(path);
}

// Only text_condition reaches the output. The other five inputs feed no operation, so v is the
// same at every time step and guidance scale.
void writeDecoder(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    f.input("t", "fp32", {1});
    f.input("x", "fp32", {1, 1024, 100});
    auto text = f.input("text_condition", "fp32", {1, 1024, 100});
    f.input("speech_condition", "fp32", {1, 1024, 100});
    f.input("guidance_scale", "fp32", {1});
    f.input("padding_mask", "fp32", {1, 1024});
    f.output(f.op("identity", {{"x", text}}, "fp32", {1, 1024, 100}, "v"));
    model.write(path);
}

void writeVocoder(const fs::path& path, int64_t bucket, bool longOutput) {
    ModelBuilder model;
    auto& f = model.function();
    auto mel = f.input("mel", "fp32", {1, 100, bucket});
    auto first = f.op("slice_by_index", {{"x", mel}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 1, bucket})}},
                      "fp32", {1, 1, bucket});
    auto scaled = f.op("mul", {{"x", first}, {"y", lit::f32(0.01)}}, "fp32", {1, 1, bucket});
    if (longOutput) {
        // The column shape makes tile repeat each frame side by side, so frame i fills samples 512
        // * i to 512 * i + 511. Tiling the flat row would repeat the whole sequence instead. A
        // bucket of 282 gives 144384 samples.
        auto column = f.op("reshape", {{"x", scaled}, {"shape", lit::ints({1, bucket, 1})}}, "fp32", {1, bucket, 1});
        auto tiled = f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 512})}}, "fp32", {1, bucket, 512});
        f.output(f.op("reshape", {{"x", tiled}, {"shape", lit::ints({1, bucket * 512})}}, "fp32", {1, bucket * 512},
                      "audio"));
    } else {
        f.output(f.op("reshape", {{"x", scaled}, {"shape", lit::ints({1, bucket})}}, "fp32", {1, bucket}, "audio"));
    }
    model.write(path);
}

}  // namespace

fs::path writeModelSet(const fs::path& base, const ModelSetOptions& options) {
    const fs::path dir = base / "luxtts";
    fs::create_directories(dir);
    writeTextEncoder(dir / names::textEncoderFile(options.variant), options.embedRows);
    writeDecoder(dir / names::fmDecoderFile(options.variant));
    // Each bucket size must match the file name beside it, as it fixes the model's input shape.
    writeVocoder(dir / names::vocoder282File, 282, options.longVocoder);
    writeVocoder(dir / names::vocoder555File, 555, options.longVocoder);
    hubtest::writeFile(dir / names::tokensFile, options.tokens);
    hubtest::writeFile(dir / names::configFile, "{}");
    return dir;
}

}  // namespace luxtest
