// Preconditions that stop the process with the source file and line.
#include "platform/foundation/Precondition.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform::detail {

void preconditionFailure(const char* file, int line, const char* message) {
    std::fprintf(stderr, "%s:%d: Fatal error: %s\n", file, line, message ? message : "");
    std::fflush(stderr);
    std::abort();
}

}  // namespace platform::detail
