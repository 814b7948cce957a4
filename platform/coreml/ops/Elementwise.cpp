// Element-wise unary and binary ops, comparisons, logical ops and cast.

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/coreml/ops/Common.hpp"
#include "platform/coreml/ops/VectorMath.hpp"

namespace coreml::mil {
namespace {

using namespace ops;

// Registers the operations that compute each output element from the matching input elements, with
// broadcasting for two operands. Shared templates check the operand types at build time and return
// a kernel that picks its loop from the storage of the input. Many float ops are registered a
// second time as an elementwise form, a per-element function with its input slots; where no such
// form applies, the builder gets nullopt. Integer arithmetic goes through helpers or unsigned
// types so that overflow and division have defined results.
int32_t saturateToInt(float v) {
    if (std::isnan(v)) return 0;
    // As a float this constant rounds to 2^31, the first value that does not fit, so >= is the
    // exact limit and the cast below stays in range.
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// C++ division truncates toward zero, so the quotient is lowered by one when there is a remainder
// and the signs differ: -7 / 2 gives -3, remainder -1, and becomes -4.
int32_t floorDivInt(int32_t a, int32_t b) {
    if (b == 0) runtimeFail("integer division by zero");
    if (a == std::numeric_limits<int32_t>::min() && b == -1) return a;  // wraps
    int32_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The result takes the sign of the divisor, matching floorDivInt: -7 % 3 is -1 in C++, and adding
// 3 gives 2.
int32_t modInt(int32_t a, int32_t b) {
    if (b == 0) runtimeFail("integer modulo by zero");
    // The answer is 0 for any dividend, and returning early avoids the overflowing INT_MIN % -1.
    if (b == -1) return 0;
    int32_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// Square and multiply over the bits of the exponent: for 3 to the 5th, bits 1 and 4 are set, so
// the result is 3 * 81 = 243. Unsigned arithmetic makes overflow wrap instead of being undefined.
int32_t powInt(int32_t base, int32_t exponent) {
    // Only 1 and -1 have integer reciprocals. For -1 the parity of the exponent gives the sign, so
    // exponent -3 yields -1; any other base, 0 included, yields 0.
    if (exponent < 0) return base == 1 ? 1 : (base == -1 ? (exponent % 2 ? -1 : 1) : 0);
    uint32_t result = 1, b = static_cast<uint32_t>(base);
    while (exponent) {
        if (exponent & 1) result *= b;
        b *= b;
        exponent >>= 1;
    }
    return static_cast<int32_t>(result);
}

// Selects which operand types addBinary accepts, whether results are numbers or bool bytes, and
// whether an elementwise form is registered too.
enum class BinaryKind { arithmetic, comparison, logical };

/// Binary ops: `fnF(float, float)`, `fnI(int32, int32)` (results of the
/// output's storage: float/int32 for arithmetic, bool for the others).
template <class FnF, class FnI>
void addBinary(OpRegistry& r, const char* name, BinaryKind kind, FnF fnF, FnI fnI) {
    r.add(name, [name, kind, fnF, fnI](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x"), y = b.input("y");
        // Storage is compared rather than dtype, so two dtypes kept in the same storage can be
        // mixed.
        if (storageOf(x.dtype) != storageOf(y.dtype))
            b.fail(std::string("operands of different types ") + std::string(dtypeName(x.dtype)) + " and " +
                   std::string(dtypeName(y.dtype)));
        if (kind == BinaryKind::logical && x.dtype != DType::boolean) b.fail("expects bool operands");
        if (kind != BinaryKind::logical && storageOf(x.dtype) == Storage::b8) b.fail("expects numeric operands");
        const Value z = b.output(0);
        const int xs = x.slot, ys = y.slot, zs = z.slot;
        const DType outType = z.dtype;
        (void)name;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            const Tensor& c = f.in(ys);
            const Shape shape = broadcastShapes(a.shape, c.shape);
            Tensor& out = f.output(zs, outType, shape);
            // Handled before the storage test, because bool operands would otherwise fall into the
            // int32 branch. Both operands are known to be bool from the build-time check.
            if (kind == BinaryKind::logical) {
                const uint8_t* p = a.b8();
                const uint8_t* q = c.b8();
                uint8_t* o = out.b8();
                forEachBroadcast(shape, a.shape, c.shape,
                                 [&](int64_t i, int64_t j, int64_t k) { o[i] = fnI(p[j], q[k]) ? 1 : 0; });
                return;
            }
            // The operands share one storage, so testing the first is enough. The callbacks
            // receive the output index and the two broadcast input indices. The float loops are
            // given the thread pool, the integer ones are not.
            if (a.storage() == Storage::f32) {
                const float* p = a.f32();
                const float* q = c.f32();
                if (kind == BinaryKind::comparison) {
                    uint8_t* o = out.b8();
                    forEachBroadcast(f.pool, shape, a.shape, c.shape,
                                     [&](int64_t i, int64_t j, int64_t k) { o[i] = fnF(p[j], q[k]) ? 1 : 0; });
                } else {
                    float* o = out.f32();
                    forEachBroadcast(f.pool, shape, a.shape, c.shape,
                                     [&](int64_t i, int64_t j, int64_t k) { o[i] = static_cast<float>(fnF(p[j], q[k])); });
                }
            } else {
                const int32_t* p = a.i32();
                const int32_t* q = c.i32();
                if (kind == BinaryKind::comparison) {
                    uint8_t* o = out.b8();
                    forEachBroadcast(shape, a.shape, c.shape,
                                     [&](int64_t i, int64_t j, int64_t k) { o[i] = fnI(p[j], q[k]) ? 1 : 0; });
                } else {
                    int32_t* o = out.i32();
                    forEachBroadcast(shape, a.shape, c.shape,
                                     [&](int64_t i, int64_t j, int64_t k) { o[i] = static_cast<int32_t>(fnI(p[j], q[k])); });
                }
            }
        });
    });
    // Comparison and logical ops have the standalone kernel alone. The arithmetic form covers
    // float pairs; integer operands return nullopt.
    if (kind == BinaryKind::arithmetic)
        r.addElementwise(name, [fnF](OpBuilder& b) -> std::optional<ElementwiseForm> {
            const Value x = b.input("x"), y = b.input("y");
            if (!isFloat(x.dtype) || !isFloat(y.dtype)) return std::nullopt;
            return ElementwiseForm{{x.slot, y.slot}, elementwise::binary(fnF)};
        });
}

/// Unary float ops with optional constant parameters read by `prepare`.
template <class Make>
void addUnary(OpRegistry& r, const char* name, bool allowInt, Make make) {
    r.add(name, [allowInt, make](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        // Once bool and string inputs are refused, the kernel can treat everything that is not f32
        // as int32.
        if (storageOf(x.dtype) == Storage::b8 || storageOf(x.dtype) == Storage::str) b.fail("expects a numeric input");
        if (!allowInt && storageOf(x.dtype) != Storage::f32) b.fail("expects a float input");
        // The elementwise registration below calls make again, so reading parameters must be
        // repeatable and free of side effects.
        auto fn = make(b);  // float(float) and, for allowInt, int32(int32) via overloads
        const int xs = x.slot, ys = b.output(0).slot;
        const DType outType = b.output(0).dtype;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            Tensor& out = f.output(ys, outType, a.shape);
            const int64_t n = a.count();
            if (a.storage() == Storage::f32) {
                const float* p = a.f32();
                float* o = out.f32();
                // Each index writes only its own output element, so the chunks can run on several
                // threads without coordination.
                parallelFor(f.pool, n, elementChunk(f.pool, n), [&](int64_t begin, int64_t end) {
                    for (int64_t i = begin; i < end; ++i) o[i] = fn(p[i]);
                });
            } else {
                const int32_t* p = a.i32();
                int32_t* o = out.i32();
                for (int64_t i = 0; i < n; ++i) o[i] = fn(p[i]);
            }
        });
    });
    // The lambda fixes the signature to float(float), which selects the float overload of the
    // functor.
    r.addElementwise(name, [make](OpBuilder& b) -> std::optional<ElementwiseForm> {
        const Value x = b.input("x");
        if (!isFloat(x.dtype)) return std::nullopt;
        auto fn = make(b);
        return ElementwiseForm{{x.slot}, elementwise::unary([fn](float v) -> float { return fn(v); })};
    });
}

// Adapts a functor without parameters to the make signature expected by addUnary: the builder is
// ignored and the functor returned as it is.
template <class F>
auto plain(F f) {
    return [f](OpBuilder&) { return f; };
}

// Negating through unsigned avoids signed overflow; INT_MIN has no positive counterpart and comes
// back unchanged.
struct Abs {
    float operator()(float v) const { return std::fabs(v); }
    int32_t operator()(int32_t v) const { return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v; }
};
// The integer product wraps modulo 2^32, so 65536 squared gives 0.
struct Square {
    float operator()(float v) const { return v * v; }
    int32_t operator()(int32_t v) const { return static_cast<int32_t>(static_cast<uint32_t>(v) * static_cast<uint32_t>(v)); }
};
// NaN fails both comparisons and therefore gives 0, as does negative zero.
struct Sign {
    float operator()(float v) const { return v > 0 ? 1.0f : (v < 0 ? -1.0f : 0.0f); }
    int32_t operator()(int32_t v) const { return v > 0 ? 1 : (v < 0 ? -1 : 0); }
};
// For integers a negative exponent gives a fraction, which truncates to 0. The largest power that
// fits is 2^30, so anything above 30 saturates rather than shifting into the sign bit.
struct Exp2 {
    float operator()(float v) const { return std::exp2(v); }
    int32_t operator()(int32_t v) const { return v < 0 ? 0 : (v > 30 ? std::numeric_limits<int32_t>::max() : (1 << v)); }
};
// Adds an int32 overload around a float function. The kernel in addUnary compiles both storage
// branches for every functor, so the overload has to exist even for ops whose allowInt flag keeps
// integer inputs out.
template <class F>
struct FloatOnly {
    F f;
    float operator()(float v) const { return f(v); }
    int32_t operator()(int32_t v) const { return static_cast<int32_t>(f(static_cast<float>(v))); }
};
// Deduces the lambda's type, which cannot be written out by name.
template <class F>
FloatOnly<F> fl(F f) {
    return FloatOnly<F>{f};
}

// Float to float reuses or copies the tensor; all other pairs are converted one element at a time.
// The narrower integer types share int32 storage, so their range has to be applied to the value
// itself.
void registerCast(OpRegistry& r) {
    r.add("cast", [](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        const std::string dtype = b.stringParam("dtype");
        const auto target = parseDType(dtype);
        static const DType allowed[] = {DType::fp16, DType::fp32, DType::int32, DType::boolean, DType::int8,
                                        DType::uint8, DType::int16, DType::uint16, DType::fp64, DType::int64};
        if (!target || std::find(std::begin(allowed), std::end(allowed), *target) == std::end(allowed))
            b.fail("unsupported cast dtype '" + dtype + "'");
        const Value y = b.output(0);
        // The declared output type may differ from the parameter as long as the storage is the
        // same. The conversion then follows the declared type.
        if (storageOf(y.dtype) != storageOf(*target)) b.fail("declares " + std::string(dtypeName(y.dtype)) + " for a cast to " + dtype);
        const DType to = y.dtype;
        const int xs = x.slot, ys = y.slot;
        // Between float types the values stay as they are (fp16 results are
        // rounded when the step finishes): reused where the compiler allows.
        const ElementReuse reuse = isFloat(x.dtype) && isFloat(to) ? b.reuseOfInput(x) : ElementReuse::copy;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            if (a.storage() == Storage::f32 && storageOf(to) == Storage::f32) {
                reuseOrCopy(f, ys, xs, to, a.shape, reuse);
                return;
            }
            Tensor& out = f.output(ys, to, a.shape);
            const int64_t n = a.count();
            const Storage from = a.storage(), dst = storageOf(to);
            // Keeps the low bits of the value and reads them back in the target type: 300 becomes
            // 44 as uint8, and 200 becomes -56 as int8.
            auto wrapInt = [to](int32_t v) -> int32_t {
                switch (to) {
                    case DType::int8: return static_cast<int8_t>(v);
                    case DType::uint8: return static_cast<uint8_t>(v);
                    case DType::int16: return static_cast<int16_t>(v);
                    case DType::uint16: return static_cast<uint16_t>(v);
                    default: return v;
                }
            };
            for (int64_t i = 0; i < n; ++i) {
                if (dst == Storage::f32) {
                    out.f32()[i] = static_cast<float>(a.at(i));
                } else if (dst == Storage::i32) {
                    // A float is first clamped to the int32 range and only then narrowed, so 3e9
                    // cast to int8 becomes INT_MAX and then -1. Int32 and bool sources skip the
                    // clamp.
                    out.i32()[i] = wrapInt(from == Storage::f32 ? saturateToInt(a.f32()[i]) : (from == Storage::i32 ? a.i32()[i] : a.b8()[i]));
                } else {
                    // Compared with zero directly, without passing through an integer, so 0.5 is
                    // true.
                    out.b8()[i] = a.at(i) != 0 ? 1 : 0;
                }
            }
        });
    });
    // Between float types a cast only keeps or rounds the values.
    r.addElementwise("cast", [](OpBuilder& b) -> std::optional<ElementwiseForm> {
        const Value x = b.input("x");
        if (!isFloat(x.dtype) || !isFloat(b.output(0).dtype)) return std::nullopt;
        return ElementwiseForm{{x.slot}, elementwise::unary([](float v) { return v; })};
    });
}

}  // namespace

// Each binary op supplies a float function and an int32 function. Integer add, sub and mul go
// through unsigned so that overflow wraps: INT_MAX + 1 gives INT_MIN.
void registerElementwiseOps(OpRegistry& r) {
    using K = BinaryKind;
    addBinary(r, "add", K::arithmetic, [](float a, float b) { return a + b; },
              [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); });
    addBinary(r, "sub", K::arithmetic, [](float a, float b) { return a - b; },
              [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); });
    addBinary(r, "mul", K::arithmetic, [](float a, float b) { return a * b; },
              [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); });
    // The integer form divides in double and truncates toward zero, so -7 / 2 gives -3 where
    // floor_div gives -4. INT_MIN / -1 saturates to INT_MAX instead of overflowing.
    addBinary(r, "real_div", K::arithmetic, [](float a, float b) { return a / b; }, [](int32_t a, int32_t b) {
        if (b == 0) runtimeFail("integer division by zero");
        return saturateToInt(static_cast<float>(static_cast<double>(a) / b));
    });
    addBinary(r, "floor_div", K::arithmetic, [](float a, float b) { return std::floor(a / b); }, floorDivInt);
    // fmod takes the sign of the dividend, so a nonzero result whose sign differs from the divisor
    // is shifted by it: -7 and 3 give -1, then 2, as modInt does.
    addBinary(r, "mod", K::arithmetic, [](float a, float b) {
        const float m = std::fmod(a, b);
        return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m;
    }, modInt);
    addBinary(r, "pow", K::arithmetic, [](float a, float b) { return std::pow(a, b); }, powInt);
    // std::max and std::min return one operand or the other depending on order when a NaN is
    // involved. The explicit test makes NaN win from either side.
    addBinary(r, "maximum", K::arithmetic, [](float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); },
              [](int32_t a, int32_t b) { return std::max(a, b); });
    addBinary(r, "minimum", K::arithmetic, [](float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); },
              [](int32_t a, int32_t b) { return std::min(a, b); });
    // Float comparisons follow IEEE rules: with a NaN operand not_equal is true and the other five
    // are false.
    addBinary(r, "equal", K::comparison, [](float a, float b) { return a == b; }, [](int32_t a, int32_t b) { return a == b; });
    addBinary(r, "not_equal", K::comparison, [](float a, float b) { return a != b; }, [](int32_t a, int32_t b) { return a != b; });
    addBinary(r, "greater", K::comparison, [](float a, float b) { return a > b; }, [](int32_t a, int32_t b) { return a > b; });
    addBinary(r, "greater_equal", K::comparison, [](float a, float b) { return a >= b; }, [](int32_t a, int32_t b) { return a >= b; });
    addBinary(r, "less", K::comparison, [](float a, float b) { return a < b; }, [](int32_t a, int32_t b) { return a < b; });
    addBinary(r, "less_equal", K::comparison, [](float a, float b) { return a <= b; }, [](int32_t a, int32_t b) { return a <= b; });
    // The float function only satisfies the template, since the logical branch calls the integer
    // one. The bool bytes widen to int32, and any nonzero value counts as true.
    addBinary(r, "logical_and", K::logical, [](float, float) { return false; }, [](int32_t a, int32_t b) { return a && b; });
    addBinary(r, "logical_or", K::logical, [](float, float) { return false; }, [](int32_t a, int32_t b) { return a || b; });
    addBinary(r, "logical_xor", K::logical, [](float, float) { return false; }, [](int32_t a, int32_t b) { return (a != 0) != (b != 0); });

    // Registered by hand because addUnary refuses bool inputs.
    r.add("logical_not", [](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        if (x.dtype != DType::boolean) b.fail("expects a bool input");
        const int xs = x.slot, ys = b.output(0).slot;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            Tensor& out = f.output(ys, DType::boolean, a.shape);
            for (int64_t i = 0; i < a.count(); ++i) out.b8()[i] = a.b8()[i] ? 0 : 1;
        });
    });

    // These four accept integers and bring their own int32 overloads. The ops after them pass
    // false and use fl.
    addUnary(r, "abs", true, plain(Abs{}));
    addUnary(r, "square", true, plain(Square{}));
    addUnary(r, "sign", true, plain(Sign{}));
    addUnary(r, "exp2", true, plain(Exp2{}));
    addUnary(r, "acos", false, plain(fl([](float v) { return std::acos(v); })));
    addUnary(r, "asin", false, plain(fl([](float v) { return std::asin(v); })));
    addUnary(r, "atan", false, plain(fl([](float v) { return std::atan(v); })));
    addUnary(r, "atanh", false, plain(fl([](float v) { return std::atanh(v); })));
    addUnary(r, "tan", false, plain(fl([](float v) { return std::tan(v); })));
    addUnary(r, "cosh", false, plain(fl([](float v) { return std::cosh(v); })));
    addUnary(r, "sinh", false, plain(fl([](float v) { return std::sinh(v); })));
    addUnary(r, "ceil", false, plain(fl([](float v) { return std::ceil(v); })));
    addUnary(r, "floor", false, plain(fl([](float v) { return std::floor(v); })));
    // In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    addUnary(r, "round", false, plain(fl([](float v) { return std::nearbyint(v); })));
    // Vector kernels over runs, the runs spread over the threads (kernel =
    // kernel: clang 14 cannot capture a structured binding).
    const std::pair<const char*, void (*)(const float*, float*, int64_t)> vectorised[] = {
        {"exp", vectorExp}, {"sin", vectorSin}, {"cos", vectorCos}, {"tanh", vectorTanh}, {"erf", vectorErf}};
    // These kernels take a whole run of input, output and length, unlike the per-element functions
    // given to addUnary.
    for (const auto& [name, kernel] : vectorised)
        addFloatUnary(r, name, [kernel = kernel](OpBuilder&) { return kernel; });
    // log(x + epsilon), the sums a block at a time.
    addFloatUnary(r, "log", [](OpBuilder& b) {
        // The default is the smallest positive subnormal float. It is far too small to alter
        // inputs of ordinary size: added to 1 it leaves exactly 1.
        const float eps = b.floatParam("epsilon", 1e-45f);
        return [eps](const float* in, float* out, int64_t n) {
            constexpr int64_t kBlock = 256;
            for (int64_t i = 0; i < n; i += kBlock) {
                // The last block may be shorter: 600 elements are handled as 256, 256 and 88.
                const int64_t m = std::min(kBlock, n - i);
                for (int64_t j = 0; j < m; ++j) out[i + j] = in[i + j] + eps;
                // The sums were just written to the output, and the logarithm is taken there in
                // place, so no scratch buffer is needed.
                vectorLog(out + i, out + i, m);
            }
        };
    });
    addUnary(r, "sqrt", false, plain(fl([](float v) { return std::sqrt(v); })));
    // Epsilon is added to the input, not to the result: with the default an input of 0 gives about
    // 10000.
    addUnary(r, "inverse", false, [](OpBuilder& b) {
        const float eps = b.floatParam("epsilon", 1e-4f);
        return fl([eps](float v) { return 1.0f / (v + eps); });
    });
    // Epsilon goes under the root, so an input of 0 gives about 1e6 by default.
    addUnary(r, "rsqrt", false, [](OpBuilder& b) {
        const float eps = b.floatParam("epsilon", 1e-12f);
        return fl([eps](float v) { return 1.0f / std::sqrt(v + eps); });
    });
    addUnary(r, "clip", false, [](OpBuilder& b) {
        const float lo = b.floatParam("alpha"), hi = b.floatParam("beta");
        // Written as a negation so that a NaN bound is refused as well as equal or reversed ones.
        // Older opsets skip the check; version 0 counts as new.
        if ((b.opsetVersion() >= 17 || b.opsetVersion() == 0) && !(lo < hi)) b.fail("'alpha' must be below 'beta'");
        // The argument order matters for NaN: both calls return their first argument when the
        // comparison is false, so a NaN input stays NaN.
        return fl([lo, hi](float v) { return std::min(std::max(v, lo), hi); });
    });
    // Has its own kernel because integer inputs are accepted and need the parameter converted to
    // int32, while addUnary's helper fl works in float.
    r.add("threshold", [](OpBuilder& b) {
        b.expectOutputs(1);
        const Value x = b.input("x");
        const float alpha = b.floatParam("alpha");
        const int xs = x.slot, ys = b.output(0).slot;
        const DType t = b.output(0).dtype;
        return makeKernel([=](Frame& f) {
            const Tensor& a = f.in(xs);
            Tensor& out = f.output(ys, t, a.shape);
            if (a.storage() == Storage::f32)
                for (int64_t i = 0; i < a.count(); ++i) out.f32()[i] = std::max(a.f32()[i], alpha);
            else
                for (int64_t i = 0; i < a.count(); ++i) out.i32()[i] = std::max(a.i32()[i], static_cast<int32_t>(alpha));
        });
    });
    // Keeps the input as the first argument of std::max, as the kernel above does, so both paths
    // pass NaN through alike.
    r.addElementwise("threshold", [](OpBuilder& b) -> std::optional<ElementwiseForm> {
        const Value x = b.input("x");
        if (!isFloat(x.dtype)) return std::nullopt;
        const float alpha = b.floatParam("alpha");
        return ElementwiseForm{{x.slot}, elementwise::unary([alpha](float v) { return std::max(v, alpha); })};
    });
    registerCast(r);
}

}  // namespace coreml::mil
