// The model fetcher's progress: one line in place on a terminal, a few lines a file in a log.
#include "bridge/FetchProgress.hpp"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <utility>

#include "platform/foundation/Text.hpp"

namespace velmora::bridge {

namespace {

// Turns the byte counts of a fetch into progress text. The caller names a file with beginFile,
// reports its size on disk through bytes, closes it with endFile and calls finish once at the end.
// Whether a width function was given decides between redrawing one line and logging separate ones.
// Two tallies run side by side: done_ plus fileBytes_ is what lies on disk and gives the amount,
// while fetched_ is only the growth seen in this run and gives the rates, so resumed bytes do not
// inflate the speed.
std::string formatted(const char* format, double value, const char* unit) {
    char text[48];
    std::snprintf(text, sizeof text, format, value, unit);
    return text;
}

/// The first `columns` characters of `text`.
std::string head(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes are skipped, so characters are counted and the cut falls
        // between them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == columns) return text.substr(0, i);
    }
    return text;
}

/// The last `columns` characters of `text`.
std::string tail(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = text.size(); i-- > 0;) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Needs at least 1 column: with 0 the count would not match and the whole text would come
        // back.
        if (++seen == columns) return text.substr(i);
    }
    return text;
}

std::string percent(std::int64_t part, std::int64_t whole) {
    // The caller makes sure that whole is above 0. The division rounds down: 999 of 1000 gives 99
    // %.
    return " (" + std::to_string(100 * part / whole) + " %)";
}

/// ", 1.23 MB/s".
std::string rateText(double bytesPerSecond) {
    return ", " + byteCount(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
}

/// The rate of a file's `moved` bytes in `seconds`; empty when too little
/// time has passed or nothing came in.
std::string fileRate(std::int64_t moved, double seconds) {
    if (!(seconds > 0.05 && moved > 0)) return {};
    return rateText(static_cast<double>(moved) / seconds);
}

}  // namespace

std::string byteCount(std::int64_t bytes) {
    if (bytes < 0) return "unknown size";
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* units[] = {"kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = -1;
    // The limit is 999.5 because %.0f would print such a value as 1000: 999600 bytes become 999.6
    // kB, then 1.00 MB. At least 1000 bytes arrive here, so the loop runs once or more and the
    // unit index is valid.
    while (value >= 999.5 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return formatted(value < 10 ? "%.2f %s" : value < 100 ? "%.1f %s" : "%.0f %s", value, units[unit]);
}

std::string duration(double seconds) {
    // Rounding comes before the choice of format, so 59.6 prints as 1m00s and not as 60s.
    const long long whole = seconds < 0 ? 0 : static_cast<long long>(seconds + 0.5);
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%llds", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lldm%02llds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lldh%02lldm", whole / 3600, (whole % 3600) / 60);
    }
    return text;
}

// lastDrawn_ starts a second in the past so that the first report is drawn at once despite the 200
// ms limit.
FetchProgress::FetchProgress(std::ostream& err, std::function<int()> terminalColumns, std::int64_t totalBytes,
                             std::function<Clock::time_point()> now)
    : err_(err),
      columns_(std::move(terminalColumns)),
      total_(totalBytes),
      now_(std::move(now)),
      start_(now_()),
      lastDrawn_(start_ - std::chrono::seconds(1)),
      lastLogged_(start_) {}

std::string FetchProgress::fittedLine(const std::string& amount, const std::string& rate, const std::string& timeLeft,
                                      const std::string& path, int columns) {
    const std::size_t width = static_cast<std::size_t>(std::max((columns < 1 ? 80 : columns) - spareColumns, 0));
    const std::string line = "  " + amount;
    const std::string full = line + rate + timeLeft;
    const std::size_t used = platform::text::scalarCount(full) + 2;
    if (used + platform::text::scalarCount(path) <= width) return full + "  " + path;
    // The name's end tells the files apart: it keeps its last characters,
    // from a folder's boundary where one falls among them.
    constexpr std::size_t shortestName = 12;
    if (used + shortestName <= width) {
        // The 3 is for the dots. With 80 columns the width is 77; if used is 52, the name keeps 77
        // - 52 - 3 = 22 characters.
        std::string end = tail(path, width - used - 3);
        if (const auto slash = end.find('/'); slash != std::string::npos && slash + 1 < end.size()) {
            end.erase(0, slash);
        }
        return full + "  ..." + end;
    }
    for (const std::string& shorter : {full, line + rate}) {
        if (platform::text::scalarCount(shorter) <= width) return shorter;
    }
    return head(line, width);
}

void FetchProgress::beginFile(const std::string& path, std::int64_t size, std::int64_t bytesBefore) {
    path_ = path;
    fileSize_ = std::max<std::int64_t>(size, 0);
    fileBase_ = bytesBefore;
    fileBytes_ = bytesBefore;
    fileStart_ = now_();
    fileStartFetched_ = fetched_;
    // Tenths that an earlier run brought in are not logged again: resuming at 35 of 100 bytes
    // starts at 3, so the next line comes at 4.
    loggedTenth_ = fileSize_ > 0 ? 10 * bytesBefore / fileSize_ : 0;
}

void FetchProgress::bytes(std::int64_t onDisk) {
    // Only growth counts as fetched. When the size falls, fileBytes_ follows it down, and the
    // bytes count again as they return.
    if (onDisk > fileBytes_) fetched_ += onDisk - fileBytes_;
    fileBytes_ = onDisk;
    const auto now = now_();
    if (terminal()) {
        if (now - lastDrawn_ < std::chrono::milliseconds(200)) return;
        lastDrawn_ = now;
        draw(done_ + fileBytes_);
        return;
    }
    if (fileSize_ > 0 && onDisk >= fileSize_) return;  // its own line follows
    bool due = now - lastLogged_ >= logInterval;
    if (fileSize_ >= largeFileBytes) {
        const std::int64_t tenth = 10 * onDisk / fileSize_;
        if (tenth > loggedTenth_ && tenth < 10) {
            // A report that jumps over several tenths still gives one line.
            loggedTenth_ = tenth;
            due = true;
        }
    }
    if (!due) return;
    std::string line = "  " + path_ + ": " + byteCount(onDisk);
    if (fileSize_ > 0) line += " of " + byteCount(fileSize_) + percent(std::min(onDisk, fileSize_), fileSize_);
    line += fileRate(fetched_ - fileStartFetched_, std::chrono::duration<double>(now - fileStart_).count());
    logLine(line);
}

void FetchProgress::endFile(bool fetchedNow) {
    // The listed size is added here, once per file, and the line is drawn without the time limit
    // so that the finished file shows.
    done_ += fileSize_;
    if (terminal()) {
        draw(done_);
        return;
    }
    if (!fetchedNow) {
        logLine("  " + path_ + " (" + byteCount(fileSize_) + ") is here already");
        return;
    }
    const double seconds = std::chrono::duration<double>(now_() - fileStart_).count();
    std::string line = "  fetched " + path_ + " (" + byteCount(fileSize_) + ") in " + duration(seconds);
    line += fileRate(fetched_ - fileStartFetched_, seconds);
    if (fileBase_ > 0) line += ", resumed at " + byteCount(fileBase_);
    logLine(line);
}

void FetchProgress::finish() {
    if (terminal() && drawn_) err_ << "\n";
    drawn_ = false;
    err_.flush();
}

void FetchProgress::draw(std::int64_t doneNow) {
    const double seconds = std::chrono::duration<double>(now_() - start_).count();
    std::string amount = byteCount(doneNow);
    if (total_ > 0) amount += " of " + byteCount(total_) + percent(doneNow, total_);
    std::string rate;
    std::string timeLeft;
    // The first half second is too short for a steady rate. After it the average of the whole run
    // is used: 100 MB in 10 s with 50 MB to go gives 5s left.
    if (seconds > 0.5 && fetched_ > 0) {
        const double perSecond = static_cast<double>(fetched_) / seconds;
        rate = rateText(perSecond);
        if (total_ > doneNow) timeLeft = ", " + duration(static_cast<double>(total_ - doneNow) / perSecond) + " left";
    }
    // Back to the line's start, the new text, the rest of the old one erased.
    err_ << '\r' << fittedLine(amount, rate, timeLeft, path_, columns_()) << "\x1b[K";
    drawn_ = true;
    err_.flush();
}

void FetchProgress::logLine(const std::string& line) {
    err_ << line << '\n';
    err_.flush();
    // Each logged line restarts the interval, so the periodic line appears only after real
    // silence.
    lastLogged_ = now_();
}

}  // namespace velmora::bridge
