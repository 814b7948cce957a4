// The bridge's commands and serve loop.
#include "bridge/VelmoraParakeetBridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora::bridge {

namespace {

// Raised when a reply cannot be written to standard output (closed, a full
// device, a reader that has gone): the process ends with status 1 and the
// reason on standard error.
struct ReplyNotWritten {
    int error;
};

// Writes everything, waiting on a descriptor that is not ready (a
// non-blocking pipe that is full); false with errno set on a failure.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void writeReply(const char* data, std::size_t size) {
    if (!writeAll(STDOUT_FILENO, data, size)) throw ReplyNotWritten{errno};
}

// Standard error is where failures are told; when it fails too, there is
// nowhere left to tell.
void writeStandardError(const std::string& message) {
    const std::string line = platform::text::validUTF8(message) + "\n";
    (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

// A standard descriptor the parent left closed is held by /dev/null, so that
// no file the bridge opens takes its number: standard input then reads as
// empty, a reply to standard output fails as unwritable (read-only), and
// messages to standard error are dropped.
void holdClosedStandardDescriptors() {
    const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", modes[fd]);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

// Reads standard input line by line; a line ends at "\n" (a preceding "\r" is
// dropped) and a last line without terminator still counts.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    std::optional<std::string> next() {
        while (true) {
            const std::size_t newline = buffer_.find('\n', scanned_);
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            scanned_ = buffer_.size();
            if (eof_) {
                if (buffer_.empty()) return std::nullopt;
                std::string line = std::move(buffer_);
                buffer_.clear();
                scanned_ = 0;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            char chunk[1 << 16];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

void serve(ParakeetRuntime& runtime) {
    LineReader reader(STDIN_FILENO);
    while (auto line = reader.next()) {
        if (line->empty()) continue;
        try {
            const BridgeRequest request = BridgeRequest::decode(*line);
            VelmoraParakeetBridge::respond(request, runtime);
        } catch (const ReplyNotWritten&) {
            throw;
        } catch (const std::exception& error) {
            VelmoraParakeetBridge::writeFailure(error, "invalidRequest");
        }
    }
}

}  // namespace

void VelmoraParakeetBridge::writeJSON(const BridgeEnvelope& envelope) {
    const std::string encoded = envelope.encode();  // throws before anything is written
    writeReply(encoded.data(), encoded.size());
    writeReply("\n", 1);
}

void VelmoraParakeetBridge::writeFailure(const std::exception& error, const std::string& defaultCategory) {
    if (auto* failure = dynamic_cast<const BridgeFailure*>(&error)) {
        writeJSON(BridgeEnvelope::failure(*failure));
    } else {
        writeJSON(BridgeEnvelope::failure(BridgeFailure(defaultCategory, platform::describe(error))));
    }
}

void VelmoraParakeetBridge::respond(const BridgeRequest& request, ParakeetRuntime& runtime) {
    try {
        BridgeEnvelope::Payload payload;
        if (request.command == "status") {
            payload = runtime.modelStatus();
        } else if (request.command == "prewarm") {
            runtime.prepare();
            payload = runtime.modelStatus();
        } else if (request.command == "transcribe") {
            if (request.pcmData) {
                if (!request.sampleRate) throw BridgeFailure("unsupportedAudio", "PCM input requires a sample rate.");
                payload = runtime.transcribe(*request.pcmData, *request.sampleRate);
            } else if (request.audioPath) {
                payload = runtime.transcribe(*request.audioPath);
            } else {
                throw BridgeFailure("missingAudio", "Missing audio file path or PCM input.");
            }
        } else {
            throw BridgeFailure("unsupportedCommand", BridgeFailure::unsupportedCommandMessage);
        }
        writeJSON(BridgeEnvelope::success(std::move(payload)));
    } catch (const ReplyNotWritten&) {
        throw;
    } catch (const std::exception& error) {
        writeFailure(error, "transcriptionFailure");
    }
}

int VelmoraParakeetBridge::main(const std::vector<std::string>& arguments) {
    // A reader that closes its end does not kill the process mid-reply: the
    // write fails with EPIPE, which is reported as any other write failure.
    std::signal(SIGPIPE, SIG_IGN);
    holdClosedStandardDescriptors();
    // Standard output carries only reply lines.
    ostrelline::AppLogger::setReportsConsoleFailuresOnStandardOutput(false);
    setBridgeOfflineMode();

    ParakeetRuntime runtime;
    try {
        if (arguments.empty()) {
            writeStandardError(BridgeFailure::unsupportedCommandMessage);
            return 1;
        }
        if (arguments[0] == "serve") {
            serve(runtime);
            return 0;
        }
        BridgeRequest request;
        request.command = arguments[0];
        if (arguments.size() > 1) request.audioPath = arguments[1];
        respond(request, runtime);
        return 0;
    } catch (const ReplyNotWritten& failure) {
        writeStandardError(std::string("Cannot write the reply to standard output: ") + std::strerror(failure.error));
        return 1;
    } catch (const std::exception& error) {
        writeStandardError(platform::describe(error));
        return 1;
    }
}

}  // namespace velmora::bridge
