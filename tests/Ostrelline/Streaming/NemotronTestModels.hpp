#pragma once

// Small English Nemotron model directories for the runtime, with the real
// file names, feature names and shapes, whose outputs are known:
//
// - Encoder: encoder frame t pools the chunk's mel frames 8t to 8t + 7
//   (input frames preEncodeCache + 8t onwards). A frame is a "word" when a
//   tone at the centre of mel band kNemotronWordBand fills more than half of
//   those mel frames. Channel 0 of "encoded" [1, E, chunkMelFrames / 8]
//   holds 100 + min(cache_len, 5) at a word frame and the blank elsewhere,
//   the other channels 0 (the zero-probe form multiplies it all by 0; the
//   probe's input is on everywhere). The caches come back plus 1, so the
//   n-th chunk since a reset gives the n-th word of the vocabulary.
// - Prediction network: "decoder_out" [1, H, 1] holds the fed token in
//   element 0; h_out = h_in + 1, c_out = c_in + token.
// - Joint: logits peak at encoder channel 0 unless it equals the fed token
//   (then at the blank), so a word frame emits once and a word is not
//   repeated later in the chunk. The "silent" form always peaks at the blank.
// - Fused prediction-plus-joint: the joint's answer from "token" directly,
//   with the prediction network's state updates.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrelline::testing {

inline constexpr int kNemotronWordBand = 60;
inline constexpr int kNemotronFirstWord = 101;
/// Samples of one encoder frame: 8 mel frames.
inline constexpr int kNemotronSlotSamples = 1280;

struct NemotronTestGeometry {
    int chunkMelFrames = 16;
    int chunkMs = 160;
    int preEncodeCache = 9;
    int encoderDim = 4;
    int decoderHidden = 8;
    int decoderLayers = 2;
    int blankIdx = 1024;
    std::vector<std::int64_t> cacheChannelShape{1, 2, 3, 4};
    std::vector<std::int64_t> cacheTimeShape{1, 2, 4, 2};

    int totalMelFrames() const { return preEncodeCache + chunkMelFrames; }
    int encoderFrames() const { return chunkMelFrames / 8; }
    int chunkSamples() const { return chunkMelFrames * 160; }
    /// The built-in geometry of the engine (the 2240 ms model).
    static NemotronTestGeometry builtIn();
    /// Its metadata.json text.
    std::string metadataJson() const;
};

struct NemotronDirectoryOptions {
    /// Write metadata.json (else the engine keeps its built-in geometry).
    bool metadata = true;
    /// Also write "decoder_joint.mlmodelc".
    bool fused = false;
    /// The separate joint always answers the blank.
    bool silentJoint = false;
    /// The encoder returns only zeros.
    bool zeroEncoder = false;
    /// The encoder has no "encoded" output.
    bool encoderWithoutEncoded = false;
    /// Leave "tokenizer.json" out.
    bool withoutTokenizer = false;
};

void writeNemotronEncoder(const std::filesystem::path& path, const NemotronTestGeometry& geometry,
                          const NemotronDirectoryOptions& options = {});
void writeNemotronDecoder(const std::filesystem::path& path, const NemotronTestGeometry& geometry);
void writeNemotronJoint(const std::filesystem::path& path, const NemotronTestGeometry& geometry, bool silent = false);
void writeNemotronDecoderJoint(const std::filesystem::path& path, const NemotronTestGeometry& geometry);
/// 101 to 106 are "▁hello" "▁world" "▁this" "▁is" "▁a" "▁test".
void writeNemotronTokenizer(const std::filesystem::path& path);

void writeNemotronModelDirectory(const std::filesystem::path& directory, const NemotronTestGeometry& geometry,
                                 const NemotronDirectoryOptions& options = {});

/// Silence of `slots` encoder frames with word tones filling the given ones.
std::vector<float> nemotronToneAudio(int slots, const std::vector<int>& wordSlots);

}  // namespace ostrelline::testing
