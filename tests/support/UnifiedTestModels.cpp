/*
 * Writes tiny networks whose outputs can be worked out by hand, along with a vocabulary and the
 * audio that drives them. The encoder turns a tone in one mel band into token ids and
 * probabilities, the decoder passes the fed token through, and the joint network compares the two
 * and answers blank on a repeat. Since the graphs are made of plain arithmetic ops, selections and
 * sums over time are written as matmuls with 0/1 constants. The audio helpers place tones at the
 * frequency of the band the encoder watches.
 */
#include "tests/support/UnifiedTestModels.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <utility>

#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::testing {

using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

namespace {
constexpr int kMelBands = 128;
constexpr int kDecoderWidth = 640;
// The longest run the encoder can measure: a run of 8 active frames still counts 6 at its start
// and gives token 106.
constexpr int kMaxRun = 6;
}  // namespace

std::vector<double> unitRow(int size, int index) {
    std::vector<double> row(static_cast<std::size_t>(size), 0.0);
    row[static_cast<std::size_t>(index)] = 1.0;
    return row;
}

// The dtype goes in twice, as the op's parameter and as the result's declared type, and the two
// must agree.
Var castTo(testsupport::FunctionBuilder& f, const Var& x, const std::string& dtype) {
    return f.op("cast", {{"x", x}, {"dtype", lit::str(dtype)}}, dtype, x.shape);
}

// The [1, width] row times the [1, width, 1] step sums over width, and only element 0 has a
// non-zero weight.
Var channelZero(testsupport::FunctionBuilder& f, const Var& step, int width) {
    auto pick = f.constant("fp32", {1, width}, unitRow(width, 0), {}, width < 10);
    return f.op("matmul", {{"x", pick}, {"y", step}}, "fp32", {1, 1, 1});
}

// Computes wanted + same × (blank − wanted), where same is 1 or 0. With blank 1024 and wanted 103,
// a fed 103 gives 103 + 921 = 1024, while any other fed token leaves 103. The exact comparison
// works because the ids are whole numbers that fp32 holds exactly.
Var tokenUnlessFed(testsupport::FunctionBuilder& f, const Var& wanted, const Var& fed, int blank,
                   std::vector<int64_t> shape) {
    auto same = castTo(f, f.op("equal", {{"x", wanted}, {"y", fed}}, "bool", shape), "fp32");
    auto towardBlank = f.op("sub", {{"x", lit::f32(blank)}, {"y", wanted}}, "fp32", shape);
    return f.op("add", {{"x", wanted}, {"y", f.op("mul", {{"x", same}, {"y", towardBlank}}, "fp32", shape)}}, "fp32",
                shape);
}

Var logitsFor(testsupport::FunctionBuilder& f, const Var& wanted, const Var& fed, int blank, int rows,
              const std::string& dtype) {
    auto chosen = tokenUnlessFed(f, wanted, fed, blank, {1, rows, 1});
    // The extra axis lets each row's token broadcast against the class positions 0 to blank. The
    // chosen class then scores 0, its neighbours −1 and those two away −4, so the argmax is
    // unique.
    auto shaped = f.op("reshape", {{"x", chosen}, {"shape", lit::ints({1, rows, 1, 1})}}, "fp32", {1, rows, 1, 1});
    const int classes = blank + 1;
    std::vector<double> positions(static_cast<std::size_t>(classes));
    for (int k = 0; k < classes; ++k) positions[static_cast<std::size_t>(k)] = k;
    const std::vector<int64_t> shape{1, rows, 1, classes};
    auto distance = f.op("sub", {{"x", f.constant("fp32", {1, 1, 1, classes}, positions)}, {"y", shaped}}, "fp32", shape);
    auto squared = f.op("mul", {{"x", distance}, {"y", distance}}, "fp32", shape);
    // The squares are taken in fp32 and converted last: a class 256 away gives 65536, already
    // beyond 65504, the largest finite fp16 value. The peak and its neighbours convert exactly.
    if (dtype == "fp16") {
        auto negative = f.op("mul", {{"x", squared}, {"y", lit::f32(-1.0)}}, "fp32", shape);
        return f.op("cast", {{"x", negative}, {"dtype", lit::str("fp16")}}, "fp16", shape, "logits");
    }
    return f.op("mul", {{"x", squared}, {"y", lit::f32(-1.0)}}, "fp32", shape, "logits");
}

DecoderInputs decoderInputs(testsupport::FunctionBuilder& f, int layers, int hidden) {
    auto token = f.input("token", "int32", {1, 1});
    // Declared so that the model accepts the feature; no op reads it, and it is not returned.
    f.input("token_length", "int32", {1});
    const std::vector<int64_t> state{layers, 1, hidden};
    auto h = f.input("h_in", "fp32", state);
    auto c = f.input("c_in", "fp32", state);
    return {castTo(f, token, "fp32"), h, c};
}

// The token broadcasts over the whole cell state, so the states record the history: from zeros,
// feeding 101 and then 103 leaves every h at 2 and every c at 204.
void stateOutputs(testsupport::FunctionBuilder& f, const Var& h, const Var& c, const Var& token) {
    f.output(f.op("add", {{"x", h}, {"y", lit::f32(1.0)}}, "fp32", h.shape, "h_out"));
    f.output(f.op("add", {{"x", c}, {"y", token}}, "fp32", c.shape, "c_out"));
}

void writeUnifiedDecoder(const std::filesystem::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto targets = f.input("targets", "int32", {1, 1});
    f.input("target_length", "int32", {1});
    auto h = f.input("h_in", "fp32", {2, 1, kDecoderWidth});
    auto c = f.input("c_in", "fp32", {2, 1, kDecoderWidth});
    auto token = castTo(f, targets, "fp32");
    // A 640-element column times the [1, 1] token puts the token in element 0 and zeros elsewhere,
    // which is where the joint network looks for it.
    auto embed = f.constant("fp32", {1, kDecoderWidth, 1}, unitRow(kDecoderWidth, 0));
    f.output(f.op("matmul", {{"x", embed}, {"y", token}}, "fp32", {1, kDecoderWidth, 1}, "decoder"));
    stateOutputs(f, h, c, token);
    model.write(path);
}

void writeUnifiedJoint(const std::filesystem::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto encoderStep = f.input("encoder_step", "fp32", {1, kEncoderHidden, 1});
    auto decoderStep = f.input("decoder_step", "fp32", {1, kDecoderWidth, 1});
    auto pickProb = f.constant("fp32", {1, kEncoderHidden}, unitRow(kEncoderHidden, 1), {}, true);
    // The fed token arrives through element 0 of the decoder step, so the joint network needs no
    // token input of its own. token_prob is read separately and stays the same when the token
    // becomes blank.
    auto chosen = tokenUnlessFed(f, channelZero(f, encoderStep, kEncoderHidden),
                                 channelZero(f, decoderStep, kDecoderWidth), kBlank);
    f.output(f.op("cast", {{"x", chosen}, {"dtype", lit::str("int32")}}, "int32", {1, 1, 1}, "token_id"));
    f.output(f.op("matmul", {{"x", pickProb}, {"y", encoderStep}}, "fp32", {1, 1, 1}, "token_prob"));
    model.write(path);
}

void writeUnifiedBeepEncoder(const std::filesystem::path& path, int melFrames) {
    // Rounds up, so a partial group of mel frames still gets an encoder frame: 1501 gives 188 and
    // 769 gives 97.
    const int encoderFrames = (melFrames + 7) / 8;
    ModelBuilder model;
    auto& f = model.function();
    auto mel = f.input("mel", "fp32", {1, kMelBands, melFrames});
    auto melLength = f.input("mel_length", "int32", {1});

    auto pickBand = f.constant("fp32", {1, kMelBands}, unitRow(kMelBands, kBeepBand));
    auto band = f.op("matmul", {{"x", pickBand}, {"y", mel}}, "fp32", {1, 1, melFrames});
    auto on = castTo(f, f.op("greater", {{"x", band}, {"y", lit::f32(0.0)}}, "bool", {1, 1, melFrames}), "fp32");

    // A row-major melFrames × encoderFrames matrix in which mel frame m has its 1 in column m / 8,
    // so the product counts the "on" frames of each group. The last group can be short: 1501 mel
    // frames leave 5 in it, 769 leave just 1.
    std::vector<double> pool(static_cast<std::size_t>(melFrames) * encoderFrames, 0.0);
    for (int m = 0; m < melFrames; ++m) pool[static_cast<std::size_t>(m) * encoderFrames + m / 8] = 1.0;
    auto counts = f.op("matmul", {{"x", on}, {"y", f.constant("fp32", {melFrames, encoderFrames}, pool)}}, "fp32",
                       {1, 1, encoderFrames});
    // Counts are whole numbers, so 4.5 separates 4 from 5 with half a count of margin on both
    // sides.
    auto active =
        castTo(f, f.op("greater", {{"x", counts}, {"y", lit::f32(4.5)}}, "bool", {1, 1, encoderFrames}), "fp32");

    // previous[t] = active[t - 1]; ahead[t] = active[t] + ... + active[t + 5].
    std::vector<double> shift(static_cast<std::size_t>(encoderFrames) * encoderFrames, 0.0);
    std::vector<double> window(shift.size(), 0.0);
    // Column t of each matrix holds the weights for output frame t. Column 0 of shift stays all
    // zero, so a run that starts at frame 0 still has an onset; near the end the window is cut
    // short.
    for (int t = 0; t < encoderFrames; ++t) {
        if (t > 0) shift[static_cast<std::size_t>(t - 1) * encoderFrames + t] = 1.0;
        for (int i = t; i < std::min(encoderFrames, t + kMaxRun); ++i)
            window[static_cast<std::size_t>(i) * encoderFrames + t] = 1.0;
    }
    const std::vector<int64_t> row{1, 1, encoderFrames};
    auto previous =
        f.op("matmul", {{"x", active}, {"y", f.constant("fp32", {encoderFrames, encoderFrames}, shift)}}, "fp32", row);
    auto ahead =
        f.op("matmul", {{"x", active}, {"y", f.constant("fp32", {encoderFrames, encoderFrames}, window)}}, "fp32", row);
    // active − previous is 1 at the start of a run and −1 just after its end; relu drops the −1.
    auto onset = f.op("relu", {{"x", f.op("sub", {{"x", active}, {"y", previous}}, "fp32", row)}}, "fp32", row);
    // The token is onset × (ahead + 100 − 1024) + 1024. At the start of a 3-frame run that is 3 −
    // 924 + 1024 = 103; where onset is 0 the blank remains. Another run within the 6-frame window
    // would add to ahead and change the id.
    auto offset = f.op("add", {{"x", ahead}, {"y", lit::f32(kTokenBase - kBlank)}}, "fp32", row);
    auto tokenRow = f.op(
        "add", {{"x", f.op("mul", {{"x", onset}, {"y", offset}}, "fp32", row)}, {"y", lit::f32(kBlank)}}, "fp32", row);
    // Computed for every frame, not just onsets: a 3-frame run gives 0.6875, 0.625 and 0.5625, and
    // the largest value is 0.875. Steps of 1/16 are exact in binary floating point.
    auto probRow =
        f.op("add", {{"x", f.op("mul", {{"x", ahead}, {"y", lit::f32(0.0625)}}, "fp32", row)}, {"y", lit::f32(0.5)}},
             "fp32", row);

    const std::vector<int64_t> out{1, kEncoderHidden, encoderFrames};
    // Each [2, 1] column times a [1, 1, frames] row fills one channel and zeroes the other, so
    // adding the two products stacks the rows.
    auto toChannel0 = f.constant("fp32", {kEncoderHidden, 1}, {1, 0}, {}, true);
    auto toChannel1 = f.constant("fp32", {kEncoderHidden, 1}, {0, 1}, {}, true);
    auto tokens = f.op("matmul", {{"x", toChannel0}, {"y", tokenRow}}, "fp32", out);
    auto probs = f.op("matmul", {{"x", toChannel1}, {"y", probRow}}, "fp32", out);
    f.output(f.op("add", {{"x", tokens}, {"y", probs}}, "fp32", out, "encoder"));
    // mel_length affects this output alone; frames past it are not masked in "encoder".
    auto padded = f.op("add", {{"x", melLength}, {"y", lit::i32(7)}}, "int32", {1});
    f.output(f.op("floor_div", {{"x", padded}, {"y", lit::i32(8)}}, "int32", {1}, "encoder_length"));
    model.write(path);
}

void writeUnifiedVocabulary(const std::filesystem::path& path) {
    std::ofstream out(path);
    // Ids 101 to 106 match runs of 1 to 6 active frames. The literal is split before "a" because a
    // hex escape takes in every hex digit that follows, so \x81a would be read as one escape.
    out << "{\"0\": \"<unk>\", \"101\": \"\xE2\x96\x81hello\", \"102\": \"\xE2\x96\x81world\", "
           "\"103\": \"\xE2\x96\x81this\", \"104\": \"\xE2\x96\x81is\", \"105\": \"\xE2\x96\x81"
           "a\", "
           "\"106\": \"\xE2\x96\x81test\", \"1024\": \"<blank>\"}";
}

void writeUnifiedModelDirectory(const std::filesystem::path& directory) {
    // Must come first: the ofstream that writes the vocabulary does not create missing
    // directories.
    std::filesystem::create_directories(directory);
    writeUnifiedBeepEncoder(directory / "parakeet_unified_encoder.mlmodelc", 1501);
    writeUnifiedBeepEncoder(directory / "parakeet_unified_encoder_streaming_70_13_13.mlmodelc", 769);
    writeUnifiedDecoder(directory / "parakeet_unified_decoder.mlmodelc");
    writeUnifiedJoint(directory / "parakeet_unified_joint_decision_single_step.mlmodelc");
    writeUnifiedVocabulary(directory / "vocab.json");
}

double melBandCentreHz(int band) {
    // Slaney scale over 0–8000 Hz with 128 bands: the centre of band i is edge i + 1.
    const auto toMel = [](double hz) {
        // Linear below 1000 Hz, which maps to 15, and logarithmic above it, 27 steps for each
        // factor of 6.4. toHz is the exact inverse.
        return hz < 1000 ? hz / (200.0 / 3) : 15 + std::log(hz / 1000) / (std::log(6.4) / 27);
    };
    const auto toHz = [](double mel) {
        return mel < 15 ? mel * (200.0 / 3) : 1000 * std::exp((mel - 15) * (std::log(6.4) / 27));
    };
    const double top = toMel(8000);
    // 128 bands have 130 edges and so 129 equal steps on the mel scale. Band 60 lies at 61/129 of
    // the top, about 21.4 mel or 1552 Hz.
    return toHz(top * (band + 1) / (kMelBands + 1));
}

std::vector<float> beepAudio(int totalSamples, const std::vector<std::pair<int, int>>& beeps) {
    std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
    const double hz = melBandCentreHz(kBeepBand);
    for (const auto& [frame, duration] : beeps) {
        // The pair (2, 3) fills samples 2560 to 6399. The phase starts at 0 for each beep, samples
        // past the end are dropped, and a beep that overlaps an earlier one overwrites it.
        for (int i = 0; i < duration * 1280; ++i) {
            const std::size_t at = static_cast<std::size_t>(frame) * 1280 + static_cast<std::size_t>(i);
            if (at < samples.size())
                samples[at] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 16000));
        }
    }
    return samples;
}

platform::audio::AudioPCMBuffer monoBuffer(std::span<const float> samples) {
    const auto format = platform::audio::AudioFormat::standard(16000, 1);
    auto buffer = platform::audio::AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(samples.size()));
    // The buffer gets its own copy in channel 0, so the span need only last for the call.
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return std::move(*buffer);
}

}  // namespace ostrelline::testing
