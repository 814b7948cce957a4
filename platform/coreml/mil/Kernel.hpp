#pragma once

// What an op family sees: the frame a prediction runs in, the compiled
// kernel interface, and the builder that validates an op at load time.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Tensor.hpp"

namespace coreml {
class MLMultiArray;
}

namespace coreml::mil {

class ThreadPool;
struct QuantizedConstant;
struct MappedConstant;

/// The working memory of one prediction: one tensor per value slot, a pool
/// of reusable buffers, and the state buffers of a stateful call. A model
/// keeps its frames between calls, so a call with the shapes of an earlier
/// one finds every buffer it needs in the pool: buffers come in size classes
/// and a request takes a pooled buffer of its class, else the smallest one of
/// up to twice its class (a call of a somewhat shorter input reuses the
/// buffers of a longer one instead of taking fresh pages).
class Frame {
public:
    explicit Frame(std::size_t slots) : values(slots) {}

    const Tensor& in(int slot) const { return values[static_cast<std::size_t>(slot)]; }
    /// Allocates the output tensor of `slot` (contents uninitialised).
    Tensor& output(int slot, DType dtype, const Shape& shape);
    /// A scratch buffer of at least `bytes` (give it back with `recycle`).
    /// Not for use inside a parallel loop (one thread owns the frame).
    Buffer acquire(std::size_t bytes);
    void recycle(Buffer&& buffer);
    /// Returns the buffer of a slot to the pool and clears the slot.
    void release(int slot);
    /// Ends a call: pooled buffers no call has used for a while (shapes
    /// that stopped coming) are freed.
    void endCall();
    /// Counts a buffer handed to the caller (an output array's memory): the
    /// pool makes room for it at the end of the call, so its return costs no
    /// allocation.
    void handedOut() { ++handedOut_; }
    /// Gives slot `to` the elements of slot `from` as they are, to be
    /// updated in place (the compiler checked nothing reads `from` later):
    /// `from`'s own buffer, or the caller's array when `from` is an input
    /// lent for it. False (nothing changed) when `from` holds neither.
    bool takeOver(int from, int to, DType dtype);
    /// Bytes all frames have handed out through `acquire` (pooled or fresh):
    /// what the ops' results and scratch take, for tests and profiles.
    static std::size_t acquiredBytes();

    /// The capacity of a fresh buffer `acquire` makes for a request of
    /// `bytes` (a pooled one it gives may hold up to twice that).
    static std::size_t sizeClass(std::size_t bytes);

    std::vector<Tensor> values;
    std::vector<MLMultiArray*> states;
    /// Input arrays whose elements slots read in place (kept alive until
    /// the frame is reset: a provider may hand out arrays it does not keep).
    std::vector<std::shared_ptr<const MLMultiArray>> borrowed;
    /// Input slots bound to a caller's array that is also the backing of
    /// the output the op updating that input in place writes (the array is
    /// updated where it lies; see CompiledFunction::writableInputs).
    std::vector<int> lent;
    /// The model's intra-op threads (null: run everything on this thread).
    ThreadPool* pool = nullptr;

private:
    struct Pooled {
        Buffer buffer;
        uint64_t lastCall = 0;  // the call that last gave it back
    };
    std::vector<Pooled> pool_;  // sorted by capacity
    uint64_t calls_ = 0;
    std::size_t handedOut_ = 0;
};

/// Buffers a model's callers have let go (the arrays of earlier outputs),
/// kept for the model's next prediction. Thread-safe.
class ReturnedBuffers {
public:
    void give(Buffer&& buffer);
    /// Moves every buffer given so far into the frame's pool.
    void drainInto(Frame& frame);

private:
    std::mutex mutex_;
    std::vector<Buffer> buffers_;
};

/// Scratch elements of a kernel from its frame's pool, given back when the
/// object goes out of scope (contents uninitialised unless a fill is given).
template <class T>
class Scratch {
public:
    Scratch(Frame& frame, std::size_t count) : frame_(frame), buffer_(frame.acquire(count * sizeof(T))), count_(count) {}
    Scratch(Frame& frame, std::size_t count, T fill) : Scratch(frame, count) { std::fill(data(), data() + count, fill); }
    ~Scratch() { frame_.recycle(std::move(buffer_)); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T* data() const { return static_cast<T*>(buffer_.data()); }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) const { return data()[i]; }
    std::span<T> span() const { return {data(), count_}; }

private:
    Frame& frame_;
    Buffer buffer_;
    std::size_t count_;
};

/// An op compiled for execution: arguments resolved to slots, constant
/// parameters decoded. `run` may be called from several threads at once,
/// each with its own frame.
class Kernel {
public:
    virtual ~Kernel() = default;
    virtual void run(Frame& frame) const = 0;
};

/// A value an op refers to: its slot and its static type.
struct Value {
    int slot = -1;
    DType dtype = DType::invalid;
    std::vector<int64_t> dims;  // -1 where unknown
    bool isState = false;
    bool isList = false;        // a list value: dtype and dims are its elements'
    int rank() const { return static_cast<int>(dims.size()); }
    bool shapeKnown() const {
        for (int64_t d : dims)
            if (d < 0) return false;
        return true;
    }
};

/// An integer-list parameter that is a load-time constant or a runtime tensor.
class IntsArg {
public:
    IntsArg() = default;
    explicit IntsArg(std::vector<int64_t> constant) : constant_(std::move(constant)), isConstant_(true) {}
    explicit IntsArg(int slot) : slot_(slot) {}
    bool isConstant() const { return isConstant_; }
    bool present() const { return isConstant_ || slot_ >= 0; }
    const std::vector<int64_t>& constant() const { return constant_; }
    /// The values (for a runtime tensor, read into `scratch`).
    std::span<const int64_t> get(const Frame& frame, std::vector<int64_t>& scratch) const;

private:
    std::vector<int64_t> constant_;
    int slot_ = -1;
    bool isConstant_ = false;
};

class FunctionCompiler;
class CompiledBlock;

/// How an op that keeps its input's elements as they are (a reshape, say)
/// may hand them on.
enum class ElementReuse {
    copy,
    /// The result sees the input's buffer; the compiler keeps that buffer
    /// while the result is read. For a value of the function body that is no
    /// output of the function and whose step keeps its values (no rounding).
    view,
};

/// Handed to an op's factory at load time. Every accessor that fails throws
/// MLModelError (invalid model) naming the op, its line and the parameter.
class OpBuilder {
public:
    OpBuilder(FunctionCompiler& compiler, const Statement& statement, int opsetVersion)
        : compiler_(compiler), statement_(statement), opset_(opsetVersion) {}

    const Statement& statement() const { return statement_; }
    const std::string& opType() const { return statement_.op; }
    int opsetVersion() const { return opset_; }
    /// "op 'conv_0' (conv) at line 12".
    std::string where() const;
    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void unsupported(const std::string& what) const;

    /// True when the parameter is given (as an argument or an attribute).
    bool has(const std::string& name) const;
    /// A tensor parameter (a list value fails; see `listInput`).
    Value input(const std::string& name) const;
    std::optional<Value> optionalInput(const std::string& name) const;
    /// A tuple parameter (`values = (a, b)`); a single binding gives one
    /// element. Lists are accepted only with `allowLists`.
    std::vector<Value> inputList(const std::string& name, bool allowLists = false) const;
    /// A list parameter (fails for a tensor).
    Value listInput(const std::string& name) const;

    /// The nested blocks of a control-flow op, compiled on request: their
    /// inputs get fresh slots, their ops run in the enclosing frame and may
    /// read every value visible at the op.
    int blockCount() const { return static_cast<int>(statement_.blocks.size()); }
    std::shared_ptr<const CompiledBlock> block(int index) const;

    bool isConstant(const Value& value) const;
    /// The load-time value of a constant (fails when it is not constant).
    const Tensor& constant(const Value& value, const std::string& name) const;

    int64_t intParam(const std::string& name) const;
    int64_t intParam(const std::string& name, int64_t fallback) const;
    std::vector<int64_t> intsParam(const std::string& name) const;
    std::vector<int64_t> intsParam(const std::string& name, std::vector<int64_t> fallback) const;
    float floatParam(const std::string& name) const;
    float floatParam(const std::string& name, float fallback) const;
    bool boolParam(const std::string& name, bool fallback) const;
    std::string stringParam(const std::string& name) const;
    std::string stringParam(const std::string& name, const std::string& fallback) const;
    /// An integer list that may be computed at run time.
    IntsArg intsArg(const std::string& name) const;
    /// The constant float tensor of a parameter (e.g. weights), fails otherwise.
    const Tensor& constTensor(const std::string& name) const;
    /// Says the op keeps its own copy of a constant (packed weights): once no
    /// other reader needs it, the model drops the original.
    void consumed(const Value& value) const;
    /// Defines a result as a constant held in quantized form (dequantizing
    /// constexpr ops): it is expanded only when a reader asks for its values.
    void defineQuantized(const Value& output, std::shared_ptr<const QuantizedConstant> value) const;
    /// The quantized form of a constant, when a dequantizing op defined it
    /// (null otherwise). An op that packs it for its own kernel says so with
    /// `consumed`, and the expansion is never made for it.
    std::shared_ptr<const QuantizedConstant> quantized(const Value& value) const;
    /// The model lets products with quantized weights quantize their activations.
    bool quantizedActivations() const;
    /// A float constant still in the weight file (null otherwise): an op that
    /// packs it for its own kernel reads it from there and says so with
    /// `consumed`, and it is never decoded for that op.
    const MappedConstant* mapped(const Value& value) const;
    /// The threads that may split load-time work (null: this thread only).
    ThreadPool* pool() const;

    /// Keeps the op from being evaluated once at load even when all its
    /// inputs are constants (ops whose results differ between calls).
    void runEveryCall() { runEveryCall_ = true; }
    bool runsEveryCall() const { return runEveryCall_; }

    /// Says the kernel writes its fp16 results already rounded to fp16 (it
    /// rounds them itself, or only moves values that are): the step does
    /// not round them again.
    void roundsOwnResults() { roundsOwnResults_ = true; }
    bool roundsItsResults() const { return roundsOwnResults_; }

    /// How result 0 may reuse `input`'s elements instead of copying them
    /// (the kernel still copies when the elements are not plain dense data,
    /// see `reuseOrCopy`).
    ElementReuse reuseOfInput(const Value& input) const;

    int outputCount() const { return static_cast<int>(statement_.results.size()); }
    Value output(int index) const;
    /// Fails unless the op declares exactly `n` outputs (or between min and max).
    void expectOutputs(int minimum, int maximum = -1) const;
    /// Index of a state parameter (for state ops).
    int stateIndex(const Value& value) const;

private:
    FunctionCompiler& compiler_;
    const Statement& statement_;
    int opset_;
    bool runEveryCall_ = false;
    bool roundsOwnResults_ = false;
};

using KernelFactory = std::function<std::unique_ptr<Kernel>(OpBuilder&)>;

/// Kernels made from a lambda over the frame.
template <class F>
class LambdaKernel : public Kernel {
public:
    explicit LambdaKernel(F f) : f_(std::move(f)) {}
    void run(Frame& frame) const override { f_(frame); }

private:
    F f_;
};

template <class F>
std::unique_ptr<Kernel> makeKernel(F f) {
    return std::make_unique<LambdaKernel<F>>(std::move(f));
}

/// Makes `slot` a view of the elements of slot `from` from element `offset`
/// on, under `dtype` and `shape` (the caller checks they lie inside), when
/// they are plain dense data of that storage; false (nothing done) when not.
/// Only for a result the compiler keeps `from` alive for (`ElementReuse::view`).
bool shareElements(Frame& frame, int slot, int from, DType dtype, const Shape& shape, int64_t offset);

/// Makes `slot` hold the elements of slot `from` under `dtype` and
/// `shape` (of the same count), reusing them as `reuse` allows, else copied
/// into a buffer of the frame's pool.
void reuseOrCopy(Frame& frame, int slot, int from, DType dtype, const Shape& shape, ElementReuse reuse);

/// Rounds `count` floats in place to fp16 values, vectorised, split over
/// `pool` when there are many (pool may be null).
void roundToHalf(float* values, int64_t count, ThreadPool* pool);

/// Normalises an axis against a rank (negative counts from the end); fails
/// through `builder`-less callers with predictionFailed.
int normalizeAxis(int64_t axis, int rank, const char* op);

}  // namespace coreml::mil
