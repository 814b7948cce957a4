#pragma once

// Writes a program as model.mil text that parseProgram reads back:
// functions with their parameters sorted by name, arguments and attributes
// sorted by name, floats as exact hexadecimal literals.

#include <string>

#include "platform/coreml/mil/Ast.hpp"

namespace coreml::mil {

/// `oldStyle` writes scalar types as `tensor<T, []>` (the program 1.0 form)
/// instead of a bare `T`. An empty program version becomes 1.0 or 1.3.
std::string printProgram(const Program& program, bool oldStyle);

/// One type, in the given scalar style.
std::string printType(const TypeNode& type, bool oldStyle);

}  // namespace coreml::mil
