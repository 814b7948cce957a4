#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ostrelline {

/// The file operations the Kokoro cache repair uses; the defaults act on the
/// file system (a move refuses an existing destination). Tests replace single
/// operations to make them fail.
struct KokoroAneFileManager {
    std::function<bool(const std::filesystem::path&)> fileExists;
    /// Throws the platform's file error.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> moveItem;
    /// Removes a file or a folder with everything in it; throws the platform's file error.
    std::function<void(const std::filesystem::path&)> removeItem;

    static KokoroAneFileManager defaults();
};

/// Tells legacy Kokoro stage bundles (a `model.mil` without the
/// flexible-shape metadata) from current ones.
namespace KokoroAneModelCompatibility {

/// True when `<bundle>/model.mil` can be read and contains
/// "[FlexibleShapeInformation =" anywhere.
bool hasFlexibleShapeInformation(const std::filesystem::path& bundle);

/// The names, in ascending order, whose bundle exists in `directory` and lacks
/// the metadata. Never fails (a missing directory gives none).
std::vector<std::string> existingBundlesRequiringMigration(const std::filesystem::path& directory,
                                                           const std::set<std::string>& modelNames,
                                                           const KokoroAneFileManager& fileManager);

}  // namespace KokoroAneModelCompatibility

}  // namespace ostrelline
