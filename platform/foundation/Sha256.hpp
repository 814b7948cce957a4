#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

/// SHA-256 (FIPS 180-4) over bytes fed in any number of pieces.
class Sha256 {
public:
    Sha256();

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    /// The digest as 64 lower-case hexadecimal digits; the object is used up.
    std::string hexDigest();

    /// The digest of a whole file, read in blocks; throws the platform's
    /// file-read error naming the file when it cannot be read.
    static std::string hexDigestOfFile(const std::filesystem::path& file);

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t totalBytes_ = 0;
};

}  // namespace platform
