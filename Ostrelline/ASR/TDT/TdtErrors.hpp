#pragma once

#include <string>

namespace ostrelline {

/// Throws `ASRError.processingFailed` carrying `message`.
[[noreturn]] void throwProcessingFailed(std::string message);

}  // namespace ostrelline
