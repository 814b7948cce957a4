// Bounded concurrent loops: the task groups of the system.
#include "platform/foundation/TaskGroup.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/foundation/Cancellation.hpp"
#include "platform/foundation/Error.hpp"

namespace platform {

// Spreads the indices below `count` over a bounded set of threads that claim them one at a time
// from a shared atomic counter. The calling thread is itself a worker, so a concurrency of 4
// starts at most three more. The first exception is stored under a mutex and cancels the token all
// workers share, which stops the others before their next body. The joins come before the stored
// exception is read, so that read needs no lock.
void forEachConcurrently(std::size_t count, std::size_t concurrency,
                         const std::function<void(std::size_t index)>& body) {
    if (count == 0) return;
    // A request for 0 becomes 1, and 8 workers for 3 items become 3.
    concurrency = std::clamp<std::size_t>(concurrency, 1, count);
    if (concurrency == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            checkCancellation();
            body(i);
        }
        return;
    }

    const CancellationToken group = currentCancellationToken().child();
    std::atomic<std::size_t> nextIndex{0};
    std::mutex errorMutex;
    std::exception_ptr firstError;

    auto worker = [&] {
        CancellationScope scope(group);
        while (true) {
            std::size_t index = nextIndex.fetch_add(1);
            if (index >= count || group.isCancelled()) return;
            try {
                body(index);
            } catch (...) {
                {
                    std::lock_guard lock(errorMutex);
                    if (!firstError) firstError = std::current_exception();
                }
                group.cancel();
                return;
            }
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(concurrency - 1);
    for (std::size_t i = 0; i + 1 < concurrency; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running share the work
        }
    }
    worker();
    for (auto& thread : threads) thread.join();

    if (firstError) std::rethrow_exception(firstError);
    checkCancellation();
}

}  // namespace platform
