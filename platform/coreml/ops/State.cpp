// State ops: read_state, write_state (and coreml_update_state).

#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/ops/Common.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

MLMultiArray& stateArray(Frame& f, int index) {
    if (index >= static_cast<int>(f.states.size()) || !f.states[sz(index)])
        runtimeFail("no state buffer given for this prediction");
    return *f.states[sz(index)];
}

void readState(Frame& f, int index, int slot, DType dtype) {
    MLMultiArray& array = stateArray(f, index);
    Tensor& out = f.output(slot, dtype, Shape::of(array.shape()));
    const int64_t n = array.count();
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
    if (!(Shape::of(array.shape()) == data.shape))
        runtimeFail("data of shape " + data.shape.text() + " for a state of shape " + MLMultiArray::shapeText(array.shape()));
    const int64_t n = data.count();
    if (array.dataType() == MLMultiArrayDataType::float16 && array.isContiguous() && data.storage() == Storage::f32) {
        platform::dsp::floatToHalf(data.f32(), array.data<uint16_t>(), sz(n));
        return;
    }
    for (int64_t i = 0; i < n; ++i) array.setValue(i, data.at(i));
}

}  // namespace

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
        const int slot = b.outputCount() ? b.output(0).slot : -1;
        const DType t = b.outputCount() ? b.output(0).dtype : DType::fp16;
        return makeKernel([=](Frame& f) {
            writeState(f, index, f.in(ds));
            if (slot >= 0) readState(f, index, slot, t);
        });
    });
}

}  // namespace coreml::mil
