#include "Ostrelline/ASR/TDT/TdtErrors.hpp"

#include <stdexcept>

namespace ostrelline {

void throwProcessingFailed(std::string message) { throw std::runtime_error(message); }

}  // namespace ostrelline
