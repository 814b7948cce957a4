// Collecting a prediction's outputs: strided writes into fresh or caller-given arrays, classifier results.
#include "platform/coreml/OutputCollection.hpp"

#include <cstring>

#include "platform/coreml/FeatureTypes.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/mil/CompiledFunction.hpp"
#include "platform/coreml/mil/Kernel.hpp"
#include "platform/coreml/mil/ThreadPool.hpp"
#include "platform/dsp/Float16.hpp"

namespace coreml {

using mil::Storage;

namespace {

// Copies or converts a tensor's elements into the array, choosing the route by the array's type. A
// bulk path needs matching storage and an array without gaps; otherwise forEachOffset pairs
// element i with its offset o in the array's memory, which honours the strides of a caller's
// backing. No sizes are checked here, so the array must already have the tensor's shape.
void writeArray(const mil::Tensor& t, MLMultiArray& array) {
    const Storage storage = t.storage();
    void* base = array.dataPointer();
    auto valueAt = [&](int64_t i) -> double { return t.at(i); };
    switch (array.dataType()) {
        case MLMultiArrayDataType::float32: {
            auto* dst = static_cast<float*>(base);
            // Four bytes per f32 element, so 6 elements copy 24 bytes. Equal pointers skip the
            // call because memcpy does not allow its ranges to overlap.
            if (storage == Storage::f32 && array.isContiguous()) {
                // (The same memory when the output was updated in place in its backing.)
                if (dst != t.data) std::memcpy(dst, t.data, static_cast<std::size_t>(t.count()) * 4);
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = static_cast<float>(valueAt(i)); });
            return;
        }
        case MLMultiArrayDataType::float16: {
            auto* dst = static_cast<uint16_t*>(base);
            // The bulk conversion writes consecutive halves, so a strided array has to take the
            // element loop below even for an f32 tensor.
            if (storage == Storage::f32 && array.isContiguous()) {
                platform::dsp::floatToHalf(t.f32(), dst, static_cast<std::size_t>(t.count()));
                return;
            }
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = platform::dsp::floatToHalf(static_cast<float>(valueAt(i))); });
            return;
        }
        case MLMultiArrayDataType::float64: {
            auto* dst = static_cast<double*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = valueAt(i); });
            return;
        }
        case MLMultiArrayDataType::int32: {
            auto* dst = static_cast<int32_t*>(base);
            if (storage == Storage::i32 && array.isContiguous()) {
                if (dst != t.data) std::memcpy(dst, t.data, static_cast<std::size_t>(t.count()) * 4);
                return;
            }
            // The value passes through a double, which holds each int32 exactly, so an i32 tensor
            // going into a strided array loses nothing.
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = static_cast<int32_t>(valueAt(i)); });
            return;
        }
        case MLMultiArrayDataType::int8: {
            auto* dst = static_cast<int8_t*>(base);
            forEachOffset(array, [&](int64_t i, int64_t o) { dst[o] = static_cast<int8_t>(valueAt(i)); });
            return;
        }
    }
}

/// A non-array output: a classifier result, or an int64/double/string feature.
MLFeatureValue featureOf(const MLFeatureDescription& d, const mil::Tensor& t, const std::optional<mil::Classifier>& classifier) {
    // Both classifier branches dereference `classifier`, so roleOf may give label or probabilities
    // only when it holds a value.
    const ClassifierRole role = roleOf(classifier, d.name);
    if (role == ClassifierRole::label) {
        // The tensor holds the position of the label, not the label: an index of 2 gives ints[2]
        // or strings[2], depending on which kind of labels the classes have.
        const int32_t index = t.i32()[0];
        const mil::ClassLabels& classes = classifier->classes;
        if (classes.int64Labels) return MLFeatureValue::fromInt64(classes.ints[static_cast<std::size_t>(index)]);
        return MLFeatureValue::fromString(classes.strings[static_cast<std::size_t>(index)]);
    }
    if (role == ClassifierRole::probabilities) {
        MLFeatureDictionary probabilities;
        const mil::ClassLabels& classes = classifier->classes;
        // Element i of the tensor belongs to class i, so the tensor needs at least classes.count()
        // f32 elements in the order of the class list.
        for (std::size_t i = 0; i < classes.count(); ++i) probabilities.emplace(classes.key(i), t.f32()[i]);
        return MLFeatureValue::fromDictionary(std::move(probabilities));
    }
    // What remains are scalars. The test comes after the classifier branches because probabilities
    // normally hold many elements. A shape of [1, 1] passes, while [3] throws.
    if (t.count() != 1)
        throw MLModelError::predictionFailed("output '" + d.name + "' is described as " + featureTypeText(d.type) +
                                             " but has shape " + t.shape.text());
    switch (d.type) {
        case MLFeatureType::int64: return MLFeatureValue::fromInt64(static_cast<int64_t>(t.at(0)));
        case MLFeatureType::double_: return MLFeatureValue::fromDouble(t.at(0));
        case MLFeatureType::string:
            // A string output without any string to give leaves the switch and ends in the same
            // error as an unsupported type.
            if (t.storage() == Storage::str && t.strings && !t.strings->empty()) return MLFeatureValue::fromString(t.strings->front());
            break;
        default: break;
    }
    throw MLModelError::predictionFailed("output '" + d.name + "' cannot be given as " + featureTypeText(d.type));
}

}  // namespace

// Runs after the function has filled the frame, and alters it: an output whose buffer is handed
// out leaves an empty tensor in its slot, so a run's outputs can be collected only once. Each
// array output is handed over as it is, converted to fp16 in a buffer acquired from the frame, or
// written by writeArray into a backing or a fresh array.
std::shared_ptr<MLFeatureProvider> collectOutputs(const mil::CompiledFunction& fn, const MLModelDescription& description,
                                                  const std::optional<mil::Classifier>& classifier, mil::Frame& frame,
                                                  const MLPredictionOptions& options, const std::weak_ptr<mil::ReturnedBuffers>& returned) {
    auto result = std::make_shared<MLDictionaryFeatureProvider>();
    for (const auto& d : description.outputs) {
        const mil::CompiledFunction::Feature* output = nullptr;
        for (const auto& o : fn.outputs)
            if (o.name == d.name) output = &o;
        // A described output that the function does not return is left out of the result without
        // an error.
        if (!output) continue;
        const mil::Tensor& t = frame.in(output->slot);
        if (d.type != MLFeatureType::multiArray) {
            // Tests only for the key, so even a null backing is refused here; for a multi-array
            // output, a null backing counts as none.
            if (options.outputBackings.count(d.name))
                throw MLModelError::invalidArgument("output '" + d.name + "' is not a multi-array and cannot have a backing");
            result->set(d.name, featureOf(d, t, classifier));
            continue;
        }
        if (t.storage() == Storage::str) throw MLModelError::predictionFailed("output '" + d.name + "' is a string tensor");
        // A copy, since handOut still needs the shape after the slot's tensor has been reset.
        std::vector<int64_t> shape = t.shape.vector();
        std::shared_ptr<MLMultiArray> array;
        if (auto it = options.outputBackings.find(d.name); it != options.outputBackings.end() && it->second) {
            array = it->second;
            if (array->shape() != shape)
                throw MLModelError::invalidArgument("output backing for '" + d.name + "' has shape " +
                                                    MLMultiArray::shapeText(array->shape()) + ", the output is " +
                                                    MLMultiArray::shapeText(shape));
            // Only the class of number must agree: an f32 tensor may go into a float16 or float64
            // backing and an i32 tensor into an int8 one, but f32 into int32 throws.
            const bool backingFloat = array->dataType() != MLMultiArrayDataType::int32 && array->dataType() != MLMultiArrayDataType::int8;
            if (backingFloat != (t.storage() == Storage::f32))
                throw MLModelError::invalidArgument("output backing for '" + d.name + "' has type " + typeText(array->dataType()));
        } else {
            const MLMultiArrayDataType type = outputArrayType(output->type.dtype);
            const bool sameStorage = (type == MLMultiArrayDataType::float32 && t.storage() == Storage::f32) ||
                                     (type == MLMultiArrayDataType::int32 && t.storage() == Storage::i32);
            // Two output names may share one slot. With uses at 2, moving the buffer out for the
            // first would leave the second an empty tensor, so such outputs are copied instead.
            int uses = 0;
            for (const auto& o : fn.outputs) uses += o.slot == output->slot;
            // A buffer of the frame becomes the array's memory: one allocation for the buffer's holder (in place
            // of the array's own memory); the deleter is a plain pointer, so the array's function object needs none.
            const auto handOut = [&](mil::Buffer&& buffer) {
                // The weak pointer lets an array outlive the bin without keeping it alive. If the
                // bin is gone when the array is released, deleting the holder disposes of the
                // buffer too.
                struct Holder {
                    std::weak_ptr<mil::ReturnedBuffers> bin;
                    mil::Buffer buffer;
                };
                auto* holder = new Holder{returned, std::move(buffer)};
                frame.handedOut();
                return MLMultiArray::make(holder->buffer.data(), shape, type, MLMultiArray::contiguousStrides(shape), [holder](void*) {
                    if (auto bin = holder->bin.lock()) bin->give(std::move(holder->buffer));
                    delete holder;
                });
            };
            // The data must also start at the buffer's beginning: a tensor that points further
            // into its buffer, or at memory it does not own, is copied.
            if (sameStorage && uses == 1 && t.buffer && t.data == t.buffer.data()) {
                // The array takes the tensor's own buffer; the slot is not read again this call.
                mil::Tensor& owned = frame.values[static_cast<std::size_t>(output->slot)];
                // The slot is cleared after the move so that the frame keeps no pointer into
                // memory that now belongs to the array. `t` must not be read from here on, as it
                // may refer to the same slot.
                mil::Buffer buffer = std::move(owned.buffer);
                owned = mil::Tensor();
                result->set(d.name, handOut(std::move(buffer)));
                continue;
            }
            // This path only reads the tensor, so outputs sharing a slot can each take it. A
            // tensor with halfBits set goes to writeArray instead.
            if (type == MLMultiArrayDataType::float16 && t.storage() == Storage::f32 && !t.halfBits) {
                // fp16 bits written over the model's threads into a pooled buffer (a model's caches can be
                // tens of megabytes: no fresh pages, no single-threaded pass).
                const std::size_t count = static_cast<std::size_t>(t.count());
                mil::Buffer buffer = frame.acquire(count * sizeof(uint16_t));
                auto* bits = static_cast<uint16_t*>(buffer.data());
                const float* values = t.f32();
                // Each range reads and writes the same indices, so the threads never touch one
                // another's elements and need no lock.
                mil::parallelFor(frame.pool, t.count(), int64_t{1} << 16, [&](int64_t begin, int64_t end) {
                    platform::dsp::floatToHalf(values + begin, bits + begin, static_cast<std::size_t>(end - begin));
                });
                result->set(d.name, handOut(std::move(buffer)));
                continue;
            }
            // The memory can stay uninitialised because writeArray fills it before the array
            // reaches the result.
            array = MLMultiArray::makeUninitialised(shape, type);
        }
        writeArray(t, *array);
        result->set(d.name, array);
    }
    return result;
}

}  // namespace coreml
