#include "platform/coreml/mil/Tensor.hpp"

#include <cstdlib>
#include <new>

#include "platform/coreml/MLModelError.hpp"

namespace coreml::mil {

Shape::Shape(std::initializer_list<int64_t> d) {
    for (int64_t v : d) push(v);
}

Shape Shape::of(std::span<const int64_t> d) {
    if (d.size() > static_cast<std::size_t>(kMaxRank))
        throw MLModelError::unsupportedOperation("tensors of rank " + std::to_string(d.size()));
    Shape s;
    for (int64_t v : d) s.dims[s.rank++] = v;
    return s;
}

void Shape::push(int64_t d) {
    if (rank >= kMaxRank) throw MLModelError::unsupportedOperation("tensors of rank above 8");
    dims[rank++] = d;
}

std::string Shape::text() const {
    std::string t = "[";
    for (int i = 0; i < rank; ++i) {
        if (i) t += ", ";
        t += std::to_string(dims[i]);
    }
    return t + "]";
}

Buffer::Buffer(std::size_t bytes) {
    capacity_ = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    data_ = std::aligned_alloc(64, capacity_);
    if (!data_) throw std::bad_alloc();
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        std::free(data_);
        data_ = o.data_;
        capacity_ = o.capacity_;
        o.data_ = nullptr;
        o.capacity_ = 0;
    }
    return *this;
}

Buffer::~Buffer() { std::free(data_); }

double Tensor::at(int64_t i) const {
    switch (storage()) {
        case Storage::f32: return f32()[i];
        case Storage::i32: return i32()[i];
        case Storage::b8: return b8()[i];
        case Storage::str: return 0;
    }
    return 0;
}

Tensor Tensor::view() const {
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    t.data = data;
    t.strings = strings;
    t.list = list;
    return t;
}

void contiguousStrides(const Shape& shape, int64_t* strides) {
    int64_t s = 1;
    for (int i = shape.rank; i-- > 0;) {
        strides[i] = s;
        s *= shape.dims[i];
    }
}

}  // namespace coreml::mil
