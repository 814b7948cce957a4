#pragma once

#include <optional>
#include <string>

namespace ostrelline {

/// The one logger of the speech runtime: a subsystem and a category over the
/// process-wide log sink (platform/os/Log.hpp). Warnings, errors and faults
/// are also written synchronously to standard error as
/// "[HH:mm:ss.SSS] [WARN] [Ostrelline.<category>] <message>\n".
/// A plain value, copied freely and usable from any thread; never throws.
class AppLogger {
public:
    enum class Level : int { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

    static int rawValue(Level level) { return static_cast<int>(level); }
    /// 0 to 5 give debug to fault; any other value gives nothing.
    static std::optional<Level> parse(int rawValue);
    /// "DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT".
    static const char* levelWord(Level level);

    /// The subsystem used by loggers made from a category alone. Read when a
    /// logger is made; changing it affects only loggers made afterwards.
    static std::string defaultSubsystem();
    static void setDefaultSubsystem(std::string subsystem);
    /// The initial value of `defaultSubsystem()`.
    static constexpr const char* libraryLogSubsystem = "com.velmora.ostrelline";
    /// The subsystem of the speech-synthesis loggers that name one explicitly.
    static constexpr const char* ttsLogSubsystem = "com.velmora.ostrelline.tts";

    /// Whether a failed write to standard error is reported on standard
    /// output (the default). A process whose standard output carries a
    /// protocol, such as the transcription bridge, switches it off.
    static void setReportsConsoleFailuresOnStandardOutput(bool enabled);
    /// Whether warnings, errors and faults are also written to standard error
    /// (the default). A tool that reports on standard error in its own words,
    /// such as the model fetcher, switches it off; the log still gets them.
    static void setEchoesToStandardError(bool enabled);

    explicit AppLogger(std::string category);
    AppLogger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    void debug(const std::string& message) const;
    void info(const std::string& message) const;
    void notice(const std::string& message) const;
    void warning(const std::string& message) const;
    void error(const std::string& message) const;
    void fault(const std::string& message) const;

    /// The standard-error line for `message` at the given local time of day
    /// ("HH:mm:ss.SSS"), newline included.
    static std::string consoleLine(Level level, const std::string& category, const std::string& message,
                                   const std::string& timeOfDay);

private:
    void log(Level level, const std::string& message) const;
    void logToConsoleSynchronously(Level level, const std::string& message) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace ostrelline
