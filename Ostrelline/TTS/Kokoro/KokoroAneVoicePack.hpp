#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace ostrelline {

/// One Kokoro voice: 510 rows of 256 style values (row r for an utterance of
/// r + 1 phonemes; columns 0-127 the timbre style, 128-255 the prosody style).
/// The file is the 130560 values as little-endian 32-bit floats, nothing else.
class KokoroAneVoicePack {
public:
    /// The two style vectors of one row.
    struct Slice {
        std::vector<float> styleS;
        std::vector<float> styleTimbre;
    };

    /// Exactly 130560 values, else `KokoroAneError::invalidVoicePack`.
    explicit KokoroAneVoicePack(std::vector<float> storage);

    /// A missing file is `voicePackMissing`, a size that is not 130560
    /// floats `invalidVoicePack`; read errors are the platform's.
    static KokoroAneVoicePack load(const std::filesystem::path& file);
    /// Checks the bytes of a voice-pack file (the same errors as `load`).
    static void validateFileContents(std::string_view bytes);

    /// The style row for an utterance of `phonemeCount` phonemes
    /// (row phonemeCount − 1, clamped to 0 ... 509).
    Slice slice(int64_t phonemeCount) const;

    const std::vector<float>& storage() const { return storage_; }

    /// 130560.
    static constexpr std::size_t valueCount = 510 * 256;
    /// 522240.
    static constexpr std::size_t fileSize = valueCount * sizeof(float);

private:
    std::vector<float> storage_;
};

}  // namespace ostrelline
