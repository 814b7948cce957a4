#pragma once

// A program function compiled for execution: constants folded, kernels
// built, buffer lifetimes planned.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Blob.hpp"
#include "platform/coreml/mil/Kernel.hpp"

namespace coreml::mil {

/// The weight files of one model directory, opened on first use.
class WeightFiles {
public:
    explicit WeightFiles(std::filesystem::path modelDirectory) : directory_(std::move(modelDirectory)) {}
    /// Resolves a BLOBFILE path ("@model_path/weights/weight.bin"), refusing
    /// absolute paths and paths that leave the model directory.
    const WeightFile& file(const std::string& blobPath, const std::string& where);

private:
    std::filesystem::path directory_;
    std::map<std::string, std::shared_ptr<WeightFile>> files_;
};

/// One op compiled for execution and what happens to its outputs.
struct CompiledStep {
    std::unique_ptr<Kernel> kernel;
    std::vector<int> outputs;
    std::vector<DType> outputTypes;
    std::vector<std::vector<int64_t>> outputDims;
    std::vector<int> releaseAfter;
    std::string name;
};

/// Runs steps in order on a frame, checking cancellation between ops.
void runSteps(const std::vector<CompiledStep>& steps, Frame& frame);

/// A nested block (the branches of `cond`, the condition and body of
/// `while_loop`). It runs in the enclosing function's frame: its inputs are
/// slots the op fills before running it, its outputs slots it reads after.
class CompiledBlock {
public:
    std::vector<int> inputs;
    std::vector<int> outputs;
    /// Per output: defined by the block itself (so the op may take it over);
    /// false for outer values and constants.
    std::vector<bool> ownsOutput;
    /// Every runtime slot the block defines (cleared after the op).
    std::vector<int> locals;

    void run(Frame& frame) const { runSteps(steps_, frame); }

private:
    friend class FunctionCompiler;
    std::vector<CompiledStep> steps_;
};

class CompiledFunction {
public:
    struct Feature {
        std::string name;
        int slot = -1;
        TypeNode type;  // for states: the wrapped tensor type
    };
    std::vector<Feature> inputs;
    std::vector<Feature> states;
    std::vector<Feature> outputs;

    /// A fresh frame with the constants in place.
    std::unique_ptr<Frame> makeFrame() const;
    /// Runs every step (checking cancellation between ops).
    void run(Frame& frame) const;
    /// Clears every non-constant slot of a frame (returns buffers to its pool).
    void reset(Frame& frame) const;

private:
    friend class FunctionCompiler;
    using Step = CompiledStep;
    std::deque<Tensor> constants_;      // by slot (a deque: references stay valid as slots are added)
    std::vector<bool> isConstant_;
    std::deque<std::vector<std::string>> strings_;
    std::vector<Step> steps_;
    std::size_t slotCount_ = 0;
};

class FunctionCompiler {
public:
    /// `quantizedActivations`: products with int8 weights may quantize their activations.
    FunctionCompiler(const Function& function, WeightFiles& weights, bool quantizedActivations = false)
        : function_(function), weights_(weights), quantizedActivations_(quantizedActivations) {}
    std::unique_ptr<CompiledFunction> compile();

    // Used by OpBuilder.
    Value bindingValue(const Binding& binding, const Statement& statement);
    Value literalValue(const Literal& literal, const std::string& where);
    bool isConstant(int slot) const { return compiled_->isConstant_[static_cast<std::size_t>(slot)]; }
    /// The load-time value of a constant slot (a quantized constant is expanded on first use).
    const Tensor& constant(int slot);
    void defineQuantized(int slot, std::shared_ptr<const QuantizedConstant> value);
    std::shared_ptr<const QuantizedConstant> quantized(int slot) const;
    int stateIndex(int slot) const;
    void noteRead(int slot) { reads_.push_back(slot); }
    void noteConsumed(int slot) { consumed_.push_back(slot); }
    const Value& valueOf(int slot) const { return slotValues_[static_cast<std::size_t>(slot)]; }
    bool quantizedActivations() const { return quantizedActivations_; }
    int resultSlot(const Statement& statement, int index) const;
    std::shared_ptr<const CompiledBlock> compileBlock(const Statement& statement, int index);

private:
    int newSlot(const TypeNode& type, bool isState = false);
    Tensor literalTensor(const Literal& literal, const std::string& where);
    void compileStatement(const Statement& statement);
    void fold(CompiledFunction::Step& step, const std::vector<int>& reads, const Statement& statement);
    /// Makes the expanded value of a quantized constant not expanded yet.
    void expand(int slot);

    const Function& function_;
    WeightFiles& weights_;
    bool quantizedActivations_ = false;
    std::unique_ptr<CompiledFunction> compiled_;
    std::unordered_map<std::string, int> names_;
    std::unordered_map<const Literal*, int> literalSlots_;
    std::vector<Value> slotValues_;
    std::unordered_map<int, int> stateIndices_;
    std::vector<int> reads_;
    std::vector<int> consumed_;              // of the statement being compiled
    std::vector<int> definedQuantized_;      // ... and its results defined in quantized form
    std::unordered_map<int, std::shared_ptr<const QuantizedConstant>> quantized_;
    std::unordered_set<int> unexpanded_;     // quantized constants without their expansion yet
    std::unordered_set<int> inlineSlots_;    // inline literals: each read by its one op
    std::unordered_set<int> blockOutputs_;
    std::vector<int> runtimeReaders_;        // per slot: steps that read it at run time
    std::vector<int> runtimeConsumers_;      // ... of which keep their own copy
    std::unordered_map<std::string, int> references_;  // uses of each variable name
    std::unordered_map<int, std::string> constantNames_;  // const ops' slots
    std::map<const Statement*, std::vector<int>> resultSlots_;
    std::vector<std::vector<int>> stepReads_;
    // Where compiled steps go: the function body, or the block being compiled.
    std::vector<CompiledStep>* steps_ = nullptr;
    std::size_t blocksCompiled_ = 0;
    std::vector<std::vector<int>>* stepReadsTarget_ = nullptr;
};

}  // namespace coreml::mil
