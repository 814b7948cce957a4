#pragma once

// Small Unified model directories for the runtime, with the real file and
// feature names, whose outputs are known:
//
// - Encoder ("mel" [1, 128, 1501], "mel_length" [1] -> "encoder" [1, 2, 188],
//   "encoder_length" [1]; the streaming form takes 769 mel frames): a mel frame is "on" when the normalised value of
//   one band (kBeepBand) is above 0; an encoder frame (8 mel frames) is
//   active when more than 4 of its mel frames are on. At the first frame of
//   a run of D active frames (D <= 6, runs at least 6 frames apart) channel 0
//   holds the token id kTokenBase + D, elsewhere the blank; channel 1 holds
//   0.5 + 0.0625 × (active frames among the next 6) — the token probability.
//   "encoder_length" = (mel_length + 7) / 8.
// - Decoder: "decoder" [1, 640, 1] holds the fed token in element 0;
//   h_out = h_in + 1, c_out = c_in + token.
// - Joint: returns encoder channel 0 unless it equals the fed token (then
//   the blank), and encoder channel 1 as "token_prob".
//
// So a beep of D × 1280 samples at the band's centre frequency, starting at
// sample 1280 × t of a window, yields token kTokenBase + D at local frame t.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/AudioPCMBuffer.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::testing {

inline constexpr int kBlank = 1024;
inline constexpr int kTokenBase = 100;
inline constexpr int kBeepBand = 60;
inline constexpr int kEncoderHidden = 2;

/// `size` zeros with a 1 at `index`: a weight row that picks one element.
std::vector<double> unitRow(int size, int index);
/// `x` cast to `dtype`.
testsupport::Var castTo(testsupport::FunctionBuilder& f, const testsupport::Var& x, const std::string& dtype);

// Pieces of the transducer networks these writers build.

/// Element 0 of a [1, width, 1] step as [1, 1, 1] (the weight row inline for widths under 10).
testsupport::Var channelZero(testsupport::FunctionBuilder& f, const testsupport::Var& step, int width);
/// fp32 `wanted`, or `blank` where it equals `fed` (both of `shape`).
testsupport::Var tokenUnlessFed(testsupport::FunctionBuilder& f, const testsupport::Var& wanted,
                                const testsupport::Var& fed, int blank, std::vector<int64_t> shape = {1, 1, 1});
/// Logits [1, rows, 1, blank + 1] of `dtype` peaking at `tokenUnlessFed` of
/// the [1, rows, 1] `wanted` and `fed`: −(k − chosen)².
testsupport::Var logitsFor(testsupport::FunctionBuilder& f, const testsupport::Var& wanted,
                           const testsupport::Var& fed, int blank, int rows = 1, const std::string& dtype = "fp32");
/// The prediction network's inputs "token" (as fp32), "token_length", "h_in" and "c_in" ([layers, 1, hidden]).
struct DecoderInputs {
    testsupport::Var token, h, c;
};
DecoderInputs decoderInputs(testsupport::FunctionBuilder& f, int layers, int hidden);
/// The prediction network's state outputs: "h_out" = h + 1, "c_out" = c + token.
void stateOutputs(testsupport::FunctionBuilder& f, const testsupport::Var& h, const testsupport::Var& c,
                  const testsupport::Var& token);

/// Writes the prediction network to `path` (a .mlmodelc directory).
void writeUnifiedDecoder(const std::filesystem::path& path);
/// Writes the joint network.
void writeUnifiedJoint(const std::filesystem::path& path);
/// Writes the beep-detecting encoder for windows of `melFrames` mel frames
/// (1501 offline, 769 for the 70_13_13 streaming window).
void writeUnifiedBeepEncoder(const std::filesystem::path& path, int melFrames);
/// Writes "vocab.json": ids 101 to 106 are "▁hello" "▁world" "▁this" "▁is"
/// "▁a" "▁test", 0 is "<unk>", 1024 "<blank>".
void writeUnifiedVocabulary(const std::filesystem::path& path);
/// A complete model directory: the fp16 offline encoder, the fp16 70_13_13
/// streaming encoder, the decoder, the joint network and the vocabulary.
void writeUnifiedModelDirectory(const std::filesystem::path& directory);

/// The centre frequency in Hz of mel band `band` of the 128-band front end.
double melBandCentreHz(int band);

/// Silence of `totalSamples` with a beep of duration × 1280 samples at each
/// (start frame, duration) pair (frames of 1280 samples from the start).
std::vector<float> beepAudio(int totalSamples, const std::vector<std::pair<int, int>>& beeps);

/// The samples as a 16 kHz mono float PCM buffer.
platform::audio::AudioPCMBuffer monoBuffer(std::span<const float> samples);

}  // namespace ostrelline::testing
