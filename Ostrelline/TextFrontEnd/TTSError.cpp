// The error shared by the speech synthesis engines.
#include "Ostrelline/TextFrontEnd/TTSError.hpp"

namespace ostrelline {

std::string TTSError::description() const {
    switch (kind_) {
        case Kind::downloadFailed: return "Download failed: " + detail_;
        case Kind::corruptedModel: return "Model " + detail_ + " is corrupted";
        case Kind::modelNotFound: return "Model " + detail_ + " not found";
        case Kind::processingFailed: return "Processing failed: " + detail_;
    }
    // Reached only when `kind_` holds a value outside the four enumerators, as a cast can produce;
    // without a default label, compilers can warn about an unhandled kind.
    return "Processing failed: " + detail_;
}

}  // namespace ostrelline
