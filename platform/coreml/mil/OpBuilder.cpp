// OpBuilder: what an op family reads of a statement while the compiler builds its kernel.
#include <cmath>

#include "platform/coreml/mil/FunctionCompiler.hpp"

namespace coreml::mil {

// Prefix of the error messages raised here. For a statement that has no name attribute and yields
// x from a conv it reads op 'x' (conv) at, followed by the source position.
std::string OpBuilder::where() const {
    return "op '" + statement_.displayName() + "' (" + statement_.op + ") at " + statement_.location.text();
}

// Throws, so code after a failed check never runs. The callers rely on that: input dereferences
// its optional right after the test.
void OpBuilder::fail(const std::string& message) const {
    throw MLModelError::invalidModel(where() + ": " + message);
}

// For a statement that is well formed but asks for a variant the op family does not implement. It
// raises an unsupported operation error, where fail reports an invalid model.
void OpBuilder::unsupported(const std::string& what) const {
    throw MLModelError::unsupportedOperation(statement_.op + " with " + what, where());
}

// A parameter may be written as an argument or as an attribute. The attribute called name is left
// out because it is the statement's label, the one displayName reads; an argument called name
// still counts.
bool OpBuilder::has(const std::string& name) const {
    return statement_.argument(name) != nullptr || (name != "name" && statement_.attribute(name) != nullptr);
}

namespace {

const Value& tensorValue(const Value& v, const OpBuilder& b, const std::string& name) {
    if (v.isList) b.fail("parameter '" + name + "' must be a tensor, not a list");
    return v;
}

}  // namespace

// Arguments are searched first, so an argument hides an attribute of the same name. Nothing is
// returned only when the parameter is absent from both; one that is present but malformed throws
// instead.
std::optional<Value> OpBuilder::optionalInput(const std::string& name) const {
    if (const Argument* a = statement_.argument(name)) {
        if (a->bindings.size() != 1) fail("parameter '" + name + "' takes one value");
        Value v = compiler_.bindingValue(a->bindings[0], statement_);
        compiler_.noteRead(v.slot);
        return tensorValue(v, *this, name);
    }
    if (name != "name") {
        if (const Literal* l = statement_.attribute(name)) {
            // The literal of an attribute is turned into a Value too, so callers need not know
            // which of the two spellings the program used.
            Value v = compiler_.literalValue(*l, where() + " parameter '" + name + "'");
            compiler_.noteRead(v.slot);
            return v;
        }
    }
    return std::nullopt;
}

Value OpBuilder::input(const std::string& name) const {
    auto v = optionalInput(name);
    if (!v) fail("missing parameter '" + name + "'");
    return *v;
}

// Bindings come back in source order: values = (a, b) gives a then b, and values = () gives an
// empty vector without an error. The fallback to optionalInput runs only when no argument has this
// name, so there it can find nothing but an attribute.
std::vector<Value> OpBuilder::inputList(const std::string& name, bool allowLists) const {
    std::vector<Value> values;
    if (const Argument* a = statement_.argument(name)) {
        for (const auto& b : a->bindings) {
            Value v = compiler_.bindingValue(b, statement_);
            compiler_.noteRead(v.slot);
            // Called for its check alone; the returned reference is dropped.
            if (!allowLists) tensorValue(v, *this, name);
            values.push_back(std::move(v));
        }
        return values;
    }
    if (auto v = optionalInput(name)) values.push_back(*v);
    else fail("missing parameter '" + name + "'");
    return values;
}

// Looks at arguments only, so a list written as an attribute is reported as missing.
Value OpBuilder::listInput(const std::string& name) const {
    const Argument* a = statement_.argument(name);
    if (!a) fail("missing parameter '" + name + "'");
    if (a->bindings.size() != 1) fail("parameter '" + name + "' takes one value");
    Value v = compiler_.bindingValue(a->bindings[0], statement_);
    compiler_.noteRead(v.slot);
    if (!v.isList) fail("parameter '" + name + "' must be a list");
    return v;
}

// The index is checked against blockCount before the compiler sees it, so an op that lacks a block
// it needs fails with its own name and position.
std::shared_ptr<const CompiledBlock> OpBuilder::block(int index) const {
    if (index < 0 || index >= blockCount()) fail("missing block " + std::to_string(index));
    return compiler_.compileBlock(statement_, index);
}

bool OpBuilder::isConstant(const Value& value) const { return compiler_.isConstant(value.slot); }

// Gives access to a value known while the kernel is being built and throws for one that is not.
// The name serves the message alone.
const Tensor& OpBuilder::constant(const Value& value, const std::string& name) const {
    if (!compiler_.isConstant(value.slot)) fail("parameter '" + name + "' must be a constant");
    return compiler_.constant(value.slot);
}

namespace {
// The finite test is needed because floor of infinity equals infinity, which would otherwise pass
// as a whole number.
bool isIntegral(double v) { return std::isfinite(v) && std::floor(v) == v; }
}  // namespace

// Accepts a numeric tensor of one element whatever its type: 3.0 is read as 3, while 2.5 is
// refused.
int64_t OpBuilder::intParam(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str || t.count() != 1) fail("parameter '" + name + "' must be one integer");
    const double v = t.at(0);
    if (!isIntegral(v)) fail("parameter '" + name + "' must be an integer");
    return static_cast<int64_t>(v);
}

// The fallback stands in for an absent parameter only. One that is present but not constant, or
// not a whole number, still throws; the other overloads with a fallback behave alike.
int64_t OpBuilder::intParam(const std::string& name, int64_t fallback) const {
    return has(name) ? intParam(name) : fallback;
}

// Reads the elements in flat order and ignores the tensor's shape. An empty tensor gives an empty
// vector.
std::vector<int64_t> OpBuilder::intsParam(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str) fail("parameter '" + name + "' must be integers");
    std::vector<int64_t> values(static_cast<std::size_t>(t.count()));
    for (int64_t i = 0; i < t.count(); ++i) {
        const double v = t.at(i);
        if (!isIntegral(v)) fail("parameter '" + name + "' must be integers");
        values[static_cast<std::size_t>(i)] = static_cast<int64_t>(v);
    }
    return values;
}

std::vector<int64_t> OpBuilder::intsParam(const std::string& name, std::vector<int64_t> fallback) const {
    return has(name) ? intsParam(name) : std::move(fallback);
}

float OpBuilder::floatParam(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str || t.count() != 1) fail("parameter '" + name + "' must be one number");
    return static_cast<float>(t.at(0));
}

float OpBuilder::floatParam(const std::string& name, float fallback) const {
    return has(name) ? floatParam(name) : fallback;
}

// Any nonzero number counts as true, since the element type is not checked beyond ruling out
// strings.
bool OpBuilder::boolParam(const std::string& name, bool fallback) const {
    if (!has(name)) return fallback;
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str || t.count() != 1) fail("parameter '" + name + "' must be one bool");
    return t.at(0) != 0;
}

std::string OpBuilder::stringParam(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() != Storage::str || !t.strings || t.strings->size() != 1)
        fail("parameter '" + name + "' must be one string");
    return (*t.strings)[0];
}

std::string OpBuilder::stringParam(const std::string& name, const std::string& fallback) const {
    return has(name) ? stringParam(name) : fallback;
}

// Has three outcomes: an absent parameter gives a default IntsArg, a constant one gives its
// numbers now, and the rest give the slot that holds them. Only the last needs the type check, as
// intsParam tests the constant's elements themselves; a constant 2.0 therefore passes while a
// float slot is refused.
IntsArg OpBuilder::intsArg(const std::string& name) const {
    auto v = optionalInput(name);
    if (!v) return IntsArg();
    if (isConstant(*v)) return IntsArg(intsParam(name));
    if (!isInteger(v->dtype)) fail("parameter '" + name + "' must be integers");
    return IntsArg(v->slot);
}

// Values that are not constants are ignored, so a kernel may call this for an input without
// testing it first.
void OpBuilder::consumed(const Value& value) const {
    if (compiler_.isConstant(value.slot)) compiler_.noteConsumed(value.slot);
}

void OpBuilder::defineQuantized(const Value& output, std::shared_ptr<const QuantizedConstant> value) const {
    compiler_.defineQuantized(output.slot, std::move(value));
}

std::shared_ptr<const QuantizedConstant> OpBuilder::quantized(const Value& value) const {
    return compiler_.quantized(value.slot);
}

bool OpBuilder::quantizedActivations() const { return compiler_.quantizedActivations(); }

const MappedConstant* OpBuilder::mapped(const Value& value) const { return compiler_.mapped(value.slot); }

ThreadPool* OpBuilder::pool() const { return compiler_.pool(); }

const Tensor& OpBuilder::constTensor(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str) fail("parameter '" + name + "' must be numeric");
    return t;
}

Value OpBuilder::output(int index) const {
    if (index < 0 || index >= outputCount()) fail("missing output " + std::to_string(index));
    return compiler_.valueOf(compiler_.resultSlot(statement_, index));
}

// A negative maximum means exactly the minimum: (2, -1) demands two outputs. With (1, 3) and four
// declared outputs the message ends in expected 1 to 3.
void OpBuilder::expectOutputs(int minimum, int maximum) const {
    if (maximum < 0) maximum = minimum;
    if (outputCount() < minimum || outputCount() > maximum)
        fail("declares " + std::to_string(outputCount()) + " outputs, expected " + std::to_string(minimum) +
             (maximum != minimum ? " to " + std::to_string(maximum) : ""));
}

// The compiler answers with a negative index for a slot that is not a state, which becomes an
// error here, so callers get an index of zero or more.
int OpBuilder::stateIndex(const Value& value) const {
    const int i = compiler_.stateIndex(value.slot);
    if (i < 0) fail("expects a state input");
    return i;
}

ElementReuse OpBuilder::reuseOfInput(const Value& input) const { return compiler_.reuseOfInput(statement_, input); }

}  // namespace coreml::mil
