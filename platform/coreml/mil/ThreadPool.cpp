// The intra-op thread pool of a loaded model.
#include "platform/coreml/mil/ThreadPool.hpp"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>

namespace coreml::mil {

ThreadPool::ThreadPool(int threads) : threads_(std::max(1, threads)) {}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

int ThreadPool::hardwareThreads() {
    // The processors this process may run on (a process pinned to a few
    // cores would otherwise run more threads than it has cores).
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::shared_ptr<ThreadPool> ThreadPool::shared(int threads) {
    static std::mutex mutex;
    static std::map<int, std::weak_ptr<ThreadPool>> pools;
    threads = std::max(1, threads);
    std::lock_guard lock(mutex);
    std::weak_ptr<ThreadPool>& entry = pools[threads];
    std::shared_ptr<ThreadPool> pool = entry.lock();
    if (!pool) {
        pool = std::make_shared<ThreadPool>(threads);
        entry = pool;
    }
    return pool;
}

void ThreadPool::startWorkers() {
    workers_.reserve(static_cast<std::size_t>(threads_ - 1));
    for (int i = 0; i < threads_ - 1; ++i) workers_.emplace_back([this] { workerLoop(); });
}

namespace {
/// Set while this thread runs chunks of a pool's loop (as its caller or as a
/// worker): a loop started there runs on this thread, and the caller never
/// tries the owner lock it already holds.
thread_local bool insideLoop = false;
}  // namespace

void ThreadPool::work(Job& job) {
    const bool wasInside = insideLoop;
    insideLoop = true;
    struct Restore {
        bool value;
        ~Restore() { insideLoop = value; }
    } restore{wasInside};
    for (;;) {
        const int64_t begin = job.next.fetch_add(job.grain, std::memory_order_relaxed);
        if (begin >= job.count) return;
        const int64_t end = std::min(job.count, begin + job.grain);
        try {
            job.body(job.context, begin, end);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
        if (job.done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == job.count) {
            std::lock_guard lock(mutex_);
            finished_.notify_all();
        }
    }
}

namespace {

/// How long an idle worker watches for the next loop before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(200);

/// Waits until `ready()` or the watch time has passed; returns ready().
template <class F>
bool watch(F&& ready) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    for (int round = 0;; ++round) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        // Past the first rounds, let another thread of this core run.
        if (round >= 16) std::this_thread::yield();
    }
}

}  // namespace

void ThreadPool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        Job* job = nullptr;
        watch([&] { return stopping_.load(std::memory_order_relaxed) || generation_.load(std::memory_order_acquire) != seen; });
        {
            std::unique_lock lock(mutex_);
            if (!stopping_ && !(current_ && generation_ != seen)) {
                ++sleepers_;
                wake_.wait(lock, [&] { return stopping_ || (current_ && generation_ != seen); });
                --sleepers_;
            }
            if (stopping_) return;
            seen = generation_;
            job = current_;
            if (!job) continue;  // that loop is over
            ++job->users;
        }
        work(*job);
        {
            std::lock_guard lock(mutex_);
            if (--job->users == 0) finished_.notify_all();
        }
    }
}

void ThreadPool::run(int64_t count, int64_t grain, Body body, void* context) {
    std::unique_lock owner(owner_, std::defer_lock);
    if (!insideLoop && threads_ > 1 && count > grain) owner.try_lock();
    if (!owner.owns_lock()) {
        // Busy (or nothing to share): the whole loop on this thread.
        for (int64_t begin = 0; begin < count; begin += grain) body(context, begin, std::min(count, begin + grain));
        return;
    }
    Job job;
    job.body = body;
    job.context = context;
    job.count = count;
    job.grain = grain;
    bool sleeping = false;
    {
        std::lock_guard lock(mutex_);
        if (workers_.empty()) startWorkers();
        current_ = &job;
        ++generation_;
        sleeping = sleepers_ > 0;
    }
    if (sleeping) wake_.notify_all();
    work(job);
    watch([&] { return job.done.load(std::memory_order_acquire) == count; });
    {
        // Done when every item is; workers that wake later find no job, and
        // the ones still inside it (past their last chunk) are waited for.
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return job.done.load(std::memory_order_acquire) == count; });
        current_ = nullptr;
        finished_.wait(lock, [&] { return job.users == 0; });
    }
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace coreml::mil
