#pragma once
// The replay program's view of the registered targets.
#include <map>
#include <string>

#include "fuzz/FuzzTarget.hpp"

namespace velmora::fuzz {

/// Every target registered in this program, by name.
std::map<std::string, TargetBody>& targets();

}  // namespace velmora::fuzz
