#pragma once

// The model runtime's public interface.

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLState.hpp"
