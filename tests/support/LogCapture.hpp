#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Log.hpp"

namespace velmora::testsupport {

/// Installs a capturing log sink for its lifetime and restores the previous
/// sink afterwards. Levels can be switched off to act like a log whose type
/// is disabled (a disabled record is not kept).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void setEnabled(platform::os::LogLevel level, bool enabled);

    std::vector<platform::os::LogRecord> records() const;
    /// The messages, optionally only those of one category.
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(const std::string& category) const;
    /// True when some record's message contains `text`.
    bool contains(const std::string& text) const;
    /// Number of records whose message contains `text`.
    std::size_t count(const std::string& text) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<platform::os::LogSink> previous_;
};

/// Runs an action once, on the logging thread, the first time a record whose
/// message contains `text` is written (after handing the record on to the sink
/// that was current), so a test can act at a known point inside a call.
/// Restores that sink when destroyed.
class LogTrigger {
public:
    LogTrigger(std::string text, std::function<void()> action);
    ~LogTrigger();
    LogTrigger(const LogTrigger&) = delete;
    LogTrigger& operator=(const LogTrigger&) = delete;

    bool fired() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<platform::os::LogSink> previous_;
};

/// Redirects a file descriptor (standard error, standard output) into a pipe
/// drained by a thread, so that what the process writes there can be read
/// back; `finish()` (or the destructor) restores the original descriptor.
class OutputCapture {
public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    /// Restores the descriptor and returns everything written meanwhile.
    std::string finish();

private:
    int fd_;
    int savedFd_ = -1;
    int readFd_ = -1;
    std::thread reader_;
    std::string captured_;
    bool finished_ = false;
};

class StderrCapture : public OutputCapture {
public:
    StderrCapture() : OutputCapture(2) {}
};

class StdoutCapture : public OutputCapture {
public:
    StdoutCapture() : OutputCapture(1) {}
};

}  // namespace velmora::testsupport
