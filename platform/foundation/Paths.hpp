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

/// True when `candidate`, resolved lexically against `root`, names something
/// strictly inside `root`: not absolute, no ".." escaping it, not `root`
/// itself ("", ".", "a/.."). Symbolic links are not followed.
bool isContained(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace platform::paths
