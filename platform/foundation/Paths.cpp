// The home, Application Support, caches and temporary locations, and path containment.
#include "platform/foundation/Paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform::paths {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

std::filesystem::path homeDirectory() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

std::filesystem::path applicationSupportDirectory() {
    std::string xdg = environment("XDG_DATA_HOME");
    // The base directory specification ignores a relative value.
    if (!xdg.empty() && xdg.front() == '/') return xdg;
    return homeDirectory() / ".local" / "share";
}

std::filesystem::path cachesDirectory() { return homeDirectory() / ".cache"; }

std::filesystem::path temporaryDirectory() {
    std::error_code error;
    auto path = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : path;
}

bool isContained(const std::filesystem::path& /*root*/, const std::filesystem::path& candidate) {
    // Lexically, root/candidate stays below root exactly when the candidate is
    // relative and its normal form neither climbs out nor stays at ".".
    if (candidate.empty() || candidate.has_root_path()) return false;
    std::filesystem::path normal = candidate.lexically_normal();
    if (normal.empty() || normal == ".") return false;
    auto first = normal.begin();
    if (first == normal.end() || *first == "..") return false;
    return true;
}

}  // namespace platform::paths
