#pragma once

#include <cstddef>

namespace platform::os {

/// Asks the kernel to back the whole 2 MiB pages inside [address, address +
/// bytes) with transparent huge pages: far fewer page faults when a large,
/// freshly allocated array (a long recording, a feature matrix) is first
/// written. Only advice: never fails, and smaller ranges are left alone.
void adviseHugePages(void* address, std::size_t bytes) noexcept;

}  // namespace platform::os
