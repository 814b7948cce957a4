/*
 * Creates a uniquely named directory, writes files below it and deletes the whole tree on
 * destruction.
 */
#include "tests/support/TemporaryDirectory.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace velmora::testsupport {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so the string must be writable and is stored only
    // after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TemporaryDirectory::write(const std::filesystem::path& relative,
                                                const std::string& contents) const {
    // An absolute `relative` would replace path_ altogether.
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!stream) throw std::runtime_error("cannot write " + file.string());
    return file;
}

}  // namespace velmora::testsupport
