#pragma once

// Small voice activity models with the real file and feature names, whose
// outputs are known:
//
// - Silero ("audio_input" [1, 4160], "hidden_state" [1, 128], "cell_state"
//   [1, 128]): "vad_output" [1, 1] is the mean of the 4096 chunk samples
//   (the context left out), "new_hidden_state" = hidden + 1 and
//   "new_cell_state" = cell + the 64 context samples twice over.
// - FSMN preprocessor ("waveform" [1, n], n from 160 up): one 10 ms frame per
//   160 samples (the rest dropped); every value of a frame's 400 features is
//   the mean of its 160 waveform values.
// - FSMN scorer ("feats" [1, B, 400], B one of the buckets): "scores"
//   [1, B, 2], value 0 of each frame its feature 0 divided by 32768, value 1
//   its complement.
//
// So audio whose samples are constant within each 160-sample frame gives
// every frame the silence probability of its sample value.

#include <filesystem>
#include <set>
#include <string>

namespace ostrelline::vadtest {

/// Writes the Silero model; outputs named in `omitted` are left out and an
/// output may be written under another name.
void writeSileroModel(const std::filesystem::path& path, const std::set<std::string>& omitted = {},
                      const std::string& outputName = "vad_output");
/// Writes the FSMN preprocessor and scorer as compiled model directories
/// ("FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc") or, with
/// `packages`, as model packages (".mlpackage") into `folder`.
void writeFsmnModels(const std::filesystem::path& folder, bool packages = false);

}  // namespace ostrelline::vadtest
