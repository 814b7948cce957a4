// Fusion of element-wise chains: the compiler's pass that finds them and the kernel that runs one in a single pass.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/coreml/mil/FunctionCompiler.hpp"
#include "platform/coreml/mil/OpRegistry.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

namespace {

/// The most ops one fused step runs (their runs stay in the first cache level).
constexpr std::size_t kMaxFusedOps = 16;
constexpr std::size_t kMaxOperands = 2 * kMaxFusedOps;

struct FusedOp {
    ElementwiseForm::Run run;
    /// Per operand: an earlier op of the chain (>= 0) or external operand
    /// -1 - k.
    std::vector<int> args;
    int slot = -1;      // where the op's result lives when run as written
    bool half = false;  // declared fp16: its results are rounded, as its step rounds them
};

/// The shape a broadcast of `a` and `b` gives, or false when they do not broadcast.
bool broadcastTogether(const Shape& a, const Shape& b, Shape& out) {
    out.rank = std::max(a.rank, b.rank);
    for (int i = 0; i < out.rank; ++i) {
        const int ia = a.rank - out.rank + i, ib = b.rank - out.rank + i;
        const int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
        if (da != db && da != 1 && db != 1) return false;
        out[i] = da == 1 ? db : da;
    }
    return true;
}

/// A chain of element-wise ops whose intermediate results nothing else reads:
/// per run of up to kFusedRun output elements every op computes its values
/// from the operands' and the earlier ops' runs, and only the last op's go to
/// memory. When the shapes of a call make an intermediate result differ in
/// shape from the final one, the ops run as written.
class FusedElementwise final : public Kernel {
public:
    FusedElementwise(std::vector<int> externals, std::vector<FusedOp> ops, std::vector<CompiledStep> members, DType outputType)
        : externals_(std::move(externals)), ops_(std::move(ops)), members_(std::move(members)), outputType_(outputType) {}

    void run(Frame& frame) const override {
        const std::size_t operands = externals_.size(), count = ops_.size();
        for (const int s : externals_) {
            const Tensor& t = frame.in(s);
            if (!t.defined() || t.storage() != Storage::f32 || t.halfBits || t.list) return runAsWritten(frame);
        }
        Shape shapes[kMaxFusedOps];
        const auto shapeOf = [&](int arg) -> const Shape& {
            return arg >= 0 ? shapes[arg] : frame.in(externals_[static_cast<std::size_t>(-1 - arg)]).shape;
        };
        for (std::size_t i = 0; i < count; ++i) {
            const auto& args = ops_[i].args;
            shapes[i] = shapeOf(args[0]);
            for (std::size_t k = 1; k < args.size(); ++k) {
                Shape joined;
                if (!broadcastTogether(shapes[i], shapeOf(args[k]), joined)) return runAsWritten(frame);
                shapes[i] = joined;
            }
        }
        const Shape& shape = shapes[count - 1];
        for (std::size_t i = 0; i + 1 < count; ++i)
            if (!(shapes[i] == shape)) return runAsWritten(frame);

        // The output's dimensions with those of size 1 dropped and neighbours
        // every operand steps through alike merged; runs go along the last.
        int64_t dims[kMaxRank], strides[kMaxOperands][kMaxRank], full[kMaxOperands][kMaxRank];
        for (std::size_t e = 0; e < operands; ++e) ops::broadcastStrides(frame.in(externals_[e]).shape, shape, full[e]);
        int rank = 0;
        for (int d = 0; d < shape.rank; ++d) {
            if (shape[d] == 1) continue;
            bool merge = rank > 0;
            for (std::size_t e = 0; merge && e < operands; ++e) merge = strides[e][rank - 1] == full[e][d] * shape[d];
            if (merge) {
                dims[rank - 1] *= shape[d];
            } else {
                dims[rank] = shape[d];
                ++rank;
            }
            for (std::size_t e = 0; e < operands; ++e) strides[e][rank - 1] = full[e][d];
        }
        if (rank == 0) {
            dims[0] = 1;
            for (std::size_t e = 0; e < operands; ++e) strides[e][0] = 0;
            rank = 1;
        }
        for (std::size_t e = 0; e < operands; ++e)
            if (strides[e][rank - 1] > 1) return runAsWritten(frame);

        Tensor& result = frame.output(ops_.back().slot, outputType_, shape);
        const int64_t total = shape.count();
        if (total == 0) return;
        const int64_t length = dims[rank - 1], rows = total / length;
        const int64_t perRow = (length + kFusedRun - 1) / kFusedRun;
        const float* bases[kMaxOperands];
        for (std::size_t e = 0; e < operands; ++e) bases[e] = frame.in(externals_[e]).f32();
        float* const out = result.f32();
        const bool halfResult = outputType_ == DType::fp16;
        const int64_t grain = std::max<int64_t>(1, ops::elementChunk(frame.pool, total) / kFusedRun);
        parallelFor(frame.pool, rows * perRow, grain, [&](int64_t begin, int64_t end) {
            alignas(64) float runs[kMaxFusedOps - 1][kFusedRun];
            for (int64_t item = begin; item < end; ++item) {
                const int64_t row = item / perRow, start = item % perRow * kFusedRun;
                const int64_t n = std::min(kFusedRun, length - start);
                const float* at[kMaxOperands];
                for (std::size_t e = 0; e < operands; ++e) {
                    int64_t offset = start * strides[e][rank - 1], rest = row;
                    for (int d = rank - 2; d >= 0; --d) {
                        offset += rest % dims[d] * strides[e][d];
                        rest /= dims[d];
                    }
                    at[e] = bases[e] + offset;
                }
                for (std::size_t i = 0; i < count; ++i) {
                    const FusedOp& op = ops_[i];
                    const float* in[2];
                    int64_t step[2];
                    for (std::size_t k = 0; k < op.args.size(); ++k) {
                        const int a = op.args[k];
                        in[k] = a >= 0 ? runs[a] : at[-1 - a];
                        step[k] = a >= 0 ? 1 : strides[-1 - a][rank - 1];
                    }
                    const bool last = i + 1 == count;
                    float* target = last ? out + row * length + start : runs[i];
                    op.run(in, step, target, n);
                    if (last ? halfResult : op.half) platform::dsp::roundToHalf(target, static_cast<std::size_t>(n));
                }
            }
        });
    }

private:
    void runAsWritten(Frame& frame) const {
        for (const CompiledStep& step : members_) step.run(frame);
        for (std::size_t i = 0; i + 1 < ops_.size(); ++i) frame.release(ops_[i].slot);
    }

    std::vector<int> externals_;
    std::vector<FusedOp> ops_;
    std::vector<CompiledStep> members_;  // the ops as compiled, for calls whose shapes do not fuse
    DType outputType_;
};

}  // namespace

void FunctionCompiler::fuseElementwiseChains() {
    auto& steps = compiled_->steps_;
    const std::size_t count = steps.size();
    const int opset = function_.opsetVersion();
    std::vector<std::optional<ElementwiseForm>> forms(count);
    for (std::size_t i = 0; i < count; ++i) {
        const CompiledStep& step = steps[i];
        if (step.outputs.size() != 1 || !isFloat(step.outputTypes[0]) || valueOf(step.outputs[0]).isList) continue;
        const ElementwiseFactory* factory = OpRegistry::shared().findElementwise(stepStatements_[i]->op);
        if (!factory) continue;
        OpBuilder builder(*this, *stepStatements_[i], opset);
        forms[i] = (*factory)(builder);
        if (forms[i] && (forms[i]->operands.empty() || forms[i]->operands.size() > 2)) forms[i].reset();
    }
    std::unordered_map<int, std::vector<std::size_t>> readers;
    for (std::size_t i = 0; i < count; ++i)
        for (int s : stepReads_[i]) readers[s].push_back(i);
    std::unordered_set<int> outputs;
    for (const auto& o : compiled_->outputs) outputs.insert(o.slot);
    // Same rank, and every extent the final result has where it is known
    // (an extent known only at run time is compared there).
    const auto sameExtents = [&](int slot, int sinkSlot) {
        const auto& d = valueOf(slot).dims;
        const auto& sink = valueOf(sinkSlot).dims;
        if (d.size() != sink.size()) return false;
        for (std::size_t k = 0; k < d.size(); ++k)
            if (sink[k] < 0 ? d[k] >= 0 : (d[k] >= 0 && d[k] != sink[k])) return false;
        return true;
    };

    // From the last step back: an op joins the chain of the steps that read
    // its result when they all belong to one chain and nothing else sees it.
    std::vector<int> chainOf(count, -1);
    std::vector<std::vector<std::size_t>> chains;
    for (std::size_t i = count; i-- > 0;) {
        if (!forms[i]) continue;
        const int v = steps[i].outputs[0];
        int chain = -1;
        auto it = readers.find(v);
        if (it != readers.end() && !outputs.count(v) && !blockOutputs_.count(v)) {
            for (std::size_t r : it->second) {
                const int c = chainOf[r];
                const auto& operands = forms[r] ? forms[r]->operands : std::vector<int>{};
                if (c < 0 || (chain >= 0 && c != chain) || std::find(operands.begin(), operands.end(), v) == operands.end()) {
                    chain = -1;
                    break;
                }
                chain = c;
            }
            if (chain >= 0) {
                const auto& members = chains[static_cast<std::size_t>(chain)];
                if (members.size() >= kMaxFusedOps || !sameExtents(v, steps[members.front()].outputs[0])) chain = -1;
            }
        }
        if (chain < 0) {
            chain = static_cast<int>(chains.size());
            chains.emplace_back();
        }
        chainOf[i] = chain;
        chains[static_cast<std::size_t>(chain)].push_back(i);
    }

    std::vector<bool> removed(count, false);
    for (auto& members : chains) {
        if (members.size() < 2) continue;
        std::reverse(members.begin(), members.end());
        const std::size_t sink = members.back();
        std::vector<int> externals;
        std::vector<FusedOp> ops;
        std::unordered_map<int, int> opOfSlot;
        std::vector<int> reads;
        for (const std::size_t m : members) {
            FusedOp op;
            op.run = std::move(forms[m]->run);
            op.slot = steps[m].outputs[0];
            op.half = steps[m].outputTypes[0] == DType::fp16;
            for (const int s : forms[m]->operands) {
                if (auto found = opOfSlot.find(s); found != opOfSlot.end()) {
                    op.args.push_back(found->second);
                    continue;
                }
                auto e = std::find(externals.begin(), externals.end(), s);
                if (e == externals.end()) e = externals.insert(externals.end(), s);
                op.args.push_back(-1 - static_cast<int>(e - externals.begin()));
            }
            opOfSlot[op.slot] = static_cast<int>(ops.size());
            ops.push_back(std::move(op));
            reads.insert(reads.end(), stepReads_[m].begin(), stepReads_[m].end());
        }
        std::erase_if(reads, [&](int s) { return opOfSlot.count(s) && s != steps[sink].outputs[0]; });
        std::sort(reads.begin(), reads.end());
        reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
        CompiledStep fused;
        fused.outputs = steps[sink].outputs;
        fused.outputTypes = steps[sink].outputTypes;
        fused.outputDims = steps[sink].outputDims;
        fused.name = steps[sink].name;
        fused.roundsHalfResults = false;  // the kernel rounds each op's results as it goes
        std::vector<CompiledStep> asWritten;
        for (const std::size_t m : members) {
            asWritten.push_back(std::move(steps[m]));
            removed[m] = m != sink;
        }
        fused.kernel = std::make_unique<FusedElementwise>(std::move(externals), std::move(ops), std::move(asWritten), fused.outputTypes[0]);
        steps[sink] = std::move(fused);
        stepReads_[sink] = std::move(reads);
    }
    removeSteps(removed);
}

}  // namespace coreml::mil
