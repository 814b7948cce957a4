#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The process-wide destination of log records (the unified log's stand-in).
// syslog by default; tests install a capturing sink.
namespace platform::os {

enum class LogLevel { debug, info, notice, warning, error, fault };

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    /// Cheap check made before a message is formatted.
    virtual bool isEnabled(LogLevel level) const = 0;
    virtual void write(const LogRecord& record) = 0;
};

/// The current sink (syslog unless replaced). Thread-safe.
std::shared_ptr<LogSink> logSink();
/// Replaces the sink; nullptr restores the syslog sink.
void setLogSink(std::shared_ptr<LogSink> sink);

/// Keeps every record in memory (for tests); all levels enabled.
class CaptureLogSink : public LogSink {
public:
    bool isEnabled(LogLevel) const override { return true; }
    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace platform::os
