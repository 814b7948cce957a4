#pragma once

// Small text helpers of the PocketTTS files.

#include <filesystem>
#include <string>

namespace ostrelline::pockettts {

/// The last path component, trailing separators ignored.
std::string lastPathComponent(const std::filesystem::path& path);
/// A position written as an integer (truncated); values no integer holds as they are.
std::string positionText(float value);

}  // namespace ostrelline::pockettts
