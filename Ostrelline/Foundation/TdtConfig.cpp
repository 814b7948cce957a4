// The settings of token-and-duration decoding and their defaults.
#include "Ostrelline/Foundation/TdtConfig.hpp"

namespace ostrelline {

const TdtConfig& TdtConfig::defaults() {
    static const TdtConfig value{};
    return value;
}

}  // namespace ostrelline
