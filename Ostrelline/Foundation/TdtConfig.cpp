#include "Ostrelline/Foundation/TdtConfig.hpp"

namespace ostrelline {

const TdtConfig& TdtConfig::defaults() {
    static const TdtConfig value{};
    return value;
}

}  // namespace ostrelline
