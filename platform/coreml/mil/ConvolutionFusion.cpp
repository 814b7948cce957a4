// Fusion of a 2-D convolution with the residual add and ReLU after it: the compiler's pass.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/coreml/mil/FunctionCompiler.hpp"
#include "platform/coreml/ops/PlaneConvolution.hpp"

namespace coreml::mil {

void FunctionCompiler::fuseConvolutionOutputs() {
    // A residual network's convolutions are followed by ReLU, or by the add
    // of the block's shortcut and ReLU: as written, each is another pass over
    // a result of megabytes. Here the convolution's output pass does them.
    auto& steps = compiled_->steps_;
    const std::size_t count = steps.size();
    std::unordered_map<int, std::vector<std::size_t>> readers;
    for (std::size_t i = 0; i < count; ++i)
        for (int s : stepReads_[i]) readers[s].push_back(i);
    std::unordered_set<int> outputs;
    for (const auto& o : compiled_->outputs) outputs.insert(o.slot);
    // The one step that reads `slot`, when nothing else sees it.
    const auto soleReader = [&](int slot) -> std::optional<std::size_t> {
        if (outputs.count(slot) || blockOutputs_.count(slot)) return std::nullopt;
        const auto it = readers.find(slot);
        if (it == readers.end() || it->second.size() != 1) return std::nullopt;
        return it->second.front();
    };
    const auto plainFloat = [&](int slot) {
        const Value& v = valueOf(slot);
        return v.dtype == DType::fp32 && !v.isList && !v.isState;
    };
    const auto isRelu = [&](std::size_t j, int slot) {
        return stepStatements_[j]->op == "relu" && boundSlot(*stepStatements_[j], "x") == slot && steps[j].outputs.size() == 1 &&
               plainFloat(steps[j].outputs[0]);
    };
    std::vector<bool> removed(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        if (removed[i] || !steps[i].kernel) continue;
        const int result = ops::planeConvolutionOutput(*steps[i].kernel);
        if (result < 0 || steps[i].outputs.size() != 1 || !plainFloat(result)) continue;
        const auto next = soleReader(result);
        if (!next || removed[*next]) continue;
        std::vector<std::size_t> members{i, *next};
        int residual = -1;
        if (stepStatements_[*next]->op == "add") {
            // add(conv, r) or add(r, conv), r of the result's static shape, then ReLU.
            const Statement& add = *stepStatements_[*next];
            const int a = boundSlot(add, "x"), b = boundSlot(add, "y");
            if (a < 0 || b < 0 || (a == result) == (b == result) || steps[*next].outputs.size() != 1) continue;
            residual = a == result ? b : a;
            const Value& r = valueOf(residual);
            const int sum = steps[*next].outputs[0];
            if (!plainFloat(residual) || !plainFloat(sum) || !r.shapeKnown() || r.dims != valueOf(result).dims) continue;
            const auto last = soleReader(sum);
            if (!last || removed[*last] || !isRelu(*last, sum)) continue;
            members.push_back(*last);
        } else if (!isRelu(*next, result)) {
            continue;
        }
        const std::size_t sink = members.back();
        std::vector<int> reads;
        std::unordered_set<int> inner;
        for (std::size_t k = 0; k + 1 < members.size(); ++k) inner.insert(steps[members[k]].outputs[0]);
        for (std::size_t m : members)
            for (int s : stepReads_[m])
                if (!inner.count(s) && std::find(reads.begin(), reads.end(), s) == reads.end()) reads.push_back(s);
        CompiledStep fused;
        fused.outputs = steps[sink].outputs;
        fused.outputTypes = steps[sink].outputTypes;
        fused.outputDims = steps[sink].outputDims;
        fused.name = steps[sink].name;
        fused.roundsHalfResults = false;  // fp32 results
        std::vector<CompiledStep> asWritten;
        for (std::size_t m : members) {
            asWritten.push_back(std::move(steps[m]));
            removed[m] = m != sink;
        }
        fused.kernel = ops::fusePlaneConvolutionOutput(std::move(asWritten), residual, true, fused.outputs[0]);
        steps[sink] = std::move(fused);
        stepReads_[sink] = std::move(reads);
    }
    removeSteps(removed);
}

}  // namespace coreml::mil
