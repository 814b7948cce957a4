#pragma once

#include <filesystem>

namespace velmora::bridge {

/// The folder inside a model directory that the model fetcher writes into
/// before it moves the entries into place; while it is there the bridge does
/// not load the directory.
inline constexpr const char* downloadFolderName = ".downloading";

/// The file inside a model directory's `.downloading` folder that the model
/// fetcher holds a lock on while it writes there (an open file description
/// lock over the whole file, which the system lets go when the fetcher ends,
/// however it ends). The bridge only tests the lock, never takes it, so it
/// cannot get in a fetch's way.
inline constexpr const char* downloadLockName = ".lock";

/// Takes the lock of the folder `staging`, creating its lock file; returns
/// the descriptor that holds it, or -1 when another process holds it. Throws
/// `platform::PlatformError` when the file cannot be opened or locked.
int lockDownloadFolder(const std::filesystem::path& staging);

/// Whether the `.downloading` entry of `directory` was left by a fetch that
/// has ended: a folder with a lock file that no process holds. False while a
/// fetch holds it, and when nothing tells (no lock file, one that cannot be
/// read: another program's entry).
bool holdsInterruptedDownload(const std::filesystem::path& directory);

}  // namespace velmora::bridge
