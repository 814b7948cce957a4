#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// Turns a bundle identifier, executable or extension name, or process name
/// into a short display name: "StocksWidget.appex" becomes "Stocks Widget".
/// Drops one ".appex" or ".app" suffix (any case), turns "_" into blanks,
/// splits acronym and camel-case boundaries, shortens "Widget Extension" and
/// mends "mac OS", "i OS", "i Cloud". Never fails; a text that strips to
/// nothing comes back unchanged.
std::string humanizeIdentifier(std::string_view identifier);

}  // namespace velmora
