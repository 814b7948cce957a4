#pragma once

#include <cstddef>
#include <functional>

namespace platform {

/// Runs `body(index)` for every index in [0, count) on at most `concurrency`
/// threads, joined before return. Each worker runs under a child of the
/// caller's cancellation token; the first error cancels the rest and is
/// rethrown once all have stopped. With concurrency 1 the bodies run in
/// order on the calling thread.
void forEachConcurrently(std::size_t count, std::size_t concurrency,
                         const std::function<void(std::size_t index)>& body);

}  // namespace platform
