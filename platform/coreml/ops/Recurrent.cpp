#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {

void registerRecurrentOps(OpRegistry&) {}

}  // namespace coreml::mil
