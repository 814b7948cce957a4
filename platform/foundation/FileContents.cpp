// Reading a whole regular file and replacing one at once, with the platform's file errors.
#include "platform/foundation/FileContents.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace platform::files {

namespace {

// Reads whole files into memory and replaces files by writing a sibling and renaming it over the
// target. Failures carry an errno value to readError() or writeError(), which choose a Cocoa code
// and attach the POSIX error as the underlying one. readUTF8Text() is readContents() plus an
// encoding check. This counter is shared by the writes of the process and, joined with the process
// id, keeps their temporary names apart.
std::atomic<unsigned long> temporaryCounter{0};

PlatformError readError(int errnoValue, const std::filesystem::path& file) {
    // Stays for errno values not matched below, such as the EISDIR and EIO that readContents()
    // passes.
    long code = PlatformError::fileReadUnknown;
    std::string reason = "couldn't be opened.";
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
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

PlatformError writeError(int errnoValue, const std::filesystem::path& file) {
    long code = PlatformError::fileWriteUnknown;
    std::string reason = "couldn't be saved.";
    // Opening for writing creates the file itself, so ENOENT here points to a missing folder.
    if (errnoValue == ENOENT || errnoValue == ENOTDIR) {
        code = PlatformError::fileNoSuchFile;
        reason = "couldn't be saved because the folder doesn't exist.";
    } else if (errnoValue == EACCES || errnoValue == EPERM || errnoValue == EROFS) {
        code = PlatformError::fileWriteNoPermission;
        reason = "couldn't be saved because you don't have permission.";
    } else if (errnoValue == ENOSPC || errnoValue == EDQUOT) {
        code = PlatformError::fileWriteOutOfSpace;
        reason = "couldn't be saved because there isn't enough space.";
    }
    const std::string name = file.filename().string();
    return PlatformError(PlatformError::cocoaDomain, code, "The file \u201c" + name + "\u201d " + reason,
                         {{"NSFilePath", file.string()}},
                         std::make_shared<const PlatformError>(PlatformError::posix(errnoValue, file.string())));
}

}  // namespace

std::string readUTF8Text(const std::filesystem::path& file) {
    std::string contents = readContents(file);
    if (!text::isValidUTF8(contents)) {
        throw PlatformError(PlatformError::cocoaDomain, PlatformError::fileReadInapplicableStringEncoding,
                            "The file \u201C" + file.filename().string() +
                                "\u201D couldn\u2019t be opened using text encoding Unicode (UTF-8).",
                            {{"NSFilePath", file.string()}});
    }
    return contents;
}

std::string readContents(const std::filesystem::path& file) {
    std::error_code error;
    // Opening a directory for reading can succeed on POSIX and fail only at the first read, so it
    // is ruled out first. For a missing file this yields false, and fopen then supplies the errno.
    if (std::filesystem::is_directory(file, error)) throw readError(EISDIR, file);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!stream) throw readError(errno, file);
    std::string contents;
    char buffer[65536];
    for (;;) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, stream.get());
        contents.append(buffer, count);
        // A short count means end of file or an error, which ferror tells apart below. A file of
        // exactly 65536 bytes takes a second read that returns 0.
        if (count < sizeof buffer) break;
    }
    if (std::ferror(stream.get())) throw readError(EIO, file);
    return contents;
}

void writeContentsAtomically(const std::filesystem::path& file, std::string_view contents) {
    namespace fs = std::filesystem;
    // A path ending in a slash has no file name; with the suffix added it would name a file inside
    // that folder.
    if (file.empty() || !file.has_filename()) throw writeError(EISDIR, file);
    std::error_code error;
    if (fs::is_directory(file, error)) throw writeError(EISDIR, file);
    fs::path temporary = file;
    // The sibling sits in the same folder because a rename cannot cross file systems. In process
    // 123 the first write to "a.txt" uses "a.txt.tmp-123-0".
    temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1));
    // The "x" makes the open fail when the name already exists, instead of overwriting that file.
    std::FILE* stream = std::fopen(temporary.c_str(), "wbx");
    if (!stream) throw writeError(errno, file);
    int failure = 0;
    if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), stream) != contents.size()) failure = errno;
    // Flushing and closing run even after a failed write, but the first recorded errno is the one
    // kept.
    if (std::fflush(stream) != 0 && failure == 0) failure = errno;
    if (std::fclose(stream) != 0 && failure == 0) failure = errno;
    if (failure == 0) {
        fs::rename(temporary, file, error);
        if (!error) return;
        failure = error.value();
    }
    // The removal overwrites error, so the rename's code had to be saved in failure before this.
    fs::remove(temporary, error);
    throw writeError(failure != 0 ? failure : EIO, file);
}

}  // namespace platform::files
