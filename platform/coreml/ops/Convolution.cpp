#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {

void registerConvolutionOps(OpRegistry&) {}

}  // namespace coreml::mil
