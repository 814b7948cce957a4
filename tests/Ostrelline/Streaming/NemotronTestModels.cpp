// Small English Nemotron model directories with known outputs.
#include "tests/Ostrelline/Streaming/NemotronTestModels.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline::testing {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

namespace {
// metadataJson() writes the same 128 as literal text, so a change here has to be made there as
// well.
constexpr int kNemotronMelBands = 128;
}  // namespace

// For directories without metadata.json, where the engine falls back to its own geometry and the
// model shapes have to match it. Each data field is set, so none of the struct's small defaults
// remains; the total comes to 9 + 224 = 233.
NemotronTestGeometry NemotronTestGeometry::builtIn() {
    NemotronTestGeometry g;
    g.chunkMelFrames = 224;
    g.chunkMs = 2240;
    g.preEncodeCache = 9;
    g.encoderDim = 1024;
    g.decoderHidden = 640;
    g.decoderLayers = 2;
    g.blankIdx = 1024;
    g.cacheChannelShape = {1, 24, 70, 1024};
    g.cacheTimeShape = {1, 24, 1024, 8};
    return g;
}

// The vocabulary size is written from blankIdx, which makes the blank the id just past the last
// token. The total is derived, not stored: 9 + 16 = 25 for the default geometry.
std::string NemotronTestGeometry::metadataJson() const {
    std::ostringstream out;
    out << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " << chunkMelFrames
        << ", \"chunk_ms\": " << chunkMs << ", \"pre_encode_cache\": " << preEncodeCache
        << ", \"total_mel_frames\": " << totalMelFrames() << ", \"vocab_size\": " << blankIdx
        << ", \"blank_idx\": " << blankIdx << ", \"encoder_dim\": " << encoderDim
        << ", \"decoder_hidden\": " << decoderHidden << ", \"decoder_layers\": " << decoderLayers
        << ", \"cache_channel_shape\": " << coreml::MLMultiArray::shapeText(cacheChannelShape)
        << ", \"cache_time_shape\": " << coreml::MLMultiArray::shapeText(cacheTimeShape) << "}";
    return out.str();
}

void writeNemotronEncoder(const std::filesystem::path& path, const NemotronTestGeometry& g,
                          const NemotronDirectoryOptions& options) {
    const int total = g.totalMelFrames();
    const int frames = g.encoderFrames();
    ModelBuilder model;
    auto& f = model.function();
    auto mel = f.input("mel", "fp32", {1, kNemotronMelBands, total});
    // Part of the expected inputs, but no output depends on it.
    f.input("mel_length", "int32", {1});
    auto channel = f.input("cache_channel", "fp32", g.cacheChannelShape);
    auto time = f.input("cache_time", "fp32", g.cacheTimeShape);
    auto length = f.input("cache_len", "int32", {1});

    auto band = f.op("matmul", {{"x", f.constant("fp32", {1, kNemotronMelBands}, unitRow(kNemotronMelBands, kNemotronWordBand))},
                                {"y", mel}},
                     "fp32", {1, 1, total});
    auto on = castTo(f, f.op("greater", {{"x", band}, {"y", lit::f32(0.0)}}, "bool", {1, 1, total}), "fp32");
    // Rows are shifted by preEncodeCache so that the cached mel frames at the front count for no
    // encoder frame. In the default geometry rows 0 to 8 stay zero, rows 9 to 16 feed frame 0 and
    // rows 17 to 24 frame 1; m = 8 sets index 17 * 2 + 1 = 35.
    std::vector<double> pool(static_cast<std::size_t>(total) * frames, 0.0);
    for (int m = 0; m < frames * 8; ++m)
        pool[static_cast<std::size_t>(g.preEncodeCache + m) * frames + static_cast<std::size_t>(m / 8)] = 1.0;
    const std::vector<int64_t> row{1, 1, frames};
    // Counts run from 0 to 8, and the 4.5 threshold below asks for at least 5 mel frames that are
    // on.
    auto counts = f.op("matmul", {{"x", on}, {"y", f.constant("fp32", {total, frames}, pool)}}, "fp32", row);
    auto word = castTo(f, f.op("greater", {{"x", counts}, {"y", lit::f32(4.5)}}, "bool", row), "fp32");
    auto capped = f.op("minimum", {{"x", castTo(f, length, "fp32")}, {"y", lit::f32(5.0)}}, "fp32", {1});
    // With blank 1024 this is the capped length minus 924: length 1 gives -923 and so token 101,
    // and from length 5 on the token stays at 105. A stream has to enter its first chunk with
    // cache_len 1 to start at the first word.
    auto offset = f.op("add", {{"x", capped}, {"y", lit::f32(kNemotronFirstWord - 1 - g.blankIdx)}}, "fp32", {1});
    auto tokens = f.op("add", {{"x", f.op("mul", {{"x", word}, {"y", offset}}, "fp32", row)}, {"y", lit::f32(g.blankIdx)}},
                       "fp32", row);
    // Applied to the finished tokens, so blanks become 0 as well, while the cache outputs below
    // still advance.
    if (options.zeroEncoder) tokens = f.op("mul", {{"x", tokens}, {"y", lit::f32(0.0)}}, "fp32", row);
    auto spread = f.constant("fp32", {g.encoderDim, 1}, unitRow(g.encoderDim, 0), {}, g.encoderDim < 10);
    auto encoded = f.op("matmul", {{"x", spread}, {"y", tokens}}, "fp32", {1, g.encoderDim, frames}, "encoded");
    // The operation is built either way; skipping output() only removes it from the model's
    // results, and the three caches are still returned.
    if (!options.encoderWithoutEncoded) f.output(encoded);
    f.output(f.op("add", {{"x", channel}, {"y", lit::f32(1.0)}}, "fp32", channel.shape, "cache_channel_out"));
    f.output(f.op("add", {{"x", time}, {"y", lit::f32(1.0)}}, "fp32", time.shape, "cache_time_out"));
    // Drives the word choice of the next chunk, so it has to be fed back for the words to advance.
    f.output(f.op("add", {{"x", length}, {"y", lit::i32(1)}}, "int32", {1}, "cache_len_out"));
    model.write(path);
}

void writeNemotronDecoder(const std::filesystem::path& path, const NemotronTestGeometry& g) {
    ModelBuilder model;
    auto& f = model.function();
    // The fused model obtains its inputs through the same helper, which keeps token and state
    // inputs identical in both.
    const auto in = decoderInputs(f, g.decoderLayers, g.decoderHidden);
    auto embed = f.constant("fp32", {1, g.decoderHidden, 1}, unitRow(g.decoderHidden, 0), {}, g.decoderHidden < 10);
    f.output(f.op("matmul", {{"x", embed}, {"y", in.token}}, "fp32", {1, g.decoderHidden, 1}, "decoder_out"));
    stateOutputs(f, in.h, in.c, in.token);
    model.write(path);
}

// Answers with logits where the EOU joint answers with an id, so the caller has to find the peak.
// With 103 wanted, a fed 1024 puts the peak at 103 and a fed 103 puts it at 1024.
void writeNemotronJoint(const std::filesystem::path& path, const NemotronTestGeometry& g, bool silent) {
    ModelBuilder model;
    auto& f = model.function();
    auto encoderStep = f.input("encoder", "fp32", {1, g.encoderDim, 1});
    auto decoderStep = f.input("decoder", "fp32", {1, g.decoderHidden, 1});
    auto wanted = channelZero(f, encoderStep, g.encoderDim);
    // Built in the silent form too, although its value is unused there.
    auto fed = channelZero(f, decoderStep, g.decoderHidden);
    // Silent: the wanted token is always "fed", so the blank wins.
    f.output(logitsFor(f, wanted, silent ? wanted : fed, g.blankIdx));
    model.write(path);
}

void writeNemotronDecoderJoint(const std::filesystem::path& path, const NemotronTestGeometry& g) {
    ModelBuilder model;
    auto& f = model.function();
    const auto in = decoderInputs(f, g.decoderLayers, g.decoderHidden);
    auto encoderStep = f.input("encoder", "fp32", {1, g.encoderDim, 1});
    // Gives the token the one-element, three-axis shape of the encoder's channel 0, so that the
    // two can be compared.
    auto fed = f.op("reshape", {{"x", in.token}, {"shape", lit::ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    f.output(logitsFor(f, channelZero(f, encoderStep, g.encoderDim), fed, g.blankIdx));
    stateOutputs(f, in.h, in.c, in.token);
    model.write(path);
}

void writeNemotronTokenizer(const std::filesystem::path& path) {
    std::ofstream out(path);
    // Split before "a" for the same reason as in the EOU vocabulary: the hex escape would take the
    // letter in as a digit. There is no entry for the blank.
    out << "{\"0\": \"<unk>\", \"101\": \"\xE2\x96\x81hello\", \"102\": \"\xE2\x96\x81world\", "
           "\"103\": \"\xE2\x96\x81this\", \"104\": \"\xE2\x96\x81is\", \"105\": \"\xE2\x96\x81"
           "a\", \"106\": \"\xE2\x96\x81test\"}";
}

void writeNemotronModelDirectory(const std::filesystem::path& directory, const NemotronTestGeometry& geometry,
                                 const NemotronDirectoryOptions& options) {
    // Also creates the parent directory, which the writers below depend on.
    std::filesystem::create_directories(directory / "encoder");
    if (options.metadata) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the models are written.
        std::ofstream(directory / "metadata.json") << geometry.metadataJson();
    }
    writeNemotronEncoder(directory / "encoder" / "encoder_int8.mlmodelc", geometry, options);
    writeNemotronDecoder(directory / "decoder.mlmodelc", geometry);
    // silentJoint reaches only this separate joint. With a fused model alongside, words in the
    // result show that the fused one ran.
    writeNemotronJoint(directory / "joint.mlmodelc", geometry, options.silentJoint);
    if (options.fused) writeNemotronDecoderJoint(directory / "decoder_joint.mlmodelc", geometry);
    if (!options.withoutTokenizer) writeNemotronTokenizer(directory / "tokenizer.json");
}

std::vector<float> nemotronToneAudio(int slots, const std::vector<int>& wordSlots) {
    // Widened before the multiplication so that a large slot count does not overflow int.
    std::vector<float> samples(static_cast<std::size_t>(slots) * kNemotronSlotSamples, 0.0f);
    const double hz = melBandCentreHz(kNemotronWordBand);
    for (const int slot : wordSlots) {
        for (int i = 0; i < kNemotronSlotSamples; ++i) {
            const std::size_t index = static_cast<std::size_t>(slot) * kNemotronSlotSamples + static_cast<std::size_t>(i);
            // Slots outside the buffer write nothing, negative ones included, since they wrap to a
            // huge index.
            if (index < samples.size())
                samples[index] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 16000));
        }
    }
    return samples;
}

}  // namespace ostrelline::testing
