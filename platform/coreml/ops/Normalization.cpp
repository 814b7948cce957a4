#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {

void registerNormalizationOps(OpRegistry&) {}

}  // namespace coreml::mil
