// Binding a prediction's inputs and states: strided reads of the given arrays into the frame.
#include "platform/coreml/FeatureBinding.hpp"

#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "platform/coreml/FeatureTypes.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/CompiledFunction.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml {

using mil::DType;
using mil::Storage;

namespace {

// Writes the array's elements densely into t, whose storage the caller has already sized for them.
// In the callbacks i is the dense index in the slot and o the element's offset in the source, so
// strided arrays come out packed. Where layout and element type allow, a bulk copy or conversion
// replaces the loop.
void readArray(const MLMultiArray& array, mil::Tensor& t) {
    const Storage storage = t.storage();
    const void* base = array.dataPointer();
    const bool contiguous = array.isContiguous();
    const int64_t count = array.count();
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: {
            const auto* src = static_cast<const float*>(base);
            if (storage == Storage::f32 && contiguous) {
                std::memcpy(t.data, src, static_cast<std::size_t>(count) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) {
                // The cast to int32 drops the fraction, so 2.9 would give 2. bindInputs refuses a
                // float array for an input that is not float, so its calls do not depend on this
                // branch.
                if (storage == Storage::f32) t.f32()[i] = src[o];
                else t.i32()[i] = static_cast<int32_t>(src[o]);
            });
            return;
        }
        case MLMultiArrayDataType::float16: {
            const auto* src = static_cast<const uint16_t*>(base);
            if (storage == Storage::f32 && contiguous) {
                platform::dsp::halfToFloat(src, t.f32(), static_cast<std::size_t>(count));
                return;
            }
            // Writes floats without looking at the storage. This relies on bindInputs having
            // matched float arrays with float inputs; the float64 case below does the same.
            forEachOffset(array, [&](int64_t i, int64_t o) { t.f32()[i] = platform::dsp::halfToFloat(src[o]); });
            return;
        }
        case MLMultiArrayDataType::float64: {
            const auto* src = static_cast<const double*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) { t.f32()[i] = static_cast<float>(src[o]); });
            return;
        }
        case MLMultiArrayDataType::int32: {
            const auto* src = static_cast<const int32_t*>(base);
            if (storage == Storage::i32 && contiguous) {
                std::memcpy(t.data, src, static_cast<std::size_t>(count) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) {
                if (storage == Storage::i32) t.i32()[i] = src[o];
                else t.f32()[i] = static_cast<float>(src[o]);
            });
            return;
        }
        case MLMultiArrayDataType::int8: {
            const auto* src = static_cast<const int8_t*>(base);
            // There is no bulk path here, because each one-byte element has to be widened to the
            // slot's four bytes.
            forEachOffset(array, [&](int64_t i, int64_t o) {
                if (storage == Storage::i32) t.i32()[i] = src[o];
                else t.f32()[i] = src[o];
            });
            return;
        }
    }
}

/// Whether a slot of `dtype` can read the array's memory as it is: dense
/// elements of the slot's own storage, aligned as the frame's buffers are.
bool readsInPlace(const MLMultiArray& array, DType dtype) {
    // fp16 slots do not qualify even for float16 arrays: their values are held as 32-bit floats,
    // so halves must be widened and wider floats rounded first.
    const bool sameStorage = (array.dataType() == MLMultiArrayDataType::float32 && dtype == DType::fp32) ||
                             (array.dataType() == MLMultiArrayDataType::int32 && dtype == DType::int32);
    return sameStorage && array.count() > 0 && array.isContiguous() && reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64 == 0;
}

/// An omitted optional input: its declared shape filled with its default value.
void fillDefault(const mil::CompiledFunction::Feature& input, const MLFeatureDescription& d, mil::Frame& frame) {
    const std::vector<int64_t>& shape = d.multiArrayConstraint->shape;
    if (!dimsCompatible(input.type.dims, shape))
        throw MLModelError::invalidModel("the default shape " + MLMultiArray::shapeText(shape) + " of optional input '" +
                                         input.name + "' does not fit " + input.type.text());
    // An input type without dimensions gets the scalar shape, whatever shape the description
    // declares.
    mil::Tensor& t = frame.output(input.slot, input.type.dtype, input.type.dims.empty() ? mil::Shape() : mil::Shape::of(shape));
    const double v = *d.defaultValue;
    const int64_t n = t.count();
    switch (t.storage()) {
        case Storage::f32: {
            // An fp16 input is held as a float but may carry only values a half can represent, so
            // a default of 0.1 is stored as 0.0999755859375.
            const float f = input.type.dtype == DType::fp16 ? platform::dsp::roundToHalf(static_cast<float>(v)) : static_cast<float>(v);
            std::fill(t.f32(), t.f32() + n, f);
            break;
        }
        // The fraction of a default is dropped, so 1.5 fills with 1. readScalar, in contrast,
        // refuses a fractional double given by the caller.
        case Storage::i32: std::fill(t.i32(), t.i32() + n, static_cast<int32_t>(v)); break;
        case Storage::b8: std::fill(t.b8(), t.b8() + n, static_cast<uint8_t>(v != 0)); break;
        case Storage::str:
            throw MLModelError::unsupportedModelType("string input '" + input.name + "' (the runtime takes numeric inputs)");
    }
}

/// An int64 or double value given for an input of one element.
void readScalar(const mil::CompiledFunction::Feature& input, const MLFeatureDescription* d, const MLFeatureValue& value,
                mil::Frame& frame) {
    // Used only in error texts. It names the scalar type the description declares, or else the
    // compiled multi-array type.
    const std::string expected = d && d->type != MLFeatureType::multiArray ? featureTypeText(d->type)
                                                                            : "a multi-array " + input.type.text();
    const MLFeatureType given = value.type();
    if (input.type.dtype == DType::string)
        throw MLModelError::wrongInputType(input.name, "a value this runtime can feed (it takes no string inputs)",
                                           featureTypeText(given));
    if (given != MLFeatureType::int64 && given != MLFeatureType::double_)
        throw MLModelError::wrongInputType(input.name, expected, featureTypeText(given));
    // One element: a scalar, or a tensor whose every dimension is (or may be) 1.
    std::vector<int64_t> shape = input.type.dims;
    // Flexible dimensions are negative and are taken as 1 here, so [-1, 1] becomes [1, 1]. Fixed
    // dimensions stay as they are.
    for (auto& x : shape)
        if (x < 0) x = 1;
    // The compiled type must be able to hold one element, and the description must also allow the
    // resulting shape. A flexible dimension whose declared range starts at 2 therefore refuses a
    // scalar. Inputs without dimensions skip the second test.
    const bool oneElement = holdsOneElement(input.type) &&
                            (input.type.dims.empty() || !d || !d->multiArrayConstraint || d->multiArrayConstraint->allowsShape(shape));
    if (!oneElement)
        throw MLModelError::wrongInputType(input.name, expected + " (an " + featureTypeText(given) + " fills only one element)",
                                           featureTypeText(given));
    mil::Tensor& t = frame.output(input.slot, input.type.dtype, mil::Shape::of(shape));
    switch (t.storage()) {
        case Storage::f32: {
            float f = given == MLFeatureType::int64 ? static_cast<float>(value.int64Value()) : static_cast<float>(value.doubleValue());
            if (input.type.dtype == DType::fp16) f = platform::dsp::roundToHalf(f);
            t.f32()[0] = f;
            break;
        }
        case Storage::i32: {
            if (given == MLFeatureType::double_) {
                const double v = value.doubleValue();
                // Written as a negated equality so that NaN, which equals nothing, is refused.
                // Infinities equal their own truncation and are caught by the range tests. So 3.0
                // is accepted, 2.5 and 3000000000.0 are not, and the cast below is always in
                // range.
                if (!(v == std::trunc(v)) || v < INT32_MIN || v > INT32_MAX)
                    throw MLModelError::wrongInputType(input.name, expected + " (a whole number within int32)",
                                                       "the double " + std::to_string(v));
                t.i32()[0] = static_cast<int32_t>(v);
            } else {
                const int64_t v = value.int64Value();
                // Checked before narrowing, so 3000000000 raises an error instead of turning into
                // another number.
                if (v < INT32_MIN || v > INT32_MAX)
                    throw MLModelError::wrongInputType(input.name, expected + " (a value within int32)",
                                                       "the int64 " + std::to_string(v));
                t.i32()[0] = static_cast<int32_t>(v);
            }
            break;
        }
        case Storage::b8:
            // Nonzero becomes 1 and zero becomes 0. A double NaN compares unequal to zero and so
            // counts as true.
            t.b8()[0] = given == MLFeatureType::int64 ? value.int64Value() != 0 : value.doubleValue() != 0;
            break;
        case Storage::str: break;
    }
}

}  // namespace

// Fills one frame slot per compiled input. A missing value falls back to the default, a value that
// is not a multi-array goes to readScalar, and an array is checked for type and shape, then either
// borrowed or copied. A throw partway leaves the earlier inputs already bound in the frame.
void bindInputs(const mil::CompiledFunction& fn, const MLModelDescription& description, const MLFeatureProvider& inputs,
                const MLPredictionOptions& options, mil::Frame& frame) {
    // Gives the half-open byte range from the array's first element to the end of its storage
    // extent.
    const auto bytesOf = [](const MLMultiArray& a) {
        const auto* first = static_cast<const char*>(a.dataPointer());
        return std::pair(first, first + a.storageExtent() * static_cast<int64_t>(elementSize(a.dataType())));
    };
    // The output backings an array's elements overlap, and whether the one
    // output that may be updated in place over this input has the array
    // itself as its backing.
    const auto backings = [&](const MLMultiArray& array, const std::string* writable, bool& itself) {
        const auto [first, last] = bytesOf(array);
        int overlapping = 0;
        itself = false;
        for (const auto& [name, backing] : options.outputBackings) {
            if (!backing) continue;
            const auto [from, to] = bytesOf(*backing);
            // Half-open ranges that only touch do not overlap: bytes 0 to 64 and 64 to 128 pass as
            // separate.
            if (!(from < last && first < to)) continue;
            ++overlapping;
            // Compares the array objects, not their memory. A different array object over the same
            // bytes counts as overlapping but does not set itself.
            if (writable && name == *writable && backing.get() == &array) itself = true;
        }
        return overlapping;
    };
    frame.lent.clear();
    for (const auto& input : fn.inputs) {
        const MLFeatureDescription* d = description.input(input.name);
        auto value = inputs.featureValue(input.name);
        if (!value) {
            // An input the description does not list counts as required.
            if (!d || !d->isOptional) throw MLModelError::missingInput(input.name);
            if (!d->defaultValue) throw MLModelError::missingInput(input.name, "optional, but the model gives no default value");
            fillDefault(input, *d, frame);
            continue;
        }
        if (value->type() != MLFeatureType::multiArray) {
            readScalar(input, d, *value, frame);
            continue;
        }
        const auto& array = value->multiArrayValue();
        const auto declared = arrayTypeOf(input.type.dtype);
        const bool declaredFloat = mil::isFloat(input.type.dtype);
        const bool givenFloat = array->dataType() == MLMultiArrayDataType::float16 ||
                                array->dataType() == MLMultiArrayDataType::float32 ||
                                array->dataType() == MLMultiArrayDataType::float64;
        // Float types may stand in for one another, since readArray converts them and the rounding
        // below finishes the job. Other types must match exactly wherever arrayTypeOf names an
        // array type for the input, and a float array is never taken for a non-float input or the
        // reverse.
        if (declaredFloat != givenFloat || (!declaredFloat && declared && *declared != array->dataType()))
            throw MLModelError::wrongInputType(input.name, declared ? typeText(*declared) : std::string(mil::dtypeName(input.type.dtype)),
                                               typeText(array->dataType()));
        const auto& shape = array->shape();
        // The shape has to satisfy both the description's constraint and the compiled dimensions.
        // Without a constraint only the compiled dimensions decide.
        bool shapeOk = d && d->multiArrayConstraint ? d->multiArrayConstraint->allowsShape(shape) : true;
        shapeOk = shapeOk && dimsCompatible(input.type.dims, shape);
        if (!shapeOk) {
            // What the description allows, built in a string of its own (GCC 12 at -O3 takes an assignment
            // over the type's text for an overlapping copy).
            const auto expectedShape = [&]() -> std::string {
                if (!d || !d->multiArrayConstraint) return input.type.text();
                const auto& c = *d->multiArrayConstraint;
                std::string text;
                if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::enumerated) {
                    text.append("one of");
                    for (const auto& s : c.shapeConstraint.enumeratedShapes) text.append(" ").append(MLMultiArray::shapeText(s));
                } else if (c.shapeConstraint.type == MLMultiArrayShapeConstraintType::range) {
                    text.append("[");
                    for (std::size_t i = 0; i < c.shapeConstraint.sizeRangeForDimension.size(); ++i) {
                        const auto& r = c.shapeConstraint.sizeRangeForDimension[i];
                        if (i) text.append(", ");
                        // Ranges of 1 to 512, exactly 80, and at least 1 without a limit read as
                        // [1...512, 80...80, 1...].
                        text.append(std::to_string(r.lowerBound)).append("...");
                        if (!r.isUnbounded()) text.append(std::to_string(r.upperBound));
                    }
                    text.append("]");
                } else {
                    text = MLMultiArray::shapeText(c.shape);
                }
                return text;
            };
            const std::string expected = expectedShape();
            throw MLModelError::wrongInputShape(input.name, expected, MLMultiArray::shapeText(shape));
        }
        // For an input type without dimensions the tensor is a scalar, even if the array given for
        // it has a shape of its own.
        mil::Shape tensorShape = input.type.dims.empty() ? mil::Shape() : mil::Shape::of(shape);
        const std::string* writable = nullptr;
        // Finds the output that may be updated in place over this input; writable stays null when
        // there is none.
        for (const auto& w : fn.writableInputs)
            if (w.slot == input.slot) writable = &w.output;
        bool itself = false;
        const int overlapping = backings(*array, writable, itself);
        // The array may be lent only if it is itself the backing of that output and no other
        // backing overlaps it. With a second overlapping backing, writing that output could change
        // elements still to be read, so the input is copied instead.
        const bool lent = itself && overlapping == 1;
        if (readsInPlace(*array, input.type.dtype) && (overlapping == 0 || lent)) {
            // Ops never write their inputs, but for the one that updates
            // this input in place into the array given as its output's
            // backing: the slot reads the caller's elements (a decoder's
            // caches are megabytes per call).
            if (lent) frame.lent.push_back(input.slot);
            // Done before the tensor is overwritten, because the assignments below replace the
            // data pointer the slot had until now.
            frame.release(input.slot);
            mil::Tensor& t = frame.values[static_cast<std::size_t>(input.slot)];
            t.dtype = input.type.dtype;
            t.shape = tensorShape;
            t.data = array->dataPointer();
            // The value holding this array goes out of scope at the end of the iteration, while
            // the slot goes on pointing at its memory; the frame therefore records the array here.
            frame.borrowed.push_back(array);
            continue;
        }
        // Reached when types or layout differ, or when an output backing overlaps the input in a
        // way that cannot be lent. The slot then has its own copy, which writes to the backing do
        // not reach.
        mil::Tensor& t = frame.output(input.slot, input.type.dtype, tensorShape);
        readArray(*array, t);
        // Float32 and float64 elements can be finer than a half, so they are rounded after the
        // copy. Float16 elements are skipped, as widening them to float is exact.
        if (input.type.dtype == DType::fp16 && array->dataType() != MLMultiArrayDataType::float16)
            mil::roundToHalf(t.f32(), t.count(), frame.pool);
    }
}

// Hands the frame pointers to the state's own buffers, in the order of fn.states, without copying
// elements. The frame receives raw pointers only, so the state has to keep its buffers alive for
// as long as the frame uses them.
void bindStates(const mil::CompiledFunction& fn, MLState* state, mil::Frame& frame) {
    // A function without states accepts a null state and ignores one that is given.
    if (fn.states.empty()) return;
    if (!state) throw MLModelError::invalidArgument("the model has state inputs: predict with an MLState");
    frame.states.clear();
    for (const auto& s : fn.states) {
        auto buffer = state->multiArray(s.name);
        if (!buffer) throw MLModelError::invalidArgument("the state has no buffer '" + s.name + "'");
        // The rank is compared separately from the dimensions, so a buffer with more or fewer
        // dimensions than the declared type is refused in any case.
        if (!dimsCompatible(s.type.dims, buffer->shape()) || s.type.dims.size() != buffer->shape().size())
            throw MLModelError::invalidArgument("state '" + s.name + "' has shape " + MLMultiArray::shapeText(buffer->shape()) +
                                                ", expected " + s.type.text());
        // A state made by another function's model of the same file serves
        // when its buffer matches by name, shape and element type.
        const auto expected = arrayTypeOf(s.type.dtype);
        // Elements are never converted for states, since the frame uses the buffer itself; the
        // type must therefore match exactly whenever arrayTypeOf names one.
        if (expected && *expected != buffer->dataType())
            throw MLModelError::invalidArgument("state '" + s.name + "' holds " + dataTypeName(buffer->dataType()) +
                                                " elements, expected " + s.type.text());
        frame.states.push_back(buffer.get());
    }
}

}  // namespace coreml
