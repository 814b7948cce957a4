#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::files {

/// The whole content of a regular file, as the platform's data-from-file
/// read does. A missing file, a directory or a read failure throws
/// `PlatformError` of the Cocoa domain (260 no such file, 257 no permission,
/// 256 other read errors) with the path in "NSFilePath".
std::string readContents(const std::filesystem::path& file);
/// The whole content of a file read as UTF-8 text: as `readContents`, and
/// content that is not valid UTF-8 throws `PlatformError` of the Cocoa domain
/// (261, the platform's "couldn’t be opened using text encoding" error) with
/// the path in "NSFilePath".
std::string readUTF8Text(const std::filesystem::path& file);

/// Replaces `file` with `contents` at once: the bytes go to a new file beside
/// it, which is then renamed over it, so a failure never leaves a truncated
/// file (the temporary file is removed). A relative path counts from the
/// working directory. Failures throw `PlatformError` of the Cocoa domain (4 no
/// such folder, 513 no permission, 640 out of space, 512 other write errors)
/// with the path in "NSFilePath".
void writeContentsAtomically(const std::filesystem::path& file, std::string_view contents);

}  // namespace platform::files
