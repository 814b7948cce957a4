#pragma once

// Vantrel encoder and bucket synthesizer directories with the real feature
// names and shapes, so the audio is known:
//   encoder      m_p[c, j] = token j / 100 (every channel), logs_p = 0, logw[j] = `logw`
//   synthesizer  audio[t · 256 + s] = z_p[0, t] + z_p[1, t] · `secondChannelWeight`, every frame of the bucket

#include <filesystem>
#include <string>

namespace vantreltest {

struct EncoderOptions {
    float logw = 0;
    /// "logw" with only 4 positions.
    bool shortLogw = false;
    /// "logw" as 32-bit integers.
    bool integerLogw = false;
};

void writeEncoder(const std::filesystem::path& folder, int channels, const EncoderOptions& options = {});
void writeSynthesizer(const std::filesystem::path& folder, int channels, int frames, float secondChannelWeight = 0);
/// The encoder and all eight buckets.
void writeModelSet(const std::filesystem::path& folder, int channels, const EncoderOptions& options = {});

}  // namespace vantreltest
