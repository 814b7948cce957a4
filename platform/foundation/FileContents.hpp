#pragma once

#include <filesystem>
#include <string>

namespace platform::files {

/// The whole content of a regular file, as the platform's data-from-file
/// read does. A missing file, a directory or a read failure throws
/// `PlatformError` of the Cocoa domain (260 no such file, 257 no permission,
/// 256 other read errors) with the path in "NSFilePath".
std::string readContents(const std::filesystem::path& file);

}  // namespace platform::files
