// The fuzz targets' registry and scratch files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>

#include "fuzz/FuzzRegistry.hpp"
#include "fuzz/FuzzTarget.hpp"

namespace velmora::fuzz {

namespace fs = std::filesystem;

// Holds the state the fuzz programs share: the table of targets and one scratch directory per
// process. Targets register from static initialisers, before main, so the table is a local static
// that is built on first use, whatever the order of the source files.
std::map<std::string, TargetBody>& targets() {
    static std::map<std::string, TargetBody> registry;
    return registry;
}

bool registerTarget(const char* name, TargetBody body) {
    // If a name is registered twice, the first body stays. The constant result lets a static
    // variable's initialiser make the call.
    targets().emplace(name, body);
    return true;
}

void showError(const platform::Error& error) {
    static const bool show = std::getenv("VELMORA_FUZZ_SHOW_ERRORS") != nullptr;
    if (show) std::fprintf(stderr, "rejected: %s\n", error.description().c_str());
}

void expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz target: expected %s\n", what);
    std::abort();
}

const fs::path& scratchDirectory() {
    // Never destroyed: the exit handler reads it after the statics' destructors have run.
    static const fs::path* directory = [] {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        auto* made = new fs::path(base / ("velmora-fuzz-" + std::to_string(::getpid())));
        // An earlier process with the same id may have left files here.
        fs::remove_all(*made, ec);
        fs::create_directories(*made);
        // atexit takes a plain function without captures, so the handler asks for the path again.
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(scratchDirectory(), ignored);
        });
        return made;
    }();
    return *directory;
}

const fs::path& writeFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace velmora::fuzz
