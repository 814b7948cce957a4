// The legacy-bundle test of the Kokoro cache: model.mil with or without flexible-shape metadata.
#include "Ostrelline/TTS/Kokoro/KokoroAneModelCompatibility.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "platform/foundation/FileContents.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Decides whether a bundle is outdated and supplies the default file operations for the repair.
// The decision is a plain text search in `model.mil` for the literal below, without parsing, so
// spacing matters: "[FlexibleShapeInformation=" would not match. The scan asks the replaceable
// `fileExists` about presence but reads the contents directly from disk, so a replaced file
// manager does not affect that read.
constexpr std::string_view flexibleShapeAttribute = "[FlexibleShapeInformation =";

// Turns standard file-system exceptions into the project's file error; other exceptions pass
// through unchanged.
template <typename Body>
void fileSystemCall(Body body) {
    try {
        body();
    } catch (const fs::filesystem_error& error) {
        throw fileSystemError(error);
    }
}

}  // namespace

KokoroAneFileManager KokoroAneFileManager::defaults() {
    KokoroAneFileManager manager;
    manager.fileExists = [](const fs::path& path) { return itemExists(path); };
    manager.moveItem = [](const fs::path& from, const fs::path& to) {
        if (!itemExists(from)) {
            throw fileError(platform::PlatformError::fileNoSuchFile, from, "The file doesn't exist.");
        }
        // `fs::rename` may silently replace an existing file, so the destination is tested
        // beforehand.
        if (itemExists(to)) {
            throw fileError(platform::PlatformError::fileWriteFileExists, to, "The file already exists.");
        }
        fileSystemCall([&] { fs::rename(from, to); });
    };
    manager.removeItem = [](const fs::path& path) {
        // `fs::remove_all` treats a missing path as success, so this test is what makes it an
        // error.
        if (!itemExists(path)) {
            throw fileError(platform::PlatformError::fileNoSuchFile, path, "The file doesn't exist.");
        }
        fileSystemCall([&] { fs::remove_all(path); });
    };
    return manager;
}

namespace KokoroAneModelCompatibility {

bool hasFlexibleShapeInformation(const fs::path& bundle) {
    std::string contents;
    try {
        contents = platform::files::readContents(bundle / "model.mil");
    } catch (const std::exception&) {
        // An unreadable file gives the same answer as one without the attribute, so callers that
        // must tell a missing bundle apart test for existence themselves.
        return false;
    }
    const std::boyer_moore_horspool_searcher searcher(flexibleShapeAttribute.begin(), flexibleShapeAttribute.end());
    return std::search(contents.begin(), contents.end(), searcher) != contents.end();
}

std::vector<std::string> existingBundlesRequiringMigration(const fs::path& directory,
                                                           const std::set<std::string>& modelNames,
                                                           const KokoroAneFileManager& fileManager) {
    std::vector<std::string> legacy;
    for (const auto& name : modelNames) {  // a std::set iterates in ascending order
        const fs::path bundle = directory / name;
        // Existence is tested first because a bundle that was never downloaded would otherwise
        // count as outdated, and the repair would then try to move a missing folder.
        if (fileManager.fileExists(bundle) && !hasFlexibleShapeInformation(bundle)) legacy.push_back(name);
    }
    return legacy;
}

}  // namespace KokoroAneModelCompatibility

}  // namespace ostrelline
