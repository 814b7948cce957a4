#pragma once

#include <string_view>
#include <vector>

namespace ostrelline {

/// The lines of a LuxTTS data file: a line ends at a line feed that does not
/// follow a carriage return (CR LF is one character, as the platform's strings
/// count it, so such a file reads as one line); empty lines are dropped.
std::vector<std::string_view> luxTtsLines(std::string_view contents);

}  // namespace ostrelline
