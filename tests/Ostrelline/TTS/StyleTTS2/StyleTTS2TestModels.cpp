// Writers of the StyleTTS2 test model directories.
#include "StyleTTS2TestModels.hpp"

#include <string>

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace styletts2test {

namespace {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;
namespace names = ostrelline::ModelNames::StyleTTS2;
namespace fs = std::filesystem;

// Marks a dimension whose size is settled when the model runs, such as the token or frame count.
constexpr int64_t flexible = -1;


// The shape carries over unchanged. The type is passed twice, once as the operation's argument and
// once as the declared type of the result.
Var cast(FunctionBuilder& f, const Var& x, const std::string& dtype, const std::string& name = {}) {
    return f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape, name);
}

// The new shape is not worked out here: the caller has to pass one that agrees with the axis.
Var expand(FunctionBuilder& f, const Var& x, int64_t axis, std::vector<int64_t> shape, const std::string& name = {}) {
    return f.op("expand_dims", {{"x", x}, {"axes", lit::ints({axis})}}, x.dtype, std::move(shape), name);
}

// Rows stay in order when flattened, so all of row 0 comes before row 1. The synthesizer tests
// rely on this to find x_pre values in the audio.
Var flatRow(FunctionBuilder& f, const Var& x) {
    return f.op("reshape", {{"x", x}, {"shape", lit::ints({1, -1})}}, x.dtype, {1, flexible});
}

// Outputs id plus mask as a single channel. The tests expect bare ids further on, so a non-zero
// mask would show up as an offset in the audio.
void writeTextEncoder(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto tokens = testsupport::flexibleInput(f, "tokens", "int32", {1, flexible});
    // Declared to complete the set of inputs; no operation reads it.
    testsupport::flexibleInput(f, "input_lengths", "int32", {1});
    auto mask = testsupport::flexibleInput(f, "text_mask", "fp32", {1, flexible});
    auto values = f.op("add", {{"x", cast(f, tokens, "fp32")}, {"y", mask}}, "fp32", {1, flexible});
    f.output(cast(f, expand(f, values, 1, {1, 1, flexible}), "fp16", "t_en"));
    model.write(path);
}

// The token count is fixed in the input shapes, so each padded length needs a bundle of its own.
void writeBert(const fs::path& path, int64_t t, bool thirdOutput) {
    ModelBuilder model;
    auto& f = model.function();
    auto tokens = cast(f, f.input("tokens", "int32", {1, t}), "fp32");
    auto mask = cast(f, f.input("attention_mask", "int32", {1, t}), "fp32");
    // Puts id and mask side by side for each token. The sampler later sums both, and padding with
    // id 0 and mask 0 adds nothing to that sum.
    auto pair = f.op("concat",
                     {{"values", std::vector<Var>{expand(f, tokens, -1, {1, t, 1}), expand(f, mask, -1, {1, t, 1})}},
                      {"axis", lit::i32(2)}},
                     "fp32", {1, t, 2});
    f.output(cast(f, pair, "fp16", "bert_dur"));
    f.output(expand(f, tokens, 1, {1, 1, t}, "d_en"));
    // The extra output exists to trigger the check on the number of outputs; its value plays no
    // part.
    if (thirdOutput) f.output(f.op("mul", {{"x", tokens}, {"y", lit::f32(2)}}, "fp32", {1, t}, "e_extra"));
    model.write(path);
}

// Produces style[k] = mean of band k % 80, plus k. The bands repeat after 80 values, but the added
// k keeps entries 80 apart distinguishable.
void writeRefEncoder(const fs::path& path, int styleSize) {
    ModelBuilder model;
    auto& f = model.function();
    auto mel = testsupport::flexibleInput(f, "mel", "fp32", {1, 1, 80, flexible});
    // Averaging over the frame axis makes the result the same length for any number of frames.
    auto mean = f.op("reduce_mean", {{"x", mel}, {"axes", lit::ints({3})}, {"keep_dims", lit::boolean(false)}}, "fp32",
                     {1, 1, 80});
    auto row = f.op("reshape", {{"x", mean}, {"shape", lit::ints({1, 80})}}, "fp32", {1, 80});
    std::vector<double> weight(static_cast<std::size_t>(styleSize) * 80, 0.0), bias(static_cast<std::size_t>(styleSize));
    for (int k = 0; k < styleSize; ++k) {
        // One weight of 1 in each row of zeros turns the matrix product into a plain selection of
        // a band.
        weight[static_cast<std::size_t>(k) * 80 + static_cast<std::size_t>(k % 80)] = 1.0;
        bias[static_cast<std::size_t>(k)] = k;
    }
    auto w = f.constant("fp32", {styleSize, 80}, weight);
    auto b = f.constant("fp32", {styleSize}, bias);
    f.output(f.op("linear", {{"x", row}, {"weight", w}, {"bias", b}}, "fp32", {1, styleSize}, "style"));
    model.write(path);
}

// Adds the initial noise, the sum of the four auxiliary steps and the total of the embedding, so
// that each of these inputs leaves a trace in the style. The features input is declared but not
// read.
void writeSampler(const fs::path& path, int64_t t) {
    ModelBuilder model;
    auto& f = model.function();
    auto noise = f.input("noise_init", "fp32", {1, 1, 256});
    auto aux = f.input("noises_aux", "fp32", {4, 1, 1, 256});
    auto embedding = f.input("embedding", "fp32", {1, t, 2});
    f.input("features", "fp32", {1, 256});
    auto auxSum = f.op("reduce_sum", {{"x", aux}, {"axes", lit::ints({0})}, {"keep_dims", lit::boolean(false)}}, "fp32",
                       {1, 1, 256});
    // Keeping the reduced dimensions gives a 1 x 1 x 1 tensor, which broadcasts over all 256 noise
    // values in the addition below.
    auto embeddingSum = f.op("reduce_sum", {{"x", embedding}, {"axes", lit::ints({1, 2})}, {"keep_dims", lit::boolean(true)}},
                             "fp32", {1, 1, 1});
    auto sum = f.op("add", {{"x", f.op("add", {{"x", noise}, {"y", auxSum}}, "fp32", {1, 1, 256})}, {"y", embeddingSum}},
                    "fp32", {1, 1, 256});
    f.output(f.op("reshape", {{"x", sum}, {"shape", lit::ints({1, 256})}}, "fp32", {1, 256}, "s_pred"));
    model.write(path);
}

// Passes each token id through as two equal channels of d and four equal logits. An id of 0 leads
// to a duration of 2 frames and the other test ids to 4.
void writeDurationPredictor(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto dEn = testsupport::flexibleInput(f, "d_en", "fp32", {1, 1, flexible});
    f.input("s", "fp32", {1, 128});
    testsupport::flexibleInput(f, "text_mask", "fp32", {1, flexible});
    // Moves the tokens to the middle axis so that the repeats below widen each token's row and do
    // not lengthen the sequence.
    auto column = f.op("transpose", {{"x", dEn}, {"perm", lit::ints({0, 2, 1})}}, "fp32", {1, flexible, 1});
    f.output(f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 2})}}, "fp32", {1, flexible, 2}, "d"));
    f.output(f.op("tile", {{"x", column}, {"reps", lit::ints({1, 1, 4})}}, "fp32", {1, flexible, 4}, "logits"));
    model.write(path);
}

// With both channels of en equal to v, the sum gives 2v and the mean gives v. The harmonic source
// is the same sum with one more axis, which is why the tests expect doubled ids there.
void writeF0nHarSource(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto en = testsupport::flexibleInput(f, "en", "fp32", {1, 2, flexible});
    f.input("s", "fp32", {1, 128});
    auto f0 = f.op("reduce_sum", {{"x", en}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}}, "fp32",
                   {1, flexible}, "a_f0");
    f.output(f0);
    f.output(f.op("reduce_mean", {{"x", en}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}}, "fp32",
                  {1, flexible}, "b_n"));
    f.output(expand(f, f0, 1, {1, 1, flexible}, "c_har"));
    model.write(path);
}

// Doubles the frames in time and repeats them over 512 rows, giving 1024 values per frame. With
// shortXPre the doubling is skipped and 512 remain, so 8 frames yield 4096 values, not 8192.
void writeDecoderPre(const fs::path& path, bool shortXPre) {
    ModelBuilder model;
    auto& f = model.function();
    auto asr = testsupport::flexibleInput(f, "asr", "fp32", {1, 1, flexible});
    testsupport::flexibleInput(f, "f0_pred", "fp32", {1, flexible});
    testsupport::flexibleInput(f, "n_pred", "fp32", {1, flexible});
    f.input("ref", "fp32", {1, 128});
    Var frames = asr;
    if (!shortXPre) {
        frames = f.op("concat", {{"values", std::vector<Var>{asr, asr}}, {"axis", lit::i32(2)}}, "fp32",
                      {1, 1, flexible});
    }
    f.output(f.op("tile", {{"x", frames}, {"reps", lit::ints({1, 512, 1})}}, "fp32", {1, 512, flexible}, "x_pre"));
    model.write(path);
}

// Joins the style, the harmonic source and x_pre without changing them, so the audio shows exactly
// what the earlier stages handed over.
void writeDecoderUpsample(const fs::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto xPre = testsupport::flexibleInput(f, "x_pre", "fp32", {1, 512, flexible});
    auto ref = f.input("ref", "fp32", {1, 128});
    auto har = testsupport::flexibleInput(f, "har_source", "fp32", {1, 1, flexible});
    f.output(f.op("concat",
                  {{"values", std::vector<Var>{ref, flatRow(f, har), flatRow(f, xPre)}}, {"axis", lit::i32(1)}},
                  "fp32", {1, flexible}, "audio"));
    model.write(path);
}

}  // namespace

// The length 57 has to equal the store's smallest padded size, because inputs of up to 57 tokens
// are padded to it and run on these two models.
void writeBaseModels(const fs::path& folder, const ModelOptions& options) {
    writeTextEncoder(folder / names::textEncoderFile);
    writeBert(folder / names::bertFile, 57, options.bertThirdOutput);
    writeRefEncoder(folder / names::refEncoderFile, options.refStyleSize);
    writeSampler(folder / names::fusedDiffusionSamplerFile, 57);
    writeDurationPredictor(folder / names::durationPredictorFile);
    writeF0nHarSource(folder / names::fusedF0nHarSourceFile);
    writeDecoderPre(folder / names::decoderPreFile, options.shortXPre);
    writeDecoderUpsample(folder / names::decoderUpsampleFile);
}

// Just the two models with a fixed token count are written. The others take flexible lengths and
// serve every bucket.
void writeBucketModels(const fs::path& folder, int tokens) {
    const std::string size = std::to_string(tokens);
    writeBert(folder / ("bert_fp16_t" + size + ".mlmodelc"), tokens, false);
    writeSampler(folder / ("fused_diffusion_sampler_fp16_t" + size + ".mlmodelc"), tokens);
}

// Has to stay in step with the logits of the written duration predictor. For example, {0, 50, 0}
// gives {2, 4, 2}.
std::vector<int> expectedDurations(const std::vector<int>& ids) {
    std::vector<int> frames;
    for (int id : ids) frames.push_back(id == 0 ? 2 : 4);
    return frames;
}

}  // namespace styletts2test
