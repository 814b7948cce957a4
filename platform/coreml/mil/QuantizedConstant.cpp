// Quantized constants: small integers with block scales and offsets, expanded on demand.
#include "platform/coreml/mil/QuantizedConstant.hpp"

#include "platform/dsp/Float16.hpp"

namespace coreml::mil {

Tensor QuantizedConstant::expand() const {
    Tensor t = Tensor::allocate(dtype, shape);
    const int64_t n = shape.count();
    float* out = t.f32();
    // Walk the elements in order, tracking the block index per dimension.
    const int rank = shape.rank;
    int64_t coord[kMaxRank] = {};
    for (int64_t i = 0; i < n; ++i) {
        int64_t q = 0;
        for (int d = 0; d < rank; ++d) q = q * blocks[d] + coord[d] / blockSize(d);
        const double off = offset.empty() ? 0.0 : offset[static_cast<std::size_t>(q)];
        float v = static_cast<float>(static_cast<double>(scale[static_cast<std::size_t>(q)]) * (integerAt(i) - off));
        if (dtype == DType::fp16) v = platform::dsp::roundToHalf(v);
        out[i] = v;
        for (int d = rank - 1; d >= 0; --d) {
            if (++coord[d] < shape[d]) break;
            coord[d] = 0;
        }
    }
    return t;
}

}  // namespace coreml::mil
