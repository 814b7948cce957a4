#include "platform/coreml/mil/ThreadPool.hpp"

#include <algorithm>
#include <exception>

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

int ThreadPool::hardwareThreads() { return std::max(1u, std::thread::hardware_concurrency()); }

void ThreadPool::startWorkers() {
    workers_.reserve(static_cast<std::size_t>(threads_ - 1));
    for (int i = 0; i < threads_ - 1; ++i) workers_.emplace_back([this] { workerLoop(); });
}

void ThreadPool::work() {
    for (;;) {
        const int64_t begin = next_.fetch_add(grain_, std::memory_order_relaxed);
        if (begin >= count_) return;
        try {
            body_(context_, begin, std::min(count_, begin + grain_));
        } catch (...) {
            std::lock_guard lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
    }
}

void ThreadPool::workerLoop() {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        work();
        {
            std::lock_guard lock(mutex_);
            if (--active_ == 0) done_.notify_one();
        }
    }
}

void ThreadPool::run(int64_t count, int64_t grain, Body body, void* context) {
    std::unique_lock owner(owner_, std::try_to_lock);
    if (!owner.owns_lock() || threads_ <= 1 || count <= grain) {
        // Busy (or nothing to share): the whole loop on this thread.
        for (int64_t begin = 0; begin < count; begin += grain) body(context, begin, std::min(count, begin + grain));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (workers_.empty()) startWorkers();
        body_ = body;
        context_ = context;
        count_ = count;
        grain_ = grain;
        next_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        active_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    work();
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return active_ == 0; });
    }
    if (error_) std::rethrow_exception(error_);
}

}  // namespace coreml::mil
