#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Audio files written at test time with FFmpeg's own encoders.
namespace velmora::testsupport {

/// How a fixture is encoded; the container follows the file's extension
/// (".wav", ".flac", ".ogg", ".mp3", ".m4a", ".caf", ...).
enum class AudioCodec {
    pcmInt16,    // 16-bit signed PCM
    pcmInt24,    // 24-bit signed PCM
    pcmFloat32,  // 32-bit float PCM
    flac,
    vorbis,
    mp3,
    aac,
};

/// Writes `channels` (one vector of samples in [-1, 1] per channel, all of
/// the same length) as an audio file at `sampleRate`. Throws
/// std::runtime_error when FFmpeg cannot write it.
void writeAudioFile(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels,
                    int sampleRate, AudioCodec codec = AudioCodec::pcmInt16);

/// `count` samples of amplitude × sin(2π × frequency × i / sampleRate + phase).
std::vector<float> sineWave(double frequency, int sampleRate, std::size_t count, float amplitude = 0.5f,
                            double phase = 0.0);

/// The value of each sample as 16-bit PCM stores and decodes it.
std::vector<float> quantizedToInt16(const std::vector<float>& samples);

}  // namespace velmora::testsupport
