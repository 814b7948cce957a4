// Printing a program as model.mil text that the parser reads back.
#include "platform/coreml/mil/Printer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/coreml/MLModelError.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

namespace {

// Non-finite values leave early as words because "%a" is meant here for finite numbers. The rest
// are narrowed to the element type first, so the text shows the value the tensor can hold: 0.1 for
// a 32-bit float is typically printed as 0x1.99999ap-4, not with the longer digits of the double.
std::string floatText(double v, DType dtype) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    double exact = v;
    if (dtype == DType::fp16) exact = platform::dsp::roundToHalf(static_cast<float>(v));
    else if (dtype != DType::fp64) exact = static_cast<float>(v);
    // The longest finite double in this form, such as -0x1.fffffffffffffp+1023, takes 24
    // characters, so 48 leaves room and nothing is cut off.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%a", exact);
    return buffer;
}

// Escapes the quote and the backslash, which would otherwise end or alter the literal, and keeps
// newline, tab and carriage return on one line. Other bytes pass through as they are, so UTF-8
// text is unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// Walks the syntax tree from program to function to block to statement, with these four appending
// to out_ as they go. Types, literals, attribute lists and parameter lists are instead built by
// const methods that return strings, so they can be nested inside one another. A tree that has no
// textual form throws MLModelError partway through.
class Printer {
public:
    explicit Printer(bool oldStyle) : oldStyle_(oldStyle) {}

    std::string program(const Program& p) {
        // A version present in the tree wins over the style, so oldStyle_ picks the number just
        // for an empty one.
        out_ += "program(" + (p.version.empty() ? std::string(oldStyle_ ? "1.0" : "1.3") : p.version) + ")\n";
        if (!p.attributes.empty()) out_ += attributes(p.attributes) + "\n";
        out_ += "{\n";
        for (const auto& f : p.functions) function(f);
        out_ += "}\n";
        // Moving the text out leaves this Printer spent, so print one program per instance.
        return std::move(out_);
    }

    std::string type(const TypeNode& t) const {
        switch (t.kind) {
            case TypeNode::Kind::tensor: {
                // A tensor without dimensions is a scalar. In the old style it falls through to
                // the loop below, which adds nothing and leaves empty brackets.
                if (t.dims.empty() && !oldStyle_) return std::string(dtypeName(t.dtype));
                std::string s = "tensor<" + std::string(dtypeName(t.dtype)) + ", [";
                // A negative dimension means an unknown size, so dims of 2 and -1 are written as
                // [2, ?].
                for (std::size_t i = 0; i < t.dims.size(); ++i)
                    s += (i ? ", " : "") + (t.dims[i] < 0 ? std::string("?") : std::to_string(t.dims[i]));
                return s + "]>";
            }
            case TypeNode::Kind::state: return "state<" + type(arg(t, 0)) + ">";
            case TypeNode::Kind::list:
                return "list<" + type(arg(t, 0)) + ", " + (t.listLength < 0 ? "?" : std::to_string(t.listLength)) + ">";
            case TypeNode::Kind::tuple: {
                std::string s = "tuple<";
                for (std::size_t i = 0; i < t.args.size(); ++i) s += (i ? ", " : "") + type(t.args[i]);
                return s + ">";
            }
            case TypeNode::Kind::dict: return "dict<" + type(arg(t, 0)) + ", " + type(arg(t, 1)) + ">";
        }
        return "?";
    }

private:
    // Guards element type lookups, so a list, state or dict node built with too few args raises a
    // model error instead of reading past the vector.
    static const TypeNode& arg(const TypeNode& t, std::size_t i) {
        if (i >= t.args.size()) throw MLModelError::invalidModel("a " + t.text() + " type lacks its element types");
        return t.args[i];
    }

    // A blob value is written as a reference, with its path and offset, and the data itself is not
    // loaded. Anything else is written inline after its type.
    std::string literal(const Literal& l) const {
        if (l.value.kind == ValueNode::Kind::blob) {
            // These two scalar types go through type() like the rest, so the path and offset
            // follow the same old or new style as the surrounding text.
            const TypeNode path{TypeNode::Kind::tensor, DType::string, {}, {}, -1};
            const TypeNode offset{TypeNode::Kind::tensor, DType::uint64, {}, {}, -1};
            return type(l.type) + "(BLOBFILE(path = " + type(path) + "(" + quoted(l.value.string) +
                   "), offset = " + type(offset) + "(" + std::to_string(l.value.blobOffset) + ")))";
        }
        return type(l.type) + "(" + value(l.value, l.type) + ")";
    }

    /// A value written untyped, interpreted by `t`.
    std::string value(const ValueNode& v, const TypeNode& t) const {
        using K = ValueNode::Kind;
        switch (t.kind) {
            case TypeNode::Kind::tensor:
                if (v.kind == K::array) {
                    std::string s = "[";
                    // The same tensor type is passed down at each level, since nesting comes from
                    // the value while the type supplies the element dtype. Two children holding 1,
                    // 2 and 3, 4 give [[1, 2], [3, 4]].
                    for (std::size_t i = 0; i < v.children.size(); ++i) s += (i ? ", " : "") + value(v.children[i], t);
                    return s + "]";
                }
                return scalar(v, t.dtype);
            case TypeNode::Kind::list: {
                std::string s = "[";
                for (std::size_t i = 0; i < v.children.size(); ++i) s += (i ? ", " : "") + value(v.children[i], arg(t, 0));
                return s + "]";
            }
            case TypeNode::Kind::tuple: {
                // Checked before the loop because each child is paired by index with its own
                // element type.
                if (v.children.size() != t.args.size())
                    throw MLModelError::invalidModel("a tuple value of " + std::to_string(v.children.size()) +
                                                     " elements for the type " + t.text());
                std::string s = "(";
                for (std::size_t i = 0; i < v.children.size(); ++i) s += (i ? ", " : "") + value(v.children[i], t.args[i]);
                return s + ")";
            }
            case TypeNode::Kind::dict: {
                std::string s = "{";
                for (std::size_t i = 0; i < v.children.size(); ++i) {
                    // An entry is itself a node with exactly two children, key first. Two entries
                    // come out as {{k1, v1}, {k2, v2}}.
                    const auto& pair = v.children[i];
                    if (pair.children.size() != 2) throw MLModelError::invalidModel("a dictionary entry without key and value");
                    s += (i ? ", {" : "{") + value(pair.children[0], arg(t, 0)) + ", " + value(pair.children[1], arg(t, 1)) + "}";
                }
                return s + "}";
            }
            // A state has a type but no literal form, so it leaves the switch and reaches the
            // throw.
            case TypeNode::Kind::state: break;
        }
        throw MLModelError::invalidModel("a value of type " + t.text() + " cannot be written");
    }

    // Chooses the spelling from the dtype rather than from how the value is stored, so an integer
    // 1 in a float tensor becomes a hexadecimal float and in a boolean tensor becomes true.
    // Strings and numbers are never converted into each other.
    static std::string scalar(const ValueNode& v, DType dtype) {
        using K = ValueNode::Kind;
        if (v.kind == K::string) {
            if (dtype != DType::string) throw MLModelError::invalidModel("a string value for a " + std::string(dtypeName(dtype)) + " tensor");
            return quoted(v.string);
        }
        if (v.kind != K::integer && v.kind != K::floating && v.kind != K::boolean)
            throw MLModelError::invalidModel("a compound value for a " + std::string(dtypeName(dtype)) + " element");
        if (dtype == DType::string) throw MLModelError::invalidModel("a number for a string tensor");
        if (dtype == DType::boolean) return (v.kind == K::floating ? v.floating != 0 : v.integer != 0) ? "true" : "false";
        if (isFloat(dtype)) return floatText(v.kind == K::floating ? v.floating : static_cast<double>(v.integer), dtype);
        // The cast drops the fraction toward zero, so 2.9 is written as 2.
        if (v.kind == K::floating) return std::to_string(static_cast<int64_t>(v.floating));
        // Reads the stored integer as unsigned, so -1 is written as 18446744073709551615. This
        // branch must come before the signed fallback.
        if (dtype == DType::uint64) return std::to_string(static_cast<uint64_t>(v.integer));
        return std::to_string(v.integer);
    }

    // Works for any container whose elements are exactly std::pair<std::string, Literal>. A
    // std::map has const keys, so its elements would not match the pointer type.
    template <class Attrs>
    std::string attributes(const Attrs& attrs) const {
        std::vector<const std::pair<std::string, Literal>*> sorted;
        for (const auto& a : attrs) sorted.push_back(&a);
        // Sorting pointers avoids copying literals and leaves the tree untouched. The stable sort
        // keeps entries with equal names in their original order.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        std::string s = "[";
        for (std::size_t i = 0; i < sorted.size(); ++i)
            s += (i ? ", " : "") + sorted[i]->first + " = " + literal(sorted[i]->second);
        return s + "]";
    }

    // Each pair holds the type first and the name second. Function parameters are sorted, while
    // block inputs are passed with sort false and keep the order of the tree.
    std::string parameters(const std::vector<std::pair<TypeNode, std::string>>& params, bool sort) const {
        std::vector<const std::pair<TypeNode, std::string>*> order;
        for (const auto& p : params) order.push_back(&p);
        if (sort) std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second < b->second; });
        std::string s = "(";
        for (std::size_t i = 0; i < order.size(); ++i) s += (i ? ", " : "") + type(order[i]->first) + " " + order[i]->second;
        return s + ")";
    }

    void function(const Function& f) {
        out_ += "    func " + f.name + "<" + f.opset + ">" + parameters(f.parameters, true);
        if (!f.attributes.empty()) out_ += " " + attributes(f.attributes);
        out_ += " ";
        // Depth 1 puts the body's statements at 12 spaces and its closing brace at 8, inside the
        // function's own 4.
        block(f.body, 1);
        out_ += ";\n";
    }

    // Writes the braces, the statements and the output names, but no terminator: the caller adds
    // the semicolon, because a statement may carry several blocks before its end. A block without
    // outputs still ends in "-> ()".
    void block(const Block& b, int depth) {
        const std::string indent(static_cast<std::size_t>(4 * (depth + 2)), ' ');
        out_ += "{\n";
        for (const auto& s : b.statements) statement(s, depth, indent);
        out_ += std::string(static_cast<std::size_t>(4 * (depth + 1)), ' ') + "} -> (";
        for (std::size_t i = 0; i < b.outputs.size(); ++i) out_ += (i ? ", " : "") + b.outputs[i];
        out_ += ")";
    }

    void statement(const Statement& s, int depth, const std::string& indent) {
        out_ += indent;
        for (std::size_t i = 0; i < s.results.size(); ++i)
            out_ += (i ? ", " : "") + type(s.results[i].first) + " " + s.results[i].second;
        // An operation without results is written as a bare call, with no equals sign.
        if (!s.results.empty()) out_ += " = ";
        out_ += s.op + "(";
        std::vector<const Argument*> args;
        for (const auto& a : s.arguments) args.push_back(&a);
        std::stable_sort(args.begin(), args.end(), [](auto* a, auto* b) { return a->name < b->name; });
        for (std::size_t i = 0; i < args.size(); ++i) {
            const Argument& a = *args[i];
            out_ += (i ? ", " : "") + a.name + " = ";
            // Parentheses mark a list of bindings. They are needed for zero or several, giving ()
            // or (a, b), and the grouped flag keeps them around a list of one, which would
            // otherwise look like a plain argument.
            const bool group = a.grouped || a.bindings.size() != 1;
            if (group) out_ += "(";
            for (std::size_t k = 0; k < a.bindings.size(); ++k) {
                const Binding& b = a.bindings[k];
                // A binding holds either an inline literal or the name of a value, and the literal
                // takes precedence when set.
                out_ += (k ? ", " : "") + (b.literal ? literal(*b.literal) : b.name);
            }
            if (group) out_ += ")";
        }
        out_ += ")";
        if (!s.attributes.empty()) out_ += attributes(s.attributes);
        for (const auto& b : s.blocks) {
            out_ += " ";
            if (!b.inputs.empty()) out_ += parameters(b.inputs, false) + " ";
            // Nested blocks indent one level further: from depth 1, their statements start at 16
            // spaces and their closing brace at 12.
            block(b, depth + 1);
        }
        out_ += ";\n";
    }

    bool oldStyle_;
    // Text accumulated so far, shared by program(), function(), block() and statement(), so their
    // call order is the output order.
    std::string out_;
};

}  // namespace

std::string printProgram(const Program& program, bool oldStyle) { return Printer(oldStyle).program(program); }

std::string printType(const TypeNode& type, bool oldStyle) { return Printer(oldStyle).type(type); }

}  // namespace coreml::mil
