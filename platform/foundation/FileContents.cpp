// Reading a whole regular file, with the platform's file errors.
#include "platform/foundation/FileContents.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/foundation/Error.hpp"

namespace platform::files {

namespace {

PlatformError readError(int errnoValue, const std::filesystem::path& file) {
    long code = PlatformError::fileReadUnknown;
    std::string reason = "couldn't be opened.";
    if (errnoValue == ENOENT || errnoValue == ENOTDIR) {
        code = PlatformError::fileReadNoSuchFile;
        reason = "couldn't be opened because there is no such file.";
    } else if (errnoValue == EACCES || errnoValue == EPERM) {
        code = PlatformError::fileReadNoPermission;
        reason = "couldn't be opened because you don't have permission to view it.";
    }
    const std::string name = file.filename().string();
    return PlatformError(PlatformError::cocoaDomain, code, "The file \u201c" + name + "\u201d " + reason,
                         {{"NSFilePath", file.string()}},
                         std::make_shared<const PlatformError>(PlatformError::posix(errnoValue, file.string())));
}

}  // namespace

std::string readContents(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) throw readError(EISDIR, file);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!stream) throw readError(errno, file);
    std::string contents;
    char buffer[65536];
    for (;;) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, stream.get());
        contents.append(buffer, count);
        if (count < sizeof buffer) break;
    }
    if (std::ferror(stream.get())) throw readError(EIO, file);
    return contents;
}

}  // namespace platform::files
