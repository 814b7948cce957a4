#pragma once

#include <functional>

namespace platform {

/// The priority a detached task is started with. Everything runs on ordinary
/// threads here; the priority is recorded for the caller's intent only.
enum class TaskPriority { background, utility, low, medium, high, userInitiated };

/// Runs `body` on a new detached thread under a fresh cancellation token; an
/// exception it throws is dropped (as a detached task's error is).
void detachTask(TaskPriority priority, std::function<void()> body);

}  // namespace platform
