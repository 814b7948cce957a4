// CompiledFunction: running compiled steps on a frame, checking each step's results.
#include "platform/coreml/mil/CompiledFunction.hpp"

#include "platform/foundation/Cancellation.hpp"

namespace coreml::mil {

// Executes compiled steps in order on a frame of value slots. runSteps checks for cancellation,
// lets CompiledStep::run call the kernel and then finish, which verifies and normalizes the
// outputs, and finally releases the slots listed for that step. makeFrame fills the constant slots
// beforehand, and reset clears everything else so the frame can serve another call.
void CompiledStep::finish(Frame& frame) const {
    const std::vector<DType>& types = outputTypes;
    const std::vector<std::vector<int64_t>>& dims = outputDims;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        Tensor& t = frame.values[static_cast<std::size_t>(outputs[i])];
        if (!t.defined()) throw MLModelError::predictionFailed(name + ": output " + std::to_string(i) + " not produced");
        if (t.list) continue;  // list ops check their element types at load
        if (t.storage() != storageOf(types[i]))
            throw MLModelError::predictionFailed(name + ": produced " + std::string(dtypeName(t.dtype)) +
                                                 " for a declared " + std::string(dtypeName(types[i])));
        const auto& d = dims[i];
        bool ok = t.shape.rank == static_cast<int>(d.size());
        // A negative declared dimension matches any size: [-1, 3] accepts [5, 3] but not [5, 4].
        for (int k = 0; ok && k < t.shape.rank; ++k) ok = d[static_cast<std::size_t>(k)] < 0 || d[static_cast<std::size_t>(k)] == t.shape[k];
        if (!ok) {
            std::string declared = "[";
            for (std::size_t k = 0; k < d.size(); ++k) declared += (k ? ", " : "") + (d[k] < 0 ? std::string("?") : std::to_string(d[k]));
            throw MLModelError::predictionFailed(name + ": result shape " + t.shape.text() + " does not match the declared " +
                                                 declared + "]");
        }
        // Types with the same storage pass the check above, so the tensor takes on the declared
        // type here.
        t.dtype = types[i];
        if (types[i] == DType::fp16 && roundsHalfResults) roundToHalf(t.f32(), t.count(), frame.pool);
    }
}

void CompiledStep::run(Frame& frame) const {
    try {
        kernel->run(frame);
        finish(frame);
    } catch (const MLModelError& e) {
        // The op name is added only if the message lacks it, so an error from finish isn't
        // prefixed twice; other kinds pass through unchanged.
        if (e.kind() == MLModelError::Kind::predictionFailed && e.message().find(name) == std::string::npos)
            throw MLModelError::predictionFailed(name + ": " + e.message());
        throw;
    }
}

std::unique_ptr<Frame> CompiledFunction::makeFrame() const {
    auto frame = std::make_unique<Frame>(slotCount_);
    for (std::size_t s = 0; s < slotCount_; ++s)
        if (isConstant_[s]) frame->values[s] = constants_[s].view();
    return frame;
}

void CompiledFunction::run(Frame& frame) const { runSteps(steps_, frame); }

void runSteps(const std::vector<CompiledStep>& steps, Frame& frame) {
    for (const CompiledStep& step : steps) {
        platform::checkCancellation();
        step.run(frame);
        // Released only after finish has checked the outputs, since a released slot may be one of
        // them.
        for (int s : step.releaseAfter) frame.release(s);
    }
}

void CompiledFunction::reset(Frame& frame) const {
    // Constant slots are skipped because only makeFrame fills them.
    for (std::size_t s = 0; s < slotCount_; ++s)
        if (!isConstant_[s] && frame.values[s].defined()) frame.release(static_cast<int>(s));
    frame.states.clear();
    frame.borrowed.clear();
    frame.lent.clear();
    frame.endCall();
}

}  // namespace coreml::mil
