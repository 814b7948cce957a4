#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace ostrelline {

/// A synthesis manager's `cleanup()`: under `mutex`, takes the model store out
/// of `store` and resets every one of `parts` built over it; then, outside the
/// lock, unloads the store. A call already running keeps the parts it holds,
/// and its next model use finds the store unloaded.
template <class Store, class... Parts>
void releaseStore(std::mutex& mutex, std::shared_ptr<Store>& store, Parts&... parts) {
    std::shared_ptr<Store> taken;
    {
        std::lock_guard lock(mutex);
        taken = std::exchange(store, nullptr);
        ((parts = Parts{}), ...);
    }
    if (taken) taken->unload();
}

}  // namespace ostrelline
