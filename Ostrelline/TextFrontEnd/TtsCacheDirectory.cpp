// The root of every speech synthesis model cache and its engine folders.
#include "Ostrelline/TextFrontEnd/TtsCacheDirectory.hpp"

#include "Ostrelline/ModelHub/ModelCache.hpp"
#include "platform/foundation/Paths.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

fs::path TtsCacheDirectory::ensure() {
    const fs::path root = platform::paths::homeDirectory() / ".cache" / "ostrelline";
    std::error_code error;
    // Links are not followed, so a dangling link counts as present. A status that cannot be read
    // has type `none`, not `not_found`, so the path is returned then too, without an exception.
    if (fs::symlink_status(root, error).type() != fs::file_type::not_found) return root;
    try {
        fs::create_directories(root);
    } catch (const fs::filesystem_error& failure) {
        throw fileSystemError(failure);
    }
    return root;
}

fs::path TtsCacheDirectory::ensureModels() {
    const fs::path models = ensure() / "Models";
    if (itemExists(models)) return models;
    try {
        fs::create_directories(models);
    } catch (const fs::filesystem_error& failure) {
        throw fileSystemError(failure);
    }
    return models;
}

fs::path KokoroAssetDirectory::under(const fs::path& root) { return root / "Models" / "kokoro"; }

// Creates the cache root only; `Models` and `kokoro` below it may still be missing when the path
// is returned.
fs::path KokoroAssetDirectory::ensureRoot() { return under(TtsCacheDirectory::ensure()); }

}  // namespace ostrelline
