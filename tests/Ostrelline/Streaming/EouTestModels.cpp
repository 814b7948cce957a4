/*
 * Builds small Core ML models whose answers can be worked out by hand, together with the
 * vocabulary and the tone audio that drive them. A tone from eouToneAudio lights one mel band; the
 * encoder thresholds that band, pools it into encoder frames and writes a token id into channel 0.
 * The decoder carries the fed token in element 0, and the joint compares the two channels to
 * choose between token and blank. Ids travel as fp32 and become int32 only at the joint's output.
 * The band, width and id constants are shared by writers and audio, so they have to change
 * together.
 */
#include "tests/Ostrelline/Streaming/EouTestModels.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <string>

#include "tests/support/MilModelWriter.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline::testing {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

namespace {
constexpr int kMelBands = 128;
constexpr int kDecoderWidth = 640;
// Silence is encoded as this id itself, and words and ends as differences added to it.
constexpr int kBlankId = 1026;
constexpr int kEndId = 1024;
}  // namespace

// Whole division of the window shift by the encoder frames it yields. The shift has to be a
// multiple of that count, or tone slots drift away from encoder frames.
int eouSlotSamples(StreamingChunkSize chunkSize) {
    return chunkSize.shiftSamples() / chunkSize.validOutputLen();
}

void writeEouStreamingEncoder(const std::filesystem::path& path, StreamingChunkSize chunkSize) {
    const int melFrames = chunkSize.melFrames();
    const int preCache = chunkSize.preCacheSize();
    // One mel frame covers 160 samples, so a slot of 640 samples gives 4 mel frames per encoder
    // frame and one of 1280 gives 8.
    const int perFrame = eouSlotSamples(chunkSize) / 160;
    const int frames = melFrames / perFrame;

    ModelBuilder model;
    auto& f = model.function();
    auto mel = f.input("audio_signal", "fp32", {1, kMelBands, melFrames});
    // Declared so that callers can feed them; neither this length nor pre_cache influences an
    // output.
    f.input("audio_length", "int32", {1});
    f.input("pre_cache", "fp32", {1, kMelBands, preCache});
    auto channel = f.input("cache_last_channel", "fp32", {17, 1, 70, 512});
    auto time = f.input("cache_last_time", "fp32", {17, 1, 512, 8});
    auto length = f.input("cache_last_channel_len", "int32", {1});

    // A 2 x 128 selector: row 0 picks the word band and row 1 the end band. The slices further
    // down rely on this row order.
    std::vector<double> pick = unitRow(kMelBands, kEouWordBand);
    const auto endRow = unitRow(kMelBands, kEouEndBand);
    pick.insert(pick.end(), endRow.begin(), endRow.end());
    auto bands = f.op("matmul", {{"x", f.constant("fp32", {2, kMelBands}, pick)}, {"y", mel}}, "fp32",
                      {1, 2, melFrames});
    // Strictly above 0 counts as on. The cast turns the booleans into 0 and 1 so that a matrix
    // product can count them.
    auto on = castTo(f, f.op("greater", {{"x", bands}, {"y", lit::f32(0.0)}}, "bool", {1, 2, melFrames}), "fp32");
    // Row-major matrix of mel frames by encoder frames. With 8 mel frames per encoder frame and 2
    // encoder frames, mel frame 9 sets index 9 * 2 + 1 = 19, which is column 1. Mel frames left
    // over after the last full group keep zero rows and count nowhere.
    std::vector<double> pool(static_cast<std::size_t>(melFrames) * frames, 0.0);
    for (int m = 0; m < frames * perFrame; ++m) pool[static_cast<std::size_t>(m) * frames + m / perFrame] = 1.0;
    // Each sum is a whole number, so the threshold below sits between two integers: 4.5 for 8 mel
    // frames (5 pass, 4 do not) and 2.5 for 4.
    auto counts =
        f.op("matmul", {{"x", on}, {"y", f.constant("fp32", {melFrames, frames}, pool)}}, "fp32", {1, 2, frames});
    // A frame counts when more than half of its mel frames are on.
    auto active = castTo(
        f, f.op("greater", {{"x", counts}, {"y", lit::f32(perFrame / 2.0 + 0.5)}}, "bool", {1, 2, frames}), "fp32");
    const std::vector<int64_t> row{1, 1, frames};
    auto word = f.op("slice_by_index", {{"x", active}, {"begin", lit::ints({0, 0, 0})}, {"end", lit::ints({1, 1, frames})}},
                     "fp32", row);
    auto end = f.op("slice_by_index", {{"x", active}, {"begin", lit::ints({0, 1, 0})}, {"end", lit::ints({1, 2, frames})}},
                    "fp32", row);

    // The cap keeps the highest word id at 101 + 5 = 106, the last word in the vocabulary, however
    // long the stream runs.
    auto capped = f.op("minimum", {{"x", castTo(f, length, "fp32")}, {"y", lit::f32(5.0)}}, "fp32", {1});
    // At length 0 this is 101 - 1026 = -925, at length 2 it is -923.
    auto wordOffset = f.op("add", {{"x", capped}, {"y", lit::f32(kEouFirstWord - kBlankId)}}, "fp32", {1});
    auto words = f.op("mul", {{"x", word}, {"y", wordOffset}}, "fp32", row);
    auto ends = f.op("mul", {{"x", end}, {"y", lit::f32(kEndId - kBlankId)}}, "fp32", row);
    // A word at length 2 gives 1026 - 923 = 103, an end 1026 - 2 = 1024, silence 1026. The offsets
    // add up, so a frame flagged as both would give an id that is neither.
    auto tokens = f.op("add", {{"x", f.op("add", {{"x", words}, {"y", ends}}, "fp32", row)}, {"y", lit::f32(kBlankId)}},
                       "fp32", row);
    // A column times a row: the product copies the tokens into channel 0 and leaves the other
    // channels at 0.
    auto toChannelZero = f.constant("fp32", {kEouEncoderHidden, 1}, unitRow(kEouEncoderHidden, 0));
    f.output(f.op("matmul", {{"x", toChannelZero}, {"y", tokens}}, "fp32", {1, kEouEncoderHidden, frames},
                  "encoded_output"));

    // Needs preCache to be no larger than melFrames, since the slice starts at their difference.
    f.output(f.op("slice_by_index",
                  {{"x", mel},
                   {"begin", lit::ints({0, 0, melFrames - preCache})},
                   {"end", lit::ints({1, kMelBands, melFrames})}},
                  "fp32", {1, kMelBands, preCache}, "new_pre_cache"));
    // Adding 1 makes the round trip visible: a cache that starts at zero holds n after n windows,
    // provided the caller feeds it back.
    f.output(f.op("add", {{"x", channel}, {"y", lit::f32(1.0)}}, "fp32", channel.shape, "new_cache_last_channel"));
    f.output(f.op("add", {{"x", time}, {"y", lit::f32(1.0)}}, "fp32", time.shape, "new_cache_last_time"));
    // This counter selects the next window's word, so a caller that drops it would get the same
    // word again.
    f.output(f.op("add", {{"x", length}, {"y", lit::i32(1)}}, "int32", {1}, "new_cache_last_channel_len"));
    model.write(path);
}

void writeEouDecoder(const std::filesystem::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto targets = f.input("targets", "int32", {1, 1});
    f.input("target_length", "int32", {1});
    auto h = f.input("h_in", "fp32", {1, 1, kDecoderWidth});
    auto c = f.input("c_in", "fp32", {1, 1, kDecoderWidth});
    auto token = castTo(f, targets, "fp32");
    auto embed = f.constant("fp32", {1, kDecoderWidth, 1}, unitRow(kDecoderWidth, 0));
    f.output(f.op("matmul", {{"x", embed}, {"y", token}}, "fp32", {1, kDecoderWidth, 1}, "decoder"));
    // The token goes in because c accumulates it: feeding 1026 and then 101 from zero states
    // leaves c at 1127 and h at 2.
    stateOutputs(f, h, c, token);
    model.write(path);
}

void writeEouJoint(const std::filesystem::path& path, bool endsEveryChunk) {
    ModelBuilder model;
    auto& f = model.function();
    auto encoderStep = f.input("encoder_step", "fp32", {1, kEouEncoderHidden, 1});
    auto decoderStep = f.input("decoder_step", "fp32", {1, kDecoderWidth, 1});
    auto wanted = channelZero(f, encoderStep, kEouEncoderHidden);
    // With 103 wanted, a fed 1026 yields 103 and a fed 103 yields the blank, which ends the
    // frame's emissions.
    auto chosen = tokenUnlessFed(f, wanted, channelZero(f, decoderStep, kDecoderWidth), kBlankId);
    if (endsEveryChunk) {
        // Multiplying by 0 before adding the id gives 1024 for every input while the result still
        // depends on both steps.
        auto none = f.op("mul", {{"x", chosen}, {"y", lit::f32(0.0)}}, "fp32", {1, 1, 1});
        chosen = f.op("add", {{"x", none}, {"y", lit::f32(kEndId)}}, "fp32", {1, 1, 1});
    }
    f.output(f.op("cast", {{"x", chosen}, {"dtype", lit::str("int32")}}, "int32", {1, 1, 1}, "token_id"));
    model.write(path);
}

void writeEouFusedDecoderJoint(const std::filesystem::path& path) {
    ModelBuilder model;
    auto& f = model.function();
    auto targets = f.input("targets", "int32", {1, 1});
    auto h = f.input("h_in", "fp32", {1, 1, kDecoderWidth});
    auto c = f.input("c_in", "fp32", {1, 1, kDecoderWidth});
    auto encoderStep = f.input("encoder_step", "fp32", {1, kEouEncoderHidden, 1});
    auto token = castTo(f, targets, "fp32");
    // Brings the [1, 1] token to the shape of the encoder's channel 0. It stands where the
    // separate joint reads the decoder's element 0, which holds the same value, so both routes
    // agree.
    auto fed = f.op("reshape", {{"x", token}, {"shape", lit::ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    auto chosen = tokenUnlessFed(f, channelZero(f, encoderStep, kEouEncoderHidden), fed, kBlankId);
    f.output(f.op("cast", {{"x", chosen}, {"dtype", lit::str("int32")}}, "int32", {1, 1, 1}, "token_id"));
    stateOutputs(f, h, c, token);
    model.write(path);
}

void writeEouVocabulary(const std::filesystem::path& path) {
    std::ofstream out(path);
    // The literal is split before "a" because a hex escape takes in every hex digit that follows;
    // joined, \x81a would be read as one escape.
    out << "{\"0\": \"<unk>\", \"101\": \"\xE2\x96\x81hello\", \"102\": \"\xE2\x96\x81world\", "
           "\"103\": \"\xE2\x96\x81this\", \"104\": \"\xE2\x96\x81is\", \"105\": \"\xE2\x96\x81"
           "a\", \"106\": \"\xE2\x96\x81test\", \"1024\": \"<EOU>\", \"1026\": \"<blank>\"}";
}

void writeEouModelDirectory(const std::filesystem::path& directory, StreamingChunkSize chunkSize,
                            EouDirectoryOptions options) {
    // Must come first, as an ofstream does not create missing directories.
    std::filesystem::create_directories(directory);
    writeEouStreamingEncoder(directory / "streaming_encoder.mlmodelc", chunkSize);
    writeEouDecoder(directory / "decoder.mlmodelc");
    writeEouJoint(directory / "joint_decision.mlmodelc", options.referenceJointEndsChunks);
    writeEouVocabulary(directory / "vocab.json");
    if (options.fused) writeEouFusedDecoderJoint(directory / "decoder_joint_decision_fused.mlmodelc");
}

std::vector<float> eouToneAudio(int slots, int slotSamples, const std::vector<int>& wordSlots,
                                const std::vector<int>& endSlots) {
    std::vector<float> samples(static_cast<std::size_t>(slots) * slotSamples, 0.0f);
    const auto fill = [&](const std::vector<int>& at, int band) {
        const double hz = melBandCentreHz(band);
        for (const int slot : at) {
            // The phase restarts in each slot because the sine uses i, not the position in the
            // whole signal.
            for (int i = 0; i < slotSamples; ++i) {
                const std::size_t index = static_cast<std::size_t>(slot) * slotSamples + static_cast<std::size_t>(i);
                // Drops slots past the end; a negative slot wraps to a huge index and is dropped
                // too.
                if (index < samples.size())
                    samples[index] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 16000));
            }
        }
    };
    fill(wordSlots, kEouWordBand);
    // Runs second, so a slot listed in both vectors ends up with the end tone alone.
    fill(endSlots, kEouEndBand);
    return samples;
}

}  // namespace ostrelline::testing
