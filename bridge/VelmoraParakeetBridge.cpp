// The bridge's commands and serve loop.
#include "bridge/VelmoraParakeetBridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/foundation/Text.hpp"

namespace velmora::bridge {

namespace {

// Raised when the reader of standard output has gone away: the process ends
// quietly.
struct OutputClosed {};

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (fd == STDOUT_FILENO && errno == EPIPE) throw OutputClosed{};
            return;  // write failures are not reported
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void writeStandardError(const std::string& message) {
    const std::string line = platform::text::validUTF8(message) + "\n";
    writeAll(STDERR_FILENO, line.data(), line.size());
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
        } catch (const OutputClosed&) {
            throw;
        } catch (const std::exception& error) {
            VelmoraParakeetBridge::writeFailure(error, "invalidRequest");
        }
    }
}

}  // namespace

void VelmoraParakeetBridge::writeJSON(const BridgeEnvelope& envelope) {
    const std::string encoded = envelope.encode();  // throws before anything is written
    writeAll(STDOUT_FILENO, encoded.data(), encoded.size());
    writeAll(STDOUT_FILENO, "\n", 1);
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
    } catch (const OutputClosed&) {
        throw;
    } catch (const std::exception& error) {
        writeFailure(error, "transcriptionFailure");
    }
}

int VelmoraParakeetBridge::main(const std::vector<std::string>& arguments) {
    // A reader that closes its end must not kill the process mid-reply.
    std::signal(SIGPIPE, SIG_IGN);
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
    } catch (const OutputClosed&) {
        return 0;
    } catch (const std::exception& error) {
        writeStandardError(platform::describe(error));
        return 1;
    }
}

}  // namespace velmora::bridge
