#pragma once

// Compiles a parsed program function: slots for its values, a kernel per op,
// constants and constexpr ops folded once, buffer lifetimes planned.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/mil/CompiledFunction.hpp"
#include "platform/coreml/mil/Kernel.hpp"

namespace coreml::mil {

class FunctionCompiler {
public:
    /// `quantizedActivations`: products with int8 weights may quantize their
    /// activations. `pool` (may be null) decodes and packs large weights.
    FunctionCompiler(const Function& function, WeightFiles& weights, bool quantizedActivations = false, ThreadPool* pool = nullptr)
        : function_(function), weights_(weights), quantizedActivations_(quantizedActivations), pool_(pool) {}
    std::unique_ptr<CompiledFunction> compile();

    // Used by OpBuilder.
    Value bindingValue(const Binding& binding, const Statement& statement);
    Value literalValue(const Literal& literal, const std::string& where);
    bool isConstant(int slot) const { return compiled_->isConstant_[static_cast<std::size_t>(slot)]; }
    /// The load-time value of a constant slot (a quantized constant is expanded on first use).
    const Tensor& constant(int slot);
    void defineQuantized(int slot, std::shared_ptr<const QuantizedConstant> value);
    std::shared_ptr<const QuantizedConstant> quantized(int slot) const;
    /// A float constant still in its weight file (null once it is decoded, or
    /// for any other constant).
    const MappedConstant* mapped(int slot) const;
    ThreadPool* pool() const { return pool_; }
    int stateIndex(int slot) const;
    void noteRead(int slot) { reads_.push_back(slot); }
    void noteConsumed(int slot) { consumed_.push_back(slot); }
    const Value& valueOf(int slot) const { return slotValues_[static_cast<std::size_t>(slot)]; }
    bool quantizedActivations() const { return quantizedActivations_; }
    int resultSlot(const Statement& statement, int index) const;
    std::shared_ptr<const CompiledBlock> compileBlock(const Statement& statement, int index);
    /// How result 0 of `statement` may reuse `input`'s elements (OpBuilder::reuseOfInput).
    ElementReuse reuseOfInput(const Statement& statement, const Value& input);

private:
    int newSlot(const TypeNode& type, bool isState = false);
    Tensor literalTensor(const Literal& literal, const std::string& where);
    /// The record of a float BLOBFILE literal, validated, for a constant
    /// decoded only on demand (nullopt for every other literal).
    std::optional<MappedConstant> mappedLiteral(const Literal& literal, const std::string& where);
    /// Makes `slot` a constant of `type` held in the weight file.
    void defineMapped(int slot, const TypeNode& type, MappedConstant value);
    void compileStatement(const Statement& statement);
    void fold(CompiledFunction::Step& step, const std::vector<int>& reads, const Statement& statement);
    /// Makes the values of a quantized or mapped constant not expanded yet.
    void expand(int slot);
    /// Puts an in-place update of the state buffer in place of each
    /// read_state → slice_update → write_state of the function body whose
    /// state nothing else touches in between.
    void fuseStateUpdates();
    /// Puts one step in place of the constant-weight products of one input
    /// (at its first product), so that a one-row input streams all their
    /// weights in one parallel loop.
    void fuseSharedInputProducts();
    /// Lets each float matmul read an operand that a transpose (read by
    /// nothing else, keeping the last axis last) makes from another value
    /// through that value's permuted strides, and drops the transpose.
    void fuseTransposedOperands();
    /// Puts one step in place of a 2-D convolution on the plane tiles and the
    /// ReLU, or residual add and ReLU, that alone read its result
    /// (ConvolutionFusion.cpp).
    void fuseConvolutionOutputs();
    /// Puts one step in place of each chain of element-wise float ops whose
    /// intermediate results only the chain reads (ElementwiseFusion.cpp).
    void fuseElementwiseChains();
    /// Lets each slice_update of the function body whose input nothing reads
    /// after it update that input in place (CompiledFunction::writableInputs
    /// for a function input).
    void updateSlicesInPlace();
    /// Drops the marked steps of the function body.
    void removeSteps(const std::vector<bool>& removed);
    /// The slot a parameter of a body statement is bound to by name (-1 for
    /// a literal, a missing parameter or several values).
    int boundSlot(const Statement& statement, const char* parameter) const;

    const Function& function_;
    WeightFiles& weights_;
    bool quantizedActivations_ = false;
    ThreadPool* pool_ = nullptr;
    std::unique_ptr<CompiledFunction> compiled_;
    std::unordered_map<std::string, int> names_;
    std::unordered_map<const Literal*, int> literalSlots_;
    std::vector<Value> slotValues_;
    std::unordered_map<int, int> stateIndices_;
    std::vector<int> reads_;
    std::vector<int> consumed_;              // of the statement being compiled
    std::vector<int> definedQuantized_;      // ... and its results defined in quantized form
    std::unordered_map<int, std::shared_ptr<const QuantizedConstant>> quantized_;
    std::unordered_map<int, MappedConstant> mapped_;
    std::unordered_set<int> unexpanded_;     // quantized and mapped constants without their values yet
    std::unordered_set<int> inlineSlots_;    // inline literals: each read by its one op
    std::unordered_set<int> blockOutputs_;
    std::vector<int> runtimeReaders_;        // per slot: steps that read it at run time
    std::vector<int> runtimeConsumers_;      // ... of which keep their own copy
    std::unordered_map<std::string, int> references_;  // uses of each variable name
    std::unordered_map<int, std::string> constantNames_;  // const ops' slots
    std::map<const Statement*, std::vector<int>> resultSlots_;
    std::vector<std::vector<int>> stepReads_;
    std::vector<const Statement*> stepStatements_;  // of the function body's steps
    // Where compiled steps go: the function body, or the block being compiled.
    std::vector<CompiledStep>* steps_ = nullptr;
    std::size_t blocksCompiled_ = 0;
    std::vector<std::vector<int>>* stepReadsTarget_ = nullptr;
    std::unordered_set<std::string> functionOutputs_;  // names the function returns
    std::vector<std::pair<int, int>> views_;         // (result, input it views), in program order
};

}  // namespace coreml::mil
