#pragma once

// The parsed form of a model.mil program.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/mil/DType.hpp"

namespace coreml::mil {

struct Location {
    int line = 0;
    int column = 0;
    std::string text() const { return "line " + std::to_string(line) + ", column " + std::to_string(column); }
};

struct TypeNode {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::invalid;           // tensor element type
    std::vector<int64_t> dims;              // tensor dims, -1 for '?'
    std::vector<TypeNode> args;             // state/list: 1; tuple: n; dict: 2
    int64_t listLength = -1;                // list length, -1 for '?'

    bool isTensor() const { return kind == Kind::tensor; }
    int rank() const { return static_cast<int>(dims.size()); }
    /// -1 when a dim is unknown; MLModelError (invalid model) when the
    /// dimensions multiply beyond 64 bits.
    int64_t elementCount() const;
    std::string text() const;
};

struct ValueNode {
    enum class Kind { integer, floating, boolean, string, array, dict, tuple, blob };
    Kind kind = Kind::integer;
    int64_t integer = 0;
    double floating = 0;
    bool boolean = false;
    std::string string;                     // string value, or blob path
    uint64_t blobOffset = 0;
    std::vector<ValueNode> children;        // array/tuple elements; dict: its pairs, each a dict node of (key, value)
    Location location;
};

struct Literal {
    TypeNode type;
    ValueNode value;
    Location location;
};

struct Binding {
    std::string name;                        // variable reference when literal is empty
    std::shared_ptr<Literal> literal;
    Location location;
};

struct Argument {
    std::string name;
    std::vector<Binding> bindings;
    bool grouped = false;                    // written as (a, b, ...)
};

struct Statement;

struct Block {
    std::vector<std::pair<TypeNode, std::string>> inputs;
    std::vector<Statement> statements;
    std::vector<std::string> outputs;
};

struct Statement {
    std::vector<std::pair<TypeNode, std::string>> results;
    std::string op;
    std::vector<Argument> arguments;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Block> blocks;
    Location location;

    const Argument* argument(const std::string& name) const;
    const Literal* attribute(const std::string& name) const;
    /// The `name` attribute when present, else the first result name, else the op type.
    std::string displayName() const;
};

struct Function {
    std::string name;
    std::string opset;                       // "ios18"
    std::vector<std::pair<TypeNode, std::string>> parameters;
    std::vector<std::pair<std::string, Literal>> attributes;
    Block body;
    Location location;

    /// The opset number (15 for ios15 ...); 0 when not of that form.
    int opsetVersion() const;
    const Literal* attribute(const std::string& name) const;
};

struct Program {
    std::string version;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

/// Parses model.mil text. Errors are MLModelError (invalid model) naming
/// the line and column.
Program parseProgram(std::string_view text);

}  // namespace coreml::mil
