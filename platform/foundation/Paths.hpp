#pragma once

#include <filesystem>

namespace platform::paths {

/// $HOME (or the password database entry when unset).
std::filesystem::path homeDirectory();
/// Application Support: $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path applicationSupportDirectory();
/// The caches root: $HOME/.cache.
std::filesystem::path cachesDirectory();
/// std::filesystem::temp_directory_path().
std::filesystem::path temporaryDirectory();

/// True when `candidate`, resolved lexically against `root`, stays inside
/// `root` (no absolute path, no ".." escaping it).
bool isContained(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace platform::paths
