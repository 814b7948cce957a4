#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace velmora::bridge {

/// "512 bytes", "12.3 kB", "1.23 GB" (powers of 1000); "unknown size" below 0.
std::string byteCount(std::int64_t bytes);

/// "45s", "3m07s", "1h02m".
std::string duration(double seconds);

/// The model fetcher's progress on standard error.
///
/// On a terminal: one line redrawn in place, never wider than the terminal
/// is at that moment (the file's name is shortened first, then the rate and
/// the time left go), so that it never wraps and the plan printed before it
/// stays in view. Elsewhere (a log, a pipe): a line for each file when it is
/// done, and while a file comes in a line every few seconds and at every
/// tenth of a large one.
class FetchProgress {
public:
    using Clock = std::chrono::steady_clock;

    /// `terminalColumns` gives the terminal's width now (a value below 1 when
    /// unknown: 80 is taken); empty when `err` is not a terminal.
    FetchProgress(std::ostream& err, std::function<int()> terminalColumns, std::int64_t totalBytes,
                  std::function<Clock::time_point()> now = Clock::now);

    /// A file starts; `bytesBefore` of its `size` came in an earlier run.
    void beginFile(const std::string& path, std::int64_t size, std::int64_t bytesBefore);
    /// The file has `onDisk` bytes now.
    void bytes(std::int64_t onDisk);
    /// The file is complete; `fetchedNow` is false when it was there already.
    void endFile(bool fetchedNow);
    /// Ends the redrawn line before anything else is written.
    void finish();

    /// A file in a log counts as large, with a line at each tenth, from this size on.
    static constexpr std::int64_t largeFileBytes = 10'000'000;
    /// The longest silence in a log while a file comes in.
    static constexpr std::chrono::seconds logInterval{5};

    /// Columns a terminal line leaves free at its end: none is written in
    /// the last column (some terminals wrap there), and the "^C" a terminal
    /// echoes when the user stops the fetch still fits.
    static constexpr int spareColumns = 3;

    /// The terminal line for the given parts, fitted into `columns` less
    /// `spareColumns` characters (80 columns when `columns` is below 1).
    static std::string fittedLine(const std::string& amount, const std::string& rate, const std::string& timeLeft,
                                  const std::string& path, int columns);

private:
    bool terminal() const { return static_cast<bool>(columns_); }
    void draw(std::int64_t doneNow);
    void logLine(const std::string& line);

    std::ostream& err_;
    const std::function<int()> columns_;
    const std::int64_t total_;
    const std::function<Clock::time_point()> now_;
    const Clock::time_point start_;
    std::int64_t done_ = 0;
    std::int64_t fetched_ = 0;
    Clock::time_point lastDrawn_{};
    Clock::time_point lastLogged_{};
    std::string path_;
    std::int64_t fileSize_ = 0;
    std::int64_t fileBase_ = 0;
    std::int64_t fileBytes_ = 0;
    std::int64_t fileStartFetched_ = 0;
    std::int64_t loggedTenth_ = 0;
    Clock::time_point fileStart_{};
    bool drawn_ = false;
};

}  // namespace velmora::bridge
