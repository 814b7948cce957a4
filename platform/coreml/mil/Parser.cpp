// The model.mil parser: text to the program tree of Ast.hpp.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/Ast.hpp"

namespace coreml::mil {

// Returns -1 when a dimension is unknown, and 1 for a scalar, which has no dimensions. Unknown
// dimensions are looked for in a pass of their own, so such a shape gives -1 and never reaches the
// overflow check.
int64_t TypeNode::elementCount() const {
    int64_t n = 1;
    for (int64_t d : dims) {
        if (d < 0) return -1;
    }
    for (int64_t d : dims) {
        // A shape read from a model file: its product must fit before anything counts on it.
        if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
            throw MLModelError::invalidModel("the dimensions of " + text() + " multiply beyond 64 bits");
        n *= d;
    }
    return n;
}

// Writes a type in the syntax that the parser reads, with negative dimensions and list lengths as
// a question mark: dimensions 1, -1 and 64 print as [1, ?, 64]. The state, list and dict cases
// index args directly, so a node of those kinds must already hold its one or two argument types,
// as the parser makes sure.
std::string TypeNode::text() const {
    switch (kind) {
        case Kind::tensor: {
            std::string t = "tensor<" + std::string(dtypeName(dtype)) + ", [";
            for (std::size_t i = 0; i < dims.size(); ++i) {
                if (i) t += ", ";
                t += dims[i] < 0 ? "?" : std::to_string(dims[i]);
            }
            return t + "]>";
        }
        case Kind::state: return "state<" + args[0].text() + ">";
        case Kind::list: return "list<" + args[0].text() + ", " + (listLength < 0 ? "?" : std::to_string(listLength)) + ">";
        case Kind::tuple: {
            std::string t = "tuple<";
            for (std::size_t i = 0; i < args.size(); ++i) t += (i ? ", " : "") + args[i].text();
            return t + ">";
        }
        case Kind::dict: return "dict<" + args[0].text() + ", " + args[1].text() + ">";
    }
    return "?";
}

// The parser does not reject repeated names, and the first one wins. The pointer refers into the
// arguments vector, so it must not be kept across a change to that vector.
const Argument* Statement::argument(const std::string& n) const {
    for (const auto& a : arguments)
        if (a.name == n) return &a;
    return nullptr;
}

const Literal* Statement::attribute(const std::string& n) const {
    for (const auto& a : attributes)
        if (a.first == n) return &a.second;
    return nullptr;
}

// Prefers the name attribute when it holds a string, then the first result's name, then the op
// itself, so a statement without results can still be named in a message.
std::string Statement::displayName() const {
    if (const Literal* n = attribute("name"); n && n->value.kind == ValueNode::Kind::string) return n->value.string;
    if (!results.empty()) return results[0].second;
    return op;
}

// The whole rest of the name must be a number: ios18 gives 18, while ios and ios18x give 0.
// OpRegistry::find treats that 0 as no limit and picks the newest definition.
int Function::opsetVersion() const {
    if (opset.size() > 3 && opset.compare(0, 3, "ios") == 0) {
        int v = 0;
        auto r = std::from_chars(opset.data() + 3, opset.data() + opset.size(), v);
        if (r.ec == std::errc() && r.ptr == opset.data() + opset.size()) return v;
    }
    return 0;
}

const Literal* Function::attribute(const std::string& n) const {
    for (const auto& a : attributes)
        if (a.first == n) return &a.second;
    return nullptr;
}

const Function* Program::function(const std::string& n) const {
    for (const auto& f : functions)
        if (f.name == n) return &f;
    return nullptr;
}

namespace {

// The words inf and nan count as floating, while true and false stay identifiers until value()
// reads them.
enum class Tok { end, ident, integer, floating, string, punct, arrow };

// The text member is a view into the source, valid only while the source lives. A string literal
// needs str besides, because its escapes are decoded and the result no longer matches the source
// bytes.
struct Token {
    Tok kind = Tok::end;
    std::string_view text;
    std::string str;   // decoded string literal
    int64_t integer = 0;
    double floating = 0;
    Location loc;
};

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// The at sign and the dot are allowed after the first character, so a.b@1 is a single identifier.
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '@' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits the source into tokens on demand with two tokens of lookahead. The current token is read
// ahead from the start, and a second one is read only when peek2 asks for it. The source is not
// copied and must outlive the lexer.
class Lexer {
public:
    // Reads the first token at once, so a bad first character already throws from the constructor.
    explicit Lexer(std::string_view text) : text_(text) { current_ = lexOne(); }

    const Token& peek() const { return current_; }
    // The references that peek and peek2 return point at members which take overwrites, so what is
    // needed from them must be copied or tested before the next take.
    const Token& peek2() {
        if (!hasNext_) {
            next_ = lexOne();
            hasNext_ = true;
        }
        return next_;
    }
    // A token that peek2 has read ahead moves up instead of being lexed again, as pos_ already
    // lies behind it. At the end of the source this keeps giving end tokens, so taking one too
    // many reads nothing out of bounds.
    Token take() {
        Token t = std::move(current_);
        if (hasNext_) {
            current_ = std::move(next_);
            hasNext_ = false;
        } else {
            current_ = lexOne();
        }
        return t;
    }

    [[noreturn]] void fail(const Location& loc, const std::string& message) const {
        throw MLModelError::invalidModel("model.mil " + loc.text() + ": " + message);
    }

private:
    // Skips blanks and line comments. A comment leaves the column alone, because only a newline,
    // which resets it, or the end of the source can follow. A tab counts as one column.
    void skipSpace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                col_ = 1;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++col_;
                ++pos_;
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }

    // Reads one token from pos_. The branches move pos_ only; the token's text is cut out and the
    // column advanced at the end, from the distance covered.
    Token lexOne() {
        skipSpace();
        Token t;
        // Taken after the blanks and before the token, so messages point at the token's first
        // character.
        t.loc = {line_, col_};
        if (pos_ >= text_.size()) {
            t.kind = Tok::end;
            return t;
        }
        const std::size_t start = pos_;
        char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            std::string s;
            while (true) {
                // Reported at the opening quote, since the end of the source says little about
                // which string was left open.
                if (pos_ >= text_.size()) fail(t.loc, "unterminated string");
                char d = text_[pos_++];
                if (d == '"') break;
                if (d == '\n') {
                    ++line_;
                    col_ = 0;
                }
                // Taking the escaped character here keeps an escaped quote from ending the string.
                // A character without a meaning of its own stands for itself, which covers the
                // quote and the backslash.
                if (d == '\\' && pos_ < text_.size()) {
                    char e = text_[pos_++];
                    switch (e) {
                        case 'n': s += '\n'; break;
                        case 't': s += '\t'; break;
                        case 'r': s += '\r'; break;
                        default: s += e; break;
                    }
                } else {
                    s += d;
                }
            }
            t.kind = Tok::string;
            t.str = std::move(s);
        } else if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                                  (isDigit(text_[pos_ + 1]) || text_.compare(pos_ + 1, 3, "inf") == 0 ||
                                   text_.compare(pos_ + 1, 3, "nan") == 0))) {
            // A sign begins a number only when a digit, inf or nan follows. That is what lets the
            // minus of an arrow fall through to the next branch.
            lexNumber(t);
        } else if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
            pos_ += 2;
            t.kind = Tok::arrow;
        } else if (isIdentStart(c)) {
            while (pos_ < text_.size() && isIdentChar(text_[pos_])) ++pos_;
            t.kind = Tok::ident;
            std::string_view word = text_.substr(start, pos_ - start);
            // Unsigned inf and nan arrive here as words, while signed ones go through lexNumber.
            // The whole word is compared, so a variable called info stays an identifier.
            if (word == "inf" || word == "nan") {
                t.kind = Tok::floating;
                t.floating = word == "inf" ? std::numeric_limits<double>::infinity()
                                           : std::numeric_limits<double>::quiet_NaN();
            }
        } else if (std::strchr("()[]{}<>,=;?", c)) {
            ++pos_;
            t.kind = Tok::punct;
        } else {
            fail(t.loc, std::string("unexpected character '") + c + "'");
        }
        // For a string this is the raw source with its quotes, which is what error messages quote;
        // the decoded content is in str.
        t.text = text_.substr(start, pos_ - start);
        col_ += static_cast<int>(pos_ - start);
        return t;
    }

    // Expects pos_ at a digit, or at a sign that lexOne has found to be followed by a number.
    // Fills in the kind and the value and leaves pos_ behind the last character; lexOne sets the
    // text.
    void lexNumber(Token& t) {
        const std::size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '-' || text_[pos_] == '+') {
            negative = text_[pos_] == '-';
            ++pos_;
        }
        if (text_.compare(pos_, 3, "inf") == 0 || text_.compare(pos_, 3, "nan") == 0) {
            const bool inf = text_[pos_] == 'i';
            pos_ += 3;
            t.kind = Tok::floating;
            t.floating = inf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
            if (negative) t.floating = -t.floating;
            return;
        }
        // The prefix and the sign are dealt with by hand because from_chars accepts no 0x. As an
        // example, 0x1.8p+1 is 1.5 times 2, so 3.0. The token is floating even without a fraction:
        // 0x10 gives 16.0, not an integer.
        if (text_.compare(pos_, 2, "0x") == 0 || text_.compare(pos_, 2, "0X") == 0) {
            pos_ += 2;
            const std::size_t bodyStart = pos_;
            while (pos_ < text_.size() && (std::isxdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.'))
                ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == 'p' || text_[pos_] == 'P')) {
                ++pos_;
                if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
                while (pos_ < text_.size() && isDigit(text_[pos_])) ++pos_;
            }
            double v = 0;
            auto r = std::from_chars(text_.data() + bodyStart, text_.data() + pos_, v, std::chars_format::hex);
            // The scan above accepts several dots, so the end pointer is compared too: for 0x1.2.3
            // the conversion stops at the second dot and the number is refused.
            if (r.ec != std::errc() || r.ptr != text_.data() + pos_)
                fail(t.loc, "malformed hexadecimal number '" + std::string(text_.substr(start, pos_ - start)) + "'");
            t.kind = Tok::floating;
            t.floating = negative ? -v : v;
            return;
        }
        // Gathers digits, dots and exponents loosely and leaves the grammar to from_chars. In
        // 1.2.3 the conversion ends before the second dot, so the check of the end pointer rejects
        // it.
        bool isFloat = false;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (isDigit(c)) {
                ++pos_;
            } else if (c == '.' || c == 'e' || c == 'E') {
                isFloat = true;
                ++pos_;
                // A sign belongs to the number only directly after the exponent letter.
                if ((c == 'e' || c == 'E') && pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            } else {
                break;
            }
        }
        // from_chars reads a leading minus but refuses a plus, so the plus is stepped over.
        const char* first = text_.data() + start + ((text_[start] == '+') ? 1 : 0);
        const char* last = text_.data() + pos_;
        if (isFloat) {
            double v = 0;
            auto r = std::from_chars(first, last, v);
            if (r.ec != std::errc() || r.ptr != last) fail(t.loc, "malformed number");
            t.kind = Tok::floating;
            t.floating = v;
        } else {
            int64_t v = 0;
            auto r = std::from_chars(first, last, v);
            // Numbers above the int64 range are read again as unsigned and keep their 64 bits, so
            // uint64 values survive: 18446744073709551615 is stored as -1. A number below the
            // int64 range fails the second reading as well, because an unsigned conversion takes
            // no minus.
            if (r.ec == std::errc::result_out_of_range) {
                uint64_t u = 0;
                auto r2 = std::from_chars(first, last, u);
                if (r2.ec != std::errc() || r2.ptr != last) fail(t.loc, "integer out of range");
                v = static_cast<int64_t>(u);
            } else if (r.ec != std::errc() || r.ptr != last) {
                fail(t.loc, "malformed integer");
            }
            t.kind = Tok::integer;
            t.integer = v;
        }
    }

    std::string_view text_;
    // Offset of the first character not yet lexed. It lies behind next_ when a second token has
    // been read ahead, so it is not the position of the current token.
    std::size_t pos_ = 0;
    int line_ = 1;
    int col_ = 1;
    Token current_;
    bool hasNext_ = false;
    Token next_;
};

// Bounds the recursion of blocks, types and values, each counted on its own, so deeply nested text
// ends in an error instead of exhausting the stack. Counting starts at 0 and the test is greater
// than, so depth 64 is still accepted.
constexpr int kMaxDepth = 64;

// A recursive descent parser: a method consumes its own construct and leaves the token after it as
// the current one. Mistakes throw at once, so no partly built tree reaches the caller. The grammar
// is settled by the current token, except in statement and binding, which need peek2.
class Parser {
public:
    explicit Parser(std::string_view text) : lex_(text) {}

    Program program() {
        Program p;
        expectIdent("program");
        expect("(");
        const Token v = lex_.take();
        if (v.kind != Tok::floating && v.kind != Tok::integer) lex_.fail(v.loc, "expected a program version");
        // The version is kept as it is spelled, so 1.0 does not become 1.
        p.version = std::string(v.text);
        expect(")");
        if (isPunct("[")) p.attributes = attributeBlock();
        expect("{");
        while (!isPunct("}")) {
            // Checked here so that a missing brace is named as such; otherwise function() would
            // complain about a missing func.
            if (lex_.peek().kind == Tok::end) lex_.fail(lex_.peek().loc, "unexpected end of file (missing '}')");
            p.functions.push_back(function());
        }
        expect("}");
        if (lex_.peek().kind != Tok::end) lex_.fail(lex_.peek().loc, "unexpected text after the program");
        return p;
    }

private:
    bool isPunct(const char* p) const {
        const Token& t = lex_.peek();
        return t.kind == Tok::punct && t.text == p;
    }
    bool isIdent(const char* w) const {
        const Token& t = lex_.peek();
        return t.kind == Tok::ident && t.text == w;
    }
    void expect(const char* p) {
        if (!isPunct(p)) unexpected(std::string("'") + p + "'");
        lex_.take();
    }
    void expectIdent(const char* w) {
        if (!isIdent(w)) unexpected(std::string("'") + w + "'");
        lex_.take();
    }
    // Looks at the current token without taking it. The end of the source has a message of its
    // own, as there is no text to quote.
    [[noreturn]] void unexpected(const std::string& expected) {
        const Token& t = lex_.peek();
        if (t.kind == Tok::end) lex_.fail(t.loc, "unexpected end of file, expected " + expected);
        lex_.fail(t.loc, "expected " + expected + ", found '" + std::string(t.text) + "'");
    }
    // Returns a copy, so names in the tree do not depend on the source text. The argument is the
    // wording for the error message, not the expected identifier.
    std::string identifier(const char* what) {
        if (lex_.peek().kind != Tok::ident) unexpected(what);
        return std::string(lex_.take().text);
    }

    // Reads one or more attributes, as in [name = string("x")]. Empty brackets and a comma before
    // the closing bracket are errors, since an identifier is required in both places. Order and
    // repeats are kept.
    std::vector<std::pair<std::string, Literal>> attributeBlock() {
        std::vector<std::pair<std::string, Literal>> attrs;
        expect("[");
        while (true) {
            std::string name = identifier("an attribute name");
            expect("=");
            attrs.emplace_back(std::move(name), literal());
            if (isPunct(",")) {
                lex_.take();
                continue;
            }
            break;
        }
        expect("]");
        return attrs;
    }

    // Reads func, the name, the opset in angle brackets, the parameters, optional attributes and
    // the body. The body's outputs are read by block(), so only the semicolon remains here.
    Function function() {
        Function f;
        f.location = lex_.peek().loc;
        expectIdent("func");
        f.name = identifier("a function name");
        expect("<");
        f.opset = identifier("an opset name");
        expect(">");
        f.parameters = parameterList();
        if (isPunct("[")) f.attributes = attributeBlock();
        f.body = block(0);
        expect(";");
        return f;
    }

    // Reads pairs of a type and a name, in that order; the list may be empty. It serves both
    // function parameters and the inputs of nested blocks.
    std::vector<std::pair<TypeNode, std::string>> parameterList() {
        std::vector<std::pair<TypeNode, std::string>> params;
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                TypeNode t = type(0);
                std::string name = identifier("a parameter name");
                params.emplace_back(std::move(t), std::move(name));
                if (isPunct(",")) {
                    lex_.take();
                    continue;
                }
                break;
            }
        }
        expect(")");
        return params;
    }

    // The outputs come after the closing brace, as in { ... } -> (a, b), and are names only. The
    // block's inputs are not set here: statement() adds those of a nested block, and a function
    // keeps its own as parameters.
    Block block(int depth) {
        if (depth > kMaxDepth) lex_.fail(lex_.peek().loc, "blocks nested too deeply");
        Block b;
        expect("{");
        while (!isPunct("}")) {
            if (lex_.peek().kind == Tok::end) lex_.fail(lex_.peek().loc, "unexpected end of file inside a block");
            b.statements.push_back(statement(depth));
        }
        expect("}");
        if (lex_.peek().kind != Tok::arrow) unexpected("'->'");
        lex_.take();
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                b.outputs.push_back(identifier("an output name"));
                if (isPunct(",")) {
                    lex_.take();
                    continue;
                }
                break;
            }
        }
        expect(")");
        return b;
    }

    // These words are not reserved. A variable may be called list or state, which is why binding()
    // also looks at the token that follows.
    static bool isTypeWord(std::string_view w) {
        return w == "tensor" || w == "state" || w == "list" || w == "tuple" || w == "dict" || parseDType(w).has_value();
    }

    // Reads a whole statement up to its semicolon: results, op, arguments, attributes, then nested
    // blocks. An identifier directly followed by an opening parenthesis is an op without results;
    // anything else must start with a result type.
    Statement statement(int depth) {
        Statement s;
        s.location = lex_.peek().loc;
        // Results: "type name (, type name)* =", or none (an op call directly).
        if (!(lex_.peek2().kind == Tok::punct && lex_.peek2().text == "(")) parseResults(s);
        s.op = identifier("an operation name");
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                Argument a;
                a.name = identifier("an argument name");
                expect("=");
                if (isPunct("(")) {
                    lex_.take();
                    // Records that parentheses were written, since x = (a) and x = a otherwise
                    // yield the same single binding. With x = () the bindings stay empty.
                    a.grouped = true;
                    if (!isPunct(")")) {
                        while (true) {
                            a.bindings.push_back(binding());
                            if (isPunct(",")) {
                                lex_.take();
                                continue;
                            }
                            break;
                        }
                    }
                    expect(")");
                } else {
                    a.bindings.push_back(binding());
                }
                s.arguments.push_back(std::move(a));
                if (isPunct(",")) {
                    lex_.take();
                    continue;
                }
                break;
            }
        }
        expect(")");
        if (isPunct("[")) s.attributes = attributeBlock();
        // An op can carry several blocks in a row. One with inputs starts with a parameter list,
        // one without starts at its brace, and any other token ends the loop.
        while (isPunct("{") || isPunct("(")) {
            Block b;
            std::vector<std::pair<TypeNode, std::string>> inputs;
            if (isPunct("(")) inputs = parameterList();
            b = block(depth + 1);
            // Set after the call because block() returns a new Block with no inputs, which would
            // overwrite them.
            b.inputs = std::move(inputs);
            s.blocks.push_back(std::move(b));
        }
        expect(";");
        return s;
    }

    // At least one result is needed here, as statement() has already sorted out calls without any.
    // The equals sign closes the list.
    void parseResults(Statement& s) {
        while (true) {
            TypeNode t = type(0);
            std::string name = identifier("a result name");
            s.results.emplace_back(std::move(t), std::move(name));
            if (isPunct(",")) {
                lex_.take();
                continue;
            }
            break;
        }
        expect("=");
    }

    Binding binding() {
        Binding b;
        b.location = lex_.peek().loc;
        const Token& t = lex_.peek();
        if (t.kind != Tok::ident) unexpected("a variable name or a literal");
        const Token& n = lex_.peek2();
        // A type word starts a literal only when an angle bracket or a parenthesis follows, as in
        // tensor<...>(...). In x = list the word is followed by a comma or a closing parenthesis
        // and is taken as a variable's name.
        if (isTypeWord(t.text) && n.kind == Tok::punct && (n.text == "<" || n.text == "(")) {
            b.literal = std::make_shared<Literal>(literal());
        } else {
            b.name = std::string(lex_.take().text);
        }
        return b;
    }

    // Reads one type and calls itself for the types inside state, list, tuple and dict, one level
    // deeper each time. A bare data type is a scalar: its dims stay empty, so elementCount gives
    // 1.
    TypeNode type(int depth) {
        if (depth > kMaxDepth) lex_.fail(lex_.peek().loc, "types nested too deeply");
        const Token t = lex_.take();
        if (t.kind != Tok::ident) lex_.fail(t.loc, "expected a type, found '" + std::string(t.text) + "'");
        TypeNode node;
        if (t.text == "tensor") {
            expect("<");
            const Token d = lex_.take();
            // The lookup is made for identifiers only, so a number or a bracket in this place
            // gives the same error as an unknown type name.
            auto dt = d.kind == Tok::ident ? parseDType(d.text) : std::nullopt;
            if (!dt) lex_.fail(d.loc, "unknown data type '" + std::string(d.text) + "'");
            node.dtype = *dt;
            expect(",");
            expect("[");
            if (!isPunct("]")) {
                while (true) {
                    const Token dim = lex_.take();
                    // Written negative dimensions are refused, so a -1 in dims comes from a
                    // question mark alone and can stand for unknown.
                    if (dim.kind == Tok::integer && dim.integer >= 0) {
                        node.dims.push_back(dim.integer);
                    } else if (dim.kind == Tok::punct && dim.text == "?") {
                        node.dims.push_back(-1);
                    } else {
                        lex_.fail(dim.loc, "expected a dimension, found '" + std::string(dim.text) + "'");
                    }
                    if (isPunct(",")) {
                        lex_.take();
                        continue;
                    }
                    break;
                }
            }
            expect("]");
            expect(">");
        } else if (t.text == "state") {
            node.kind = TypeNode::Kind::state;
            expect("<");
            node.args.push_back(type(depth + 1));
            expect(">");
        } else if (t.text == "list") {
            node.kind = TypeNode::Kind::list;
            expect("<");
            node.args.push_back(type(depth + 1));
            expect(",");
            const Token len = lex_.take();
            // For a question mark the length keeps the node's default value.
            if (len.kind == Tok::integer) node.listLength = len.integer;
            else if (!(len.kind == Tok::punct && len.text == "?")) lex_.fail(len.loc, "expected a list length");
            expect(">");
        } else if (t.text == "tuple") {
            node.kind = TypeNode::Kind::tuple;
            expect("<");
            if (!isPunct(">")) {
                while (true) {
                    node.args.push_back(type(depth + 1));
                    if (isPunct(",")) {
                        lex_.take();
                        continue;
                    }
                    break;
                }
            }
            expect(">");
        } else if (t.text == "dict") {
            node.kind = TypeNode::Kind::dict;
            expect("<");
            node.args.push_back(type(depth + 1));
            expect(",");
            node.args.push_back(type(depth + 1));
            expect(">");
        } else if (auto dt = parseDType(t.text)) {
            node.dtype = *dt;  // new-style scalar
        } else {
            lex_.fail(t.loc, "unknown type '" + std::string(t.text) + "'");
        }
        return node;
    }

    // Reads a type and then its value in parentheses. Whether the two agree, in element count for
    // instance, is not checked here.
    Literal literal() {
        Literal l;
        l.location = lex_.peek().loc;
        l.type = type(0);
        expect("(");
        if (l.type.kind == TypeNode::Kind::tuple) {
            l.value = value(0);  // the tuple value in its own parentheses
        } else if (isIdent("BLOBFILE")) {
            l.value = blobfile();
        } else {
            l.value = value(0);
        }
        expect(")");
        return l;
    }

    // Reads a reference to data stored outside the text: the path and the offset, themselves typed
    // literals. Only the reference is recorded; no file is opened here.
    ValueNode blobfile() {
        ValueNode v;
        v.location = lex_.peek().loc;
        v.kind = ValueNode::Kind::blob;
        expectIdent("BLOBFILE");
        expect("(");
        bool havePath = false, haveOffset = false;
        // The two arguments may come in either order. Giving one of them twice passes the loop but
        // leaves the other flag unset, which the check after it reports.
        for (int i = 0; i < 2; ++i) {
            std::string key = identifier("'path' or 'offset'");
            expect("=");
            Literal l = literal();
            if (key == "path" && l.value.kind == ValueNode::Kind::string) {
                v.string = l.value.string;
                havePath = true;
            } else if (key == "offset" && l.value.kind == ValueNode::Kind::integer && l.value.integer >= 0) {
                v.blobOffset = static_cast<uint64_t>(l.value.integer);
                haveOffset = true;
            } else {
                lex_.fail(l.location, "malformed BLOBFILE argument '" + key + "'");
            }
            if (i == 0) expect(",");
        }
        if (!havePath || !haveOffset) lex_.fail(v.location, "BLOBFILE needs a path and an offset");
        expect(")");
        return v;
    }

    // Reads one value, going one level deeper for the elements of a bracketed one. Numbers and
    // booleans fill several fields of the node, so a reader may take the number without looking at
    // the kind first.
    ValueNode value(int depth) {
        if (depth > kMaxDepth) lex_.fail(lex_.peek().loc, "values nested too deeply");
        ValueNode v;
        v.location = lex_.peek().loc;
        const Token& t = lex_.peek();
        if (t.kind == Tok::integer) {
            v.kind = ValueNode::Kind::integer;
            v.integer = t.integer;
            // The double holds integers exactly up to 2^53; beyond that the integer field is the
            // precise one.
            v.floating = static_cast<double>(t.integer);
            lex_.take();
        } else if (t.kind == Tok::floating) {
            v.kind = ValueNode::Kind::floating;
            v.floating = t.floating;
            lex_.take();
        } else if (t.kind == Tok::string) {
            v.kind = ValueNode::Kind::string;
            v.string = lex_.take().str;
        } else if (t.kind == Tok::ident && (t.text == "true" || t.text == "false")) {
            v.kind = ValueNode::Kind::boolean;
            v.boolean = t.text == "true";
            v.integer = v.boolean;
            v.floating = v.boolean;
            lex_.take();
        } else if (isPunct("[") || isPunct("(") || isPunct("{")) {
            // Copied before the take below, because t refers to the lexer's current token and
            // changes with it.
            const std::string open(t.text);
            const char* close = open == "[" ? "]" : open == "(" ? ")" : "}";
            // The opening bracket decides both the closing one and the kind. The elements are
            // plain values in all three, so a dict written as {("a", 1)} gets one child, a tuple
            // of two.
            v.kind = open == "[" ? ValueNode::Kind::array : open == "(" ? ValueNode::Kind::tuple : ValueNode::Kind::dict;
            lex_.take();
            if (!isPunct(close)) {
                while (true) {
                    v.children.push_back(value(depth + 1));
                    if (isPunct(",")) {
                        lex_.take();
                        continue;
                    }
                    break;
                }
            }
            expect(close);
        } else {
            unexpected("a value");
        }
        return v;
    }

    Lexer lex_;
};

}  // namespace

// Parses the whole text or throws MLModelError with the position of the first mistake. The tree
// owns copies of its names and strings, so the text may be released once this returns.
Program parseProgram(std::string_view text) {
    Parser parser(text);
    return parser.program();
}

}  // namespace coreml::mil
