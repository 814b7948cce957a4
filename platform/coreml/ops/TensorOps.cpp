#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {

void registerTensorOps(OpRegistry&) {}

}  // namespace coreml::mil
