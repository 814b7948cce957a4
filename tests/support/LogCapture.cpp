/*
 * Redirects log records and file-descriptor output into memory for tests. The two log classes
 * install their own sink on construction and put back the one they found on destruction, so nested
 * objects must be destroyed in reverse order. Output capture swaps a descriptor for a pipe that a
 * reader thread drains until the original is restored.
 */
#include "tests/support/LogCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace velmora::testsupport {

using platform::os::LogLevel;
using platform::os::LogRecord;

class LogCapture::Sink : public platform::os::LogSink {
public:
    bool isEnabled(LogLevel level) const override {
        // Records may come from several threads, hence the lock. The set holds switched-off
        // levels, so each level starts enabled.
        std::lock_guard lock(mutex_);
        return disabled_.count(level) == 0;
    }
    void write(const LogRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    void setEnabled(LogLevel level, bool enabled) {
        std::lock_guard lock(mutex_);
        if (enabled) {
            disabled_.erase(level);
        } else {
            disabled_.insert(level);
        }
    }
    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::set<LogLevel> disabled_;
    std::vector<LogRecord> records_;
};

class LogTrigger::Sink : public platform::os::LogSink {
public:
    Sink(std::string text, std::function<void()> action, std::shared_ptr<platform::os::LogSink> next)
        : text_(std::move(text)), action_(std::move(action)), next_(std::move(next)) {}
    // Until the trigger fires, each level counts as enabled, so the text can be found in messages
    // the next sink would not want; write then checks that sink's level before forwarding.
    bool isEnabled(LogLevel level) const override { return next_->isEnabled(level) || !fired_; }
    void write(const LogRecord& record) override {
        if (next_->isEnabled(record.level)) next_->write(record);
        // exchange lets one thread alone run the action. The flag is set beforehand, so a matching
        // message logged by the action itself does not start it again.
        if (record.message.find(text_) == std::string::npos || fired_.exchange(true)) return;
        action_();
    }
    bool fired() const { return fired_; }

private:
    const std::string text_;
    const std::function<void()> action_;
    const std::shared_ptr<platform::os::LogSink> next_;
    std::atomic<bool> fired_{false};
};

LogTrigger::LogTrigger(std::string text, std::function<void()> action) : previous_(platform::os::logSink()) {
    // The previous sink is fetched before the new one is installed; otherwise the trigger would
    // forward to itself.
    sink_ = std::make_shared<Sink>(std::move(text), std::move(action), previous_);
    platform::os::setLogSink(sink_);
}

LogTrigger::~LogTrigger() { platform::os::setLogSink(previous_); }

bool LogTrigger::fired() const { return sink_->fired(); }

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(platform::os::logSink()) {
    platform::os::setLogSink(sink_);
}

LogCapture::~LogCapture() { platform::os::setLogSink(previous_); }

void LogCapture::setEnabled(LogLevel level, bool enabled) { sink_->setEnabled(level, enabled); }

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(r.message);
    return out;
}

std::vector<std::string> LogCapture::messages(const std::string& category) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
        if (r.category == category) out.push_back(r.message);
    }
    return out;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

// Counts records, not occurrences: a message containing the text twice adds one.
std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& r : sink_->records()) {
        if (r.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear() { sink_->clear(); }

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    // Flushing first sends text already buffered by stdio to the original destination instead of
    // the capture.
    std::fflush(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("OutputCapture: pipe failed");
    savedFd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    dup2(fds[1], fd_);
    // fd_ must remain this process's one write end, or the reader would not see end of file when
    // finish restores the descriptor.
    close(fds[1]);
    readFd_ = fds[0];
    // Reading in the background keeps writers from blocking once the pipe is full.
    reader_ = std::thread([this] {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(readFd_, buffer, sizeof buffer);
            if (n > 0) {
                captured_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                return;
            }
        }
    });
}

OutputCapture::~OutputCapture() { finish(); }

// Later calls, including the destructor's, skip the teardown and return the same text. The flush
// must precede the restore so buffered output still reaches the pipe, and the join must precede
// the return because the reader appends to captured_ without a lock.
std::string OutputCapture::finish() {
    if (!finished_) {
        finished_ = true;
        std::fflush(nullptr);
        // Putting the saved descriptor back closes the pipe's last write end.
        dup2(savedFd_, fd_);
        close(savedFd_);
        reader_.join();
        close(readFd_);
    }
    return captured_;
}

}  // namespace velmora::testsupport
