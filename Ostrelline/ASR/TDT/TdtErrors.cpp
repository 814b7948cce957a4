// The processing-failure throw of the TDT decoder.
#include "Ostrelline/ASR/TDT/TdtErrors.hpp"

#include "Ostrelline/Foundation/ASRError.hpp"

namespace ostrelline {

void throwProcessingFailed(std::string message) { throw ASRError::processingFailed(std::move(message)); }

}  // namespace ostrelline
