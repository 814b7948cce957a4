#pragma once

// A program function compiled for execution: its steps (kernels with their
// output checks and buffer releases), nested blocks, features and constants.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Kernel.hpp"

namespace coreml::mil {

/// One op compiled for execution and what happens to its outputs.
struct CompiledStep {
    std::unique_ptr<Kernel> kernel;
    std::vector<int> outputs;
    std::vector<DType> outputTypes;
    std::vector<std::vector<int64_t>> outputDims;
    std::vector<int> releaseAfter;
    std::string name;
    /// fp16 results are rounded here (false: the kernel wrote them rounded).
    bool roundsHalfResults = true;

    /// Checks the outputs the kernel produced against their declared types
    /// and shapes, and rounds fp16 results.
    void finish(Frame& frame) const;
    /// Runs the kernel and finishes; a prediction failure names the op.
    void run(Frame& frame) const;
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
    /// Inputs an op writes part of and returns whole as an output, read by
    /// nothing after it (a cache the caller feeds back step after step):
    /// where the caller gives the input's own array as that output's
    /// backing, the op updates the array where it lies.
    struct WritableInput {
        int slot = -1;
        std::string output;
    };
    std::vector<WritableInput> writableInputs;

    /// A fresh frame with the constants in place.
    std::unique_ptr<Frame> makeFrame() const;
    /// Runs every step (checking cancellation between ops).
    void run(Frame& frame) const;
    /// The steps a prediction runs (fused chains count once).
    std::size_t stepCount() const { return steps_.size(); }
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

}  // namespace coreml::mil
