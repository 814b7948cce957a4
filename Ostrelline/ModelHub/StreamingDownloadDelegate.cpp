// One streamed file transfer with its stall watchdog (FileDownloader::streamDownload).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/FileDownloader.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// Streams one HTTP transfer into a file and cancels it when too few bytes arrive within a time
// window. streamDownload attaches the task to a delegate, runs it, and hands the result to
// complete, which returns the response or throws. During the run the response callback opens and
// positions the file, the data callback appends and counts bytes, and a watchdog thread compares
// that count from tick to tick. A stall or write failure is recorded before the task is cancelled,
// so complete can report the cause and not the cancellation that followed.
const AppLogger& logger() { return FileDownloader::logger(); }

std::string wholeSeconds(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

/// The total size from a "Content-Range" value ("bytes 1000-4999/5000").
std::optional<std::int64_t> totalFromContentRange(const std::string& value) {
    std::vector<std::string> pieces;
    for (auto& piece : platform::text::split(value, "/")) {
        if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.empty()) return std::nullopt;
    auto total = platform::numbers::parseInt(pieces.back());
    if (!total) return std::nullopt;
    return static_cast<std::int64_t>(*total);
}

/// Receives one transfer into the destination file and watches it for stalls.
/// Its state is touched by the transfer's thread, the watchdog thread and
/// whoever cancels; every field is guarded by `mutex_`, and no callback or
/// cancellation runs while it is held.
class StreamingDownloadDelegate final : public platform::http::StreamDelegate {
public:
    StreamingDownloadDelegate(fs::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, ByteProgressCallback onProgress,
                              std::function<void(const platform::http::Response&)> onResponse)
        : destination_(std::move(destination)),
          resumeOffset_(resumeOffset),
          path_(std::move(path)),
          minStallBytes_(minStallBytes),
          stallWindow_(stallWindow),
          onProgress_(std::move(onProgress)),
          onResponse_(std::move(onResponse)) {}

    // The watchdog uses this object, so it must be joined before the members go; destroying a
    // joinable std::thread would also terminate the process. After complete both calls find
    // nothing left to do.
    ~StreamingDownloadDelegate() override {
        finish();
        closeHandle();
    }

    /// Hands over the task and arms the watchdog.
    void attach(std::shared_ptr<platform::http::DataTask> task) {
        {
            std::lock_guard lock(mutex_);
            task_ = std::move(task);
        }
        // A byte minimum below 1 or a window of zero or less turns stall detection off. The
        // negated comparison also catches NaN.
        if (minStallBytes_ < 1 || !(stallWindow_ > 0)) return;
        // A window the steady clock cannot hold (infinity included) never
        // ends, so it cannot stall: no watchdog.
        using Duration = std::chrono::steady_clock::duration;
        const auto window = platform::nanosecondsIfRepresentable(stallWindow_);
        if (!window) return;
        const auto step = std::chrono::duration_cast<Duration>(*window);
        // Refuses a window that would overflow the clock when added to the current time, as watch
        // does for its first deadline.
        if (step > Duration::max() - std::chrono::steady_clock::now().time_since_epoch()) return;
        watchdog_ = std::thread([this, step] { watch(step); });
    }

    /// Ends the watchdog; the transfer is over.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so the watchdog cannot test the flag, miss the notification and
            // then sleep through a whole window.
            finished_ = true;
            task_.reset();
        }
        wake_.notify_all();
        // Joins with the mutex released, because the watchdog may still need it to leave its wait
        // or finish checkStall. Not joinable means no watchdog was started or it was already
        // joined, so finish can be called twice.
        if (watchdog_.joinable()) watchdog_.join();
    }

    /// One watchdog tick.
    void checkStall() {
        std::shared_ptr<platform::http::DataTask> task;
        {
            std::lock_guard lock(mutex_);
            if (finished_ || stalled_ || !task_) return;
            const std::int64_t progress = bytesWritten_ - bytesAtWindowStart_;
            // The baseline moves on at each tick, so windows are judged separately. With a minimum
            // of 1000, going from 5000 to 5600 bytes is progress of 600 and a stall; going to 6000
            // is enough.
            bytesAtWindowStart_ = bytesWritten_;
            if (progress >= minStallBytes_) return;
            // Stays set, so later ticks return early and the task is cancelled for a stall only
            // once.
            stalled_ = true;
            // The local copy keeps the task alive for the cancel below, even if finish resets
            // task_ in between.
            task = task_;
        }
        logger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                         wholeSeconds(stallWindow_) + "s); cancelling for retry.");
        task->cancel();
    }

    Disposition didReceiveResponse(const platform::http::Response& response) override {
        if (onResponse_) onResponse_(response);
        // The file is left untouched for other statuses: fd_ stays -1, so didReceiveData drops the
        // body and an error page cannot overwrite a partial download.
        if (response.statusCode < 200 || response.statusCode > 299) return Disposition::allow;

        // Opened without O_TRUNC, because a 206 answer needs the bytes already on disk.
        const int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        std::int64_t start = 0;
        bool failed = fd < 0;
        if (!failed) {
            if (response.statusCode == 206) {
                failed = ::lseek(fd, 0, SEEK_END) < 0;
                // Counting starts at the resume offset, so progress is reported against the whole
                // file and not just the remaining part.
                start = resumeOffset_;
            } else {
                // Any other 2xx answer carries the file from its beginning, so the old bytes are
                // dropped and start stays 0.
                failed = ::ftruncate(fd, 0) != 0;
            }
        }
        if (failed) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            if (fd >= 0) ::close(fd);
            std::lock_guard lock(mutex_);
            writeError_ = std::make_exception_ptr(platform::PlatformError::posix(error, destination_.string()));
            return Disposition::cancel;
        }
        // -1 means the size is unknown. Content-Range gives the whole size and is preferred; the
        // content length covers only this body, so resuming at 1000 with a length of 4000 gives
        // 5000.
        std::int64_t total = -1;
        auto contentRange = response.value("Content-Range");
        if (auto parsed = contentRange ? totalFromContentRange(*contentRange) : std::nullopt) {
            total = *parsed;
        } else if (response.expectedContentLength >= 0) {
            total = start + response.expectedContentLength;
        }
        std::lock_guard lock(mutex_);
        fd_ = fd;
        bytesWritten_ = start;
        expectedTotal_ = total;
        return Disposition::allow;
    }

    void didReceiveData(const std::uint8_t* data, std::size_t size) override {
        std::int64_t written = 0;
        std::int64_t total = 0;
        std::shared_ptr<platform::http::DataTask> toCancel;
        {
            std::lock_guard lock(mutex_);
            if (fd_ < 0 || writeError_) return;  // the body of a non-2xx answer, or after a failure
            std::size_t done = 0;
            while (done < size) {
                // write may accept fewer bytes than offered, so the loop continues from done until
                // the block is stored. An interrupted call is simply repeated.
                const ssize_t n = ::write(fd_, data + done, size - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // A result of 0 sets no errno, so EIO stands in for it.
                    writeError_ = std::make_exception_ptr(platform::PlatformError::posix(n < 0 ? errno : EIO, destination_.string()));
                    toCancel = task_;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // Adds what was really written, also after a failure part-way through the block.
            bytesWritten_ += static_cast<std::int64_t>(done);
            written = bytesWritten_;
            total = expectedTotal_;
        }
        if (toCancel) {
            toCancel->cancel();
            return;
        }
        if (onProgress_) onProgress_(written, total);
    }

    /// The outcome, in order: a stall, a file error, the transport's error, the response.
    platform::http::Response complete(std::exception_ptr transportError,
                                      std::optional<platform::http::Response> response) {
        // Must come first: once the watchdog is joined, stalled_ can no longer change before it is
        // read below.
        finish();
        closeHandle();
        bool stalled;
        std::exception_ptr writeError;
        {
            std::lock_guard lock(mutex_);
            stalled = stalled_;
            writeError = writeError_;
        }
        // A stall wins even when a response arrived, as can happen if the watchdog fires just as
        // the transfer ends.
        if (stalled) throw DownloadError::stalled(path_, stallWindow_);
        if (writeError) std::rethrow_exception(writeError);
        if (transportError) std::rethrow_exception(transportError);
        if (!response) throw DownloadError::invalidResponse();
        return std::move(*response);
    }

private:
    void watch(std::chrono::steady_clock::duration window) {
        using Clock = std::chrono::steady_clock;
        auto nextTick = Clock::now() + window;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // The predicate makes spurious wake-ups go back to waiting. True means finish was
                // called; false means the deadline passed and a check is due.
                if (wake_.wait_until(lock, nextTick, [this] { return finished_; })) return;
            }
            // The next deadline counts from the previous one, not from now, so ticks do not drift.
            // Near the clock's limit it is clamped instead of overflowing.
            nextTick = nextTick.time_since_epoch() > Clock::duration::max() - window ? Clock::time_point::max()
                                                                                    : nextTick + window;
            // Called after the inner scope has released the lock, because checkStall takes the
            // same non-recursive mutex.
            checkStall();
        }
    }

    void closeHandle() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) ::close(fd_);  // a failure to close is ignored
        fd_ = -1;
    }

    const fs::path destination_;
    const std::int64_t resumeOffset_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const ByteProgressCallback onProgress_;
    const std::function<void(const platform::http::Response&)> onResponse_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::shared_ptr<platform::http::DataTask> task_;
    int fd_ = -1;
    std::int64_t bytesWritten_ = 0;
    std::int64_t expectedTotal_ = -1;
    std::exception_ptr writeError_;
    bool finished_ = false;
    std::int64_t bytesAtWindowStart_ = 0;
    bool stalled_ = false;
    std::thread watchdog_;
};

}  // namespace

platform::http::Response FileDownloader::streamDownload(
    const platform::http::Request& request, const fs::path& destination, std::int64_t resumeOffset,
    const std::string& path, std::int64_t minStallBytes, double stallWindow,
    const platform::http::SessionConfiguration& configuration, const ByteProgressCallback& onProgress,
    const std::function<void(const platform::http::Response&)>& onResponse) {
    platform::checkCancellation();
    platform::http::Session session(configuration);
    StreamingDownloadDelegate delegate(destination, resumeOffset, path, minStallBytes, stallWindow, onProgress,
                                       onResponse);
    auto task = session.dataTask(request);
    // Attached before the run, so the wait for the response is watched too: a server that sends
    // nothing shows no progress and counts as a stall.
    delegate.attach(task);
    std::exception_ptr error;
    std::optional<platform::http::Response> response;
    try {
        response = task->run(delegate);
    } catch (...) {
        // Kept instead of passed on, so the session is still invalidated and complete can put a
        // stall or file error ahead of it.
        error = std::current_exception();
    }
    session.finishTasksAndInvalidate();
    return delegate.complete(error, std::move(response));
}

}  // namespace ostrelline
