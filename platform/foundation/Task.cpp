// Detached tasks on their own threads.
#include "platform/foundation/Task.hpp"

#include <thread>

#include "platform/foundation/Cancellation.hpp"

namespace platform {

void detachTask(TaskPriority, std::function<void()> body) {
    std::thread([body = std::move(body)] {
        CancellationScope scope{CancellationToken()};
        try {
            body();
        } catch (...) {
        }
    }).detach();
}

}  // namespace platform
