// The voice activity engine's error and its descriptions.
#include "Ostrelline/VAD/VadError.hpp"

namespace ostrelline {

std::string VadError::description() const {
    switch (kind_) {
        case Kind::modelProcessingFailed: return "Model processing failed: " + detail_;
        case Kind::notInitialized: return "VAD system not initialized";
        case Kind::modelLoadingFailed: return "Failed to load VAD model";
    }
    return "VAD error";
}

}  // namespace ostrelline
