// Locating the data files shipped with the library (the LuxTTS G2P tables).
#include "Ostrelline/TTS/LuxTTS/LuxTtsResources.hpp"

#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ostrelline::LuxTtsResources {

namespace {

// Finds a data file by trying a list of folders in order and returning the first match. The list
// is built anew on each lookup, so a test directory set later takes effect at once; this mutex
// guards that setting.
std::mutex mutex;
std::optional<fs::path> testDirectory;

}  // namespace

std::vector<fs::path> folders() {
    {
        std::lock_guard lock(mutex);
        if (testDirectory) return {*testDirectory};
    }
    std::vector<fs::path> places;
    std::error_code error;
    // The error_code form does not throw: if the link can't be read, this place is left out.
    // /usr/bin/app leads to /usr/share/ostrelline/resources.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        places.push_back((executable.parent_path() / ".." / "share" / "ostrelline" / "resources").lexically_normal());
    }
#ifdef OSTRELLINE_BUILD_RESOURCE_DIR
    places.emplace_back(OSTRELLINE_BUILD_RESOURCE_DIR);
#endif
#ifdef OSTRELLINE_RESOURCE_DIR
    places.emplace_back(OSTRELLINE_RESOURCE_DIR);
#endif
#ifdef OSTRELLINE_PACKAGE_RESOURCE_DIR
    // Skips the package folder when it was just added as the last entry.
    if (places.empty() || places.back() != OSTRELLINE_PACKAGE_RESOURCE_DIR) places.emplace_back(OSTRELLINE_PACKAGE_RESOURCE_DIR);
#endif
    return places;
}

std::optional<fs::path> url(std::string_view name, std::string_view extension) {
    const std::string file = std::string(name) + "." + std::string(extension);
    for (const fs::path& place : folders()) {
        std::error_code error;
        // A folder that can't be examined counts as a miss, and the search goes on.
        if (fs::is_regular_file(place / file, error)) return place / file;
    }
    return std::nullopt;
}

void setDirectoryForTesting(std::optional<fs::path> directory) {
    std::lock_guard lock(mutex);
    testDirectory = std::move(directory);
}

}  // namespace ostrelline::LuxTtsResources
