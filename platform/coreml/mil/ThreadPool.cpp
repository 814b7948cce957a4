// The intra-op thread pool of a loaded model.
#include "platform/coreml/mil/ThreadPool.hpp"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <optional>

namespace coreml::mil {

ThreadPool::ThreadPool(int threads) : threads_(std::max(1, threads)) {}

ThreadPool::~ThreadPool() {
    stopping_.store(true);
    generation_.fetch_add(2);  // wakes the sleepers, keeping the parity
    generation_.notify_all();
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

/// Marks this thread as inside a loop for the scope's life.
struct InsideLoop {
    bool was = insideLoop;
    InsideLoop() { insideLoop = true; }
    ~InsideLoop() { insideLoop = was; }
    InsideLoop(const InsideLoop&) = delete;
    InsideLoop& operator=(const InsideLoop&) = delete;
};

}  // namespace

void ThreadPool::work() {
    const InsideLoop inside;
    for (;;) {
        const int64_t begin = next_.fetch_add(grain_, std::memory_order_relaxed);
        if (begin >= count_) return;
        const int64_t end = std::min(count_, begin + grain_);
        try {
            body_(context_, begin, end);
        } catch (...) {
            std::lock_guard lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
        if (done_.fetch_add(end - begin) + (end - begin) == count_) {
            finished_.store(1);
            if (ownerSleeps_.load()) finished_.notify_one();
        }
    }
}

namespace {

/// How long an idle thread watches for what it waits for before it sleeps.
constexpr auto kWatch = std::chrono::microseconds(200);

/// Waits until `ready()` or the watch time has passed; returns ready().
/// The first rounds only pause (a system call to yield costs microseconds,
/// more in a virtual machine); later ones let another thread of this core run.
template <class F>
bool watch(F&& ready) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            _mm_pause();
        }
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kWatch) return ready();
        if (waited >= kWatch / 4) std::this_thread::yield();
    }
}

}  // namespace

void ThreadPool::workerLoop() {
    uint32_t seen = 0, g = 0;  // even: a loop open now is new to this worker
    const auto opened = [&] {
        g = generation_.load(std::memory_order_acquire);
        return (g != seen && (g & 1u)) || stopping_.load(std::memory_order_relaxed);
    };
    for (;;) {
        if (!watch(opened)) {
            // Asleep until a loop opens. Paired with the owner's check of the
            // sleepers after it opens one: either this sees the loop, or the
            // owner sees this sleeper and wakes it.
            sleepers_.fetch_add(1);
            while (!opened()) generation_.wait(g);
            sleepers_.fetch_sub(1);
        }
        if (stopping_.load()) return;
        seen = g;
        // Paired with the owner's wait for no worker inside: either the owner
        // sees this worker, or this sees the generation the owner moved on to
        // (then this loop is over, and its fields may be changing).
        inside_.fetch_add(1);
        if (generation_.load() == g) work();
        inside_.fetch_sub(1, std::memory_order_release);
    }
}

void ThreadPool::run(int64_t count, int64_t grain, Body body, void* context) {
    std::unique_lock owner(owner_, std::defer_lock);
    const bool shared = !insideLoop && threads_ > 1 && count > grain;
    if (shared) owner.try_lock();
    if (!owner.owns_lock()) {
        // Busy (or nothing to share): the whole loop on this thread. A loop
        // that found the pool busy is a loop like one on the pool: the loops
        // its chunks start stay on this thread too, even once the pool is free.
        std::optional<InsideLoop> inside;
        if (shared) inside.emplace();
        for (int64_t begin = 0; begin < count; begin += grain) body(context, begin, std::min(count, begin + grain));
        return;
    }
    if (workers_.empty()) startWorkers();
    // Workers still leaving the last loop (past its last chunk) go first.
    if (inside_.load() != 0) watch([&] { return inside_.load() == 0; });
    while (inside_.load() != 0) std::this_thread::yield();
    body_ = body;
    context_ = context;
    count_ = count;
    grain_ = grain;
    error_ = nullptr;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    const uint32_t open = generation_.load(std::memory_order_relaxed) + 1;
    generation_.store(open);
    if (sleepers_.load() > 0) generation_.notify_all();
    work();
    if (!watch([&] { return finished_.load(std::memory_order_acquire) != 0; })) {
        // A long chunk on another thread: sleep until its worker ends the
        // loop (paired with the finishing worker's check of this flag).
        ownerSleeps_.store(true);
        while (finished_.load() == 0) finished_.wait(0);
        ownerSleeps_.store(false);
    }
    generation_.store(open + 1);  // closed: workers that come late find nothing
    if (error_) std::rethrow_exception(error_);
}

void parallelCopy(void* to, const void* from, std::size_t bytes, ThreadPool* pool) {
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    const auto* source = static_cast<const char*>(from);
    auto* destination = static_cast<char*>(to);
    const auto blocks = static_cast<int64_t>((bytes + kBlock - 1) / kBlock);
    parallelFor(bytes >= 4 * kBlock ? pool : nullptr, blocks, 1, [&](int64_t begin, int64_t end) {
        const std::size_t first = static_cast<std::size_t>(begin) * kBlock;
        const std::size_t last = std::min(bytes, static_cast<std::size_t>(end) * kBlock);
        std::memcpy(destination + first, source + first, last - first);
    });
}

}  // namespace coreml::mil
