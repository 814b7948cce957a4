#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {

void registerReductionOps(OpRegistry&) {}

}  // namespace coreml::mil
