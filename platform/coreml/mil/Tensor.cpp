// Runtime tensors of the interpreter: shapes, buffers and element access.
#include "platform/coreml/mil/Tensor.hpp"

#include <sys/mman.h>

#include <atomic>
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

// Large blocks are mapped directly, not taken from the C heap: weights are
// hundreds of blocks of several megabytes decoded, packed and dropped in
// turn at load, and the heap's adaptive mapping threshold would serve them
// from its arenas, whose freed holes stay resident (close to a gigabyte for
// a 2 GB model). A mapping goes back to the system the moment it is freed.
constexpr std::size_t kMappedBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
std::atomic<std::size_t> mappedTotal{0};

Buffer::Buffer(std::size_t bytes, Pages pages) {
    capacity_ = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    if (capacity_ >= kMappedBlockBytes) {
        capacity_ = (capacity_ + kPageBytes - 1) / kPageBytes * kPageBytes;
        void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Working blocks of megabytes in huge pages where the system allows
        // it: fewer faults the first time, fewer TLB misses every time. Not
        // the weights packed at load: each huge page there is one the kernel
        // must find (compacting memory when it is fragmented, as after a
        // large process has just exited) and clear in one fault, and a load
        // then took up to half as long again, while a product streaming its
        // weights in order gains next to nothing from huge pages.
        if (capacity_ >= kHugePageBytes && pages == Pages::huge) ::madvise(p, capacity_, MADV_HUGEPAGE);
        mappedTotal.fetch_add(capacity_, std::memory_order_relaxed);
        data_ = p;
        return;
    }
    data_ = std::aligned_alloc(64, capacity_);
    if (!data_) throw std::bad_alloc();
}

void Buffer::free() noexcept {
    if (!data_) return;
    if (capacity_ >= kMappedBlockBytes) {
        ::munmap(data_, capacity_);
        mappedTotal.fetch_sub(capacity_, std::memory_order_relaxed);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        free();
        data_ = o.data_;
        capacity_ = o.capacity_;
        o.data_ = nullptr;
        o.capacity_ = 0;
    }
    return *this;
}

Buffer::~Buffer() { free(); }

std::size_t Buffer::mappedBytes() { return mappedTotal.load(std::memory_order_relaxed); }

double Tensor::at(int64_t i) const {
    switch (storage()) {
        case Storage::f32: return f32()[i];
        case Storage::i32: return i32()[i];
        case Storage::b8: return b8()[i];
        case Storage::str: return 0;
    }
    return 0;
}

Tensor Tensor::allocate(DType dtype, const Shape& shape) {
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    t.buffer = Buffer(static_cast<std::size_t>(shape.count()) * storageBytes(storageOf(dtype)));
    t.data = t.buffer.data();
    return t;
}

Tensor Tensor::view() const {
    Tensor t;
    t.dtype = dtype;
    t.shape = shape;
    t.data = data;
    t.strings = strings;
    t.list = list;
    t.halfBits = halfBits;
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
