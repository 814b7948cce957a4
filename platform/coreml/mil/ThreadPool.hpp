#pragma once

// The intra-op thread pool of a loaded model: kernels split large loops
// over it. One call at a time owns the workers; a call made while the pool is
// busy (another prediction, or a loop inside a loop) runs on its own thread,
// so predictions from several threads never oversubscribe the machine nor
// wait for each other. Between loops the workers keep watching for the next
// one for a short while (a fraction of a millisecond) before they sleep:
// the ops of a prediction follow each other closely, and waking a sleeping
// thread costs more than a small loop.

#include <atomic>
#include <condition_variable>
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
    /// still run).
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
    struct Job {
        Body body = nullptr;
        void* context = nullptr;
        int64_t count = 0, grain = 1;
        std::atomic<int64_t> next{0}, done{0};
        int users = 0;  // workers inside the job (under mutex_)
        std::exception_ptr error;
        std::mutex errorMutex;
    };
    void run(int64_t count, int64_t grain, Body body, void* context);
    void startWorkers();
    void workerLoop();
    void work(Job& job);

    const int threads_;
    std::mutex owner_;  // held by the call that owns the workers

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> generation_{0};  // changed under mutex_, watched without it
    Job* current_ = nullptr;
    int sleepers_ = 0;  // workers waiting on wake_ (under mutex_)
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

}  // namespace coreml::mil
