#pragma once

#include <deque>
#include <mutex>
#include <utility>

namespace ostrelline {

/// Callbacks queued under an owner's lock and run outside it in the order
/// they were queued, whichever thread queued them: the thread that finds no
/// delivery running runs every queued item, including those other threads
/// add meanwhile (so a call may return before its own callback has run).
template <typename Item>
class OrderedDelivery {
public:
    /// Needs the owner's lock held.
    void enqueue(Item item) { pending_.push_back(std::move(item)); }

    /// With `lock` held (and held again on return, also when `run` throws):
    /// hands every queued item to `run`, the lock released around each call,
    /// unless another thread is delivering already.
    template <typename Run>
    void deliver(std::unique_lock<std::mutex>& lock, Run&& run) {
        if (delivering_) return;
        delivering_ = true;
        struct Done {
            std::unique_lock<std::mutex>& lock;
            bool& delivering;
            ~Done() {
                if (!lock.owns_lock()) lock.lock();
                delivering = false;
            }
        } done{lock, delivering_};
        while (!pending_.empty()) {
            Item item = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            run(item);
            lock.lock();
        }
    }

private:
    std::deque<Item> pending_;
    bool delivering_ = false;
};

}  // namespace ostrelline
