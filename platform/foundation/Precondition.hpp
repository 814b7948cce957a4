#pragma once

// Preconditions that cannot fail in correct use: when one does, the process
// stops with a message naming the source file and line.

namespace platform::detail {
[[noreturn]] void preconditionFailure(const char* file, int line, const char* message);
}

#define VELMORA_PRECONDITION(condition, message)                                   \
    do {                                                                           \
        if (!(condition)) ::platform::detail::preconditionFailure(__FILE__, __LINE__, \
                                                                  (message));      \
    } while (false)

#define VELMORA_FATAL(message) ::platform::detail::preconditionFailure(__FILE__, __LINE__, (message))
