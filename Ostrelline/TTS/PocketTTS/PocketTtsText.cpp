// Small text helpers of the PocketTTS files.
#include "Ostrelline/TTS/PocketTTS/PocketTtsText.hpp"

#include <cmath>

namespace ostrelline::pockettts {

std::string lastPathComponent(const std::filesystem::path& path) {
    // "a/b/" has no filename, so the loop steps up to "a/b" and gives "b". A bare root is its own
    // parent, which stops the loop.
    std::filesystem::path p = path;
    while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
    return p.filename().string();
}

std::string positionText(float value) {
    // Casting a float outside the range of long long is undefined; the limit lies just below 2^63,
    // about 9.22e18.
    if (std::isfinite(value) && std::fabs(value) < 9.0e18f) return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

}  // namespace ostrelline::pockettts
