// Transparent huge pages for large, freshly allocated arrays.
#include "platform/os/Memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace platform::os {

void adviseHugePages(void* address, std::size_t bytes) noexcept {
    constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    // The start rounds up and the end down: 4 MiB from address 3 MiB gives 4 to 6 MiB, one whole
    // page.
    const std::uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = (start + bytes) & ~(hugePage - 1);
    // With no whole page inside, last can fall below first, and the unsigned length would wrap.
    if (address == nullptr || last <= first) return;
#ifdef MADV_HUGEPAGE
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace platform::os
