#pragma once

// Op name -> kernel factory. Families register themselves through
// `registerBuiltinOps`; other code may add ops before loading models.

#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/coreml/mil/ElementwiseForm.hpp"
#include "platform/coreml/mil/Kernel.hpp"

namespace coreml::mil {

class OpRegistry {
public:
    /// The process-wide registry with every built-in family.
    static OpRegistry& shared();

    /// Adds or replaces the factory of an op. `minimumOpset` is the first
    /// opset (15 = ios15) the definition applies to; several definitions of
    /// one op are chosen by the function's opset.
    void add(const std::string& op, KernelFactory factory, int minimumOpset = 0);
    /// The factory for `op` in a function of `opset`, or null.
    const KernelFactory* find(const std::string& op, int opset) const;

    /// Says how an element-wise op reads as an element-wise form, so that
    /// the compiler may fuse it with the element-wise ops around it (after
    /// `add`, which drops the form of the op it replaces).
    void addElementwise(const std::string& op, ElementwiseFactory factory);
    /// The element-wise description of `op`, or null.
    const ElementwiseFactory* findElementwise(const std::string& op) const;

private:
    struct Definition {
        int minimumOpset;
        KernelFactory factory;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Definition>> ops_;
    std::unordered_map<std::string, ElementwiseFactory> elementwise_;
};

// The built-in families (one file each under platform/coreml/ops/).
void registerElementwiseOps(OpRegistry& registry);
void registerActivationOps(OpRegistry& registry);
void registerLinearOps(OpRegistry& registry);
void registerReshapingOps(OpRegistry& registry);
void registerSlicingOps(OpRegistry& registry);
void registerIndexingOps(OpRegistry& registry);
void registerCreationOps(OpRegistry& registry);
void registerSortingOps(OpRegistry& registry);
void registerReductionOps(OpRegistry& registry);
void registerNormalizationOps(OpRegistry& registry);
void registerConvolutionOps(OpRegistry& registry);
void registerRecurrentOps(OpRegistry& registry);
void registerConstexprOps(OpRegistry& registry);
void registerStateOps(OpRegistry& registry);
void registerAttentionOps(OpRegistry& registry);
void registerControlFlowOps(OpRegistry& registry);
void registerQuantizationOps(OpRegistry& registry);
void registerImageResizingOps(OpRegistry& registry);
void registerBlockRearrangementOps(OpRegistry& registry);
void registerRandomOps(OpRegistry& registry);
void registerDetectionOps(OpRegistry& registry);
void registerClassifyOps(OpRegistry& registry);

/// The kernel the compiler puts in place of a `slice_update` whose input
/// nothing reads after it: the result takes the input's elements as they
/// are (its buffer, or a caller's array lent for it; Frame::takeOver) and
/// only the slice is written; otherwise it copies, as the op does.
std::unique_ptr<Kernel> makeSliceUpdateInPlace(OpBuilder& builder);

/// The kernel the compiler puts in place of `read_state` → `slice_update` →
/// `write_state` on one state (built over the slice_update statement, the
/// state's index given): the update goes straight into the state's buffer,
/// nothing else of it is copied. The op's result is that buffer itself, seen
/// as fp16 bits, when `view` (the compiler checked every reader takes such a
/// view), else a float copy of the updated state.
std::unique_ptr<Kernel> makeStateSliceUpdate(OpBuilder& builder, int stateIndex, bool view);

}  // namespace coreml::mil
