#pragma once

// Small Parakeet EOU model directories for the runtime, with the real file
// names, feature names and shapes, whose outputs are known:
//
// - Streaming encoder: the audio is cut into slots, one per encoder frame
//   (640 samples for ms160, 1280 otherwise). A slot is a "word" when a tone
//   at the centre of mel band kWordBand fills it, an "end" when a tone at
//   kEndBand does, else silence. Channel 0 of "encoded_output" carries the
//   token of each frame: a word frame 101 + min(cache_last_channel_len, 5),
//   an end frame the end-of-utterance id 1024, silence the blank 1026; the
//   other channels are 0. "new_cache_last_channel_len" is the length + 1
//   (so the n-th window since a reset emits the n-th word of the
//   vocabulary, then "test" on), the two other caches come back plus 1 and
//   "new_pre_cache" holds the window's last mel frames.
// - Decoder: "decoder" [1, 640, 1] holds the fed token in element 0;
//   h_out = h_in + 1, c_out = c_in + token.
// - Joint: answers encoder channel 0 unless it equals the fed token (then
//   the blank), so a frame yields at most one token and a word is not
//   repeated in the next frame. Written to end every chunk instead, it
//   shows that a fused model took its place.
// - Fused decoder and joint: the joint's answer from "targets" directly,
//   with the decoder's state updates.

#include <filesystem>
#include <vector>

#include "Ostrelline/Streaming/StreamingChunkSize.hpp"

namespace ostrelline::testing {

inline constexpr int kEouWordBand = 60;
inline constexpr int kEouEndBand = 100;
inline constexpr int kEouFirstWord = 101;
inline constexpr int kEouEncoderHidden = 512;

/// Samples of one encoder frame of a geometry.
int eouSlotSamples(StreamingChunkSize chunkSize);

void writeEouStreamingEncoder(const std::filesystem::path& path, StreamingChunkSize chunkSize);
void writeEouDecoder(const std::filesystem::path& path);
void writeEouJoint(const std::filesystem::path& path, bool endsEveryChunk = false);
void writeEouFusedDecoderJoint(const std::filesystem::path& path);
/// "vocab.json": 101 to 106 are "▁hello" "▁world" "▁this" "▁is" "▁a" "▁test",
/// 1024 "<EOU>", 1026 "<blank>".
void writeEouVocabulary(const std::filesystem::path& path);

struct EouDirectoryOptions {
    /// Also write "decoder_joint_decision_fused.mlmodelc".
    bool fused = false;
    /// The reference joint ends every chunk at once.
    bool referenceJointEndsChunks = false;
};

/// The four required files (and the fused model when asked) in `directory`.
void writeEouModelDirectory(const std::filesystem::path& directory, StreamingChunkSize chunkSize,
                            EouDirectoryOptions options = {});

/// Silence of `slots` slots of `slotSamples` with word tones and end tones
/// filling the given slots.
std::vector<float> eouToneAudio(int slots, int slotSamples, const std::vector<int>& wordSlots,
                                const std::vector<int>& endSlots = {});

}  // namespace ostrelline::testing
