// The lock a fetch holds on the folder it writes models into.
#include "bridge/DownloadLock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/foundation/Error.hpp"

namespace velmora::bridge {

namespace fs = std::filesystem;

namespace {

// Coordinates a fetch with whoever watches it through one open file description lock: taking it
// returns at once with the descriptor that owns it, while the test only asks whether a write lock
// would be refused.
struct flock wholeFile(short type) {
    // The zeroed start and length cover the file to its end, however it grows; these lock commands
    // also need the zeroed l_pid.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

int lockDownloadFolder(const fs::path& staging) {
    const fs::path path = staging / downloadLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw platform::PlatformError::posix(errno, path.string());
    struct flock lock = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EACCES) return -1;
    throw platform::PlatformError::posix(error, path.string());
}

bool holdsInterruptedDownload(const fs::path& directory) {
    const fs::path path = directory / downloadFolderName / downloadLockName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock lock = wholeFile(F_WRLCK);
    const bool tested = ::fcntl(fd, F_OFD_GETLK, &lock) == 0;
    ::close(fd);
    // F_OFD_GETLK sets the type to F_UNLCK when nothing conflicts.
    return tested && lock.l_type == F_UNLCK;
}

}  // namespace velmora::bridge
