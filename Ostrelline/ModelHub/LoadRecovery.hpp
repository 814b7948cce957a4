#pragma once

#include <exception>

namespace ostrelline::LoadRecovery {

/// Whether the hub's load with recovery keeps the cache after this failure
/// (offline mode, a cancellation, a transient network error, a model the
/// runtime cannot run): deleting it would lose files that cannot be fetched
/// again or are not at fault. Logs nothing.
bool keepsCacheAfter(const std::exception_ptr& error);

}  // namespace ostrelline::LoadRecovery
