// Checks and repairs of the local model cache.
#include "Ostrelline/ModelHub/ModelCache.hpp"

#include <algorithm>
#include <cerrno>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/FileDownloader.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Paths.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Judges whether cached model files are usable by looking at the disk, and clears what stands in
// the way of a new download. The checks build on each other: itemExists is the basic presence
// test, validateCompiledModelLayout adds the directory and marker tests, and incompleteFiles adds
// a search for unfinished downloads. The check functions return sorted lists of names or
// descriptions, so callers can log them or put them in an error. File-system failures leave as
// platform errors, or are logged where a failure must not stop the caller.
const AppLogger& logger() { return FileDownloader::logger(); }

// Compares the last extension: "weights.bin.partial" matches, while "weights.bin.partial.etag" has
// the extension ".etag" and does not.
bool isPartialName(const fs::path& path) { return path.extension() == ".partial"; }

}  // namespace

bool itemExists(const fs::path& path) {
    std::error_code error;
    // The link itself is examined, not its target, so a dangling link counts as present. Any error
    // reads as absent.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

platform::PlatformError fileError(long code, const fs::path& path, std::string description) {
    return platform::PlatformError(platform::PlatformError::cocoaDomain, code, std::move(description),
                                   {{"NSFilePath", path.string()}});
}

platform::PlatformError fileSystemError(const fs::filesystem_error& error) {
    return platform::PlatformError::posix(error.code().value(), error.path1().string());
}

std::vector<std::string> ModelCache::missingModels(const fs::path& repoFolder, const std::set<std::string>& models) {
    std::vector<std::string> missing;
    for (const auto& name : models) {
        if (!itemExists(repoFolder / name)) missing.push_back(name);
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

std::vector<std::string> ModelCache::incompleteFiles(const fs::path& repoFolder,
                                                     const std::set<std::string>& requiredFiles) {
    std::vector<std::string> incomplete;
    for (const auto& name : requiredFiles) {
        const fs::path path = repoFolder / name;
        // Other names, packages included, need only exist; their contents are not searched for
        // partial files.
        if (!name.ends_with(".mlmodelc")) {
            if (!itemExists(path)) incomplete.push_back(name);
            continue;
        }
        try {
            // The exception serves as a yes-or-no answer here; its text is dropped and the name is
            // listed.
            validateCompiledModelLayout(path, name);
        } catch (const platform::PlatformError&) {
            incomplete.push_back(name);
            continue;
        }
        std::error_code error;
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, error);
        if (error) continue;
        for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
            if (error) break;
            if (isPartialName(it->path())) {
                incomplete.push_back(name);
                // One partial file settles it, and stopping keeps the name from being listed
                // twice.
                break;
            }
        }
    }
    std::sort(incomplete.begin(), incomplete.end());
    return incomplete;
}

void ModelCache::validateCompiledModelLayout(const fs::path& bundle, const std::string& name) {
    std::error_code error;
    // This status follows links while itemExists does not, so a dangling link is reported as not a
    // directory rather than as missing.
    const auto status = fs::status(bundle, error);
    if (!itemExists(bundle)) {
        throw fileError(platform::PlatformError::fileNoSuchFile, bundle, "Model file not found: " + name);
    }
    if (status.type() != fs::file_type::directory) {
        throw fileError(platform::PlatformError::fileReadCorruptFile, bundle, "Model path is not a directory: " + name);
    }
    // Presence of the marker is enough; its size and content are not read.
    const fs::path marker = bundle / "coremldata.bin";
    if (itemExists(marker)) return;
    logger().error("Missing coremldata.bin in " + name);
    throw fileError(platform::PlatformError::fileReadCorruptFile, marker, "Missing coremldata.bin in model: " + name);
}

void ModelCache::createDirectoryRobustly(const fs::path& directory, const std::optional<fs::path>& within) {
    std::error_code error;
    if (fs::is_directory(directory, error)) return;
    const fs::path target = directory.lexically_normal();
    const std::optional<fs::path> root = within ? std::optional<fs::path>(within->lexically_normal()) : std::nullopt;
    try {
        fs::path prefix;
        // Walks down from the top: /a/b/c is tried as /, /a, /a/b and /a/b/c. The root and the
        // empty component left by a trailing slash are skipped.
        for (const auto& component : target) {
            prefix /= component;
            if (component.empty() || prefix == target.root_path()) continue;
            const auto type = fs::symlink_status(prefix).type();
            // Nothing can exist below a missing prefix, so the rest is created in one call. A
            // dangling link is not missing by this test and is handled as a blocking file.
            if (type == fs::file_type::not_found) {
                fs::create_directories(target);
                return;
            }
            if (fs::is_directory(prefix)) continue;
            // Only what lies strictly inside the given root may be replaced.
            if (root && !platform::paths::isContained(*root, prefix.lexically_relative(*root))) {
                throw platform::PlatformError::posix(ENOTDIR, prefix.string());
            }
            logger().warning("Removing file blocking directory creation: " + prefix.string());
            // Removes a single entry, not a tree. Once the folder replaces it, the next component
            // is found missing and the rest is created.
            fs::remove(prefix);
            fs::create_directory(prefix);
        }
    } catch (const fs::filesystem_error& e) {
        throw fileSystemError(e);
    }
}

void ModelCache::purgeCorruptedCache(const fs::path& repoFolder) {
    if (!itemExists(repoFolder)) return;
    std::error_code error;
    fs::remove_all(repoFolder, error);
    if (!error) {
        logger().info("Successfully deleted corrupted cache at " + repoFolder.string());
        return;
    }
    if (error == std::errc::no_such_file_or_directory) return;
    logger().warning("Failed to delete cache: " + platform::PlatformError::posix(error.value(), repoFolder.string()).description());
    logger().info("Will attempt to overwrite during re-download");
}

std::vector<std::string> ModelCache::undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& repoFolder,
                                                     const std::optional<std::string>& subPath) {
    std::vector<std::string> undersized;
    for (const auto& file : remote) {
        // An empty file cannot be too small, and a size of zero or less gives nothing to compare.
        if (file.size <= 0) continue;
        std::string relative = file.path;
        // Hub paths carry the sub-path and local ones do not: with sub-path "v2",
        // "v2/Enc.mlmodelc/a.bin" is looked up as "Enc.mlmodelc/a.bin".
        if (subPath && relative.starts_with(*subPath + "/")) relative = relative.substr(subPath->size() + 1);
        std::error_code error;
        // Stays 0 when the size cannot be read, so a missing file of 500 listed bytes is reported
        // as "(0/500 bytes)".
        std::int64_t local = 0;
        const auto size = fs::file_size(repoFolder / relative, error);
        if (!error) local = static_cast<std::int64_t>(size);
        if (local < file.size) {
            undersized.push_back(relative + " (" + std::to_string(local) + "/" + std::to_string(file.size) + " bytes)");
        }
    }
    std::sort(undersized.begin(), undersized.end());
    return undersized;
}

}  // namespace ostrelline
