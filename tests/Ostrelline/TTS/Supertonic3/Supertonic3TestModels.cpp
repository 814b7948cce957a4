/*
 * Writes tiny models and JSON files whose results follow from simple arithmetic, so a test can
 * work out by hand what a run over them must give. writeModelSet derives the channel count from
 * the configuration, picks the file names and the estimator's form from the option, and hands each
 * path to one writer. Each writer builds its graph in a ModelBuilder of its own and saves it, so
 * the models have to agree on the channel count and the text length. voiceStyle and voiceFileText
 * make voice data, one as an object and the other as JSON text.
 */
#include "Supertonic3TestModels.hpp"

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "tests/Ostrelline/ModelHub/HubFixture.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace supertonictest {

using ostrelline::Supertonic3Quantization;
using ostrelline::Supertonic3VectorEstimator;
using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace names = ostrelline::ModelNames::Supertonic3;
namespace fs = std::filesystem;

namespace {

// Marks an open dimension, both in the shapes given to the builder and as the `length` that makes
// writeEstimator build a dynamic model.
constexpr int64_t flexible = -1;
constexpr int64_t textLength = 128;

// An open dimension gets the range {1, -1} and a fixed one is pinned to itself: {1, 2, flexible}
// becomes {1, 1}, {2, 2}, {1, -1}.
Var flexibleInput(FunctionBuilder& f, const std::string& name, std::vector<int64_t> shape) {
    Var v = f.input(name, "fp32", shape);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (int64_t dim : shape) ranges.emplace_back(dim == flexible ? std::pair<int64_t, int64_t>{1, -1}
                                                                 : std::pair<int64_t, int64_t>{dim, dim});
    f.rangeShape(name, ranges);
    return v;
}

// Picks style[0, 0, index]; the slice's end is exclusive. The reshape to [1] lets the value
// combine with the [1] sums of the duration graph.
Var element(FunctionBuilder& f, const Var& style, int64_t index) {
    auto slice = f.op("slice_by_index",
                      {{"x", style}, {"begin", lit::ints({0, 0, index})}, {"end", lit::ints({1, 1, index + 1})}},
                      "fp32", {1, 1, 1});
    return f.op("reshape", {{"x", slice}, {"shape", lit::ints({1})}}, "fp32", {1});
}

void writeDurationPredictor(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto ids = f.input("text_ids", "int32", {1, textLength});
    auto mask = f.input("text_mask", "fp32", {1, 1, textLength});
    auto style = f.input("style_dp", "fp32", {1, 8, 16});
    // Summing the mask counts the characters: 5 ones with style values 0.5 and 0.1 give 0.5 + 5 ×
    // 0.1 = 1 second.
    auto characters = f.op("reduce_sum", {{"x", mask}, {"axes", lit::ints({1, 2})}, {"keep_dims", lit::boolean(false)}},
                           "fp32", {1});
    auto idSum = f.op("reduce_sum",
                      {{"x", f.op("cast", {{"x", ids}, {"dtype", lit::str("fp32")}}, "fp32", {1, textLength})},
                       {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}},
                      "fp32", {1});
    auto perCharacter = f.op("mul", {{"x", characters}, {"y", element(f, style, 1)}}, "fp32", {1});
    auto base = f.op("add", {{"x", element(f, style, 0)}, {"y", perCharacter}}, "fp32", {1});
    // The zero factor keeps text_ids connected to the output while it adds nothing to the
    // duration.
    auto unused = f.op("mul", {{"x", idSum}, {"y", lit::f32(0)}}, "fp32", {1});
    f.output(f.op("add", {{"x", base}, {"y", unused}}, "fp32", {1}, "duration"));
    model.write(path);
}

void writeTextEncoder(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    // No op reads text_ids or style_ttl here; declaring them makes them part of the model's
    // interface.
    f.input("text_ids", "int32", {1, textLength});
    auto mask = f.input("text_mask", "fp32", {1, 1, textLength});
    f.input("style_ttl", "fp32", {1, 50, 256});
    f.output(f.op("mul", {{"x", mask}, {"y", lit::f32(2)}}, "fp32", {1, 1, textLength}, "text_emb"));
    model.write(path);
}

/// The [1, C, 1] bias of value `value` in the stored form of `quantization`
/// (none: a plain constant).
Var bias(FunctionBuilder& f, int64_t channels, double value, std::optional<Supertonic3Quantization> quantization) {
    const std::vector<int64_t> shape{1, channels, 1};
    if (!quantization) return f.constant("fp32", shape, std::vector<double>(static_cast<std::size_t>(channels), value));
    switch (*quantization) {
        case Supertonic3Quantization::int8:
        case Supertonic3Quantization::int4: {
            const std::string type = *quantization == Supertonic3Quantization::int8 ? "int8" : "int4";
            // The stored integers are 2 × value and the scale 0.5 halves them again, so 3 is kept
            // as 6. 2 × value has to be a whole number within the type: int4 ends at 7, so 3 is
            // the largest whole bias it can hold.
            return f.op("constexpr_blockwise_shift_scale",
                        {{"data", f.blob(type, shape, std::vector<double>(static_cast<std::size_t>(channels), 2 * value))},
                         {"scale", lit::tensor("fp32", {1, 1, 1}, {0.5})}},
                        "fp32", shape);
        }
        case Supertonic3Quantization::int6: {
            // Six-bit indices need a table of 64 entries. The indices are all 5, so entry 5 alone
            // carries the bias, and a wrong index would read 0.
            std::vector<double> table(64, 0.0);
            table[5] = value;
            return f.op("constexpr_lut_to_dense",
                        {{"indices", lit::tensor("uint6", shape, std::vector<double>(static_cast<std::size_t>(channels), 5))},
                         {"lut", lit::tensor("fp32", {1, 1, 1, 64, 1}, table)}},
                        "fp32", shape);
        }
    }
    return {};
}

void writeEstimator(const fs::path& path, int64_t channels, int64_t length, double biasValue,
                    std::optional<Supertonic3Quantization> quantization) {
    ModelBuilder model;
    auto& f = model.function();
    // An open length gives latent and mask a flexible time axis; otherwise both are fixed to the
    // same frame count, which the op shapes below repeat.
    const bool dynamic = length == flexible;
    auto latent = dynamic ? flexibleInput(f, "noisy_latent", {1, channels, flexible})
                          : f.input("noisy_latent", "fp32", {1, channels, length});
    f.input("text_emb", "fp32", {1, 1, textLength});
    f.input("style_ttl", "fp32", {1, 50, 256});
    auto mask = dynamic ? flexibleInput(f, "latent_mask", {1, 1, flexible}) : f.input("latent_mask", "fp32", {1, 1, length});
    f.input("text_mask", "fp32", {1, 1, textLength});
    auto step = f.input("current_step", "fp32", {1});
    f.input("total_step", "fp32", {1});
    auto stepped = f.op("add", {{"x", latent}, {"y", step}}, "fp32", {1, channels, length});
    auto biased = f.op("add", {{"x", stepped}, {"y", bias(f, channels, biasValue, quantization)}}, "fp32",
                       {1, channels, length});
    // The mask comes last, so it clears step and bias too: latent 0, step 2 and bias 1 give 3 in a
    // frame with mask 1 and 0 in a masked one.
    f.output(f.op("mul", {{"x", biased}, {"y", mask}}, "fp32", {1, channels, length}, "denoised_latent"));
    model.write(path);
}

void writeVocoder(const fs::path& path, int64_t channels, int64_t repeat) {
    ModelBuilder model;
    auto& f = model.function();
    auto latent = flexibleInput(f, "latent", {1, channels, flexible});
    // The extra last axis makes tile repeat single frames rather than the whole row. Channels {1,
    // 2} and {3, 4} with repeat 2 flatten to 1, 1, 2, 2, 3, 3, 4, 4.
    auto column = f.op("expand_dims", {{"x", latent}, {"axes", lit::ints({-1})}}, "fp32", {1, channels, flexible, 1});
    auto repeated = f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 1, repeat})}}, "fp32",
                         {1, channels, flexible, repeat});
    f.output(f.op("reshape", {{"x", repeated}, {"shape", lit::ints({-1})}}, "fp32", {flexible}, "wav"));
    model.write(path);
}

bool omitted(const ModelSetOptions& options, const std::string& name) {
    for (const auto& entry : options.omit)
        if (entry == name) return true;
    return false;
}

}  // namespace

fs::path writeModelSet(const fs::path& base, Supertonic3VectorEstimator option, const ModelSetOptions& options) {
    const fs::path dir = base / "supertonic-3";
    fs::create_directories(dir);
    const int64_t channels = options.config.latentDim() * options.config.chunkCompressFactor();
    // Tests the name before calling the writer, so an omitted file is not created at all.
    const auto write = [&](const std::string& name, const auto& writer) {
        if (!omitted(options, name)) writer(dir / name);
    };
    write(std::string(names::durationPredictorFile), writeDurationPredictor);
    write(std::string(names::textEncoderFile), writeTextEncoder);
    write(std::string(names::vocoderFile), [&](const fs::path& p) { writeVocoder(p, channels, options.vocoderRepeat); });
    const auto q = option.quantization();
    // The suffix for the file name and the stored form of the bias both come from `q`, which keeps
    // name and content in step.
    const std::optional<std::string> suffix =
        q ? std::optional<std::string>(std::string(ostrelline::Supertonic3Quantizations::rawValue(*q))) : std::nullopt;
    switch (option.kind()) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            write(names::vectorEstimatorFile(), [&](const fs::path& p) { writeEstimator(p, channels, flexible, 1, q); });
            break;
        case Supertonic3VectorEstimator::Kind::dynamic:
            write(names::vectorEstimatorFile(suffix),
                  [&](const fs::path& p) { writeEstimator(p, channels, flexible, 1, q); });
            break;
        case Supertonic3VectorEstimator::Kind::aneBucketed: {
            // Each bucket has its own bias, so the output shows which bucket's model ran. The
            // count goes on even when a bucket is omitted, so the later ones keep their values.
            double value = 1;
            for (int bucket : names::aneBuckets) {
                write(names::vectorEstimatorFile(suffix, bucket),
                      [&](const fs::path& p) { writeEstimator(p, channels, bucket, value, q); });
                value += 1;
            }
            break;
        }
    }
    // Without configText the encoded `config` is written; `omit` is what leaves the file out.
    if (!omitted(options, std::string(names::configFile))) {
        hubtest::writeFile(dir / names::configFile, options.configText ? *options.configText : options.config.encode());
    }
    if (!omitted(options, std::string(names::unicodeIndexerFile))) {
        std::string indexer = "[";
        // The comma goes before each entry but the first, giving [1000,1001,...,1127]; 'a' (97)
        // maps to 1097.
        for (int i = 0; i < 128; ++i) indexer += (i ? "," : "") + std::to_string(i + 1000);
        hubtest::writeFile(dir / names::unicodeIndexerFile, indexer + "]");
    }
    return dir;
}

ostrelline::Supertonic3VoiceStyle voiceStyle(float duration, float perCharacter) {
    // The flat values are in row order for [1, 8, 16], so dp[0] and dp[1] are the two elements the
    // duration predictor slices out.
    std::vector<float> dp(8 * 16, 0.0f);
    dp[0] = duration;
    dp[1] = perCharacter;
    return {"test", std::vector<float>(50 * 256, 0.5f), {1, 50, 256}, dp, {1, 8, 16}};
}

std::string voiceFileText(const std::vector<int64_t>& ttlDims, const std::vector<int64_t>& dpDims) {
    const auto component = [](const std::vector<int64_t>& dims) {
        // The data is always nested three deep, whatever the rank: {1, 2, 3} gives two rows of
        // three values, {4} one row of four. The dims are written as passed, and the first of
        // three does not change the data, so a test can make files whose dims are wrong.
        const int64_t rows = dims.size() == 3 ? dims[1] : 1;
        const int64_t columns = dims.empty() ? 1 : dims.back();
        std::string row = "[";
        for (int64_t c = 0; c < columns; ++c) row += (c ? "," : "") + std::string("0.25");
        row += "]";
        std::string data = "[[";
        for (int64_t r = 0; r < rows; ++r) data += (r ? "," : "") + row;
        data += "]]";
        std::string dimText = "[";
        for (std::size_t i = 0; i < dims.size(); ++i) dimText += (i ? "," : "") + std::to_string(dims[i]);
        return "{\"data\":" + data + ",\"dims\":" + dimText + "]" + ",\"type\":\"float32\"}";
    };
    return "{\"style_ttl\":" + component(ttlDims) + ",\"style_dp\":" + component(dpDims) + "}";
}

}  // namespace supertonictest
