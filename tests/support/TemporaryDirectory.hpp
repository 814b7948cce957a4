#pragma once

#include <filesystem>
#include <string>

namespace velmora::testsupport {

/// A fresh, uniquely named directory under the system's temporary directory,
/// removed with everything in it when the object goes away.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string& prefix = "velmora-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// Writes `contents` byte for byte to `relative` (parents created) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

}  // namespace velmora::testsupport
