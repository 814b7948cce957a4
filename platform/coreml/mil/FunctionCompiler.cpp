// FunctionCompiler: turns a parsed function into a CompiledFunction (slots, kernels, folded constants, buffer lifetimes).
#include "platform/coreml/mil/FunctionCompiler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_set>

#include "platform/coreml/mil/OpRegistry.hpp"
#include "platform/coreml/mil/QuantizedConstant.hpp"
#include "platform/coreml/ops/Products.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

// Grows slotValues_, constants_ and isConstant_ by one entry together, so that a slot number
// indexes all three alike. For a state or a list, dtype and dims come from the first type
// argument: a state of an fp16 tensor [1, 8] gives a slot with dtype fp16 and dims [1, 8].
int FunctionCompiler::newSlot(const TypeNode& type, bool isState) {
    const int slot = static_cast<int>(slotValues_.size());
    Value v;
    v.slot = slot;
    const bool isList = type.kind == TypeNode::Kind::list && !type.args.empty();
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

// Values may still sit in the weight file or in quantized form; the first request through here
// decodes them, and later ones find the slot gone from unexpanded_ and return the tensor directly.
const Tensor& FunctionCompiler::constant(int slot) {
    if (unexpanded_.count(slot)) expand(slot);
    return compiled_->constants_[static_cast<std::size_t>(slot)];
}

// Notes the slot in definedQuantized_ as well, which is how compileStatement learns, once the
// factory returns, that the op left its results in quantized form. The slot is marked constant
// there, not here.
void FunctionCompiler::defineQuantized(int slot, std::shared_ptr<const QuantizedConstant> value) {
    quantized_[slot] = std::move(value);
    definedQuantized_.push_back(slot);
}

// Unlike mapped(), this still answers after the slot has been expanded.
std::shared_ptr<const QuantizedConstant> FunctionCompiler::quantized(int slot) const {
    auto it = quantized_.find(slot);
    return it == quantized_.end() ? nullptr : it->second;
}

// Null once the slot is expanded, although mapped_ keeps its entry: from then on the values are in
// constants_.
const MappedConstant* FunctionCompiler::mapped(int slot) const {
    auto it = mapped_.find(slot);
    return it != mapped_.end() && unexpanded_.count(slot) ? &it->second : nullptr;
}

// Erasing from unexpanded_ doubles as the test, so a second call, or a call for a slot that was
// not deferred, does nothing. Callers therefore need no check of their own.
void FunctionCompiler::expand(int slot) {
    if (!unexpanded_.erase(slot)) return;
    Tensor& t = compiled_->constants_[static_cast<std::size_t>(slot)];
    // The decode target is the dtype already stored in the tensor, so defineMapped has to set it
    // before the slot can be expanded.
    if (auto it = mapped_.find(slot); it != mapped_.end()) t = it->second.decode(t.dtype, pool_);
    else t = quantized_.at(slot)->expand();
}

// Locates the elements of an fp16 or fp32 blob without decoding them. An empty result is not an
// error: it sends the caller on to literalTensor, which decodes at once.
std::optional<MappedConstant> FunctionCompiler::mappedLiteral(const Literal& literal, const std::string& where) {
    const TypeNode& type = literal.type;
    if (literal.value.kind != ValueNode::Kind::blob || !type.isTensor() || (type.dtype != DType::fp16 && type.dtype != DType::fp32))
        return std::nullopt;
    const int64_t count = type.elementCount();
    // A negative count stands for an unknown dimension. It has to be caught before the cast to
    // uint64_t below, which would turn -1 into an enormous count.
    if (count < 0) throw MLModelError::invalidModel("constant with unknown dimension in " + where + " at " + literal.location.text());
    MappedConstant m;
    m.file = &weights_.file(literal.value.string, where);
    m.record = m.file->record(literal.value.blobOffset, type.dtype, static_cast<uint64_t>(count), where);
    m.shape = Shape::of(type.dims);
    return m;
}

// Leaves a tensor with dtype and shape but no data, and still marks it constant, so that ops
// reading it can be folded. Code that needs the elements has to go through expand() first.
void FunctionCompiler::defineMapped(int slot, const TypeNode& type, MappedConstant value) {
    Tensor& t = compiled_->constants_[static_cast<std::size_t>(slot)];
    t = Tensor();
    t.dtype = type.dtype;
    // The shape is copied before value is moved into mapped_ below.
    t.shape = value.shape;
    compiled_->isConstant_[static_cast<std::size_t>(slot)] = true;
    mapped_[slot] = std::move(value);
    unexpanded_.insert(slot);
}

// Returns -1 for a slot that is not a state, which callers use as the test for states.
int FunctionCompiler::stateIndex(int slot) const {
    auto it = stateIndices_.find(slot);
    return it == stateIndices_.end() ? -1 : it->second;
}

// Keyed by the statement's address. The entry is made before the op's factory runs, so a kernel
// builder can already ask for it; an unknown statement or index throws.
int FunctionCompiler::resultSlot(const Statement& statement, int index) const {
    return resultSlots_.at(&statement).at(static_cast<std::size_t>(index));
}

namespace {

// Walks depth first and left to right, so ((1, 2), (3, 4)) comes out as 1, 2, 3, 4, the row-major
// order of a 2 by 2 tensor. A bare scalar yields one element. The pointers refer into the literal,
// which has to outlive them.
void flatten(const ValueNode& v, std::vector<const ValueNode*>& out, int depth) {
    // Bounds the recursion for nesting that comes from the model: depth 64 is still accepted, 65
    // throws.
    if (depth > 64) throw MLModelError::invalidModel("literal nested too deeply at " + v.location.text());
    if (v.kind == ValueNode::Kind::array || v.kind == ValueNode::Kind::tuple) {
        for (const auto& c : v.children) flatten(c, out, depth + 1);
    } else {
        out.push_back(&v);
    }
}

}  // namespace

// Decodes a literal right away, either from its blob record or from the elements written in the
// text. Numeric results own their buffer; string results point into the compiled function's
// strings_.
Tensor FunctionCompiler::literalTensor(const Literal& literal, const std::string& where) {
    const TypeNode& type = literal.type;
    if (!type.isTensor())
        throw MLModelError::unsupportedOperation("literal of type " + type.text(), where + " at " + literal.location.text());
    const int64_t count = type.elementCount();
    if (count < 0) throw MLModelError::invalidModel("constant with unknown dimension in " + where + " at " + literal.location.text());
    Tensor t;
    t.dtype = type.dtype;
    t.shape = Shape::of(type.dims);
    // The storage is the form in memory and can differ from the dtype: fp16 elements are held as
    // 32-bit floats whose values are rounded to half precision.
    const Storage storage = storageOf(type.dtype);
    if (literal.value.kind == ValueNode::Kind::blob) {
        if (storage == Storage::str || type.dtype == DType::boolean || type.dtype == DType::fp64 ||
            !blobCode(type.dtype))
            throw MLModelError::invalidModel("BLOBFILE constant of type " + type.text() + " in " + where);
        const WeightFile& file = weights_.file(literal.value.string, where);
        auto record = file.record(literal.value.blobOffset, type.dtype, static_cast<uint64_t>(count), where);
        t.buffer = Buffer(static_cast<std::size_t>(count) * storageBytes(storage));
        t.data = t.buffer.data();
        decodeElements(type.dtype, record.data, static_cast<uint64_t>(count), t.data);
        // The record's data is read by decodeElements, so it can be given back only after the copy
        // into the buffer.
        file.release(record);
        return t;
    }
    std::vector<const ValueNode*> elements;
    flatten(literal.value, elements, 0);
    // The loops below index elements up to count, so the two must agree exactly. An empty literal
    // passes only for a type with zero elements.
    if (static_cast<int64_t>(elements.size()) != count)
        throw MLModelError::invalidModel("literal of type " + type.text() + " has " + std::to_string(elements.size()) +
                                         " elements in " + where + " at " + literal.location.text());
    if (storage == Storage::str) {
        // The tensor keeps a pointer to this entry, so entries of strings_ must keep their address
        // when later literals add more.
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
                // The floating field is read for integer and boolean elements too, so such nodes
                // have to carry their value there as well; the b8 case below relies on the same.
                float f = static_cast<float>(e->floating);
                // Rounding here gives the literal the value a half can hold: 0.1 becomes
                // 0.0999755859375.
                if (type.dtype == DType::fp16) f = platform::dsp::roundToHalf(f);
                t.f32()[i] = f;
                break;
            }
            case Storage::i32:
                // A floating literal for an integer type is refused rather than truncated, while a
                // boolean one is accepted through its integer field.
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

// Keyed by the literal's address, so asking again for the same argument returns the slot made the
// first time instead of decoding the data twice. It tries the mapped form first and decodes
// immediately otherwise.
Value FunctionCompiler::literalValue(const Literal& literal, const std::string& where) {
    auto it = literalSlots_.find(&literal);
    if (it != literalSlots_.end()) return slotValues_[static_cast<std::size_t>(it->second)];
    if (auto m = mappedLiteral(literal, where)) {
        const int slot = newSlot(literal.type);
        defineMapped(slot, literal.type, std::move(*m));
        literalSlots_.emplace(&literal, slot);
        inlineSlots_.insert(slot);
        return slotValues_[static_cast<std::size_t>(slot)];
    }
    Tensor t = literalTensor(literal, where);
    const int slot = newSlot(literal.type);
    compiled_->constants_[static_cast<std::size_t>(slot)] = std::move(t);
    compiled_->isConstant_[static_cast<std::size_t>(slot)] = true;
    literalSlots_.emplace(&literal, slot);
    // No name can refer to an inline literal, so its data can be dropped once its op has put it
    // into quantized form.
    inlineSlots_.insert(slot);
    return slotValues_[static_cast<std::size_t>(slot)];
}

// Names are looked up at the moment the op is compiled, so a statement sees parameters and earlier
// definitions, but nothing defined after it.
Value FunctionCompiler::bindingValue(const Binding& binding, const Statement& statement) {
    if (binding.literal) {
        return literalValue(*binding.literal, "op '" + statement.displayName() + "' (" + statement.op + ")");
    }
    auto it = names_.find(binding.name);
    if (it == names_.end())
        throw MLModelError::invalidModel("undefined variable '" + binding.name + "' used by op '" +
                                         statement.displayName() + "' at " + binding.location.text());
    return slotValues_[static_cast<std::size_t>(it->second)];
}

// A statement ends in one of four ways: as a constant, as results in quantized form, folded into
// constants now, or as a step to run. The factory decides much of this, since reads_, consumed_
// and definedQuantized_ are cleared before it and examined after it.
void FunctionCompiler::compileStatement(const Statement& statement) {
    // Result slots first (so the builder can describe them), bound to names after.
    std::vector<int> results;
    for (const auto& [type, name] : statement.results) {
        // Inside a block names_ also holds the names from outside, so a result there may not reuse
        // one of those either.
        if (names_.count(name))
            throw MLModelError::invalidModel("variable '" + name + "' defined twice at " + statement.location.text());
        const bool listOfTensors = type.kind == TypeNode::Kind::list && !type.args.empty() && type.args[0].isTensor();
        if (type.kind != TypeNode::Kind::tensor && !listOfTensors)
            throw MLModelError::unsupportedOperation(statement.op + " producing " + type.text(),
                                                     statement.location.text());
        results.push_back(newSlot(type));
    }
    resultSlots_[&statement] = results;
    // Run at the end of each path that succeeds, so an op that takes its own result as an argument
    // fails as an undefined variable.
    auto bindResults = [&] {
        for (std::size_t i = 0; i < results.size(); ++i) names_[statement.results[i].second] = results[i];
    };

    if (statement.op == "const") {
        if (results.size() != 1) throw MLModelError::invalidModel("const without one result at " + statement.location.text());
        const Literal* val = statement.attribute("val");
        if (!val) throw MLModelError::invalidModel("const without 'val' at " + statement.location.text());
        const std::string where = "const '" + statement.displayName() + "'";
        const TypeNode& declared = statement.results[0].first;
        if (auto m = mappedLiteral(*val, where)) {
            // Weights stay in the file until a reader needs them (products pack them from there).
            if (declared.dtype != val->type.dtype || declared.dims.size() != val->type.dims.size())
                throw MLModelError::invalidModel(where + " declares " + declared.text() + " but holds " + val->type.text());
            defineMapped(results[0], val->type, std::move(*m));
            // Reference counts are kept by name and reads by slot; this link lets the code below
            // find out whether the current op is the sole user of a constant.
            constantNames_[results[0]] = statement.results[0].second;
            bindResults();
            return;
        }
        Tensor t = literalTensor(*val, where);
        if (declared.dtype != val->type.dtype || declared.dims.size() != val->type.dims.size())
            throw MLModelError::invalidModel(where + " declares " + declared.text() + " but holds " + val->type.text());
        compiled_->constants_[static_cast<std::size_t>(results[0])] = std::move(t);
        compiled_->isConstant_[static_cast<std::size_t>(results[0])] = true;
        constantNames_[results[0]] = statement.results[0].second;
        bindResults();
        return;
    }
    const int opset = function_.opsetVersion();
    const KernelFactory* factory = OpRegistry::shared().find(statement.op, opset);
    if (!factory) throw MLModelError::unsupportedOperation(statement.op, "at " + statement.location.text());
    reads_.clear();
    consumed_.clear();
    definedQuantized_.clear();
    OpBuilder builder(*this, statement, opset);
    CompiledFunction::Step step;
    // Statements inside a block pass through here too and reset the counter, hence the save and
    // restore. For an op with two blocks the counter is 1 after the first; an op inside the second
    // sets it to 0 and puts 1 back, and compileBlock then makes it 2.
    const std::size_t enclosingBlocks = blocksCompiled_;  // of the op whose block holds this one
    blocksCompiled_ = 0;
    step.kernel = (*factory)(builder);
    if (!step.kernel) builder.fail("could not be compiled");
    const std::size_t blocksCompiled = blocksCompiled_;
    blocksCompiled_ = enclosingBlocks;
    // Catches a kernel that ignored one of its blocks: rather than run without that body, the op
    // is refused.
    if (blocksCompiled != statement.blocks.size())
        throw MLModelError::unsupportedOperation(statement.op + " with nested blocks", "at " + statement.location.text());
    step.outputs = results;
    step.name = builder.where();
    // Since fp16 results are held as floats, something has to round them: the step does so unless
    // the kernel reports that it does it itself.
    step.roundsHalfResults = !builder.roundsItsResults();
    for (const auto& [type, name] : statement.results) {
        step.outputTypes.push_back(type.dtype);
        step.outputDims.push_back(type.dims);
    }
    std::vector<int> reads = reads_;
    // Each step must list a slot once, however often the op names it: reads 5, 3, 5 become 3, 5.
    // The reader counts and the comparisons in the fusion passes rest on this.
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());

    // Quantized and mapped constants this op reads without packing them for
    // itself need their values now; the pages of those it packed go back.
    for (int s : reads)
        if (unexpanded_.count(s) && std::find(consumed_.begin(), consumed_.end(), s) == consumed_.end()) expand(s);
    // mapped() is null for a slot whose values were expanded, so this releases the records still
    // held in the file. The slot stays in unexpanded_, and a later op can still read it from
    // there.
    for (int s : consumed_)
        if (const MappedConstant* m = mapped(s)) m->file->release(m->record);
    // Such an op leaves no step behind: its kernel is dropped on return, and the results are
    // constants that expand when a reader asks for their elements.
    if (!definedQuantized_.empty()) {
        // It is all results or none, because the loop below looks up a quantized form for each of
        // them.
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
            // A count of 1 means that the op being compiled holds the single use of that name in
            // the whole function, nested blocks and outputs included.
            if (inlineSlots_.count(s) || (name != constantNames_.end() && references_[name->second] == 1)) {
                Tensor& t = compiled_->constants_[static_cast<std::size_t>(s)];
                t.buffer = Buffer();
                t.data = nullptr;
            }
        }
        bindResults();
        return;
    }
    const bool allConstant = std::all_of(reads.begin(), reads.end(), [&](int s) { return isConstant(s); });
    const bool stateful = std::any_of(reads.begin(), reads.end(), [&](int s) { return stateIndex(s) >= 0; });
    // An op that reads nothing passes the allConstant test and is folded too, unless its kernel
    // asks to run on every call. Ops with blocks are kept as steps even when their reads are
    // constant.
    if (!results.empty() && allConstant && !stateful && statement.blocks.empty() && !builder.runsEveryCall()) {
        fold(step, reads, statement);
    } else {
        // Slots have been added since the last step, so the counters grow first. compile()
        // compares the two counts at the end to decide which constants still need their data at
        // run time.
        runtimeReaders_.resize(slotValues_.size());
        runtimeConsumers_.resize(slotValues_.size());
        for (int s : reads) ++runtimeReaders_[static_cast<std::size_t>(s)];
        std::sort(consumed_.begin(), consumed_.end());
        consumed_.erase(std::unique(consumed_.begin(), consumed_.end()), consumed_.end());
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
        stepReadsTarget_->push_back(std::move(reads));
        // Keeps stepStatements_ in line with compiled_->steps_ and stepReads_: the fusion passes
        // use one index for all three. Steps of a block go to other vectors and must not be added
        // here.
        if (topLevel) stepStatements_.push_back(&statement);
    }
    bindResults();
}

// Runs the kernel once at load time, in a frame of its own, and keeps the results as constants.
// The step is not added to the function afterwards.
void FunctionCompiler::fold(CompiledFunction::Step& step, const std::vector<int>& reads, const Statement& statement) {
    Frame frame(slotValues_.size());
    // Views avoid copying the inputs. Slots the op did not pack for itself were expanded by
    // compileStatement just before, so their elements are there to be read.
    for (int s : reads) frame.values[static_cast<std::size_t>(s)] = compiled_->constants_[static_cast<std::size_t>(s)].view();
    try {
        step.kernel->run(frame);
        step.finish(frame);
    } catch (const MLModelError& e) {
        // No prediction is under way at load time, so a kernel's run-time failure is reported as a
        // fault of the model. Other kinds of error pass through unchanged.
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
        // A result with its own buffer is moved out. One without may point at another value's
        // elements, such as those of an input constant, whose buffer can be dropped later; it gets
        // a copy so that the new constant stands alone.
        if (t.buffer) {
            owned.buffer = std::move(t.buffer);
        } else {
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

// Points steps_ and stepReadsTarget_ at the block for a while, so that compileStatement adds to
// the block instead of the function, and then puts both back. It returns the block with its input
// and output slots and the slots to release after it.
std::shared_ptr<const CompiledBlock> FunctionCompiler::compileBlock(const Statement& statement, int index) {
    const Block& source = statement.blocks.at(static_cast<std::size_t>(index));
    auto block = std::make_shared<CompiledBlock>();
    // Names defined in the block are visible only inside it.
    const auto outerNames = names_;
    // The inner statements clear reads_ for themselves; without this copy the enclosing op would
    // lose what it had read before asking for the block.
    const auto outerReads = reads_;
    auto* outerSteps = steps_;
    auto* outerReadsTarget = stepReadsTarget_;
    std::vector<std::vector<int>> blockReads;
    steps_ = &block->steps_;
    stepReadsTarget_ = &blockReads;
    // Slots are numbered in order of creation, which makes this the border between inside and
    // outside: with firstSlot 40, slot 12 is an outer value and slot 41 belongs to the block.
    const int firstSlot = static_cast<int>(slotValues_.size());
    for (const auto& [type, name] : source.inputs) {
        const bool listOfTensors = type.kind == TypeNode::Kind::list && !type.args.empty() && type.args[0].isTensor();
        if (!type.isTensor() && !listOfTensors)
            throw MLModelError::unsupportedOperation("block input of type " + type.text(), "at " + statement.location.text());
        const int slot = newSlot(type);
        block->inputs.push_back(slot);
        // An input may take a name that exists outside; it hides the outer value until names_ is
        // restored.
        names_[name] = slot;
    }
    for (const auto& inner : source.statements) compileStatement(inner);
    for (const auto& name : source.outputs) {
        auto it = names_.find(name);
        if (it == names_.end())
            throw MLModelError::invalidModel("block " + std::to_string(index) + " of op '" + statement.displayName() +
                                             "' returns undefined '" + name + "'");
        block->outputs.push_back(it->second);
        // Marks the slot for the later passes, which must not fuse it away, overwrite it or drop
        // its constant data.
        blockOutputs_.insert(it->second);
        expand(it->second);
        // An outer value that the block returns directly is read by none of its steps. Listing it
        // here makes it a read of the enclosing op, so it is not released too early.
        if (it->second < firstSlot) blockReads.push_back({it->second});
        // An outer value or a constant still has other uses once the block has finished, so
        // neither counts as the block's own.
        block->ownsOutput.push_back(it->second >= firstSlot && !isConstant(it->second));
    }
    const int endSlot = static_cast<int>(slotValues_.size());
    // The range also takes in the block's inputs and the slots of blocks nested in it. Constants
    // are left out because they outlive the call.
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
    reads_.insert(reads_.end(), block->locals.begin(), block->locals.end());
    ++blocksCompiled_;
    return block;
}

namespace {

// Counts uses by name through all nested blocks, outputs included. Equal names in separate blocks
// share one count, which can make it too high but not too low, so a count of 1 does prove a single
// use.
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

// Tells an op that could pass its input's elements on unchanged whether its result may share them.
// Copy is the answer wherever a condition fails; a view is also recorded in views_, which the
// lifetimes in compile() depend on.
ElementReuse FunctionCompiler::reuseOfInput(const Statement& statement, const Value& input) {
    // Only values of the function body: blocks hand their results over to
    // the op that runs them.
    if (steps_ != &compiled_->steps_ || statement.results.size() != 1 || input.isState || input.isList) return ElementReuse::copy;
    const Value& result = valueOf(resultSlot(statement, 0));
    // Sharing needs the same layout in memory, and strings are kept outside the element buffers.
    if (storageOf(result.dtype) != storageOf(input.dtype) || storageOf(input.dtype) == Storage::str) return ElementReuse::copy;
    // An output gives its buffer to the caller, and the buffers it gets back
    // are the outputs' own: taking a value's buffer would leave that value's
    // pool one short on every call.
    if (functionOutputs_.count(statement.results[0].second)) return ElementReuse::copy;
    // The other direction can be a view: fp16 values widened to fp32 stay as they are, while
    // rounding a view to fp16 would alter the source's own elements.
    if (result.dtype == DType::fp16 && input.dtype != DType::fp16) return ElementReuse::copy;  // its step rounds the values
    // The pair is the view, then the value viewed. Entries follow compile order, so a view of a
    // view comes after the one it builds on; compile() relies on this when it walks the list
    // backwards.
    views_.emplace_back(result.slot, input.slot);
    return ElementReuse::view;
}

// Returns -1 unless the parameter is bound to exactly one known name, so literals and lists of
// several bindings are turned away too. The fusion passes call it after the body is compiled, when
// names_ holds the top-level scope.
int FunctionCompiler::boundSlot(const Statement& statement, const char* parameter) const {
    const Argument* a = statement.argument(parameter);
    if (!a || a->bindings.size() != 1 || a->bindings[0].literal) return -1;
    auto it = names_.find(a->bindings[0].name);
    return it == names_.end() ? -1 : it->second;
}

// Looks for a read_state, slice_update and write_state on one state, gives the update a kernel
// that writes into the state, and removes the other two steps. A chain that fails one of the tests
// keeps its steps.
void FunctionCompiler::fuseStateUpdates() {
    // A decoder's cache step reads its state, writes one slice and writes
    // the state back: done as written, that is three copies of the whole
    // cache (and two roundings) per step for one row. In place, only the
    // slice is written; attention reads the cache from the state's buffer.
    auto& steps = compiled_->steps_;
    const std::size_t count = steps.size();
    // Both maps hold step indices, and those in readers ascend because steps are visited in order.
    // They describe the steps before removal, so nothing may be erased until the loop is done.
    std::unordered_map<int, std::size_t> producer;
    std::unordered_map<int, std::vector<std::size_t>> readers;
    for (std::size_t i = 0; i < count; ++i) {
        for (int s : steps[i].outputs) producer[s] = i;
        for (int s : stepReads_[i]) readers[s].push_back(i);
    }
    std::unordered_set<int> outputs;
    for (const auto& o : compiled_->outputs) outputs.insert(o.slot);
    // Parameters, constants and folded results have no producing step, so they give an empty
    // result here.
    const auto opAt = [&](int slot, const char* op) -> std::optional<std::size_t> {
        auto it = producer.find(slot);
        if (it == producer.end() || stepStatements_[it->second]->op != op) return std::nullopt;
        return it->second;
    };
    std::vector<bool> removed(count, false);
    for (std::size_t w = 0; w < count; ++w) {
        const Statement& write = *stepStatements_[w];
        if (write.op != "write_state") continue;
        const int state = boundSlot(write, "input"), updated = boundSlot(write, "data");
        if (state < 0 || stateIndex(state) < 0 || updated < 0) continue;
        const auto u = opAt(updated, "slice_update");
        if (!u || *u > w || removed[*u]) continue;
        const Statement& update = *stepStatements_[*u];
        const int cache = boundSlot(update, "x");
        // Writing a cache into itself in place would read elements that have already been
        // overwritten, so that form is left alone.
        if (cache < 0 || boundSlot(update, "update") == cache) continue;
        const auto r = opAt(cache, "read_state");
        if (!r || removed[*r] || boundSlot(*stepStatements_[*r], "input") != state) continue;
        if (valueOf(cache).dtype != DType::fp16 || valueOf(updated).dtype != DType::fp16) continue;
        // After fusion the cache slot has no tensor of its own, so the update must be its sole
        // reader. Neither slot may be a function output, since the elements now live in the state.
        if (readers[cache] != std::vector<std::size_t>{*u} || outputs.count(cache) || outputs.count(updated)) continue;
        const auto& stateReaders = readers[state];
        // The state now changes at the update instead of at the write. Another step that touches
        // it between the read and the write would see the new slice too early, or would change
        // what the update starts from.
        if (std::any_of(stateReaders.begin(), stateReaders.end(), [&](std::size_t i) { return i > *r && i < w && i != *u; }))
            continue;
        // The result stays a view of the state's buffer when every reader
        // takes one (attention's keys and values) and the state is not
        // touched again before the last of them.
        bool view = true;
        std::size_t lastRead = w;
        for (std::size_t i : readers[updated]) {
            if (i == w) continue;
            lastRead = std::max(lastRead, i);
            const Statement& reader = *stepStatements_[i];
            if (reader.op != "scaled_dot_product_attention" || boundSlot(reader, "query") == updated ||
                boundSlot(reader, "attn_mask") == updated)
                view = false;
        }
        // With the write at step 5 and attention reading the result at step 8, a step using the
        // state at 7 might change it before attention reads, so the result cannot stay a view.
        if (std::any_of(stateReaders.begin(), stateReaders.end(), [&](std::size_t i) { return i > w && i <= lastRead; }))
            view = false;
        OpBuilder builder(*this, update, function_.opsetVersion());
        steps[*u].kernel = makeStateSliceUpdate(builder, stateIndex(state), view);
        // Rounding by the step would go over the whole cache again although one slice has changed.
        steps[*u].roundsHalfResults = false;
        removed[*r] = removed[w] = true;
    }
    removeSteps(removed);
}

// Merges products that read the same input into one step, in groups of up to kMaxFusedProducts, so
// that one kernel computes them together.
void FunctionCompiler::fuseSharedInputProducts() {
    auto& steps = compiled_->steps_;
    // The float products of each input, in step order (an input read by
    // products of different depths is left as it is: its steps fail alone).
    std::map<int, std::vector<std::size_t>> byInput;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto* p = dynamic_cast<const ops::ConstantProduct*>(steps[i].kernel.get());
        // A negative bias slot means there is none. A bias computed at run time rules the product
        // out: the fused step takes the place of the first product, where a later product's bias
        // may not exist yet.
        if (!p || !p->weights().packed() || (p->bias() >= 0 && !isConstant(p->bias()))) continue;
        byInput[p->input()].push_back(i);
    }
    std::vector<bool> removed(steps.size(), false);
    for (const auto& entry : byInput) {
        const std::vector<std::size_t>& group = entry.second;
        // The static_cast holds because byInput contains nothing but steps whose kernel passed the
        // dynamic_cast above.
        const auto depth = [&](std::size_t i) { return static_cast<const ops::ConstantProduct&>(*steps[i].kernel).weights().rows(); };
        if (group.size() < 2 || std::any_of(group.begin(), group.end(), [&](std::size_t i) { return depth(i) != depth(group[0]); })) continue;
        // Were the limit 4, a group of 9 would become two fused steps of 4, and the ninth product
        // would stay as it is, because at + 1 is no longer below 9.
        for (std::size_t at = 0; at + 1 < group.size(); at += ops::kMaxFusedProducts) {
            const std::size_t end = std::min(group.size(), at + ops::kMaxFusedProducts);
            if (end - at < 2) break;
            CompiledStep fused;
            fused.name = steps[group[at]].name;
            fused.roundsHalfResults = false;  // the products round their own results
            std::vector<std::unique_ptr<Kernel>> parts;
            std::vector<std::string> names;
            std::vector<int> reads;
            for (std::size_t g = at; g < end; ++g) {
                CompiledStep& step = steps[group[g]];
                // Outputs, types and dims are appended in the same order as the parts, so position
                // i means the same result in all three.
                fused.outputs.insert(fused.outputs.end(), step.outputs.begin(), step.outputs.end());
                fused.outputTypes.insert(fused.outputTypes.end(), step.outputTypes.begin(), step.outputTypes.end());
                fused.outputDims.insert(fused.outputDims.end(), step.outputDims.begin(), step.outputDims.end());
                reads.insert(reads.end(), stepReads_[group[g]].begin(), stepReads_[group[g]].end());
                parts.push_back(std::move(step.kernel));
                names.push_back(step.name);
                removed[group[g]] = g != at;
            }
            std::sort(reads.begin(), reads.end());
            reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
            fused.kernel = ops::fuseProducts(std::move(parts), std::move(names));
            // The first product's place is early enough for all of them: they share its input and
            // their biases are constants or absent. The merged reads keep each slot they use alive
            // up to this step.
            steps[group[at]] = std::move(fused);
            stepReads_[group[at]] = std::move(reads);
        }
    }
    removeSteps(removed);
}

void FunctionCompiler::fuseTransposedOperands() {
    // Attention transposes its queries, keys and values to heads first only
    // for the products that read them: copying a cache of megabytes per call.
    // The product reads the transpose's input through the permuted strides.
    auto& steps = compiled_->steps_;
    std::unordered_map<int, std::size_t> producer;
    std::unordered_map<int, int> readers;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int s : steps[i].outputs) producer[s] = i;
        for (int s : stepReads_[i]) ++readers[s];
    }
    std::unordered_set<int> outputs;
    for (const auto& o : compiled_->outputs) outputs.insert(o.slot);
    std::vector<bool> removed(steps.size(), false);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto* product = dynamic_cast<ops::RuntimeProduct*>(steps[i].kernel.get());
        // When both operands are one slot, the step lists it as a single read, so the swap below
        // could not be made for one operand alone.
        if (!product || !product->floats() || product->operand(0) == product->operand(1)) continue;
        for (int index = 0; index < 2; ++index) {
            const int slot = product->operand(index);
            const auto it = producer.find(slot);
            if (it == producer.end() || removed[it->second] || stepStatements_[it->second]->op != "transpose") continue;
            // The transpose step is about to disappear, so its result may have no other use: no
            // second reader, and no place among the outputs of the function or of a block.
            if (readers[slot] != 1 || outputs.count(slot) || blockOutputs_.count(slot)) continue;
            const Statement& transpose = *stepStatements_[it->second];
            const int source = boundSlot(transpose, "x");
            if (source < 0) continue;
            const Value& from = valueOf(source);
            if (from.isState || from.isList || from.dtype != valueOf(slot).dtype || storageOf(from.dtype) != Storage::f32) continue;
            OpBuilder builder(*this, transpose, function_.opsetVersion());
            std::vector<int64_t> perm = builder.intsParam("perm");
            if (!ops::RuntimeProduct::keepsRows(perm)) continue;
            product->readThrough(index, source, std::move(perm));
            auto& reads = stepReads_[i];
            // The product now depends on the source, which must live until this step instead of
            // until the transpose. If the source was already the other operand, the swap leaves a
            // duplicate: reads 7, 9 become 7, 7 and then 7.
            std::replace(reads.begin(), reads.end(), slot, source);
            std::sort(reads.begin(), reads.end());
            reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
            removed[it->second] = true;
        }
    }
    removeSteps(removed);
}

void FunctionCompiler::updateSlicesInPlace() {
    // A slice_update copies its whole input to write one slice: a decoder's
    // cache of megabytes for one row. Where nothing reads the input after
    // it, the result takes the input's elements and only the slice is
    // written: an op's result in its own buffer, or a function input whose
    // array the caller also gives as the result's output backing (a cache
    // fed back step after step).
    auto& steps = compiled_->steps_;
    // Later steps overwrite earlier entries, so each slot ends with its last reader. Both tables
    // are built from the steps that survived the fusions before this pass.
    std::unordered_map<int, std::size_t> lastReader;
    std::unordered_set<int> produced;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int s : stepReads_[i]) lastReader[s] = i;
        produced.insert(steps[i].outputs.begin(), steps[i].outputs.end());
    }
    std::unordered_set<int> viewed, outputs;
    for (const auto& [result, source] : views_) viewed.insert(source);
    for (const auto& o : compiled_->outputs) outputs.insert(o.slot);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Statement& update = *stepStatements_[i];
        if (update.op != "slice_update" || steps[i].outputs.size() != 1) continue;
        const int x = boundSlot(update, "x"), result = steps[i].outputs[0];
        // Each test guards elements that something else still needs: a constant serves later
        // calls, a viewed value shares its elements with another slot, and outputs are handed on.
        // An update that is the input itself would be read while it is being overwritten.
        if (x < 0 || isConstant(x) || viewed.count(x) || outputs.count(x) || blockOutputs_.count(x) || boundSlot(update, "update") == x) continue;
        const Value& input = valueOf(x);
        if (input.isState || input.isList || storageOf(input.dtype) != storageOf(valueOf(result).dtype)) continue;
        // A reader after this step would find the slice already changed, so the update has to be
        // the last one.
        if (auto last = lastReader.find(x); last == lastReader.end() || last->second != i) continue;
        const auto parameter = std::find_if(compiled_->inputs.begin(), compiled_->inputs.end(),
                                            [&](const CompiledFunction::Feature& f) { return f.slot == x; });
        const bool isParameter = parameter != compiled_->inputs.end();
        // (An update of a state fused above reads no step's result.)
        if (!isParameter && !produced.count(x)) continue;
        OpBuilder builder(*this, update, function_.opsetVersion());
        steps[i].kernel = makeSliceUpdateInPlace(builder);
        if (isParameter && outputs.count(result))
            for (const auto& o : compiled_->outputs)
                if (o.slot == result) compiled_->writableInputs.push_back({x, o.name});
    }
}

// Closes the gaps in steps_, stepReads_ and stepStatements_ together and keeps the order. Indices
// shift, so a pass must not use the step indices it gathered after calling this.
void FunctionCompiler::removeSteps(const std::vector<bool>& removed) {
    auto& steps = compiled_->steps_;
    const std::size_t count = steps.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (removed[i]) continue;
        // Until the first removal both indices are equal, and a move onto itself could leave the
        // element in an unspecified state.
        if (kept != i) {
            steps[kept] = std::move(steps[i]);
            stepReads_[kept] = std::move(stepReads_[i]);
            stepStatements_[kept] = stepStatements_[i];
        }
        ++kept;
    }
    steps.resize(kept);
    stepReads_.resize(kept);
    stepStatements_.resize(kept);
}

// Compiles the parameters, then the body, then the outputs, fuses steps, and finally works out
// lifetimes. The result is moved out and members such as names_ are not cleared, so an object
// serves one call.
std::unique_ptr<CompiledFunction> FunctionCompiler::compile() {
    compiled_ = std::make_unique<CompiledFunction>();
    steps_ = &compiled_->steps_;
    stepReadsTarget_ = &stepReads_;
    // Both tables must be complete before the first statement is compiled: the counts decide when
    // constant data is freed, and the output names decide whether a result may be a view.
    countReferences(function_.body, references_);
    functionOutputs_.insert(function_.body.outputs.begin(), function_.body.outputs.end());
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
            // States are counted apart from the inputs, so the index is also the position in
            // compiled_->states: for parameters x, a, y, b with a and b states, a gets 0 and b
            // gets 1.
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
        // An output may be a constant that no step ever reads, so its values have to be decoded
        // here.
        expand(it->second);
        TypeNode type;
        type.dtype = v.dtype;
        type.dims = v.dims;
        compiled_->outputs.push_back({name, it->second, type});
    }
    // updateSlicesInPlace comes last because it asks which step reads a value last, and the
    // fusions change that. The lifetimes below store step indices, so they must wait until no more
    // steps are removed.
    fuseStateUpdates();
    fuseSharedInputProducts();
    fuseTransposedOperands();
    fuseConvolutionOutputs();
    fuseElementwiseChains();
    updateSlicesInPlace();
    // Lifetimes: release a runtime value after its last reader.
    const std::size_t slots = slotValues_.size();
    std::vector<int> lastUse(slots, -1);
    auto& steps = compiled_->steps_;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        for (int s : stepReads_[i]) lastUse[static_cast<std::size_t>(s)] = static_cast<int>(i);
        // A result that nothing reads still gets its own step as its last use and is released
        // right after it.
        for (int s : steps[i].outputs) lastUse[static_cast<std::size_t>(s)] = std::max(lastUse[static_cast<std::size_t>(s)], static_cast<int>(i));
    }
    // INT_MAX marks a value that goes to the caller, so no step releases it.
    for (const auto& o : compiled_->outputs) lastUse[static_cast<std::size_t>(o.slot)] = INT_MAX;
    // A value that views another's elements keeps that one's buffer alive
    // (later views first, so that a view of a view passes its uses on).
    for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
        int& source = lastUse[static_cast<std::size_t>(it->second)];
        // If slot 8 views slot 5 and is last read at step 6, slot 5 is kept until step 6 as well.
        // A view that is an output passes INT_MAX on in the same way.
        source = std::max(source, lastUse[static_cast<std::size_t>(it->first)]);
    }
    for (std::size_t s = 0; s < slots; ++s) {
        const int last = lastUse[s];
        if (compiled_->isConstant_[s] || stateIndex(static_cast<int>(s)) >= 0 || last < 0 || last == INT_MAX) continue;
        steps[static_cast<std::size_t>(last)].releaseAfter.push_back(static_cast<int>(s));
    }
    // Constants every run-time reader keeps a copy of (packed weights) are
    // dropped: only their type and shape remain. So are constants that only
    // load-time folding read (the data of constexpr ops).
    runtimeReaders_.resize(slots);
    runtimeConsumers_.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) {
        // Equal counts mean that each reading step packed the constant for itself. With 2 readers
        // and 1 consumer the data stays; with 2 and 2 it goes, and so it does with 0 and 0, where
        // only folding used it.
        if (!compiled_->isConstant_[s] || runtimeConsumers_[s] != runtimeReaders_[s]) continue;
        if (lastUse[s] == INT_MAX || blockOutputs_.count(static_cast<int>(s))) continue;  // returned as they are
        Tensor& t = compiled_->constants_[s];
        t.buffer = Buffer();
        t.data = nullptr;
    }
    compiled_->slotCount_ = slots;
    return std::move(compiled_);
}

}  // namespace coreml::mil
