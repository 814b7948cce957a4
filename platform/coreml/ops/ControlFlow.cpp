// Control flow and list ops: cond, while_loop and the list ops.
//
// The list ops: make_list, list_length, list_write, list_read, list_gather,
// list_scatter.

#include <unordered_map>

#include "platform/coreml/mil/FunctionCompiler.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/foundation/Cancellation.hpp"

namespace coreml::mil {
namespace ops {
namespace {

// Builds kernels that run nested blocks and that handle lists as values. Each maker checks types,
// counts and literals at load, then returns a kernel that captures slot numbers and parsed
// settings, so runtime work goes through the frame's slots alone. Block kernels run a compiled
// block in the same frame and then move its results into the op's output slots, copying where a
// value is borrowed or needed twice. List kernels treat a list as immutable once it sits in a
// slot: a write builds a new list that shares the old elements. Reads copy elements out again, so
// no result points into a list.
std::size_t bytesOf(const Tensor& t) { return sz(t.count()) * storageBytes(t.storage()); }

/// A deep copy of `from` into a buffer of the frame's pool (lists are shared).
Tensor copyOf(Frame& frame, const Tensor& from) {
    // Lists and strings return early without a pool buffer: the copy shares the list pointer, or
    // keeps the source's data pointer. Sharing a list is sound because the list kernels never
    // change one that is already in a slot.
    Tensor t;
    t.dtype = from.dtype;
    t.shape = from.shape;
    t.strings = from.strings;
    t.list = from.list;
    if (from.list || from.storage() == Storage::str) {
        t.data = from.data;
        return t;
    }
    t.buffer = frame.acquire(bytesOf(from));
    t.data = t.buffer.data();
    if (from.count() > 0) std::memcpy(t.data, from.data, bytesOf(from));
    return t;
}

// Tells whether a tensor may be moved to another slot instead of copied. A view of another slot's
// memory has no buffer starting at its data pointer, so it answers false; a list always answers
// true, since its shared pointer keeps the contents alive.
bool ownsData(const Tensor& t) { return t.list || (t.buffer && t.buffer.data() == t.data); }

/// Puts `value` into `slot`, returning what was there to the pool.
void place(Frame& frame, int slot, Tensor&& value) {
    // The old buffer goes back to the pool before the new value arrives, so `value` must not be a
    // view into the buffer this same slot holds.
    frame.release(slot);
    frame.values[sz(slot)] = std::move(value);
}

/// Checks at load that a block's outputs match the values an op gives them to.
void checkBlockOutputs(const OpBuilder& b, const CompiledBlock& block, const std::vector<Value>& expected,
                       const std::string& what) {
    // Compares the number of outputs and nothing else; types and shapes are not looked at here.
    if (block.outputs.size() != expected.size())
        b.fail(what + " returns " + std::to_string(block.outputs.size()) + " values, expected " +
               std::to_string(expected.size()));
}

// Compares storage rather than the exact dtype, so two dtypes kept in the same storage pass as
// equal, while a list never matches a plain tensor.
void checkSameKind(const OpBuilder& b, const Value& a, const Value& c, const std::string& what) {
    if (a.isList != c.isList || storageOf(a.dtype) != storageOf(c.dtype))
        b.fail(what + " has another type than the value it stands for");
}

// Compiles both blocks at load but runs just one per call. The block leaves its results in its own
// slots, and the kernel then transfers them to the op's slots in two stages: gather all of them,
// then place them.
std::unique_ptr<Kernel> makeCond(OpBuilder& b) {
    const Value pred = b.input("pred");
    if (pred.dtype != DType::boolean) b.fail("'pred' must be a bool");
    if (b.blockCount() != 2) b.fail("needs two blocks (true and false)");
    auto whenTrue = b.block(0);
    auto whenFalse = b.block(1);
    std::vector<Value> results;
    for (int i = 0; i < b.outputCount(); ++i) results.push_back(b.output(i));
    checkBlockOutputs(b, *whenTrue, results, "the true block");
    checkBlockOutputs(b, *whenFalse, results, "the false block");
    std::vector<int> outSlots;
    for (const auto& r : results) outSlots.push_back(r.slot);
    return makeKernel([=, p = pred.slot](Frame& f) {
        const Tensor& predicate = f.in(p);
        if (predicate.count() != 1) runtimeFail("'pred' must hold one value");
        const CompiledBlock& chosen = predicate.at(0) != 0 ? *whenTrue : *whenFalse;
        chosen.run(f);
        // Take over what the block made; copy outer values and repeated outputs.
        std::vector<Tensor> taken(outSlots.size());
        // A slot can be returned twice. For outputs (5, 5), the first is moved into taken[0] and
        // slot 5 is emptied, so the second has to be copied from taken[0] rather than from the
        // slot.
        std::unordered_map<int, std::size_t> movedTo;  // slot -> index in taken
        for (std::size_t i = 0; i < outSlots.size(); ++i) {
            const int s = chosen.outputs[i];
            auto it = movedTo.find(s);
            if (it != movedTo.end()) {
                taken[i] = copyOf(f, taken[it->second]);
            } else if (chosen.ownsOutput[i] && ownsData(f.values[sz(s)])) {
                taken[i] = std::move(f.values[sz(s)]);
                // Resetting the slot drops the stale data pointer the move may leave, so the
                // release of the block's locals below cannot touch memory that now belongs to the
                // result.
                f.values[sz(s)] = Tensor();
                movedTo[s] = i;
            } else {
                taken[i] = copyOf(f, f.values[sz(s)]);
            }
        }
        // Locals are released only after every output has been taken, because an output that had
        // to be copied may live in one of them.
        for (int s : chosen.locals) f.release(s);
        for (std::size_t i = 0; i < outSlots.size(); ++i) place(f, outSlots[i], std::move(taken[i]));
    });
}

// Carries the loop variables in `current`, outside the blocks' slots. Each round lends them as
// views to the condition, then to the body, and builds `next` from the body's outputs, moving
// buffers where possible so that large state is not copied every iteration.
std::unique_ptr<Kernel> makeWhileLoop(OpBuilder& b) {
    const std::vector<Value> vars = b.inputList("loop_vars", true);
    if (b.blockCount() != 2) b.fail("needs two blocks (condition and body)");
    auto condition = b.block(0);
    auto body = b.block(1);
    const std::size_t n = vars.size();
    if (condition->inputs.size() != n || body->inputs.size() != n)
        b.fail("its blocks must take one input per loop variable (" + std::to_string(n) + ")");
    if (condition->outputs.size() != 1) b.fail("the condition block must return one bool");
    checkBlockOutputs(b, *body, vars, "the body block");
    b.expectOutputs(static_cast<int>(n));
    std::vector<int> varSlots, outSlots;
    for (std::size_t k = 0; k < n; ++k) {
        checkSameKind(b, b.output(static_cast<int>(k)), vars[k], "result " + std::to_string(k));
        varSlots.push_back(vars[k].slot);
        outSlots.push_back(b.output(static_cast<int>(k)).slot);
    }
    // Body outputs that pass a body input straight through.
    std::vector<int> passes(n, -1);
    // With body inputs in slots {7, 8} and outputs {8, 12}, passes becomes {1, -1}: result 0 is
    // loop variable 1 unchanged, result 1 is computed by the body.
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j)
            if (body->outputs[k] == body->inputs[j]) passes[k] = static_cast<int>(j);

    return makeKernel([=](Frame& f) {
        std::vector<Tensor> current(n);
        // The loop starts on views of the caller's values, so nothing is copied up front and the
        // inputs stay with their own slots. Such views do not count as owned, which steers the
        // first round to copies for passed-through tensors.
        for (std::size_t k = 0; k < n; ++k) current[k] = f.in(varSlots[k]).view();
        while (true) {
            // Checked once per round, before any block runs, so that a long or endless loop can
            // still be stopped.
            platform::checkCancellation();
            for (std::size_t k = 0; k < n; ++k) place(f, condition->inputs[k], current[k].view());
            condition->run(f);
            const Tensor& go = f.in(condition->outputs[0]);
            if (go.count() != 1 || go.storage() == Storage::str) runtimeFail("the condition block must return one bool");
            // The condition is tested before the body, so the body may run zero times and the
            // results are then the initial values.
            if (go.at(0) == 0) break;
            // The body gets views as well: `current` must remain the owner, because a
            // passed-through variable is taken from it after the run.
            for (std::size_t k = 0; k < n; ++k) place(f, body->inputs[k], current[k].view());
            body->run(f);
            std::vector<Tensor> next(n);
            std::vector<bool> taken(n, false);
            std::unordered_map<int, std::size_t> movedFrom;  // slot -> index in next
            for (std::size_t k = 0; k < n; ++k) {
                const int s = body->outputs[k];
                const int j = passes[k];
                // A variable passed straight through is moved from `current`, since the body's
                // slot holds just a view of it. A body that swaps two owned variables thus
                // exchanges their buffers without copying. `taken` makes a second use of the same
                // variable fall through to the copy below.
                if (j >= 0 && !taken[sz(j)] && ownsData(current[sz(j)])) {
                    next[k] = std::move(current[sz(j)]);
                    taken[sz(j)] = true;
                } else if (j < 0 && body->ownsOutput[k] && !movedFrom.count(s) && ownsData(f.values[sz(s)])) {
                    next[k] = std::move(f.values[sz(s)]);
                    f.values[sz(s)] = Tensor();
                    movedFrom[s] = k;
                } else {
                    // Reached for outer values, borrowed data and repeats. If the slot was already
                    // moved out, its contents now live in `next`; otherwise the slot is still
                    // readable, even when it views a variable moved above, because the move keeps
                    // that memory alive.
                    auto it = movedFrom.find(s);
                    next[k] = copyOf(f, it != movedFrom.end() ? next[it->second] : f.values[sz(s)]);
                }
            }
            // Buffers not carried over go back to the pool. This has to follow the copies above,
            // which may still read them through the body's input slots.
            for (auto& t : current)
                if (t.buffer) f.recycle(std::move(t.buffer));
            current = std::move(next);
        }
        for (int s : condition->locals) f.release(s);
        for (int s : body->locals) f.release(s);
        for (std::size_t k = 0; k < n; ++k) {
            // A value that is still a view here, for instance when the body never ran, is copied
            // so that the result does not depend on the input slot's buffer.
            if (!ownsData(current[k])) current[k] = copyOf(f, current[k]);
            place(f, outSlots[k], std::move(current[k]));
        }
    });
}

// ---------------------------------------------------------------- lists

const TensorList& listOf(const Tensor& t) {
    if (!t.list) runtimeFail("expected a list value");
    return *t.list;
}

// Accepts any tensor with exactly one element, whatever its rank.
int64_t scalarIndex(const Frame& f, int slot) {
    const Tensor& t = f.in(slot);
    if (t.count() != 1) runtimeFail("a list index must be one integer");
    return static_cast<int64_t>(t.at(0));
}

/// Checks an element against the list's element type and the shape of the
/// elements already written.
void checkElement(const TensorList& list, const Shape& shape) {
    // A negative entry in elementDims is an unknown size, so the declared shape alone may leave
    // room. The elements already written close it: with dims {-1, 4}, a first element [3, 4] is
    // accepted and a later [2, 4] is refused.
    if (shape.rank != static_cast<int>(list.elementDims.size()))
        runtimeFail("list element of shape " + shape.text() + " does not have the list's rank " +
                    std::to_string(list.elementDims.size()));
    for (int d = 0; d < shape.rank; ++d)
        if (list.elementDims[sz(d)] >= 0 && list.elementDims[sz(d)] != shape[d])
            runtimeFail("list element of shape " + shape.text() + " does not match the list's element shape");
    // Unwritten entries are null and skipped. The scan includes an entry about to be overwritten,
    // so replacing an element cannot change its shape either.
    for (const auto& item : list.items)
        if (item && !(item->shape == shape))
            runtimeFail("list element of shape " + shape.text() + " differs from the elements already written " +
                        item->shape.text());
}

/// Makes room for `index` in a list being built (growing a dynamic one).
void reserveIndex(TensorList& list, int64_t index) {
    if (index < 0) runtimeFail("negative list index " + std::to_string(index));
    if (index >= static_cast<int64_t>(list.items.size())) {
        if (!list.dynamic)
            runtimeFail("list index " + std::to_string(index) + " past the end of a list of fixed length " +
                        std::to_string(list.items.size()));
        // Grows just far enough to hold `index`: length 1 and index 3 give length 4, with entries
        // 1 and 2 left null until written. Callers pass their private copy, as this changes the
        // list in place.
        list.items.resize(sz(index + 1));
    }
}

// Copies `shape.count()` elements out of `from`, starting at `offset`, which counts elements and
// not bytes. The memory is the element's own allocation instead of a frame pool buffer, so it can
// be shared by several lists and lives until the last one drops it.
std::shared_ptr<const Tensor> ownedElement(const Tensor& from, int64_t offset, const Shape& shape, DType dtype) {
    auto t = std::make_shared<Tensor>();
    t->dtype = dtype;
    t->shape = shape;
    t->buffer = Buffer(sz(shape.count()) * storageBytes(storageOf(dtype)));
    t->data = t->buffer.data();
    if (shape.count() > 0) copyElements(from, t->data, offset, shape.count());
    return t;
}

// The slot's tensor carries only the list and its element dtype; it has no buffer or data of its
// own.
void putList(Frame& f, int slot, std::shared_ptr<TensorList> list) {
    Tensor t;
    t.dtype = list->dtype;
    t.list = std::move(list);
    place(f, slot, std::move(t));
}

Value checkedListOutput(const OpBuilder& b) {
    b.expectOutputs(1);
    Value out = b.output(0);
    if (!out.isList) b.fail("its result must be declared as a list");
    return out;
}

std::unique_ptr<Kernel> makeMakeList(OpBuilder& b) {
    const Value out = checkedListOutput(b);
    const auto lengthArg = b.optionalInput("init_length");
    // -1 marks a missing init_length; the kernel then starts with length 1.
    const int lengthSlot = lengthArg ? lengthArg->slot : -1;
    const bool dynamic = b.boolParam("dynamic_length", true);
    const std::string dtypeName = b.stringParam("dtype", "fp32");
    const auto dtype = parseDType(dtypeName);
    if (!dtype || (*dtype != DType::fp16 && *dtype != DType::fp32 && *dtype != DType::int32 && *dtype != DType::boolean))
        b.fail("unsupported list element type '" + dtypeName + "'");
    if (storageOf(*dtype) != storageOf(out.dtype)) b.fail("'dtype' differs from the declared list element type");
    // Element shape: a tuple of integers, or strings naming unknown sizes.
    std::vector<int64_t> dims;
    // Every size not known at load becomes -1, which checkElement accepts as any size. A shape
    // given as 1, a name, 80 yields {1, -1, 80}; without the argument the dims come from the
    // declared result type.
    if (const Argument* a = b.statement().argument("elem_shape")) {
        for (std::size_t i = 0; i < a->bindings.size(); ++i) {
            const auto& binding = a->bindings[i];
            const Literal* literal = binding.literal.get();
            if (!literal) {
                dims.push_back(-1);  // a runtime value: fixed by the first write
                continue;
            }
            if (literal->type.dtype == DType::string) dims.push_back(-1);
            else if (literal->value.kind == ValueNode::Kind::integer) dims.push_back(literal->value.integer);
            else if (literal->value.kind == ValueNode::Kind::array) {
                for (const auto& c : literal->value.children)
                    dims.push_back(c.kind == ValueNode::Kind::integer ? c.integer : -1);
            } else {
                b.fail("'elem_shape' must hold integers or names");
            }
        }
    } else {
        dims = out.dims;
    }
    return makeKernel([=, o = out.slot, dt = out.dtype](Frame& f) {
        int64_t length = 1;
        if (lengthSlot >= 0) length = scalarIndex(f, lengthSlot);
        if (length < 0) runtimeFail("negative list length " + std::to_string(length));
        auto list = std::make_shared<TensorList>();
        list->dtype = dt;
        list->elementDims = dims;
        list->dynamic = dynamic;
        // The entries start as null pointers: they count toward the length, but reading one before
        // it is written fails in readItem.
        list->items.resize(sz(length));
        putList(f, o, std::move(list));
    });
}

std::unique_ptr<Kernel> makeListLength(OpBuilder& b) {
    b.expectOutputs(1);
    const Value ls = b.listInput("ls");
    return makeKernel([l = ls.slot, o = b.output(0).slot](Frame& f) {
        // Counts all entries, including those not yet written.
        const auto length = static_cast<int32_t>(listOf(f.in(l)).items.size());
        f.output(o, DType::int32, Shape{}).i32()[0] = length;
    });
}

std::unique_ptr<Kernel> makeListWrite(OpBuilder& b) {
    const Value ls = b.listInput("ls");
    const Value index = b.input("index");
    const Value value = b.input("value");
    const Value out = checkedListOutput(b);
    if (storageOf(value.dtype) != storageOf(ls.dtype)) b.fail("'value' has another type than the list's elements");
    return makeKernel([l = ls.slot, i = index.slot, v = value.slot, o = out.slot](Frame& f) {
        const TensorList& source = listOf(f.in(l));
        const Tensor& element = f.in(v);
        checkElement(source, element.shape);
        // Copies the vector of element pointers, not the element data, so the input list stays as
        // it was for other slots that share it. The cost per write still grows with the list's
        // length.
        auto list = std::make_shared<TensorList>(source);
        const int64_t at = scalarIndex(f, i);
        reserveIndex(*list, at);
        // The element is copied because the buffer behind `value` belongs to its slot and can be
        // reused once that slot is released.
        list->items[sz(at)] = ownedElement(element, 0, element.shape, list->dtype);
        putList(f, o, std::move(list));
    });
}

std::unique_ptr<Kernel> makeListScatter(OpBuilder& b) {
    const Value ls = b.listInput("ls");
    const Value indices = b.input("indices");
    const Value value = b.input("value");
    const Value out = checkedListOutput(b);
    if (!isInteger(indices.dtype)) b.fail("'indices' must be integers");
    if (storageOf(value.dtype) != storageOf(ls.dtype)) b.fail("'value' has another type than the list's elements");
    return makeKernel([l = ls.slot, ix = indices.slot, v = value.slot, o = out.slot](Frame& f) {
        const TensorList& source = listOf(f.in(l));
        const Tensor& idx = f.in(ix);
        const Tensor& values = f.in(v);
        const int64_t k = idx.count();
        if (values.shape.rank < 1 || values.shape[0] != k)
            runtimeFail("'value' must have one row per index (" + std::to_string(k) + ")");
        // The element shape is the value's shape without its first dimension. For values of [2, 3,
        // 4] it is [3, 4], rowSize is 12, and row 1 is copied from element offset 12.
        Shape element;
        for (int d = 1; d < values.shape.rank; ++d) element.push(values.shape[d]);
        auto list = std::make_shared<TensorList>(source);
        const int64_t rowSize = element.count();
        // Rows are applied in order to the private copy, so a repeated index keeps the last row,
        // and a failure partway leaves the source list unchanged. With no indices the result is a
        // plain copy of the list.
        for (int64_t r = 0; r < k; ++r) {
            checkElement(*list, element);
            const int64_t at = static_cast<int64_t>(idx.at(r));
            reserveIndex(*list, at);
            list->items[sz(at)] = ownedElement(values, r * rowSize, element, list->dtype);
        }
        putList(f, o, std::move(list));
    });
}

// The reference points into the element the list holds, so it is valid only while some list keeps
// that element.
const Tensor& readItem(const TensorList& list, int64_t at) {
    if (at < 0 || at >= static_cast<int64_t>(list.items.size()))
        runtimeFail("list index " + std::to_string(at) + " outside a list of length " + std::to_string(list.items.size()));
    if (!list.items[sz(at)]) runtimeFail("list element " + std::to_string(at) + " read before it was written");
    return *list.items[sz(at)];
}

std::unique_ptr<Kernel> makeListRead(OpBuilder& b) {
    b.expectOutputs(1);
    const Value ls = b.listInput("ls");
    const Value index = b.input("index");
    return makeKernel([l = ls.slot, i = index.slot, o = b.output(0).slot](Frame& f) {
        const Tensor& item = readItem(listOf(f.in(l)), scalarIndex(f, i));
        Tensor& y = f.output(o, item.dtype, item.shape);
        if (item.count() > 0) copyElements(item, y.data, 0, item.count());
    });
}

std::unique_ptr<Kernel> makeListGather(OpBuilder& b) {
    b.expectOutputs(1);
    const Value ls = b.listInput("ls");
    const Value indices = b.input("indices");
    if (!isInteger(indices.dtype)) b.fail("'indices' must be integers");
    return makeKernel([l = ls.slot, ix = indices.slot, o = b.output(0).slot](Frame& f) {
        const TensorList& list = listOf(f.in(l));
        const Tensor& idx = f.in(ix);
        const int64_t k = idx.count();
        std::vector<const Tensor*> rows;
        // Looks up every index before the output is requested, so a bad index or an unwritten
        // element fails first. Repeated indices are fine, as rows are only read.
        for (int64_t r = 0; r < k; ++r) rows.push_back(&readItem(list, static_cast<int64_t>(idx.at(r))));
        Shape element;
        if (!rows.empty()) {
            // One row can stand for all because checkElement lets a list hold elements of a single
            // shape only.
            element = rows[0]->shape;
        } else {
            for (int64_t d : list.elementDims) {
                // With no indices there is no row to take the shape from, so each declared size
                // must be known to form the empty result.
                if (d < 0) runtimeFail("gathering no elements from a list of unknown element shape");
                element.push(d);
            }
        }
        Shape shape;
        // The indices count as one flat run whatever their rank: 3 indices over [2, 4] elements
        // give [3, 2, 4].
        shape.push(k);
        for (int d = 0; d < element.rank; ++d) shape.push(element[d]);
        Tensor& y = f.output(o, list.dtype, shape);
        const int64_t rowSize = element.count();
        // The destination is advanced in bytes, hence the storage size factor: with rowSize 8 and
        // 4-byte storage, row 2 starts 64 bytes in. Empty rows have nothing to copy.
        for (int64_t r = 0; r < k; ++r)
            if (rowSize > 0)
                copyElements(*rows[sz(r)], static_cast<char*>(y.data) + sz(r * rowSize) * storageBytes(y.storage()), 0,
                             rowSize);
    });
}

}  // namespace
}  // namespace ops

// Ties each op name to its maker. The makers are local to this source, so this function is what
// makes them reachable from outside.
void registerControlFlowOps(OpRegistry& r) {
    r.add("cond", ops::makeCond);
    r.add("while_loop", ops::makeWhileLoop);
    r.add("make_list", ops::makeMakeList);
    r.add("list_length", ops::makeListLength);
    r.add("list_write", ops::makeListWrite);
    r.add("list_read", ops::makeListRead);
    r.add("list_gather", ops::makeListGather);
    r.add("list_scatter", ops::makeListScatter);
}

}  // namespace coreml::mil
