// The op registry: op names to kernel factories, by opset.
#include "platform/coreml/mil/OpRegistry.hpp"

#include <algorithm>

namespace coreml::mil {

// Built on the first call, and the language makes that initialization run once even when threads
// race for it. The registry is never deleted, so references to it stay valid while other static
// objects are destroyed at exit.
OpRegistry& OpRegistry::shared() {
    static OpRegistry* registry = [] {
        auto* r = new OpRegistry();
        registerElementwiseOps(*r);
        registerActivationOps(*r);
        registerLinearOps(*r);
        registerReshapingOps(*r);
        registerSlicingOps(*r);
        registerIndexingOps(*r);
        registerCreationOps(*r);
        registerSortingOps(*r);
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
    elementwise_.erase(op);  // a new kernel: its own form, if any, comes after it
    auto& defs = ops_[op];
    // Only a definition with the same minimum opset is replaced; those for other opsets stay.
    std::erase_if(defs, [&](const Definition& d) { return d.minimumOpset == minimumOpset; });
    defs.push_back({minimumOpset, std::move(factory)});
    // Highest opset first, the order find depends on when it takes the first match.
    std::sort(defs.begin(), defs.end(), [](const Definition& a, const Definition& b) {
        return a.minimumOpset > b.minimumOpset;
    });
}

// With definitions for 15 and 17, opset 18 gets the one for 17 and opset 16 the one for 15. Opset
// 0, which Function::opsetVersion gives for a name it cannot read, takes the newest.
const KernelFactory* OpRegistry::find(const std::string& op, int opset) const {
    std::lock_guard lock(mutex_);
    auto it = ops_.find(op);
    if (it == ops_.end()) return nullptr;
    for (const auto& d : it->second)
        if (d.minimumOpset <= opset || opset == 0) return &d.factory;
    // An opset below them all gets the oldest definition: 14 would get the one for 15 here.
    return it->second.empty() ? nullptr : &it->second.back().factory;
}

void OpRegistry::addElementwise(const std::string& op, ElementwiseFactory factory) {
    std::lock_guard lock(mutex_);
    elementwise_[op] = std::move(factory);
}

const ElementwiseFactory* OpRegistry::findElementwise(const std::string& op) const {
    std::lock_guard lock(mutex_);
    auto it = elementwise_.find(op);
    return it == elementwise_.end() ? nullptr : &it->second;
}

}  // namespace coreml::mil
