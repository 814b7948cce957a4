// Tensor creation ops: range_1d, fill and fill_like.

#include <cmath>
#include <numeric>

#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Builds the kernels that create tensors: arithmetic sequences and constant fills. Each maker
// reads slots, types and constant parameters once while the op is built, and captures them by
// value in a closure. The closure runs per frame, checks the run-time numbers, asks the frame for
// an output of the resulting shape and writes each element.
std::unique_ptr<Kernel> makeRange(OpBuilder& b) {
    b.expectOutputs(1);
    const Value s = b.input("start"), e = b.input("end"), st = b.input("step");
    const int ss = s.slot, es = e.slot, sts = st.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        const double start = f.in(ss).at(0), end = f.in(es).at(0), step = f.in(sts).at(0);
        if (step == 0) runtimeFail("range_1d step 0");
        // Rounding up keeps the end exclusive: start 0, end 5, step 2 gives ceil(2.5) = 3
        // elements, 0, 2 and 4.
        const double length = std::ceil((end - start) / step);
        // Must precede the cast, since converting a NaN or infinite double to an integer is
        // undefined. A finite negative length passes and becomes an empty tensor below.
        if (!std::isfinite(length) || length > 1e9) runtimeFail("range_1d too long");
        const int64_t n = std::max<int64_t>(0, static_cast<int64_t>(length));
        Tensor& out = f.output(ys, t, Shape{n});
        for (int64_t k = 0; k < n; ++k) {
            if (out.storage() == Storage::f32) out.f32()[k] = static_cast<float>(start + static_cast<double>(k) * step);
            else out.i32()[k] = static_cast<int32_t>(static_cast<int64_t>(start) + k * static_cast<int64_t>(step));
        }
    });
}

std::unique_ptr<Kernel> makeFill(OpBuilder& b, bool like) {
    b.expectOutputs(1);
    // fill takes its dimensions from 'shape', while fill_like copies those of the reference tensor
    // at run time.
    const IntsArg shapeArg = like ? IntsArg() : b.intsArg("shape");
    const Value ref = like ? b.input("ref_tensor") : Value();
    if (!like && !shapeArg.present()) b.fail("missing parameter 'shape'");
    const float value = b.floatParam("value", 0.0f);
    const int rs = ref.slot, ys = b.output(0).slot;
    const DType t = b.output(0).dtype;
    return makeKernel([=](Frame& f) {
        Shape shape;
        if (like) {
            shape = f.in(rs).shape;
        } else {
            std::vector<int64_t> scratch;
            for (int64_t d : shapeArg.get(f, scratch)) {
                if (d < 0) runtimeFail("negative dimension in fill shape");
                shape.push(d);
            }
        }
        Tensor& out = f.output(ys, t, shape);
        const int64_t n = shape.count();
        // The value is held as a float, so an int32 fill truncates it toward zero.
        if (out.storage() == Storage::f32) std::fill(out.f32(), out.f32() + n, value);
        else if (out.storage() == Storage::i32) std::fill(out.i32(), out.i32() + n, static_cast<int32_t>(value));
        else std::fill(out.b8(), out.b8() + n, value != 0 ? 1 : 0);
    });
}

}  // namespace

void registerCreationOps(OpRegistry& r) {
    r.add("range_1d", makeRange);
    r.add("fill", [](OpBuilder& b) { return makeFill(b, false); });
    r.add("fill_like", [](OpBuilder& b) { return makeFill(b, true); });
}

}  // namespace coreml::mil
