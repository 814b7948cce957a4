// State ops: read_state, write_state (and coreml_update_state), and the in-place update of a state's slice.

#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/Slices.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Moves data between a prediction's state buffers and the tensors of a frame. readState and
// writeState copy a whole state, in bulk when a contiguous fp16 buffer meets f32 storage and
// element by element otherwise. makeStateSliceUpdate writes a slice straight into the buffer and
// falls back to read, modify and write back for other layouts. The buffer is looked up through
// stateArray at run time, which fails the prediction if none was given for the index. Kernels with
// the same index work on the same buffer, so their order decides what a read returns.
MLMultiArray& stateArray(Frame& f, int index) {
    if (index >= static_cast<int>(f.states.size()) || !f.states[sz(index)])
        runtimeFail("no state buffer given for this prediction");
    return *f.states[sz(index)];
}

// Copies the whole state into the slot, which takes the state's shape and the declared dtype.
void readState(Frame& f, int index, int slot, DType dtype) {
    MLMultiArray& array = stateArray(f, index);
    Tensor& out = f.output(slot, dtype, Shape::of(array.shape()));
    const int64_t n = array.count();
    // The bulk conversion walks raw memory, so it needs both fp16 elements and no gaps between
    // them.
    if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous() && out.storage() == Storage::f32) {
        platform::dsp::halfToFloat(array.data<uint16_t>(), out.f32(), sz(n));
        return;
    }
    for (int64_t i = 0; i < n; ++i) {
        const double v = array.value(i);
        if (out.storage() == Storage::f32) out.f32()[i] = static_cast<float>(v);
        else out.i32()[i] = static_cast<int32_t>(v);
    }
}

void writeState(Frame& f, int index, const Tensor& data) {
    MLMultiArray& array = stateArray(f, index);
    // The shapes must be equal; nothing is broadcast into a state.
    if (!(Shape::of(array.shape()) == data.shape))
        runtimeFail("data of shape " + data.shape.text() + " for a state of shape " + MLMultiArray::shapeText(array.shape()));
    const int64_t n = data.count();
    if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous() && data.storage() == Storage::f32) {
        platform::dsp::floatToHalf(data.f32(), array.data<uint16_t>(), sz(n));
        return;
    }
    for (int64_t i = 0; i < n; ++i) array.setValue(i, data.at(i));
}

/// Whether a state's buffer holds contiguous fp16 elements (the layout the
/// in-place update writes into).
bool halfContiguous(const MLMultiArray& array) { return array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous(); }

}  // namespace

// Overwrites one slice of a state. Input x contributes only its dtype, since the current values
// come from the state buffer. With view set, the contiguous fp16 path returns the buffer itself as
// output rather than a copy.
std::unique_ptr<Kernel> makeStateSliceUpdate(OpBuilder& b, int stateIndex, bool view) {
    b.expectOutputs(1);
    const Value x = b.input("x"), u = b.input("update");
    const SliceSpec spec = sliceSpec(b, false);
    const int us = u.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    if (t != DType::fp16 || x.dtype != DType::fp16) b.fail("updates in place only fp16 states");
    return makeKernel([=](Frame& f) {
        MLMultiArray& array = stateArray(f, stateIndex);
        const Shape shape = Shape::of(array.shape());
        const Tensor& upd = f.in(us);
        if (upd.storage() != Storage::f32) runtimeFail("update differs in type from x");
        const auto axes = spec.resolve(f, shape);
        int64_t start, strides[kMaxRank];
        Shape full, squeezed;
        sliceGeometry(shape, axes, start, strides, full, squeezed);
        // The update may leave out the squeezed axes or keep them with size 1; the elements are in
        // the same order either way.
        if (!(upd.shape == squeezed) && !(upd.shape == full))
            runtimeFail("update of shape " + upd.shape.text() + " for a slice of shape " + squeezed.text());
        const float* values = upd.f32();
        if (!halfContiguous(array)) {
            // Another layout: the state read, updated and written back whole.
            readState(f, stateIndex, ys, t);
            // readState has just filled this slot, so the update lands on current state values.
            Tensor& out = f.values[sz(ys)];
            roundToHalf(out.f32(), out.count(), f.pool);
            forEachStrided(full, start, strides, [&](int64_t i, int64_t offset) { out.f32()[offset] = values[i]; });
            roundToHalf(out.f32(), out.count(), f.pool);
            writeState(f, stateIndex, out);
            return;
        }
        // The state keeps fp16 values: each updated element is rounded once,
        // as the update's copy would be when it is stored.
        uint16_t* bits = array.data<uint16_t>();
        const int last = full.rank - 1;
        // A stride of 1 on the last axis means its elements are neighbours in the buffer.
        if (last >= 0 && strides[last] == 1 && full[last] > 1) {
            // Whole runs along the last axis (a cache row): converted in
            // vectors, so the row's cache lines are fetched together rather
            // than one scalar store after another.
            const int64_t run = full[last];
            // With the last axis cut to 1 the walk visits run starts only. For a slice of [2, 3],
            // i is 0 and 1 and the source starts at values 0 and 3.
            Shape runs = full;
            runs[last] = 1;
            forEachStrided(runs, start, strides,
                           [&](int64_t i, int64_t offset) { platform::dsp::floatToHalf(values + i * run, bits + offset, sz(run)); });
        } else {
            forEachStrided(full, start, strides, [&](int64_t i, int64_t offset) { bits[offset] = platform::dsp::floatToHalf(values[i]); });
        }
        if (view) {
            Tensor& out = f.values[sz(ys)];
            // The slot is released before its tensor is pointed at the state's memory. From then
            // on the output aliases the state, so later writes to the state show through it.
            f.release(ys);
            out.dtype = t;
            out.shape = shape;
            out.data = bits;
            // The data are 16-bit elements here, not the floats that f32 storage holds, and this
            // flag tells readers so.
            out.halfBits = true;
            return;
        }
        readState(f, stateIndex, ys, t);
    });
}

void registerStateOps(OpRegistry& r) {
    r.add("read_state", [](OpBuilder& b) {
        b.expectOutputs(1);
        const Value s = b.input("input");
        const int index = b.stateIndex(s), slot = b.output(0).slot;
        const DType t = b.output(0).dtype;
        return makeKernel([=](Frame& f) { readState(f, index, slot, t); });
    });
    r.add("write_state", [](OpBuilder& b) {
        b.expectOutputs(0);
        const Value s = b.input("input");
        const Value d = b.input("data");
        const int index = b.stateIndex(s), ds = d.slot;
        return makeKernel([=](Frame& f) { writeState(f, index, f.in(ds)); });
    });
    r.add("coreml_update_state", [](OpBuilder& b) {
        b.expectOutputs(0, 1);
        const Value s = b.input("state");
        const Value d = b.input("value");
        const int index = b.stateIndex(s), ds = d.slot;
        // The output is optional; -1 marks that none was declared.
        const int slot = b.outputCount() ? b.output(0).slot : -1;
        const DType t = b.outputCount() ? b.output(0).dtype : DType::fp16;
        return makeKernel([=](Frame& f) {
            writeState(f, index, f.in(ds));
            // Reading back after the write returns the values as the state stored them, including
            // any rounding to its element type.
            if (slot >= 0) readState(f, index, slot, t);
        });
    });
}

}  // namespace coreml::mil
