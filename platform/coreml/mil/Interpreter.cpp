/*
 * Turns a parsed function into a list of kernel steps over numbered value slots, and runs that
 * list. While compiling, the registry picks a factory for an op's name and opset, the factory asks
 * the builder for its parameters, and the builder resolves them to slots through the compiler and
 * records which slots were read. Those recorded reads decide what is folded into a constant at
 * load, what data may be dropped, and after which step a value is released. At run time a frame
 * holds one tensor per slot and passes freed buffers from one result to the next. The order of use
 * is compile, make a frame, set its inputs, run, read the outputs, then reset before the next
 * call.
 */
#include "platform/coreml/mil/Interpreter.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "platform/coreml/mil/OpRegistry.hpp"
#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace coreml::mil {

// ---------------------------------------------------------------- Frame

Tensor& Frame::output(int slot, DType dtype, const Shape& shape) {
    // Gives a kernel the tensor to write its result into. The slot's old buffer goes back to the
    // pool before a new one is taken, so a slot rewritten at the same size gets its own buffer
    // back. A pooled buffer still holds its old contents, so the kernel has to write all the
    // elements.
    Tensor& t = values[static_cast<std::size_t>(slot)];
    if (t.buffer) recycle(std::move(t.buffer));
    t.dtype = dtype;
    t.shape = shape;
    t.strings = nullptr;
    const int64_t count = shape.count();
    // Caught before the cast below, where a negative count would become an enormous unsigned size.
    if (count < 0) throw MLModelError::predictionFailed("negative dimension in shape " + shape.text());
    t.buffer = acquire(static_cast<std::size_t>(count) * storageBytes(storageOf(dtype)));
    t.data = t.buffer.data();
    return t;
}

std::size_t Frame::sizeClass(std::size_t bytes) {
    // Multiples of 64 bytes up to 4 KiB, then four classes per power of two
    // (at most a quarter spare). Every class is a capacity `Buffer` keeps as
    // it is (a multiple of 64, and of the page size for mapped blocks).
    if (bytes <= 4096) return (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    // For 10000 bytes: power stops at 8192, the step is 2048, and the result is 5 steps, 10240
    // bytes. For 5000 bytes: power stays 4096, the step is 1024, and the result is 5120. Comparing
    // with bytes / 2 rather than doubling power first keeps the loop from overflowing.
    std::size_t power = 4096;
    while (power <= bytes / 2) power *= 2;
    const std::size_t step = power / 4;
    return (bytes + step - 1) / step * step;
}

// pool_ is sorted by capacity, which makes the binary search valid. Only a buffer of exactly the
// wanted class is taken, so a small result does not hold on to a large buffer.
Buffer Frame::acquire(std::size_t bytes) {
    const std::size_t capacity = sizeClass(bytes);
    auto it = std::lower_bound(pool_.begin(), pool_.end(), capacity,
                               [](const Pooled& p, std::size_t n) { return p.buffer.capacity() < n; });
    if (it != pool_.end() && it->buffer.capacity() == capacity) {
        Buffer b = std::move(it->buffer);
        pool_.erase(it);
        return b;
    }
    // Made with the class size rather than the requested size, so that once recycled it matches
    // later requests of the same class.
    return Buffer(capacity);
}

void Frame::recycle(Buffer&& buffer) {
    if (!buffer) return;
    // Inserting at the lower bound keeps the pool sorted and puts the buffer ahead of others of
    // equal capacity. acquire() therefore reuses the latest one first, and surplus older ones are
    // left to age out.
    auto it = std::lower_bound(pool_.begin(), pool_.end(), buffer.capacity(),
                               [](const Pooled& p, std::size_t n) { return p.buffer.capacity() < n; });
    pool_.insert(it, Pooled{std::move(buffer), calls_});
}

void Frame::endCall() {
    // Kept for a few calls: shapes that alternate keep their buffers.
    constexpr uint64_t kIdleCalls = 8;
    // A buffer recycled during call 3 is dropped at the end of call 11, if nothing took it
    // meanwhile. The subtraction cannot wrap, because lastCall is a copy of an earlier or equal
    // calls_. Erasing keeps the order of the rest, so the pool stays sorted.
    std::erase_if(pool_, [&](const Pooled& p) { return calls_ - p.lastCall >= kIdleCalls; });
    ++calls_;
}

void Frame::release(int slot) {
    // A tensor without a buffer of its own has nothing to recycle and is just cleared. Resetting
    // it makes the slot undefined, so a step that fails to produce its output is noticed by
    // finishOutputs().
    Tensor& t = values[static_cast<std::size_t>(slot)];
    if (t.buffer) recycle(std::move(t.buffer));
    t = Tensor();
}

// The span points either at the constant held in this object or at `scratch`, so it is valid only
// while both live and until `scratch` is next resized. Run-time values are read anew on each call,
// since their count may differ.
std::span<const int64_t> IntsArg::get(const Frame& frame, std::vector<int64_t>& scratch) const {
    if (isConstant_) return constant_;
    const Tensor& t = frame.in(slot_);
    const int64_t n = t.count();
    scratch.resize(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) scratch[static_cast<std::size_t>(i)] = static_cast<int64_t>(t.at(i));
    return scratch;
}

// Counts a negative axis from the end: axis -1 of rank 4 gives 3, while 4 and -5 are refused. A
// scalar (rank 0) accepts axis 0 as if it had one dimension.
int normalizeAxis(int64_t axis, int rank, const char* op) {
    const int64_t a = axis < 0 ? axis + rank : axis;
    if (a < 0 || a >= std::max(rank, 1))
        throw MLModelError::predictionFailed(std::string(op) + ": axis " + std::to_string(axis) +
                                             " out of range for rank " + std::to_string(rank));
    return static_cast<int>(a);
}

// ---------------------------------------------------------------- OpRegistry

OpRegistry& OpRegistry::shared() {
    // Built on first use, which the language makes thread-safe, and never destroyed, so the
    // reference stays usable even while other static objects are torn down at exit.
    static OpRegistry* registry = [] {
        auto* r = new OpRegistry();
        registerElementwiseOps(*r);
        registerActivationOps(*r);
        registerLinearOps(*r);
        registerTensorOps(*r);
        registerReductionOps(*r);
        registerNormalizationOps(*r);
        registerConvolutionOps(*r);
        registerRecurrentOps(*r);
        registerConstexprOps(*r);
        registerStateOps(*r);
        registerAttentionOps(*r);
        registerControlFlowOps(*r);
        registerQuantizationOps(*r);
        registerImageResizingOps(*r);
        registerBlockRearrangementOps(*r);
        registerRandomOps(*r);
        registerDetectionOps(*r);
        registerClassifyOps(*r);
        return r;
    }();
    return *registry;
}

void OpRegistry::add(const std::string& op, KernelFactory factory, int minimumOpset) {
    std::lock_guard lock(mutex_);
    auto& defs = ops_[op];
    // A second definition for the same op and minimum opset replaces the first. The list is then
    // kept newest first, which find() relies on.
    std::erase_if(defs, [&](const Definition& d) { return d.minimumOpset == minimumOpset; });
    defs.push_back({minimumOpset, std::move(factory)});
    std::sort(defs.begin(), defs.end(), [](const Definition& a, const Definition& b) {
        return a.minimumOpset > b.minimumOpset;
    });
}

// With definitions for opsets 17 and 15, opset 18 gets 17 and opset 16 gets 15. Opset 0 matches at
// once and gets the newest. The pointer leads into the op's own list, so it holds only until the
// next add() for that op.
const KernelFactory* OpRegistry::find(const std::string& op, int opset) const {
    std::lock_guard lock(mutex_);
    auto it = ops_.find(op);
    if (it == ops_.end()) return nullptr;
    for (const auto& d : it->second)
        if (d.minimumOpset <= opset || opset == 0) return &d.factory;
    // An opset older than all the definitions gets the oldest one: 14 would get 15 in the example
    // above.
    return it->second.empty() ? nullptr : &it->second.back().factory;
}

// ---------------------------------------------------------------- OpBuilder

std::string OpBuilder::where() const {
    // Also becomes the name of the compiled step, which runSteps() looks for in an error message
    // before it adds the name.
    return "op '" + statement_.displayName() + "' (" + statement_.op + ") at " + statement_.location.text();
}

// Always throws, so callers go on after a failed check without returning, as input() does when it
// dereferences its optional.
void OpBuilder::fail(const std::string& message) const {
    throw MLModelError::invalidModel(where() + ": " + message);
}

void OpBuilder::unsupported(const std::string& what) const {
    throw MLModelError::unsupportedOperation(statement_.op + " with " + what, where());
}

// Follows the same lookup as optionalInput(), so a parameter reported here is one that input() can
// find. An attribute called "name" does not count as a parameter, but an argument of that name
// does.
bool OpBuilder::has(const std::string& name) const {
    return statement_.argument(name) != nullptr || (name != "name" && statement_.attribute(name) != nullptr);
}

namespace {

const Value& tensorValue(const Value& v, const OpBuilder& b, const std::string& name) {
    if (v.isList) b.fail("parameter '" + name + "' must be a tensor, not a list");
    return v;
}

}  // namespace

// Looks among the arguments first and then the attributes, whose literals become constant slots.
// Returns nothing only when the parameter is absent; one of the wrong form throws.
std::optional<Value> OpBuilder::optionalInput(const std::string& name) const {
    if (const Argument* a = statement_.argument(name)) {
        if (a->bindings.size() != 1) fail("parameter '" + name + "' takes one value");
        Value v = compiler_.bindingValue(a->bindings[0], statement_);
        // The compiler learns what an op depends on only through these notes. A value used by a
        // kernel but not noted could be released, or its data dropped, before the kernel runs.
        compiler_.noteRead(v.slot);
        return tensorValue(v, *this, name);
    }
    if (name != "name") {
        if (const Literal* l = statement_.attribute(name)) {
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

// An argument keeps its values in written order, and one with no bindings gives an empty list.
// Only an attribute can reach the fallback below, and it gives a list of one.
std::vector<Value> OpBuilder::inputList(const std::string& name, bool allowLists) const {
    std::vector<Value> values;
    if (const Argument* a = statement_.argument(name)) {
        for (const auto& b : a->bindings) {
            Value v = compiler_.bindingValue(b, statement_);
            compiler_.noteRead(v.slot);
            if (!allowLists) tensorValue(v, *this, name);
            values.push_back(std::move(v));
        }
        return values;
    }
    if (auto v = optionalInput(name)) values.push_back(*v);
    else fail("missing parameter '" + name + "'");
    return values;
}

// Looks at arguments only, because an attribute literal cannot be a list here: literalTensor()
// accepts tensor types alone.
Value OpBuilder::listInput(const std::string& name) const {
    const Argument* a = statement_.argument(name);
    if (!a) fail("missing parameter '" + name + "'");
    if (a->bindings.size() != 1) fail("parameter '" + name + "' takes one value");
    Value v = compiler_.bindingValue(a->bindings[0], statement_);
    compiler_.noteRead(v.slot);
    if (!v.isList) fail("parameter '" + name + "' must be a list");
    return v;
}

// Compiles the block anew on each call and raises the count that compileStatement() compares with
// the statement's blocks. A factory therefore has to ask for as many blocks as the statement has.
std::shared_ptr<const CompiledBlock> OpBuilder::block(int index) const {
    if (index < 0 || index >= blockCount()) fail("missing block " + std::to_string(index));
    return compiler_.compileBlock(statement_, index);
}

bool OpBuilder::isConstant(const Value& value) const { return compiler_.isConstant(value.slot); }

const Tensor& OpBuilder::constant(const Value& value, const std::string& name) const {
    // The parameter helpers below go through this check, so a value known only at run time is an
    // error for them. Factories that accept both kinds use intsArg() or input().
    if (!compiler_.isConstant(value.slot)) fail("parameter '" + name + "' must be a constant");
    return compiler_.constant(value.slot);
}

namespace {
// The finite test is needed because the floor of infinity equals infinity, and the cast to an
// integer that follows would be undefined.
bool isIntegral(double v) { return std::isfinite(v) && std::floor(v) == v; }
}  // namespace

int64_t OpBuilder::intParam(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    // Any shape with a single element will do, so both a scalar and a tensor of shape [1] are
    // accepted.
    if (t.storage() == Storage::str || t.count() != 1) fail("parameter '" + name + "' must be one integer");
    const double v = t.at(0);
    // The test is on the value and not on its type: a float constant 3.0 is accepted as 3, while
    // 2.5 is refused.
    if (!isIntegral(v)) fail("parameter '" + name + "' must be an integer");
    return static_cast<int64_t>(v);
}

int64_t OpBuilder::intParam(const std::string& name, int64_t fallback) const {
    // The fallback covers an absent parameter only. One that is present but not constant, or not
    // an integer, still fails.
    return has(name) ? intParam(name) : fallback;
}

std::vector<int64_t> OpBuilder::intsParam(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str) fail("parameter '" + name + "' must be integers");
    // An empty constant gives an empty vector, which is not the same as the absent parameter that
    // selects a fallback.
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

bool OpBuilder::boolParam(const std::string& name, bool fallback) const {
    if (!has(name)) return fallback;
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str || t.count() != 1) fail("parameter '" + name + "' must be one bool");
    // Any numeric constant is accepted here, and every value other than zero means true.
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

// Three cases: an absent parameter gives a default argument, a constant is checked and copied now,
// and a run-time value keeps only its slot for get() to read on each run. The constant is looked
// up twice, which is harmless because compileStatement() removes duplicate reads.
IntsArg OpBuilder::intsArg(const std::string& name) const {
    auto v = optionalInput(name);
    if (!v) return IntsArg();
    if (isConstant(*v)) return IntsArg(intsParam(name));
    if (!isInteger(v->dtype)) fail("parameter '" + name + "' must be integers");
    return IntsArg(v->slot);
}

// Called by a factory whose kernel keeps its own copy of a constant, for example in packed form.
// The compiler may then free the slot's data, so such a kernel must not read that slot when it
// runs. Run-time values are ignored, since their lifetime follows from the reads.
void OpBuilder::consumed(const Value& value) const {
    if (compiler_.isConstant(value.slot)) compiler_.noteConsumed(value.slot);
}

// A factory that uses this has to do so for all the statement's results, or compileStatement()
// refuses the op.
void OpBuilder::defineQuantized(const Value& output, std::shared_ptr<const QuantizedConstant> value) const {
    compiler_.defineQuantized(output.slot, std::move(value));
}

std::shared_ptr<const QuantizedConstant> OpBuilder::quantized(const Value& value) const {
    return compiler_.quantized(value.slot);
}

bool OpBuilder::quantizedActivations() const { return compiler_.quantizedActivations(); }

const Tensor& OpBuilder::constTensor(const std::string& name) const {
    const Tensor& t = constant(input(name), name);
    if (t.storage() == Storage::str) fail("parameter '" + name + "' must be numeric");
    return t;
}

// Describes the declared type of a result, whose slot exists before the factory is called. The
// value is returned as a copy because the vector behind valueOf() may move when more slots are
// made.
Value OpBuilder::output(int index) const {
    if (index < 0 || index >= outputCount()) fail("missing output " + std::to_string(index));
    return compiler_.valueOf(compiler_.resultSlot(statement_, index));
}

void OpBuilder::expectOutputs(int minimum, int maximum) const {
    // A negative maximum asks for exactly `minimum` outputs.
    if (maximum < 0) maximum = minimum;
    if (outputCount() < minimum || outputCount() > maximum)
        fail("declares " + std::to_string(outputCount()) + " outputs, expected " + std::to_string(minimum) +
             (maximum != minimum ? " to " + std::to_string(maximum) : ""));
}

int OpBuilder::stateIndex(const Value& value) const {
    const int i = compiler_.stateIndex(value.slot);
    if (i < 0) fail("expects a state input");
    return i;
}

// ---------------------------------------------------------------- WeightFiles

const WeightFile& WeightFiles::file(const std::string& blobPath, const std::string& where) {
    // Files are cached under the path as the model writes it, so constants that name the same path
    // share one open file.
    auto it = files_.find(blobPath);
    if (it != files_.end()) return *it->second;
    std::string relative = blobPath;
    const std::string prefix = "@model_path/";
    // "@model_path/weights/weight.bin" becomes "weights/weight.bin", which is then taken relative
    // to the model directory.
    if (relative.compare(0, prefix.size(), prefix) == 0) relative = relative.substr(prefix.size());
    const std::filesystem::path rel(relative);
    // An absolute path has to be refused before the join below, because joining one to a directory
    // yields the absolute path alone.
    if (rel.empty() || rel.is_absolute()) throw MLModelError::invalidModel("blob path '" + blobPath + "' in " + where + " is not inside the model");
    int depth = 0;
    for (const auto& part : rel) {
        if (part == "..") --depth;
        else if (part != ".") ++depth;
        // Tested after each part, not only at the end: "../a" would finish at depth 0 although it
        // has left the directory. "a/../b" goes 1, 0, 1 and passes, while "a/../../b" goes 1, 0,
        // -1 and is refused.
        if (depth < 0) throw MLModelError::invalidModel("blob path '" + blobPath + "' in " + where + " leaves the model directory");
    }
    auto file = WeightFile::open(directory_ / rel);
    return *files_.emplace(blobPath, std::move(file)).first->second;
}

// ---------------------------------------------------------------- FunctionCompiler

int FunctionCompiler::newSlot(const TypeNode& type, bool isState) {
    // slotValues_, constants_ and isConstant_ grow together, so one number indexes all three.
    // Numbers rise in the order of creation, which compileBlock() uses to tell a block's own slots
    // from outer ones.
    const int slot = static_cast<int>(slotValues_.size());
    Value v;
    v.slot = slot;
    const bool isList = type.kind == TypeNode::Kind::list && !type.args.empty();
    // A state or a list is described by the type inside it, so dtype and dims are those of the
    // wrapped tensor or list element, and the two flags tell the cases apart.
    const TypeNode& t = (isState || isList) && !type.args.empty() ? type.args[0] : type;
    v.dtype = t.dtype;
    v.dims = t.dims;
    v.isState = isState;
    v.isList = isList;
    slotValues_.push_back(v);
    compiled_->constants_.emplace_back();
    compiled_->isConstant_.push_back(false);
    return slot;
}

const Tensor& FunctionCompiler::constant(int slot) {
    // Expanding here, and not when the constant is defined, means that a quantized constant used
    // only in its quantized form is never turned into full values.
    if (unexpanded_.count(slot)) expand(slot);
    return compiled_->constants_[static_cast<std::size_t>(slot)];
}

void FunctionCompiler::defineQuantized(int slot, std::shared_ptr<const QuantizedConstant> value) {
    quantized_[slot] = std::move(value);
    definedQuantized_.push_back(slot);
}

std::shared_ptr<const QuantizedConstant> FunctionCompiler::quantized(int slot) const {
    auto it = quantized_.find(slot);
    return it == quantized_.end() ? nullptr : it->second;
}

void FunctionCompiler::expand(int slot) {
    // Does nothing for a slot that is not waiting, so callers may pass any slot. A waiting slot
    // has an entry in quantized_, because compileStatement() marks only results it has found
    // there.
    if (!unexpanded_.erase(slot)) return;
    compiled_->constants_[static_cast<std::size_t>(slot)] = quantized_.at(slot)->expand();
}

int FunctionCompiler::stateIndex(int slot) const {
    auto it = stateIndices_.find(slot);
    return it == stateIndices_.end() ? -1 : it->second;
}

int FunctionCompiler::resultSlot(const Statement& statement, int index) const {
    // Keyed by the statement's address, so the parsed function must stay where it is during
    // compilation. compileStatement() fills the entry before it calls the factory.
    return resultSlots_.at(&statement).at(static_cast<std::size_t>(index));
}

namespace {

// Collects the leaves depth first, so [[1, 2], [3, 4]] gives 1, 2, 3, 4, the row-major order of
// the tensor. The pointers lead into the literal itself. The limit on depth bounds the recursion
// for a hostile or broken model.
void flatten(const ValueNode& v, std::vector<const ValueNode*>& out, int depth) {
    if (depth > 64) throw MLModelError::invalidModel("literal nested too deeply at " + v.location.text());
    if (v.kind == ValueNode::Kind::array || v.kind == ValueNode::Kind::tuple) {
        for (const auto& c : v.children) flatten(c, out, depth + 1);
    } else {
        out.push_back(&v);
    }
}

}  // namespace

Tensor FunctionCompiler::literalTensor(const Literal& literal, const std::string& where) {
    const TypeNode& type = literal.type;
    if (!type.isTensor())
        throw MLModelError::unsupportedOperation("literal of type " + type.text(), where + " at " + literal.location.text());
    const int64_t count = type.elementCount();
    // A constant needs a known size, as its buffer is allocated from this count.
    if (count < 0) throw MLModelError::invalidModel("constant with unknown dimension in " + where + " at " + literal.location.text());
    Tensor t;
    t.dtype = type.dtype;
    t.shape = Shape::of(type.dims);
    const Storage storage = storageOf(type.dtype);
    if (literal.value.kind == ValueNode::Kind::blob) {
        if (storage == Storage::str || type.dtype == DType::boolean || type.dtype == DType::fp64 ||
            !blobCode(type.dtype))
            throw MLModelError::invalidModel("BLOBFILE constant of type " + type.text() + " in " + where);
        const WeightFile& file = weights_.file(literal.value.string, where);
        auto record = file.record(literal.value.blobOffset, type.dtype, static_cast<uint64_t>(count), where);
        // Sized by the storage type and not by the type in the file: ten fp16 elements take 20
        // bytes in the file but 40 here, because fp16 values are held as 32-bit floats.
        t.buffer = Buffer(static_cast<std::size_t>(count) * storageBytes(storage));
        t.data = t.buffer.data();
        decodeElements(type.dtype, record.data, static_cast<uint64_t>(count), t.data);
        // Comes after the decoding, which still reads from the record's data.
        file.release(record);
        return t;
    }
    std::vector<const ValueNode*> elements;
    flatten(literal.value, elements, 0);
    // The leaves have to match the declared size exactly; a single value is not repeated to fill a
    // larger tensor.
    if (static_cast<int64_t>(elements.size()) != count)
        throw MLModelError::invalidModel("literal of type " + type.text() + " has " + std::to_string(elements.size()) +
                                         " elements in " + where + " at " + literal.location.text());
    if (storage == Storage::str) {
        // The tensor carries only a pointer to its strings. They belong to the compiled function,
        // which has to outlive the tensors that refer to them.
        compiled_->strings_.emplace_back();
        auto& strings = compiled_->strings_.back();
        for (const ValueNode* e : elements) {
            if (e->kind != ValueNode::Kind::string)
                throw MLModelError::invalidModel("string literal expected in " + where + " at " + e->location.text());
            strings.push_back(e->string);
        }
        t.strings = &strings;
        return t;
    }
    t.buffer = Buffer(static_cast<std::size_t>(count) * storageBytes(storage));
    t.data = t.buffer.data();
    for (int64_t i = 0; i < count; ++i) {
        const ValueNode* e = elements[static_cast<std::size_t>(i)];
        if (e->kind != ValueNode::Kind::integer && e->kind != ValueNode::Kind::floating &&
            e->kind != ValueNode::Kind::boolean)
            throw MLModelError::invalidModel("numeric literal expected in " + where + " at " + e->location.text());
        switch (storage) {
            case Storage::f32: {
                // Integers and booleans are read through `floating` too, so the parser has to set
                // that field for all three kinds.
                float f = static_cast<float>(e->floating);
                // Held in 32 bits but limited to what half precision can represent: 0.1 becomes
                // 0.0999755859375. finishOutputs() does the same to computed results, so constants
                // and results agree.
                if (type.dtype == DType::fp16) f = platform::dsp::roundToHalf(f);
                t.f32()[i] = f;
                break;
            }
            case Storage::i32:
                // A floating literal is refused for an integer tensor even when its value is
                // whole, rather than being cut off silently.
                if (e->kind == ValueNode::Kind::floating)
                    throw MLModelError::invalidModel("integer literal expected in " + where + " at " + e->location.text());
                t.i32()[i] = static_cast<int32_t>(e->integer);
                break;
            case Storage::b8: t.b8()[i] = e->floating != 0 ? 1 : 0; break;
            case Storage::str: break;
        }
    }
    return t;
}

Value FunctionCompiler::literalValue(const Literal& literal, const std::string& where) {
    // One slot per literal, however often the builder asks for it. Without this, looking up the
    // same parameter twice would decode it twice and give two different slots.
    auto it = literalSlots_.find(&literal);
    if (it != literalSlots_.end()) return slotValues_[static_cast<std::size_t>(it->second)];
    Tensor t = literalTensor(literal, where);
    const int slot = newSlot(literal.type);
    compiled_->constants_[static_cast<std::size_t>(slot)] = std::move(t);
    compiled_->isConstant_[static_cast<std::size_t>(slot)] = true;
    literalSlots_.emplace(&literal, slot);
    // A literal written inside a statement can be read by that statement alone, so its data may be
    // freed once the op has it in another form.
    inlineSlots_.insert(slot);
    return slotValues_[static_cast<std::size_t>(slot)];
}

Value FunctionCompiler::bindingValue(const Binding& binding, const Statement& statement) {
    if (binding.literal) {
        return literalValue(*binding.literal, "op '" + statement.displayName() + "' (" + statement.op + ")");
    }
    // Names are bound only after their statement is compiled, so a variable has to be defined
    // earlier in the program and a statement cannot read its own result.
    auto it = names_.find(binding.name);
    if (it == names_.end())
        throw MLModelError::invalidModel("undefined variable '" + binding.name + "' used by op '" +
                                         statement.displayName() + "' at " + binding.location.text());
    return slotValues_[static_cast<std::size_t>(it->second)];
}

void FunctionCompiler::compileStatement(const Statement& statement) {
    // Result slots first (so the builder can describe them), bound to names after.
    std::vector<int> results;
    for (const auto& [type, name] : statement.results) {
        // Within a block, names_ still holds the outer names, so a statement there cannot redefine
        // an outer variable. Two sibling blocks may use the same name, as compileBlock() restores
        // the table in between.
        if (names_.count(name))
            throw MLModelError::invalidModel("variable '" + name + "' defined twice at " + statement.location.text());
        const bool listOfTensors = type.kind == TypeNode::Kind::list && !type.args.empty() && type.args[0].isTensor();
        if (type.kind != TypeNode::Kind::tensor && !listOfTensors)
            throw MLModelError::unsupportedOperation(statement.op + " producing " + type.text(),
                                                     statement.location.text());
        results.push_back(newSlot(type));
    }
    resultSlots_[&statement] = results;
    auto bindResults = [&] {
        for (std::size_t i = 0; i < results.size(); ++i) names_[statement.results[i].second] = results[i];
    };

    // A const makes no step: its literal is decoded straight into the slot.
    if (statement.op == "const") {
        if (results.size() != 1) throw MLModelError::invalidModel("const without one result at " + statement.location.text());
        const Literal* val = statement.attribute("val");
        if (!val) throw MLModelError::invalidModel("const without 'val' at " + statement.location.text());
        const std::string where = "const '" + statement.displayName() + "'";
        Tensor t = literalTensor(*val, where);
        const TypeNode& declared = statement.results[0].first;
        if (declared.dtype != val->type.dtype || declared.dims.size() != val->type.dims.size())
            throw MLModelError::invalidModel(where + " declares " + declared.text() + " but holds " + val->type.text());
        compiled_->constants_[static_cast<std::size_t>(results[0])] = std::move(t);
        compiled_->isConstant_[static_cast<std::size_t>(results[0])] = true;
        // Leads from the slot back to the variable name, whose count in references_ tells whether
        // a single use is all there is.
        constantNames_[results[0]] = statement.results[0].second;
        bindResults();
        return;
    }
    const int opset = function_.opsetVersion();
    const KernelFactory* factory = OpRegistry::shared().find(statement.op, opset);
    if (!factory) throw MLModelError::unsupportedOperation(statement.op, "at " + statement.location.text());
    // These three lists gather what the builder notes during the factory call below, so they must
    // not carry anything over from the statement before.
    reads_.clear();
    consumed_.clear();
    definedQuantized_.clear();
    OpBuilder builder(*this, statement, opset);
    CompiledFunction::Step step;
    // Compiling a block calls this method again for its statements, so the outer op's count is put
    // aside and restored after the factory returns.
    const std::size_t enclosingBlocks = blocksCompiled_;  // of the op whose block holds this one
    blocksCompiled_ = 0;
    step.kernel = (*factory)(builder);
    if (!step.kernel) builder.fail("could not be compiled");
    const std::size_t blocksCompiled = blocksCompiled_;
    blocksCompiled_ = enclosingBlocks;
    // A mismatch means the factory does not handle the nested blocks; going on would ignore part
    // of the program without a word.
    if (blocksCompiled != statement.blocks.size())
        throw MLModelError::unsupportedOperation(statement.op + " with nested blocks", "at " + statement.location.text());
    step.outputs = results;
    step.name = builder.where();
    for (const auto& [type, name] : statement.results) {
        step.outputTypes.push_back(type.dtype);
        step.outputDims.push_back(type.dims);
    }
    std::vector<int> reads = reads_;
    // Duplicates are removed so that an op reading one slot through two parameters counts as one
    // reader. compile() compares readers with consumers, and both are counted per step.
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());

    // Quantized constants this op reads without packing them for itself
    // need their values now.
    for (int s : reads)
        if (unexpanded_.count(s) && std::find(consumed_.begin(), consumed_.end(), s) == consumed_.end()) expand(s);
    // Here the factory has stored the results in quantized form, so its kernel is discarded and no
    // step is added. The slots become constants that have a type and shape but no elements until
    // expand() fills them.
    if (!definedQuantized_.empty()) {
        if (definedQuantized_.size() != results.size()) builder.fail("defines only some results in quantized form");
        for (int s : results) {
            Tensor& t = compiled_->constants_[static_cast<std::size_t>(s)];
            t.dtype = slotValues_[static_cast<std::size_t>(s)].dtype;
            t.shape = quantized_.at(s)->shape;
            compiled_->isConstant_[static_cast<std::size_t>(s)] = true;
            unexpanded_.insert(s);
        }
        // The op's data now lives in the quantized form: inline data and
        // constants named only here are not needed any more.
        for (int s : reads) {
            auto name = constantNames_.find(s);
            if (inlineSlots_.count(s) || (name != constantNames_.end() && references_[name->second] == 1)) {
                Tensor& t = compiled_->constants_[static_cast<std::size_t>(s)];
                t.buffer = Buffer();
                t.data = nullptr;
            }
        }
        bindResults();
        return;
    }
    // An op that reads nothing also counts as all constant, and is folded unless it asks to run on
    // every call. An op without results is kept as a step, since it can only matter through its
    // effects.
    const bool allConstant = std::all_of(reads.begin(), reads.end(), [&](int s) { return isConstant(s); });
    const bool stateful = std::any_of(reads.begin(), reads.end(), [&](int s) { return stateIndex(s) >= 0; });
    if (!results.empty() && allConstant && !stateful && statement.blocks.empty() && !builder.runsEveryCall()) {
        fold(step, reads, statement);
    } else {
        // Slots have been added since the last statement; the new entries start at zero.
        runtimeReaders_.resize(slotValues_.size());
        runtimeConsumers_.resize(slotValues_.size());
        for (int s : reads) ++runtimeReaders_[static_cast<std::size_t>(s)];
        std::sort(consumed_.begin(), consumed_.end());
        consumed_.erase(std::unique(consumed_.begin(), consumed_.end()), consumed_.end());
        // Data consumed by an op inside a block is not freed here; compile() decides about it once
        // all the readers are known.
        const bool topLevel = steps_ == &compiled_->steps_;
        for (int s : consumed_) {
            ++runtimeConsumers_[static_cast<std::size_t>(s)];
            // A constant named once, by this op at the top level, is not needed any more.
            auto name = constantNames_.find(s);
            if (topLevel && name != constantNames_.end() && references_[name->second] == 1) {
                Tensor& t = compiled_->constants_[static_cast<std::size_t>(s)];
                t.buffer = Buffer();
                t.data = nullptr;
            }
        }
        steps_->push_back(std::move(step));
        // Kept parallel to the steps: entry i holds the reads of step i. compile() indexes both
        // with the same number, so one must never be pushed without the other.
        stepReadsTarget_->push_back(std::move(reads));
    }
    bindResults();
}

namespace {

// Runs after a kernel, both at load and in a call, and holds its results to the types the program
// declares.
void finishOutputs(const std::vector<int>& outputs, const std::vector<DType>& types,
                   const std::vector<std::vector<int64_t>>& dims, Frame& frame, const std::string& name) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        Tensor& t = frame.values[static_cast<std::size_t>(outputs[i])];
        if (!t.defined()) throw MLModelError::predictionFailed(name + ": output " + std::to_string(i) + " not produced");
        if (t.list) continue;  // list ops check their element types at load
        // Compares storage and not the exact type: a kernel may label its result fp32 where fp16
        // is declared, because both are held as 32-bit floats. The declared type is put in place
        // further down.
        if (t.storage() != storageOf(types[i]))
            throw MLModelError::predictionFailed(name + ": produced " + std::string(dtypeName(t.dtype)) +
                                                 " for a declared " + std::string(dtypeName(types[i])));
        const auto& d = dims[i];
        bool ok = t.shape.rank == static_cast<int>(d.size());
        // A negative declared dimension matches any size: [?, 8] accepts [3, 8] but refuses [3,
        // 4], and also [1, 3, 8] for its rank.
        for (int k = 0; ok && k < t.shape.rank; ++k) ok = d[static_cast<std::size_t>(k)] < 0 || d[static_cast<std::size_t>(k)] == t.shape[k];
        if (!ok) {
            std::string declared = "[";
            for (std::size_t k = 0; k < d.size(); ++k) declared += (k ? ", " : "") + (d[k] < 0 ? std::string("?") : std::to_string(d[k]));
            throw MLModelError::predictionFailed(name + ": result shape " + t.shape.text() + " does not match the declared " +
                                                 declared + "]");
        }
        t.dtype = types[i];
        if (types[i] == DType::fp16) {
            float* f = t.f32();
            const int64_t n = t.count();
            // Kernels compute in 32 bits, so rounding after each step is what gives the program
            // half-precision results, including overflow to infinity.
            for (int64_t k = 0; k < n; ++k) f[k] = platform::dsp::roundToHalf(f[k]);
        }
    }
}

}  // namespace

// Runs the kernel once in a temporary frame that sees the constants as views, then moves the
// results into the function as new constants. No step remains for the op.
void FunctionCompiler::fold(CompiledFunction::Step& step, const std::vector<int>& reads, const Statement& statement) {
    Frame frame(slotValues_.size());
    for (int s : reads) frame.values[static_cast<std::size_t>(s)] = compiled_->constants_[static_cast<std::size_t>(s)].view();
    try {
        step.kernel->run(frame);
        finishOutputs(step.outputs, step.outputTypes, step.outputDims, frame, step.name);
    } catch (const MLModelError& e) {
        // The same failure that would blame a prediction at run time here depends on the model
        // alone, so it is reported as an invalid model.
        if (e.kind() == MLModelError::Kind::predictionFailed)
            throw MLModelError::invalidModel("constant " + step.name + ": " + e.message());
        throw;
    }
    (void)statement;
    for (int s : step.outputs) {
        Tensor& t = frame.values[static_cast<std::size_t>(s)];
        Tensor owned;
        owned.dtype = t.dtype;
        owned.shape = t.shape;
        if (t.buffer) {
            owned.buffer = std::move(t.buffer);
        } else {
            // The result has no buffer of its own, for example when it views an input. It is
            // copied because compile() may later drop the input's data, and the temporary frame
            // ends with this method. String tensors have no element data to copy.
            owned.buffer = Buffer(static_cast<std::size_t>(t.count()) * storageBytes(t.storage()));
            if (t.data) std::memcpy(owned.buffer.data(), t.data, static_cast<std::size_t>(t.count()) * storageBytes(t.storage()));
        }
        owned.data = owned.buffer.data();
        owned.strings = t.strings;
        owned.list = t.list;
        compiled_->constants_[static_cast<std::size_t>(s)] = std::move(owned);
        compiled_->isConstant_[static_cast<std::size_t>(s)] = true;
    }
}

std::shared_ptr<const CompiledBlock> FunctionCompiler::compileBlock(const Statement& statement, int index) {
    const Block& source = statement.blocks.at(static_cast<std::size_t>(index));
    // Compiles the block with the same tables as the function, but sends steps and reads to its
    // own lists until the outer ones are restored. It runs in the middle of an outer factory call,
    // so the reads noted so far for that op are saved as well.
    auto block = std::make_shared<CompiledBlock>();
    // Names defined in the block are visible only inside it.
    const auto outerNames = names_;
    const auto outerReads = reads_;
    auto* outerSteps = steps_;
    auto* outerReadsTarget = stepReadsTarget_;
    std::vector<std::vector<int>> blockReads;
    steps_ = &block->steps_;
    stepReadsTarget_ = &blockReads;
    // Slots from this number on belong to the block or to blocks nested in it; lower ones come
    // from outside. With 40 here, a step that reads 12 and 41 makes only 12 a read of the
    // enclosing op.
    const int firstSlot = static_cast<int>(slotValues_.size());
    for (const auto& [type, name] : source.inputs) {
        const bool listOfTensors = type.kind == TypeNode::Kind::list && !type.args.empty() && type.args[0].isTensor();
        if (!type.isTensor() && !listOfTensors)
            throw MLModelError::unsupportedOperation("block input of type " + type.text(), "at " + statement.location.text());
        const int slot = newSlot(type);
        block->inputs.push_back(slot);
        // May hide an outer variable of the same name until the outer table is restored.
        names_[name] = slot;
    }
    for (const auto& inner : source.statements) compileStatement(inner);
    for (const auto& name : source.outputs) {
        auto it = names_.find(name);
        if (it == names_.end())
            throw MLModelError::invalidModel("block " + std::to_string(index) + " of op '" + statement.displayName() +
                                             "' returns undefined '" + name + "'");
        block->outputs.push_back(it->second);
        blockOutputs_.insert(it->second);
        // A returned value is handed out as it is, with no kernel in between that could use the
        // quantized form.
        expand(it->second);
        // Returning an outer value directly involves no step, so this read has to be added by
        // hand; otherwise the value could be released before the op has run.
        if (it->second < firstSlot) blockReads.push_back({it->second});
        // True only for a run-time value made within the block. A constant or an outer value still
        // belongs to others and is not the block's to give away.
        block->ownsOutput.push_back(it->second >= firstSlot && !isConstant(it->second));
    }
    const int endSlot = static_cast<int>(slotValues_.size());
    for (int s = firstSlot; s < endSlot; ++s)
        if (!isConstant(s)) block->locals.push_back(s);
    names_ = outerNames;
    steps_ = outerSteps;
    stepReadsTarget_ = outerReadsTarget;
    // The op reads what its block reads from outside (kept alive until the
    // op ends) and owns the block's slots (released after it).
    reads_ = outerReads;
    for (const auto& stepReads : blockReads)
        for (int s : stepReads)
            if (s < firstSlot) reads_.push_back(s);
    // Counting the locals as reads makes the enclosing op their last user, so the lifetime pass in
    // compile() releases them after it. The block's own steps release nothing, so a block's values
    // stay until the op ends.
    reads_.insert(reads_.end(), block->locals.begin(), block->locals.end());
    ++blocksCompiled_;
    return block;
}

namespace {

// Counts uses by name, through nested blocks and including returned names. A constant read by one
// op and also returned counts 2, so its data is kept. Scopes are not told apart: equal names in
// two blocks add up, which can only keep data longer.
void countReferences(const Block& block, std::unordered_map<std::string, int>& references) {
    for (const auto& statement : block.statements) {
        for (const auto& argument : statement.arguments)
            for (const auto& binding : argument.bindings)
                if (!binding.literal) ++references[binding.name];
        for (const auto& inner : statement.blocks) countReferences(inner, references);
    }
    for (const auto& name : block.outputs) ++references[name];
}

}  // namespace

// For one call per object: the result is moved out at the end, while the name and slot tables
// still describe this function.
std::unique_ptr<CompiledFunction> FunctionCompiler::compile() {
    compiled_ = std::make_unique<CompiledFunction>();
    steps_ = &compiled_->steps_;
    stepReadsTarget_ = &stepReads_;
    // Has to come before the statements, because compileStatement() frees a constant's data as
    // soon as its only use is compiled.
    countReferences(function_.body, references_);
    int stateCount = 0;
    for (const auto& [type, name] : function_.parameters) {
        if (names_.count(name)) throw MLModelError::invalidModel("parameter '" + name + "' declared twice in function " + function_.name);
        const bool isState = type.kind == TypeNode::Kind::state;
        const TypeNode& tensorType = isState ? type.args.at(0) : type;
        if (tensorType.kind != TypeNode::Kind::tensor)
            throw MLModelError::unsupportedOperation("function parameter of type " + type.text(), "parameter '" + name + "'");
        const int slot = newSlot(type, isState);
        names_[name] = slot;
        if (isState) {
            // States are numbered among themselves in the order of declaration: for parameters x,
            // state a, y, state b, the indices are a = 0 and b = 1.
            stateIndices_[slot] = stateCount++;
            compiled_->states.push_back({name, slot, tensorType});
        } else {
            compiled_->inputs.push_back({name, slot, tensorType});
        }
    }
    for (const auto& statement : function_.body.statements) compileStatement(statement);
    for (const auto& name : function_.body.outputs) {
        auto it = names_.find(name);
        if (it == names_.end()) throw MLModelError::invalidModel("function " + function_.name + " returns undefined '" + name + "'");
        const Value& v = slotValues_[static_cast<std::size_t>(it->second)];
        if (v.isState) throw MLModelError::invalidModel("function " + function_.name + " returns a state");
        if (v.isList) throw MLModelError::unsupportedOperation("a list as a function output", "'" + name + "'");
        expand(it->second);
        TypeNode type;
        type.dtype = v.dtype;
        type.dims = v.dims;
        compiled_->outputs.push_back({name, it->second, type});
    }
    // Lifetimes: release a runtime value after its last reader.
    const std::size_t slots = slotValues_.size();
    // Holds the index of the last step that touches a slot. A value made by step 2 and read by
    // steps 3 and 5 ends with 5 and is released after step 5.
    std::vector<int> lastUse(slots, -1);
    auto& steps = compiled_->steps_;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int s : stepReads_[i]) lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
        // Counting a step's own results means that one nobody reads is released right after the
        // step that made it, instead of staying until the reset.
        for (int s : steps[i].outputs) lastUse[static_cast<std::size_t>(s)] = std::max(lastUse[static_cast<std::size_t>(s)], static_cast<int>(i));
    }
    // No step index reaches this value, so an output outlives the run and the caller can read it.
    for (const auto& o : compiled_->outputs) lastUse[static_cast<std::size_t>(o.slot)] = INT_MAX;
    for (std::size_t s = 0; s < slots; ++s) {
        const int last = lastUse[s];
        // Function inputs are not excepted: they are released after their last reader, so the
        // caller has to set them again for each run.
        if (compiled_->isConstant_[s] || stateIndex(static_cast<int>(s)) >= 0 || last < 0 || last == INT_MAX) continue;
        steps[static_cast<std::size_t>(last)].releaseAfter.push_back(static_cast<int>(s));
    }
    // Constants every run-time reader keeps a copy of (packed weights) are
    // dropped: only their type and shape remain. So are constants that only
    // load-time folding read (the data of constexpr ops).
    runtimeReaders_.resize(slots);
    runtimeConsumers_.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) {
        // A weight read by two steps of which only one keeps a copy gives 1 against 2 and stays.
        // Constants with no run-time reader give 0 against 0 and go.
        if (!compiled_->isConstant_[s] || runtimeConsumers_[s] != runtimeReaders_[s]) continue;
        if (lastUse[s] == INT_MAX || blockOutputs_.count(static_cast<int>(s))) continue;  // returned as they are
        Tensor& t = compiled_->constants_[s];
        t.buffer = Buffer();
        t.data = nullptr;
    }
    compiled_->slotCount_ = slots;
    return std::move(compiled_);
}

// ---------------------------------------------------------------- CompiledFunction

std::unique_ptr<Frame> CompiledFunction::makeFrame() const {
    auto frame = std::make_unique<Frame>(slotCount_);
    for (std::size_t s = 0; s < slotCount_; ++s)
        if (isConstant_[s]) frame->values[s] = constants_[s].view();
    return frame;
}

void CompiledFunction::run(Frame& frame) const { runSteps(steps_, frame); }

void runSteps(const std::vector<CompiledStep>& steps, Frame& frame) {
    for (const CompiledStep& step : steps) {
        // Checked between steps, so a cancelled run stops before the next kernel starts.
        platform::checkCancellation();
        try {
            step.kernel->run(frame);
            finishOutputs(step.outputs, step.outputTypes, step.outputDims, frame, step.name);
        } catch (const MLModelError& e) {
            // The step's name is added only if the message lacks it: finishOutputs() has already
            // put it in, while a kernel may report just the cause. Other kinds of error pass
            // through unchanged.
            if (e.kind() == MLModelError::Kind::predictionFailed && e.message().find(step.name) == std::string::npos)
                throw MLModelError::predictionFailed(step.name + ": " + e.message());
            throw;
        }
        // Skipped when the step throws; reset() then releases what is still in the frame.
        for (int s : step.releaseAfter) frame.release(s);
    }
}

// Constants keep their views, so the frame is ready for new inputs. Outputs are released too and
// have to be read or copied before this call.
void CompiledFunction::reset(Frame& frame) const {
    for (std::size_t s = 0; s < slotCount_; ++s)
        if (!isConstant_[s] && frame.values[s].defined()) frame.release(static_cast<int>(s));
    frame.states.clear();
    // Comes last, so the buffers released above are stamped with the call that used them before
    // the counter moves on.
    frame.endCall();
}

}  // namespace coreml::mil
