#pragma once

// The intra-op thread pool of a loaded model: kernels split large loops
// over it. One call at a time owns the workers; a call made while the pool is
// busy (another prediction, or a loop inside a loop) runs on its own thread,
// and so do the loops its chunks start, so predictions from several threads
// never oversubscribe the machine nor wait for each other. Between loops the workers keep watching for the next
// one for a short while (a fraction of a millisecond) before they sleep:
// the ops of a prediction follow each other closely, and waking a sleeping
// thread costs more than a small loop. Handing a loop to watching workers and
// seeing it finish take no lock and no system call: a decoding step runs a
// few hundred loops of some microseconds each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace coreml::mil {

class ThreadPool {
public:
    /// A pool that runs loops on `threads` threads, the caller's included
    /// (1 runs everything on the caller). Workers start on first use.
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threadCount() const { return threads_; }
    /// The processors this process may run on (at least 1).
    static int hardwareThreads();
    /// The process's pool of `threads` threads, shared by every model loaded
    /// with that count while one holds it: models that run one after the
    /// other (a recogniser's front end, encoder and decoder) use the same
    /// workers instead of each keeping its own.
    static std::shared_ptr<ThreadPool> shared(int threads);

    /// Calls body(begin, end) over [0, count) in chunks of at most `grain`
    /// items, spread over the pool; returns when every chunk is done. The
    /// first exception a chunk throws is rethrown here (the other chunks
    /// still run). Chunks are claimed in order of their items, so a chunk
    /// may wait for a result of an earlier one: that one is running or done.
    template <class F>
    void parallelFor(int64_t count, int64_t grain, F&& body) {
        if (count <= 0) return;
        if (grain < 1) grain = 1;
        using Fn = std::remove_reference_t<F>;
        auto call = [](void* context, int64_t begin, int64_t end) { (*static_cast<Fn*>(context))(begin, end); };
        run(count, grain, call, const_cast<void*>(static_cast<const void*>(&body)));
    }

private:
    using Body = void (*)(void*, int64_t, int64_t);
    void run(int64_t count, int64_t grain, Body body, void* context);
    void startWorkers();
    void workerLoop();
    /// Runs chunks of the open loop until none is left.
    void work();

    const int threads_;
    std::mutex owner_;  // held by the call that owns the workers
    std::vector<std::thread> workers_;

    // The open loop. Its owner writes these only while no worker is inside
    // (`inside_` is 0 and the generation is even), and publishes them by
    // making the generation odd.
    Body body_ = nullptr;
    void* context_ = nullptr;
    int64_t count_ = 0, grain_ = 1;
    std::exception_ptr error_;
    std::mutex errorMutex_;

    alignas(64) std::atomic<int64_t> next_{0};  // the next unclaimed item
    alignas(64) std::atomic<int64_t> done_{0};  // items whose chunks have returned
    alignas(64) std::atomic<uint32_t> generation_{0};  // odd while a loop is open
    std::atomic<int> inside_{0};  // workers joining or inside the open loop
    std::atomic<int> sleepers_{0};  // workers asleep on the generation
    std::atomic<uint32_t> finished_{0};  // 1 once every item of the open loop is done
    std::atomic<bool> ownerSleeps_{false};  // the owner sleeps on `finished_`
    std::atomic<bool> stopping_{false};
};

/// Runs body(begin, end) over [0, count) on `pool` when there is one and the
/// work is worth splitting (count > grain), else in one call on this thread.
template <class F>
void parallelFor(ThreadPool* pool, int64_t count, int64_t grain, F&& body) {
    if (count <= 0) return;
    if (!pool || pool->threadCount() <= 1 || count <= grain) {
        body(int64_t{0}, count);
        return;
    }
    pool->parallelFor(count, grain, std::forward<F>(body));
}

/// Copies `bytes` bytes from `from` to `to` (not overlapping); a large copy
/// (a cache of megabytes, a vocabulary's scores) goes in 64 KB blocks over
/// `pool` when one is given.
void parallelCopy(void* to, const void* from, std::size_t bytes, ThreadPool* pool);

}  // namespace coreml::mil
