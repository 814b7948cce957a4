// The process-wide log sink: syslog by default, a capturing sink in tests.
#include "platform/os/Log.hpp"

#include <syslog.h>

#include <atomic>

namespace platform::os {
namespace {

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::warning: return LOG_WARNING;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    // Each enumerator returns above, so this serves only a level value outside the enum.
    return LOG_INFO;
}

class SyslogSink : public LogSink {
public:
    // Debug records are dropped, as the unified log does by default.
    bool isEnabled(LogLevel level) const override { return level != LogLevel::debug; }
    void write(const LogRecord& record) override {
        // The record's strings are arguments to a fixed format, so a percent sign in a message is
        // logged as text.
        syslog(syslogPriority(record.level), "[%s:%s] %s", record.subsystem.c_str(),
               record.category.c_str(), record.message.c_str());
    }
};

// Built on the first call and kept, so restoring the default yields the same object.
std::shared_ptr<LogSink> defaultSink() {
    static const std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
    return sink;
}

std::mutex sinkMutex;
// Null stands for the default sink; read and written only under sinkMutex.
std::shared_ptr<LogSink> currentSink;

}  // namespace

// The caller gets its own reference, so a sink replaced meanwhile lives until that caller lets go.
std::shared_ptr<LogSink> logSink() {
    std::lock_guard lock(sinkMutex);
    return currentSink ? currentSink : defaultSink();
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    currentSink = std::move(sink);
}

void CaptureLogSink::write(const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

// The copy is made under the lock, so later writes do not disturb it.
std::vector<LogRecord> CaptureLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CaptureLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace platform::os
