#include "platform/coreml/ops/Common.hpp"

namespace coreml::mil::ops {

Shape broadcastShapes(const Shape& a, const Shape& b) {
    Shape out;
    out.rank = std::max(a.rank, b.rank);
    for (int i = 0; i < out.rank; ++i) {
        const int ia = a.rank - out.rank + i, ib = b.rank - out.rank + i;
        const int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
        if (da != db && da != 1 && db != 1)
            runtimeFail("shapes " + a.text() + " and " + b.text() + " do not broadcast");
        out[i] = da == 1 ? db : da;
    }
    return out;
}

void broadcastStrides(const Shape& in, const Shape& out, int64_t* strides) {
    int64_t s = 1;
    for (int i = out.rank - 1; i >= 0; --i) {
        const int j = in.rank - out.rank + i;
        if (j < 0 || in[j] == 1) {
            strides[i] = 0;
        } else {
            strides[i] = s;
        }
        if (j >= 0) s *= in[j];
    }
}

}  // namespace coreml::mil::ops
