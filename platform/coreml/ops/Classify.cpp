// classify: the most probable class of a probability vector.
//
// The model rewrites the op's results before compiling (mil/Classifier.hpp): the index
// of the class, the first of equal highest probabilities as argmax picks it,
// and the probabilities in class order.

#include "platform/coreml/mil/Classifier.hpp"
#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil {
namespace {

std::unique_ptr<Kernel> makeClassify(OpBuilder& b) {
    b.expectOutputs(2);
    const Value index = b.output(0), probabilities = b.output(1);
    if (index.dtype != DType::int32 || probabilities.dtype != DType::fp32)
        b.fail("classify must be an op of the function body whose results no other op reads");
    const Value p = b.input("probabilities");
    if (!isFloat(p.dtype)) b.fail("'probabilities' must be a float tensor");
    const int64_t classes = static_cast<int64_t>(classLabels(b.statement()).count());
    int64_t known = 1;
    for (int64_t d : p.dims) known = d < 0 ? -1 : (known < 0 ? -1 : known * d);
    if (known >= 0 && known != classes)
        b.fail("'probabilities' has " + std::to_string(known) + " elements for " + std::to_string(classes) + " classes");
    return makeKernel([=, ps = p.slot, is = index.slot, os = probabilities.slot](Frame& f) {
        const Tensor& in = f.in(ps);
        if (in.count() != classes)
            ops::runtimeFail("'probabilities' has " + std::to_string(in.count()) + " elements for " + std::to_string(classes) +
                             " classes");
        Tensor& best = f.output(is, DType::int32, Shape());
        Tensor& out = f.output(os, DType::fp32, Shape{classes});
        const float* v = in.f32();
        int64_t winner = 0;
        for (int64_t i = 1; i < classes; ++i)
            if (v[i] > v[winner]) winner = i;
        std::copy(v, v + classes, out.f32());
        best.i32()[0] = static_cast<int32_t>(winner);
    });
}

}  // namespace

void registerClassifyOps(OpRegistry& r) { r.add("classify", makeClassify); }

}  // namespace coreml::mil
