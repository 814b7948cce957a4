#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/ModelHub/HFTreeLister.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Checks and repairs of the local model cache.
///
/// Layout: <models root>/<Repo::folderName()>/<file path without the repository's
/// sub-path>; a name ending in ".mlmodelc" is a compiled model directory that
/// holds "coremldata.bin"; "<file>.partial" and "<file>.partial.etag" mark a
/// download in progress.
struct ModelCache {
    /// The names with nothing at their path, sorted.
    static std::vector<std::string> missingModels(const std::filesystem::path& repoFolder,
                                                  const std::set<std::string>& models);
    /// The names that are missing or, for compiled models, fail the layout
    /// check or hold an entry whose name ends in ".partial"; sorted.
    static std::vector<std::string> incompleteFiles(const std::filesystem::path& repoFolder,
                                                    const std::set<std::string>& requiredFiles);
    /// Throws the platform file error (Cocoa codes 4 and 259) for a missing
    /// bundle, a bundle that is not a directory, or one without "coremldata.bin".
    static void validateCompiledModelLayout(const std::filesystem::path& bundle, const std::string& name);
    /// Creates the directory; a plain file standing where a folder must be is
    /// removed (with a warning) and replaced by a folder, but only strictly
    /// below `within` when that is given (above it, the creation fails).
    static void createDirectoryRobustly(const std::filesystem::path& directory,
                                        const std::optional<std::filesystem::path>& within = std::nullopt);
    /// Deletes the folder with everything in it; never throws.
    static void purgeCorruptedCache(const std::filesystem::path& repoFolder);
    /// "<relative path> (<local>/<listed> bytes)" for each listed file (size
    /// above 0) whose local copy is smaller; sorted.
    static std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote,
                                                    const std::filesystem::path& repoFolder,
                                                    const std::optional<std::string>& subPath);
};

/// True when anything (file, folder, link) is at the path.
bool itemExists(const std::filesystem::path& path);

/// A platform file error (Cocoa domain) naming a path.
platform::PlatformError fileError(long code, const std::filesystem::path& path, std::string description);
/// The platform error for a failed file-system call.
platform::PlatformError fileSystemError(const std::filesystem::filesystem_error& error);

}  // namespace ostrelline
