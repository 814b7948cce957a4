#pragma once

#include <optional>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace velmora {

using platform::caseNamed;
using platform::nameOfCase;
using platform::RawValueTable;

/// Parses the raw value of an enumeration of the core library; exact and
/// case-sensitive, anything else gives no value. Each enumeration's header
/// declares its specialisation next to its `rawValue` function.
template <typename Enumeration>
std::optional<Enumeration> parse(std::string_view raw);

}  // namespace velmora
